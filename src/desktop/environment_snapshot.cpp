#include "desktop/environment_snapshot.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend/core/runtime_env.hpp"
#include "backend/core/state_file_writer.hpp"
#include "desktop/sidecar_launch.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// VERSION_ID (else VERSION) of /etc/os-release; empty when unreadable.
std::string os_release_version() {
  std::ifstream in("/etc/os-release");
  std::string line, version;
  while (std::getline(in, line)) {
    auto take = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      std::string v = line.substr(key.size());
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      return v;
    };
    if (auto v = take("VERSION_ID=")) return *v;
    if (auto v = take("VERSION=")) version = *v;
  }
  return version;
}

std::string kernel_release() {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.release) : std::string();
}

std::string machine_arch() {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

// Invalid bytes are replaced when the document is serialised.
std::string lossy(const fs::path& p) { return p.string(); }

}  // namespace

std::string python_runtime_kind(const fs::path& front_end, const fs::path* interpreter) {
  if (interpreter == nullptr) return "missing";
  if (inside(*interpreter, front_end / ".venv")) return "app_venv";
  if (inside(*interpreter, front_end)) return "app_embedded";
  return "system";
}

std::string environment_snapshot_text(const SnapshotInputs& in, bool first_start) {
  const fs::path rt = runtime_dir();
  const auto python = in.interpreter ? in.interpreter : python_interpreter_discovery(in.front_end);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long ts = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());

  // nlohmann::json's object keeps its keys sorted byte-wise at every level.
  nlohmann::json doc;
  doc["app_version"] = std::string(kAppVersion);
  doc["entry_url"] = "http://127.0.0.1:" + std::to_string(in.inproc_port) + "/";
  doc["first_start"] = first_start;
  doc["macos"] = {{"build", kernel_release()}, {"version", os_release_version()}};
  doc["paths"] = {
      {"app_data_dir", lossy(rt.has_parent_path() ? rt.parent_path() : rt)},
      {"app_dir", lossy(in.front_end)},
      {"current_exe", ec ? nlohmann::json(nullptr) : nlohmann::json(lossy(exe))},
      {"log_dir", lossy(rt)},
  };
  doc["ports"] = {{"inproc", in.inproc_port}, {"python_fallback", in.python_port}};
  doc["product_name"] = "Orvanta";
  doc["python_server"] = {
      {"executable", python ? nlohmann::json(lossy(*python)) : nlohmann::json(nullptr)},
      {"health_ok", in.health_ok},
      {"launch_mode", in.launch_mode},
      {"runtime_kind", python_runtime_kind(in.front_end, python ? &*python : nullptr)},
  };
  doc["target_arch"] = machine_arch();
  doc["target_os"] = "linux";
  doc["ts"] = ts;
  doc["webview"] = {{"main_window_label", "main"}, {"runtime", "WebKitGTK"}};
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void environment_snapshot_write(const SnapshotInputs& in) {
  const fs::path path = runtime_dir() / "environment_snapshot.json";
  struct stat st{};
  const bool first_start = ::lstat(path.c_str(), &st) != 0;
  const std::string text = environment_snapshot_text(in, first_start);
  // A fresh private file renamed over the name: a pipe there is replaced, not
  // waited on, and a link is refused, never written through.
  if (!write_state_file_atomically(path, text, "environment_snapshot")) return;
  // What holds the name and cannot be replaced (a folder, a link, a file of
  // another user or one others may write) is moved aside under a kept name,
  // never followed or removed, and the snapshot is written anew; a failure is
  // logged, not dropped.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::optional<std::string> failed = move_name_aside(path, now_ms);
  if (!failed) {
    if (auto again = write_state_file_atomically(path, text, "environment_snapshot")) failed = again->text;
  }
  if (failed) (void)launcher_log_append("environment snapshot not written: " + *failed);
}

}  // namespace orv
