#include "update_platform/update_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "backend/core/http_client.hpp"
#include "backend/core/runtime_env.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/http_status_text.hpp"
#include "platform/os_error.hpp"
#include "platform/outbound_http.hpp"
#include "platform/private_files.hpp"
#include "platform/process_launch.hpp"
#include "platform/text_encoding.hpp"
#include "platform/utf8.hpp"
#include "platform/window_shell.hpp"
#include "update_platform/update_signature.hpp"

namespace orv::update {

namespace fs = std::filesystem;

namespace {

// The unprivileged hand-off, run by a short-lived bash in a new session: it
// starts a background job and returns at once. The job runs the runner on
// the script and, when the script succeeded, becomes the new program. Paths
// arrive as arguments ($1 runner, $2 script, $3 new executable), never as text.
constexpr const char* kLauncher = "( \"$1\" /bin/bash \"$2\" && exec \"$3\" ) &";
// The waits on the updater's children: unpacking the package, and the
// launcher, which only puts the elevated run in the background and ends.
constexpr std::chrono::seconds kExtractLimit{300};
constexpr std::chrono::seconds kLauncherLimit{30};

std::unexpected<Error> install_refuse(std::string code, std::string text) { return fail(std::move(code), std::move(text)); }

long long install_elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

std::string path_text(const fs::path& p) {
  const std::string& raw = p.native();
  return text::decode_utf8_lossy(
             std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()))
      .utf8;
}

// The package's SHA-256 in hexadecimal; nothing once `stop` is set.
std::optional<std::string> sha256_hex(std::string_view bytes, const std::atomic<bool>* stop) {
  auto md = update_digest("sha256", bytes, stop);
  if (!md) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Length and digest of the package against the entry (each when given). A
// set `stop` ends the digest: the caller then reports the stop.
Result<void> check_length_and_digest(std::string_view body, const SelectedUpdatePlatform& entry,
                                     const std::atomic<bool>* stop) {
  if (entry.size_bytes && *entry.size_bytes != body.size()) {
    return install_refuse("update_size_mismatch", "更新包大小不一致: expected=" + std::to_string(*entry.size_bytes) +
                                              " actual=" + std::to_string(body.size()));
  }
  if (entry.sha256) {
    const std::string actual = sha256_hex(body, stop).value_or("");
    if (!equal_ignoring_ascii_case(*entry.sha256, actual)) {
      return install_refuse("update_sha256_mismatch", "更新包 sha256 不一致: expected=" + *entry.sha256 + " actual=" + actual);
    }
  }
  return {};
}

// Length, digest and signature of the package against the entry.
Result<void> verify_package(std::string_view body, const SelectedUpdatePlatform& entry, std::string_view pubkey,
                            const std::atomic<bool>* stop) {
  if (auto st = check_length_and_digest(body, entry, stop); !st) return st;
  return update_signature_verify(body, trim_ascii_blank(entry.signature), pubkey, stop);
}

// Releases the gate on every way out unless the install was handed off.
class GateHold {
 public:
  explicit GateHold(UpdateInstallGate& gate) : gate_(gate) {}
  bool enter() { return entered_ = !gate_.busy.exchange(true); }
  void keep() { kept_ = true; }
  ~GateHold() {
    if (entered_ && !kept_) gate_.busy.store(false);
  }

 private:
  UpdateInstallGate& gate_;
  bool entered_ = false;
  bool kept_ = false;
};

// The package body, read until it passes the entry's length when one is given
// or the length the written package may be read back with, whichever is less.
Result<std::string> download_package(const std::string& url, std::optional<std::uint64_t> size_bytes,
                                     const std::atomic<bool>* cancel) {
  net::ClientBuilder builder = proxied_client_builder();
  builder.total_timeout = std::chrono::seconds(600);
  auto client = builder.build();
  if (!client) return install_refuse(std::string(kClientInitFailed), "更新器网络初始化失败: " + client.error().message);

  net::HttpRequest request;
  request.url = url;
  request.cancel = cancel;
  std::string body;
  std::uint64_t received = 0;  // body bytes seen, also those past the limit
  const std::uint64_t limit = std::min(size_bytes.value_or(kBulkFileReadCap), kBulkFileReadCap);
  const UpdateTransfer t = update_transfer(**client, request, [&](std::string_view chunk) {
    received += chunk.size();
    if (received > limit) return false;
    body.append(chunk);
    return true;
  });
  if (t.head_seen && !t.status_ok()) {
    return install_refuse("update_download_failed", "下载更新失败 HTTP " + http::status_with_reason(t.status));
  }
  if (received > limit) {
    if (size_bytes && *size_bytes == limit) {
      return install_refuse("update_size_mismatch", "更新包大小不一致: expected=" + std::to_string(*size_bytes) +
                                                " actual=" + std::to_string(received));
    }
    return install_refuse("update_download_failed",
                          "读取更新包失败: reply larger than " + std::to_string(limit) + " bytes");
  }
  if (!t.sent) {
    if (!t.head_seen) return install_refuse("update_download_failed", "下载更新失败: " + t.sent.error().message);
    return install_refuse("update_download_failed", "读取更新包失败: " + t.sent.error().message);
  }
  return body;
}

// A fresh private folder <root>/orvanta-update-<pid>-<ms>-XXXXXX (mkdtemp, 0700).
Result<fs::path> make_update_folder(const fs::path& root) {
  std::string name = (root / ("orvanta-update-" + std::to_string(::getpid()) + "-" + std::to_string(unix_now_ms()) +
                              "-XXXXXX"))
                         .string();
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return std::unexpected(last_os_error());
  return fs::path(buf.data());
}

fs::path temp_root(const UpdateInstallPorts& ports) {
  if (!ports.temp_root.empty()) return ports.temp_root;
  if (auto tmp = env::get("TMPDIR"); tmp && !tmp->empty()) return fs::path(*tmp);
  return "/tmp";
}

// The runner as an absolute path: itself when it holds a slash, else the
// first executable of that name along PATH.
std::optional<fs::path> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return fs::path(name);
    return std::nullopt;
  }
  const std::string path = env::get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t colon = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, colon - start);
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = colon + 1;
  }
  return std::nullopt;
}

bool is_folder(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether every entry of `folder` is one of `names` (and the folder can be read).
bool holds_only(const fs::path& folder, std::initializer_list<std::string_view> names) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  }
  return !ec;
}

bool cancelled(const UpdateInstallPorts& ports) { return ports.cancel != nullptr && ports.cancel->load(); }

}  // namespace

UpdateInstallGate& process_update_install_gate() {
  static UpdateInstallGate gate;
  return gate;
}

std::string update_runner_setting() {
  if (auto raw = env::get("ORVANTA_UPDATE_RUNNER")) {
    const std::string_view value = trim_unicode_white_space(*raw);
    if (!value.empty()) return std::string(value);
  }
  return std::string(kDefaultRunner);
}

std::optional<fs::path> current_install_prefix(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  if (executable.filename() != "orvanta" || bin.filename() != "bin") return std::nullopt;
  const fs::path prefix = bin.parent_path();
  if (prefix.empty() || prefix == prefix.root_path() || !is_folder(prefix / "share" / "orvanta")) return std::nullopt;
  // What the package holds, and nothing else: the install replaces it whole.
  if (!holds_only(prefix, {"bin", "share"}) || !holds_only(prefix / "share", {"orvanta"}) ||
      !holds_only(bin, {"orvanta", kWindowShellModuleFileName})) {
    return std::nullopt;
  }
  return prefix;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string shell_single_quote(const fs::path& path) { return shell_single_quote(std::string_view(path_text(path))); }

std::uint64_t unix_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string install_script_text(const fs::path& src, const fs::path& dst, const fs::path& log) {
  std::string s;
  auto line = [&](std::string_view text) {
    s += text;
    s += '\n';
  };
  line("#!/bin/bash");
  line("set -euo pipefail");
  line("SRC=" + shell_single_quote(src));
  line("DST=" + shell_single_quote(dst));
  line("LOG=" + shell_single_quote(log));
  line("EXE=\"$DST/bin/orvanta\"");
  line("mkdir -p \"$(dirname \"$LOG\")\"");
  // The log sits in the user's folder and this runs as root: a line goes only
  // into the file at that name, never through a link there (nor into a pipe
  // waiting for a reader), and a line that cannot be written stops nothing.
  line("log_line() {");
  line("  printf '%s\\n' \"$1\" |"
       " dd of=\"$LOG\" oflag=append,nofollow,nonblock conv=notrunc status=none 2>/dev/null || true");
  line("}");
  line("log_line \"$(date -u +%FT%TZ) updater helper start src=$SRC dst=$DST\"");
  // A process runs the installed program when its executable is the file at
  // $EXE (same device and inode; a test builtin, so no process per check).
  line("app_running() {");
  line("  local p");
  line("  for p in /proc/[0-9]*; do");
  line("    if [ \"$p/exe\" -ef \"$EXE\" ]; then");
  line("      return 0");
  line("    fi");
  line("  done");
  line("  return 1");
  line("}");
  line("for i in {1..60}; do");
  line("  if ! app_running; then");
  line("    break");
  line("  fi");
  line("  sleep 1");
  line("done");
  line("mkdir -p \"$(dirname \"$DST\")\"");
  line("rm -rf \"$DST.tmp\"");
  line("cp -a \"$SRC\" \"$DST.tmp\"");
  line("rm -rf \"$DST.old\"");
  line("if [ -d \"$DST\" ]; then");
  line("  mv \"$DST\" \"$DST.old\"");
  line("fi");
  line("mv \"$DST.tmp\" \"$DST\"");
  line("rm -rf \"$DST.old\"");
  line("log_line \"$(date -u +%FT%TZ) updater helper done\"");
  return s;
}

Result<std::string> install_update_body(const UpdateInstallPorts& ports) {
  const auto start = std::chrono::steady_clock::now();
  const UpdateLog& log = ports.log;
  GateHold gate(ports.gate != nullptr ? *ports.gate : process_update_install_gate());
  if (!gate.enter()) {
    update_log(log, "install_blocked reason=install_running");
    return install_refuse("update_install_busy", std::string(kInstallBusyText));
  }
  const std::string current = ports.current_version.empty() ? std::string(kAppVersion) : ports.current_version;

  const auto endpoint = update_endpoint_setting();
  if (!endpoint) {
    update_log(log, "install_error stage=config error=endpoint_missing");
    return install_refuse("update_not_configured", "更新通道未配置");
  }
  update_log(log, "install_check_start mode=manual");
  auto manifest = fetch_update_manifest(*endpoint, ports.cancel);
  if (!manifest) {
    update_log(log, "install_error stage=manual_manifest error=" + manifest.error().message);
    return std::unexpected(manifest.error());
  }
  auto entry = update_platform_select(*manifest);
  if (!entry) {
    update_log(log, "install_error stage=manifest error=platform_missing");
    return install_refuse("update_platform_missing", "更新包缺少当前 Linux 平台信息");
  }
  if (!version_is_newer(entry->version, current)) {
    update_log(log, "install_check_none current_is_latest=true");
    return install_refuse("update_current_is_latest", "当前已是最新版本");
  }

  std::optional<fs::path> exe = ports.executable;
  if (!exe) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !self.empty()) exe = self;
  }
  const std::optional<fs::path> prefix = exe ? current_install_prefix(*exe) : std::nullopt;
  update_log(log, "install_start current_bundle=" + (prefix ? path_text(*prefix) : std::string("unknown")));
  update_log(log, "install_preserve_app_data_dir path=~/.local/share/Orvanta");
  update_log(log, "download_start version=" + entry->version + " url=" + net::redact_url(entry->url));

  auto body = download_package(entry->url, entry->size_bytes, ports.cancel);
  if (!body) return std::unexpected(body.error());
  // A quit during a step ends it: the digests, tar and the launcher watch
  // the stop flag, and a step it ended is reported as the stop.
  const auto stopped = [] { return install_refuse("update_cancelled", std::string(kInstallCancelledText)); };
  if (auto st = check_length_and_digest(*body, *entry, ports.cancel); !st)
    return cancelled(ports) ? stopped() : std::unexpected(st.error());
  const auto pubkey = update_public_key_setting();
  if (!pubkey) return install_refuse("update_pubkey_missing", "更新验签公钥未配置");
  if (auto st = update_signature_verify(*body, trim_ascii_blank(entry->signature), *pubkey, ports.cancel); !st) {
    return cancelled(ports) ? stopped() : std::unexpected(st.error());
  }

  if (cancelled(ports)) return stopped();
  auto folder = make_update_folder(temp_root(ports));
  if (!folder) return install_refuse("update_folder_failed", "创建更新临时目录失败: " + folder.error().message);
  const fs::path package = *folder / std::string(kPackageFileName);
  if (auto st = write_new_private_file(package, *body, true); !st) {
    return install_refuse("update_package_write_failed", "保存更新包失败: " + st.error().message);
  }
  body->clear();
  body->shrink_to_fit();
  // What tar and the administrator script see is the file, so the file is
  // what must pass the checks.
  auto written = read_data_file(package, kBulkFileReadCap);
  if (!written) return install_refuse("update_package_write_failed", "保存更新包失败: " + written.error().message);
  if (auto st = verify_package(*written, *entry, *pubkey, ports.cancel); !st)
    return cancelled(ports) ? stopped() : std::unexpected(st.error());
  written->clear();
  update_log(log, "download_ok path=" + path_text(package) + " elapsed_ms=" + std::to_string(install_elapsed_ms(start)));

  update_log(log, "install_extract_start");
  if (cancelled(ports)) return stopped();
  const fs::path extract = *folder / "extract";
  if (::mkdir(extract.c_str(), 0700) != 0) {
    return install_refuse("update_extract_folder_failed", "创建解包目录失败: " + last_os_error().message);
  }
  auto tar = proc::run_and_wait({{"/usr/bin/tar", "-xzf", package.string(), "-C", extract.string()}, {}, false},
                                kExtractLimit, ports.cancel);
  if (!tar && cancelled(ports)) return stopped();
  if (!tar) return install_refuse("update_extract_failed", "解包更新失败: " + tar.error().message);
  if (!tar->success) return install_refuse("update_extract_failed", "解包更新失败: tar status=" + tar->description);
  const fs::path unpacked = extract / std::string(kPackageFolderName);
  if (!is_folder(unpacked)) return install_refuse("update_extract_missing", "解包后未找到 " + std::string(kPackageFolderName));
  update_log(log, "install_extract_ok app=" + path_text(unpacked));
  update_log(log, "install_replace_start mode=admin_runner");

  const fs::path destination = prefix ? *prefix : fs::path(kDefaultDestination);
  const fs::path script_log = ports.script_log.empty() ? runtime_dir() / "updater-install.log" : ports.script_log;
  const fs::path script = *folder / std::string(kScriptFileName);
  if (auto st = write_new_private_file(script, install_script_text(unpacked, destination, script_log), true); !st) {
    return install_refuse("update_script_write_failed", "写入安装脚本失败: " + st.error().message);
  }
  std::error_code ec;
  fs::permissions(script, fs::perms::owner_all, fs::perm_options::replace, ec);

  const std::string runner_name = update_runner_setting();
  const auto runner = resolve_program(runner_name);
  if (!runner) return install_refuse("update_runner_failed", "启动系统授权安装失败: 找不到授权程序 " + runner_name);
  if (auto st = create_private_dirs(script_log.parent_path()); !st) {
    return install_refuse("update_runner_failed", "启动系统授权安装失败: " + st.error().message);
  }
  // The script (as root) appends to the log only where a file is: made here,
  // the user's own. One that cannot be made leaves the script without its log.
  (void)open_private_append(script_log);
  if (cancelled(ports)) return stopped();
  const fs::path new_executable = destination / "bin" / "orvanta";
  auto launched = proc::run_and_wait({{"/bin/bash", "-c", kLauncher, "orvanta-update", runner->string(),
                                       script.string(), new_executable.string()},
                                      script_log,
                                      true},
                                     kLauncherLimit, ports.cancel);
  if (!launched && cancelled(ports)) return stopped();
  if (!launched) return install_refuse("update_runner_failed", "启动系统授权安装失败: " + launched.error().message);
  if (!launched->success) return install_refuse("update_runner_failed", "启动系统授权安装失败: " + launched->description);

  gate.keep();
  if (ports.restart) ports.restart();
  update_log(log, "install_replace_ok version=" + entry->version + " elapsed_ms=" + std::to_string(install_elapsed_ms(start)));
  return nlohmann::json{{"installed_version", entry->version}, {"s", "ok"}}.dump();
}

void restart_after_install(shell::WindowShell& shell, std::shared_ptr<shell::MainThreadPort> port,
                           std::chrono::milliseconds delay, const UpdateLog& log) {
  update_log(log, "restart_scheduled");
  // The caller's thread may outlive the shell: the shell is reached on its
  // main thread only, and only while its loop runs.
  port->submit([&shell, port, delay] {
    shell.spawn([&shell, port, delay] {
      std::this_thread::sleep_for(delay);
      port->submit([&shell] { shell.request_exit(0); });
    });
  });
}

}  // namespace orv::update
