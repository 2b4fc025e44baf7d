// The data folder's harness: every entry of the data folder's table gets each
// hostile form (a pipe, a folder, a link out of the folder, a file others may
// write, a file of another owner, damaged and too deep or too large content)
// at start and while the service runs; its driver then works the entry's own
// route or task, and the harness checks what happened to the file.
//
// This header holds the harness's types; the drivers (one per entry) and the
// walk live in data_folder_harness_test.cpp and data_folder_drivers.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/data_folder.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv {
struct AppState;
}  // namespace orv

namespace orv::test::harness {

// One in-process service (the route table on a runtime of its own) over the
// data and log folders given, in front of a sidecar fake that answers every
// forwarded call with an empty JSON object.
// The folders of one run: the data folder, the log folder and the web view's
// data and cache folders, each made fresh and removed at the end.
struct Folders {
  TempDir data, logs, web_data, web_cache;
  // The folder an entry's pattern is rooted in.
  const std::filesystem::path& root(data_folder::Root root) const;
};

class Service {
 public:
  explicit Service(const Folders& folders);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One exchange on a fresh connection, with the local access token sent.
  HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                 HeaderList headers = {});
  const std::filesystem::path& data() const { return data_; }
  const std::filesystem::path& logs() const { return logs_; }
  const std::filesystem::path& web_data() const { return web_data_; }
  const std::filesystem::path& web_cache() const { return web_cache_; }
  std::uint16_t port() const;
  // Signs the account session in as `account_id` ("" signs out), as a token
  // reply of the account service would.
  void sign_in(std::string_view account_id);

 private:
  std::filesystem::path data_, logs_, web_data_, web_cache_;
  FakeHttpServer sidecar_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<LoopbackServer> server_;
};

// What one drive saw. `ended` false: the route or task had not ended within
// the drive's bound (a hang); `status` is the reply's (for a task with no
// reply), `body` its body. A task (no reply) has 200 when it did what it
// was asked and 500 when it failed, and its own account of what it read.
struct Seen {
  bool ended = false;
  int status = 0;
  std::string body;
};

// The harness's part for one entry of the table.
struct Driver {
  std::string_view pattern;  // the entry's pattern, exactly as the table has it
  data_folder::Root root = data_folder::Root::data;
  std::string relative;      // the name planted (the pattern with each '*' filled in)
  // A document the reader accepts. Its damaged forms (truncated, behind a
  // byte-order mark, with a NUL after it) are made from it.
  std::string valid;
  // A document the reader accepts that nests `depth` levels; empty when the
  // file's shape has no member that may hold nesting (then every deep form is
  // of the wrong shape too).
  std::function<std::string(std::size_t depth)> deep;
  // The entry's route or task that reads the file.
  std::function<Seen(Service&)> read;
  // True when `read` is a reply that reads the file (then a damaged file's
  // reply carries the entry's error code).
  bool reply_reads = true;
  // Stores a value that holds `marker` through the entry's writer (none for
  // a file the service never writes).
  std::function<Seen(Service&, std::string_view marker)> write;
  // False when the writer stores a value of its own (an identifier, a pair
  // of ports): then the read back gives the write's own body.
  bool stores_marker = true;
  // What the reader gives back after `write`: by default `read`'s body.
  std::function<Seen(Service&)> read_back;
};

// Every driver: those that work through routes, then the task drivers.
std::vector<Driver> data_folder_drivers();
void append_task_drivers(std::vector<Driver>& out);

// Runs `task` on a thread of its own and waits for it at most `bound_ms`:
// the Seen of a task that had not ended then has `ended` false (its thread
// is left to end by itself).
Seen run_bounded(std::function<Seen()> task, int bound_ms = 20'000);

// A drive through one HTTP exchange.
Seen seen_of(const HttpReply& reply);

}  // namespace orv::test::harness
