// The update install behind the shell command `install_orvanta_update`:
// fetch the manifest again, select this build's entry and confirm it is newer,
// find the installed folder, download the package and check its length,
// SHA-256 and minisign signature, write it into a fresh private folder and
// check it again from the file, unpack it with tar, write the administrator
// script, and hand the script to the elevation runner through a detached
// unprivileged launcher that starts the new version once the script is done.
// The application then quits; the script waits for its executable to end and
// swaps the new folder into place. The user's data folder is never touched.
//
// The installed program is a folder, the install prefix that holds
// bin/orvanta with the window shell module bin/orvanta-gtk-shell.so beside it,
// and share/orvanta; the package is a gzip-compressed tar that holds that
// folder as "orvanta".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "update_platform/update_manifest.hpp"

namespace orv::shell {
class MainThreadPort;
class WindowShell;
}

namespace orv::update {

// Texts and names of the package and of its install.
inline constexpr std::string_view kPackageFileName = "orvanta.tar.gz";
inline constexpr std::string_view kPackageFolderName = "orvanta";
inline constexpr std::string_view kScriptFileName = "install-update.sh";
inline constexpr std::string_view kDefaultDestination = "/opt/orvanta";
inline constexpr std::string_view kDefaultRunner = "pkexec";
inline constexpr std::string_view kInstallBusyText = "更新正在安装中，请勿重复操作";
inline constexpr std::string_view kInstallCancelledText = "安装更新已取消: the application is quitting";

// One install at a time. A successful install keeps the gate closed: the
// application is about to quit and the administrator script owns the rest.
struct UpdateInstallGate {
  std::atomic<bool> busy{false};
};
UpdateInstallGate& process_update_install_gate();

struct UpdateInstallPorts {
  std::string current_version;  // empty: this build's version
  UpdateLog log;                // empty: the launcher log
  std::optional<std::filesystem::path> executable;  // the running program; unset: /proc/self/exe
  std::filesystem::path temp_root;   // where the update folder is made; empty: TMPDIR, else /tmp
  std::filesystem::path script_log;  // empty: <runtime folder>/updater-install.log
  // Called once the administrator run has been handed off (the dispatcher
  // passes restart_after_install); empty: nothing.
  std::function<void()> restart;
  UpdateInstallGate* gate = nullptr;  // null: process_update_install_gate()
  // Set: the install stops (the shell is ending): a transfer in flight at
  // once, else before its next step; null: never.
  const std::atomic<bool>* cancel = nullptr;
};

// Runs the whole install. Returns {"installed_version":..., "s":"ok"} as JSON
// text, or fails with the page's text of the first failing step (a second
// call while one runs: kInstallBusyText; a set cancel flag: the transfer's
// failure, or kInstallCancelledText between steps). Blocks the calling thread
// (a shell outbound worker); the download may take up to 600 s. The command
// dispatcher calls it with ports whose `restart` is restart_after_install.
Result<std::string> install_update_body(const UpdateInstallPorts& ports = {});

// Any thread, also one that outlives the shell. Logs "restart_scheduled";
// then, through `port` (nothing once the shell's loop has ended), waits
// `delay` on a shell worker and asks the shell to exit with code 0, which the
// close coordinator lets pass.
void restart_after_install(shell::WindowShell& shell, std::shared_ptr<shell::MainThreadPort> port,
                           std::chrono::milliseconds delay = std::chrono::milliseconds(800),
                           const UpdateLog& log = {});

// ORVANTA_UPDATE_RUNNER trimmed when set and not blank, else "pkexec": the
// program that runs "/bin/bash <script>" with administrator rights.
std::string update_runner_setting();

// Takes an executable path. Returns the install prefix when the executable is
// <prefix>/bin/orvanta, <prefix>/share/orvanta is a folder, and the prefix
// holds this program alone: bin/ and share/ and nothing beside them, bin/ the
// executable and its window shell module, share/ its resources. The install
// replaces the prefix whole, so a shared one (/usr, /usr/local) is never
// taken. Else nothing.
std::optional<std::filesystem::path> current_install_prefix(const std::filesystem::path& executable);

// The text in single quotes for a POSIX shell, each inner ' written '\''.
std::string shell_single_quote(std::string_view text);
// A path as text (bytes that are not UTF-8 become U+FFFD), single-quoted.
std::string shell_single_quote(const std::filesystem::path& path);

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now_ms();

// The administrator script: waits (at most 60 checks, one a second) while
// <dst>/bin/orvanta runs, copies `src` to <dst>.tmp, moves <dst> aside to
// <dst>.old, moves the copy into place, removes the old folder, logging a
// start and a done line to `log`. Any failing command ends it (set -e),
// except the log lines: they are appended without following a link at the
// log's name (the log sits in the user's folder; the script runs as root),
// and a log that cannot be written leaves the install to go on.
std::string install_script_text(const std::filesystem::path& src, const std::filesystem::path& dst,
                                 const std::filesystem::path& log);

}  // namespace orv::update
