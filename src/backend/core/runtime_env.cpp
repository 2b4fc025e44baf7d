/*
 * Works out the process's folders, ports and token from environment variables, finds the chart
 * front-end folder, and writes launcher log lines. Most folder answers start at app_data_dir(), so
 * one variable moves the runtime folder, the app folder and the launcher log together. The log
 * functions share one line builder and differ in whether they append at once or queue the line.
 */
#include "backend/core/runtime_env.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "backend/core/background_logging.hpp"
#include "backend/core/durable_file.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/text_encoding.hpp"
#include "platform/utf8.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

// The variable's value when set and not empty.
std::optional<std::string> non_empty_var(const char* name) {
  auto value = env::get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// An entry too large for the 16384-byte buffer makes getpwuid_r fail and counts as no home. A user
// without an entry gives return value 0 with `found` null, so both are checked. The strings in
// `pw` point into `buf`; the returned path copies them before `buf` goes away.
std::optional<fs::path> home_dir() {
  if (auto home = non_empty_var("HOME")) return fs::path(*home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

// Owned by this user or root and not writable by group or others: only such a
// folder may supply the sidecar script and its interpreters.
bool trusted_owner(const struct stat& st) {
  // Mode 0755 passes; 0775 fails on the group write bit, even for root's files.
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool holds_front_end(const fs::path& candidate) {
  return front_end_folder_trusted(candidate / "charting_library-master-main");
}

}  // namespace

bool front_end_folder_trusted(const fs::path& folder) {
  struct stat dir{}, st{};
  const fs::path script = folder / "pytdx_sidecar.py";
  // The order matters: each stat must succeed before the fields it fills are read.
  return ::stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode) && trusted_owner(dir) &&
         ::stat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode) && trusted_owner(st);
}

std::optional<uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps `value` from wrapping: the largest intermediate is 65535 *
    // 10 + 9 = 655359. "00065536" reaches 6553, then 65536, and is refused.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<uint16_t>(value);
}

uint16_t read_port_variable(const char* name, uint16_t fallback) {
  const auto raw = env::get(name);
  if (!raw) return fallback;
  return parse_port_text(*raw).value_or(fallback);
}

fs::path default_app_data_dir() {
  if (auto xdg = non_empty_var("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "Orvanta";
  }
  if (auto home = home_dir()) return *home / ".local" / "share" / "Orvanta";
  return fs::path(".") / "Orvanta";
}

fs::path app_data_dir() {
  if (auto dir = non_empty_var("ORVANTA_APP_DATA_DIR")) return fs::path(*dir);
  return default_app_data_dir();
}

fs::path runtime_dir() { return app_data_dir() / "runtime"; }

fs::path app_data_app_dir() { return app_data_dir() / "app"; }

RuntimeEnv read_runtime_env(const fs::path& resource_dir) {
  RuntimeEnv env;
  env.resource_dir = resource_dir;
  env.app_data_dir = app_data_dir();
  // This moves only the log_dir field. launcher_log_append and launcher_log_post use runtime_dir()
  // and do not follow it.
  if (auto log = non_empty_var("ORVANTA_LOG_DIR")) {
    env.log_dir = fs::path(*log);
  } else {
    env.log_dir = env.app_data_dir / "runtime";
  }
  // The local variable `env` does not hide the namespace here, because a name before :: is looked
  // up among namespaces and types only. A token that is not UTF-8 leaves the field empty, just as
  // an unset one does.
  if (auto token = env::get("ORVANTA_LOCAL_HISTORY_TOKEN"); token && is_valid_utf8(*token)) {
    env.local_history_token = std::string(trim_ascii_blank(*token));
  }
  env.app_version = std::string(kAppVersion);
  env.inproc_port = read_port_variable("ORVANTA_INPROC_PORT", 9001);
  env.python_fallback_port = read_port_variable("ORVANTA_PYTHON_FALLBACK_PORT", 9000);
  return env;
}

std::optional<fs::path> front_end_folder_locate() {
  std::vector<fs::path> candidates;
  if (auto exe = executable_path()) {
    // For /opt/a/bin/x this tries /opt/a/bin, /opt/a, /opt and /. The root is its own parent and a
    // relative path shrinks to an empty one, so both end the loop, after the last folder was
    // added.
    for (fs::path dir = exe->parent_path();; dir = dir.parent_path()) {
      candidates.push_back(dir);
      candidates.push_back(dir / "orvanta-app");
      if (dir == dir.parent_path() || dir.empty()) break;
    }
    candidates.push_back(exe->parent_path().parent_path() / "share" / "orvanta");
    // The build tree: the program in <source>/build finds <source>/resources.
    candidates.push_back(exe->parent_path().parent_path() / "resources");
  }
  candidates.push_back(app_data_app_dir());
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) candidates.push_back(cwd);
  // The order of the list is the priority: the first match wins, so <data>/app beats the working
  // folder.
  for (const fs::path& candidate : candidates) {
    if (holds_front_end(candidate)) return candidate / "charting_library-master-main";
  }
  return std::nullopt;
}

Result<void> append_launcher_log(const fs::path& folder, std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  return append_runtime_log_record(folder, "launcher.log", bytes);
}

namespace {

// One launcher.log line for `text`.
std::string launcher_log_line(std::string_view text) {
  std::string line = "[orvanta " + std::to_string(unix_now_secs()) + "] ";
  // Only the text is escaped, after the replacement of bad bytes; the final line feed is added
  // later by append_launcher_log and so stays a real one.
  line += escape_control_bytes(text::utf8_lossy(text));
  return line;
}

}  // namespace

Result<void> launcher_log_append(std::string_view text) { return launcher_log_append_in(runtime_dir(), text); }

Result<void> launcher_log_append_in(const fs::path& folder, std::string_view text) {
  // An empty folder stands for the working folder.
  return append_launcher_log(folder.empty() ? fs::path(".") : folder, launcher_log_line(text));
}

bool launcher_log_post(std::string_view text) {
  // The folder and the time stamp are taken here on the calling thread, so the line carries the
  // time of the post, not of the write.
  return submit_runtime_log_line(shared_runtime_log_writer(), runtime_dir(), "launcher.log", launcher_log_line(text));
}

}  // namespace orv
