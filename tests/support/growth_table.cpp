// The growth table's context and the assembled table (the rows live in
// growth_rows_*.cpp, one file per kind of input).
#include "support/growth_table.hpp"

#include <atomic>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

#include "backend/core/state.hpp"
#include "support/test_paths.hpp"

namespace orv::test {

namespace fs = std::filesystem;

struct GrowthContext::StateHolder {
  AppStateHandle handle;
};

GrowthContext::GrowthContext() : dir_(std::make_unique<TempDir>()), root_(dir_->path()) {
  std::error_code ec;
  for (const fs::path& p : {root_ / "data", root_ / "resources"}) {
    fs::create_directories(p, ec);
    fs::permissions(p, fs::perms::owner_all, ec);
  }
}

GrowthContext::~GrowthContext() {
  state_.reset();  // before its folder goes
}

AppState& GrowthContext::state() {
  if (!state_) {
    AppStateInputs in;
    in.runtime.app_data_dir = data();
    in.runtime.resource_dir = root_ / "resources";
    in.runtime.log_dir = root_ / "logs";
    state_ = std::make_unique<StateHolder>(StateHolder{make_app_state(std::move(in))});
  }
  return *state_->handle;
}

fs::path GrowthContext::put(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Folders the service made are 0700; readers refuse ones others may write.
  fs::path dir = root_;
  for (const fs::path& part : path.parent_path().lexically_relative(root_)) {
    if (part == "." || part == "..") break;  // only folders of this context
    dir /= part;
    fs::permissions(dir, fs::perms::owner_all, ec);
  }
  fs::remove(path, ec);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  return path;
}

const std::vector<GrowthRow>& growth_table() {
  static const std::vector<GrowthRow> rows = [] {
    std::vector<GrowthRow> all;
    add_request_rows(all);
    add_reply_rows(all);
    add_file_rows(all);
    add_text_rows(all);
    add_store_rows(all);
    return all;
  }();
  return rows;
}

}  // namespace orv::test

namespace orv::test {

namespace {

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The calls that read outside text as JSON: the generic readers, the engine's
// strict reader and the SIMD reader.
bool calls_json_reader(std::string_view text) {
  static constexpr std::string_view kCalls[] = {
      "parse_json_text(",  "parse_json_document(", "parse_json_unique_members(", "parse_json_or_discarded(",
      "json::parse(",      "Json::parse(",         "JsonDocument::parse(",       "simdjson::",
      "json_object_members("};
  for (std::string_view call : kCalls)
    for (std::size_t at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
      // A call, not a longer name that ends the same way ("my_parse_json_text(").
      const char before = at ? text[at - 1] : ' ';
      if (std::isalnum(static_cast<unsigned char>(before)) || before == '_') continue;
      return true;
    }
  return false;
}

bool is_product_source(const fs::path& path) {
  const std::string name = path.filename().string();
  return path.extension() == ".cpp" && !name.ends_with("_test.cpp") && !name.ends_with("_fuzz.cpp");
}

std::string last_name(std::string_view function) {
  const std::size_t colon = function.rfind("::");
  return std::string(colon == std::string_view::npos ? function : function.substr(colon + 2));
}

}  // namespace

std::vector<std::string> growth_inventory_faults(const fs::path& source_dir, const std::vector<GrowthRow>& rows,
                                                 const fs::path& allow_list) {
  std::vector<std::string> faults;
  std::map<std::string, std::string> allowed_files, allowed_readers;
  {
    std::ifstream in(allow_list);
    if (!in) faults.push_back("allow list " + allow_list.string() + " unreadable");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string kind, name, reason;
      words >> kind >> name;
      std::getline(words >> std::ws, reason);
      if ((kind != "file" && kind != "reader") || name.empty() || reason.empty()) {
        faults.push_back("allow list line without kind, name and reason: " + line);
        continue;
      }
      (kind == "file" ? allowed_files : allowed_readers)[name] = reason;
    }
  }

  std::set<std::string> row_sources, row_functions;
  for (const GrowthRow& row : rows) {
    row_sources.insert(std::string(row.source));
    row_functions.insert(last_name(row.function));
    row_functions.insert(std::string(row.function));
    if (!row.generate) faults.push_back("row \"" + std::string(row.name) + "\" has no generator");
    const std::string text = file_text(source_dir / row.source);
    if (text.find(last_name(row.function)) == std::string::npos)
      faults.push_back("row \"" + std::string(row.name) + "\": " + std::string(row.source) + " does not hold " +
                       std::string(row.function));
  }

  std::set<std::string> readers_files;
  for (const char* root : {"src", "client-market-executor/src"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(source_dir / root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file() || !is_product_source(it->path())) continue;
      if (!calls_json_reader(file_text(it->path()))) continue;
      const std::string rel = it->path().lexically_relative(source_dir).generic_string();
      readers_files.insert(rel);
      if (!row_sources.contains(rel) && !allowed_files.contains(rel))
        faults.push_back(rel + " reads JSON but no row of the growth table drives it (add a row, or an allow entry "
                               "with its reason)");
    }
  }
  for (const auto& [file, reason] : allowed_files) {
    if (!readers_files.contains(file)) faults.push_back("stale allow entry: " + file + " reads no JSON");
    else if (row_sources.contains(file)) faults.push_back("stale allow entry: a row drives " + file);
  }

  // The readers the fuzz targets know.
  std::set<std::string> fuzz_readers;
  {
    std::ifstream in(source_dir / "fuzz" / "readers.txt");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') fuzz_readers.insert(line);
  }
  for (const std::string& reader : fuzz_readers)
    if (!row_functions.contains(reader) && !row_functions.contains(last_name(reader)) &&
        !allowed_readers.contains(reader))
      faults.push_back("reader " + reader + " of fuzz/readers.txt is in no row of the growth table");
  for (const auto& [reader, reason] : allowed_readers) {
    if (!fuzz_readers.contains(reader)) faults.push_back("stale allow entry: reader " + reader + " is not in fuzz/readers.txt");
    else if (row_functions.contains(reader)) faults.push_back("stale allow entry: a row drives " + reader);
  }
  return faults;
}

}  // namespace orv::test
