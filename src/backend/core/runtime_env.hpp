// The runtime environment: folders, ports, version and local access token that
// every part of the process reads the same way, and the launcher log.
//
// The start-up publishes the ports and the token in the process environment
// before the service starts; these functions read the environment (and the user
// database) on every call and cache nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orv {

// Version text of this build.
inline constexpr std::string_view kAppVersion = "0.1.67";
// The window shell module that the desktop program loads from its own folder.
inline constexpr std::string_view kWindowShellModuleFileName = "orvanta-gtk-shell.so";

struct RuntimeEnv {
  std::filesystem::path resource_dir;  // the chart front-end folder handed in
  std::filesystem::path app_data_dir;  // ORVANTA_APP_DATA_DIR, else default_app_data_dir()
  std::filesystem::path log_dir;       // ORVANTA_LOG_DIR, else <app_data_dir>/runtime
  std::string local_history_token;     // ORVANTA_LOCAL_HISTORY_TOKEN, trimmed; never logged
  std::string app_version;             // kAppVersion
  uint16_t inproc_port = 9001;         // ORVANTA_INPROC_PORT when 1-65535
  uint16_t python_fallback_port = 9000;  // ORVANTA_PYTHON_FALLBACK_PORT when 1-65535
};

// Takes the front-end folder; returns the environment read now. Never fails:
// each unusable variable falls back to its default.
RuntimeEnv read_runtime_env(const std::filesystem::path& resource_dir);

// A port written as a decimal unsigned 16-bit number: at most one leading "+",
// then digits only (leading zeros allowed), of value 1-65535; else none.
std::optional<uint16_t> parse_port_text(std::string_view text);

// Reads a port variable leniently: parse_port_text of its value, no blanks
// allowed; anything else (or unset) gives `fallback`.
uint16_t read_port_variable(const char* name, uint16_t fallback);

// $XDG_DATA_HOME/Orvanta when that is an absolute path, else <home>/.local/share/
// Orvanta (<home> from HOME, else the user database), else the relative "./Orvanta".
std::filesystem::path default_app_data_dir();

// <data>: ORVANTA_APP_DATA_DIR when set and not empty, else default_app_data_dir().
std::filesystem::path app_data_dir();
// <data>/runtime: launcher.log, environment_snapshot.json.
std::filesystem::path runtime_dir();
// <data>/app: a candidate home of the chart front-end folder.
std::filesystem::path app_data_app_dir();

// Searches the front-end folder (a "charting_library-master-main" folder that
// holds a regular file "pytdx_sidecar.py", both owned by this user or root and
// not writable by group or others) beside and above the executable, in
// <exe dir>/../share/orvanta, in <exe dir>/../resources (the build
// tree), in <data>/app and in the working folder. Returns
// that folder, or nothing when no candidate holds it.
std::optional<std::filesystem::path> front_end_folder_locate();

// True when `folder` is a directory holding a regular file pytdx_sidecar.py,
// both (links followed) owned by this user or root and not writable by group
// or others.
bool front_end_folder_trusted(const std::filesystem::path& folder);

// Appends "[orvanta <unix seconds>] <text>" and a line feed to
// <data>/runtime/launcher.log, invalid UTF-8 in `text` replaced (text::utf8_lossy)
// and its control bytes escaped (escape_control_bytes), so that one call is one
// line. Returns the appender's error, which callers ignore.
Result<void> launcher_log_append(std::string_view text);
// The same line in <folder>/launcher.log, for a caller that knows its data
// folder (<data>/runtime) rather than reading it from the environment.
Result<void> launcher_log_append_in(const std::filesystem::path& folder, std::string_view text);

// The same line for a thread that must not wait on the disk or on the
// runtime-log lock (the shell's main thread): queued to the shared runtime
// writer, which appends it through the same appender. Never blocks; false
// when the writer refused it (queue full), and then the line is lost.
bool launcher_log_post(std::string_view text);

// Appends `line` and a line feed to <folder>/launcher.log through the shared
// runtime-log appender (16 MiB, two older copies).
Result<void> append_launcher_log(const std::filesystem::path& folder, std::string_view line);

}  // namespace orv
