// The table of every parser and transform of outside input: request bodies,
// replies of outside services and of the sidecar, files of the data folder,
// the page's script messages and the single-instance hand-over. Each row
// names the function it drives, the source file that holds it, and a
// generator of input of size n (bytes or items) in the real shape of that
// input: many bars, many members, long strings, long lists that meet other
// lists. The growth test runs every row at n and 16n; the growth benchmark
// times them and prints the ratio and the peak memory per input byte.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orv {
struct AppState;
}

namespace orv::test {
class TempDir;
}

namespace orv::test {

// What one run of a row gave: the input was taken, or refused cleanly (an
// error value, never an exception or a crash).
enum class GrowthOutcome { kAccepted, kRefused };

// The folder and service state a row may need: a data folder under a
// private folder of its own, removed with the context.
class GrowthContext {
 public:
  GrowthContext();
  ~GrowthContext();
  GrowthContext(const GrowthContext&) = delete;
  GrowthContext& operator=(const GrowthContext&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  // The service state over data(), made on first use.
  AppState& state();
  // Writes `bytes` to `path` (folders made 0700, the file 0600), replacing it.
  std::filesystem::path put(const std::filesystem::path& path, std::string_view bytes);

 private:
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path root_;
  struct StateHolder;
  std::unique_ptr<StateHolder> state_;
};

struct GrowthRow {
  std::string_view name;      // what the input is ("workspace store file")
  std::string_view function;  // the parser or transform the row drives
  std::string_view source;    // the file under the tree that defines it
  std::size_t n = 0;          // the benchmark's size (16n runs in about a second at most)
  // Input of size n in the path's real shape; null when the row has none yet.
  std::string (*generate)(std::size_t n) = nullptr;
  // Runs the function over `input` once.
  GrowthOutcome (*drive)(GrowthContext& context, const std::string& input) = nullptr;
  // The other functions of `source` that read JSON and that the row reaches
  // through `function` (its helpers), space-separated.
  std::string_view reaches = {};
};

// Every row, in table order.
const std::vector<GrowthRow>& growth_table();

// The parts of the table, one per kind of input (each in its own file).
void add_request_rows(std::vector<GrowthRow>& rows);
void add_reply_rows(std::vector<GrowthRow>& rows);
void add_file_rows(std::vector<GrowthRow>& rows);
void add_text_rows(std::vector<GrowthRow>& rows);
void add_store_rows(std::vector<GrowthRow>& rows);
void add_engine_rows(std::vector<GrowthRow>& rows);
void add_futures_rows(std::vector<GrowthRow>& rows);
void add_service_rows(std::vector<GrowthRow>& rows);
void add_more_a_rows(std::vector<GrowthRow>& rows);
void add_more_b_rows(std::vector<GrowthRow>& rows);
void add_more_c_rows(std::vector<GrowthRow>& rows);

}  // namespace orv::test

namespace orv::test {

// What the inventory check finds wrong in the source tree at `source_dir`
// against `rows` and the allow list at `allow_list` (one "function
// <path>:<name> <reason>" or "reader <name> <reason>" a line). Calls of a JSON
// reader are matched by the function they are written in (a definition at the
// left margin): each such function of src/ or of the engine must be a row's
// function or named in a row's `reaches` (both in the row's source), or be
// allowed. Also named: a reader of fuzz/readers.txt no row drives and no entry
// names; a row whose source does not hold its function; a `reaches` name that
// reads no JSON there; an entry without a reason or that names nothing left to
// allow. Empty when the table is complete.
std::vector<std::string> growth_inventory_faults(const std::filesystem::path& source_dir,
                                                 const std::vector<GrowthRow>& rows,
                                                 const std::filesystem::path& allow_list);

}  // namespace orv::test
