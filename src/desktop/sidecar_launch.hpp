// Launch of the Python sidecar: the script pytdx_sidecar.py of the chart
// front-end folder, run by a Python interpreter and serving HTTP on a
// loopback port. A launch prepares the runtime folders and caches, hands a
// fixed set of variables to the child, pipes its output into launcher.log and
// accepts it only after the handshake file and the identity answer prove that
// the listener on the port is the child just started.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/private_files.hpp"

namespace orv {

// The identity tag the sidecar puts in front of its nonce and process id.
inline constexpr std::string_view kSidecarIdentityTag = "orvanta-pytdx-sidecar-v1";

// A started child: its process id and, once seen, its exit status. The pipe
// ends belong to the two log reader threads, so the handle keeps no descriptor.
struct SidecarChild {
  pid_t pid = -1;
  std::optional<int> exit_status;  // raw wait status once the child was reaped
};

struct SidecarProcess {
  std::string nonce;  // 43 characters, one per attempt
  SidecarChild child;
  uint16_t port = 0;  // the port the handshake reported
  std::filesystem::path python;  // the interpreter that runs it
};

// Limits of one launch. The defaults are the production values; tests shorten them.
struct SidecarLaunchTiming {
  uint64_t handshake_limit_ms[2] = {45'000, 75'000};
  uint64_t poll_ms = 200;
  uint64_t retry_pause_ms = 1'000;
  // Takes the pause after a failed handshake wait; empty: sleeps.
  std::function<void(uint64_t ms)> pause;
};

// Answer of one handshake check: not yet (check again), accepted, or the
// child has exited (the wait fails at once).
enum class HandshakeCheck { kNotYet, kAccepted, kChildExited };

// Time sources of the handshake wait; the defaults use the steady clock and sleep.
// `wake`, when set, takes the place of the sleep between two checks: it waits
// at most `ms` and returns true as soon as the handshake file was written.
struct HandshakeWaitClock {
  std::function<uint64_t()> now_ms;
  std::function<void(uint64_t ms)> sleep_ms;
  std::function<bool(uint64_t ms)> wake;
};

// Runs `check` at once, then every `poll_ms`, until it accepts (true), the
// child exits or `limit_ms` has passed since `started_ms` (false). Between two
// of these checks, each wake-up runs one more check; the schedule stays.
bool sidecar_handshake_wait(uint64_t started_ms, uint64_t limit_ms, uint64_t poll_ms,
                            const HandshakeWaitClock& clock, const std::function<HandshakeCheck()>& check);

// Takes the front-end folder, the requested port and whether the child may
// listen on another port. Runs at most two attempts, each with a fresh nonce
// and handshake file. Returns the accepted child or the text of the last
// attempt's error ("未找到可用 Python", a folder text, "启动 pytdx_sidecar.py
// 失败: ...", "python server health check timeout attempt=N").
Result<SidecarProcess> sidecar_launch(const std::filesystem::path& front_end, uint16_t port,
                                      bool allow_port_fallback, const SidecarLaunchTiming& timing = {});

// The first interpreter candidate that is a regular file and answers
// "--version" with status 0 within 1.8 s; nothing when none does.
std::optional<std::filesystem::path> python_interpreter_discovery(const std::filesystem::path& front_end);

// Takes the handshake file's text; returns the port when, trimmed of Unicode
// white space, it is exactly "<nonce>:<pid>:<port>" with this nonce and pid
// (decimal, one leading "+" allowed) and a port other than 0.
std::optional<uint16_t> handshake_parse(std::string_view text, std::string_view nonce, uint32_t pid);

// True when `answer` is an HTTP 200 reply whose body, trimmed of Unicode white space, is
// "orvanta-pytdx-sidecar-v1:<nonce>:<pid>".
bool identity_answer_ok(std::string_view answer, std::string_view nonce, uint32_t pid);

// Sends the raw identity GET to 127.0.0.1:<port> (700 ms limits) and judges
// the reply with identity_answer_ok.
bool sidecar_identity_probe(uint16_t port, std::string_view nonce, uint32_t pid);

// The launcher.log text of one line the child wrote on `label` ("stdout" or
// "stderr"): "sidecar <label>: <line>", the line without its trailing line
// feeds and carriage returns, invalid UTF-8 replaced (text::utf8_lossy) and
// secrets masked by the log redaction, `run_token` too.
std::string sidecar_output_log_text(std::string_view label, std::string_view line, std::string_view run_token);

// The most of one line of the child's output that goes to launcher.log: far
// more than any message or traceback line, little beside the 16 MiB of a log
// file and the memory of the reader, which holds no more of a line than this.
inline constexpr std::size_t kSidecarLogLineCap = 64 * 1024;

// Reads the child's pipe `fd` until end of file on the calling thread and logs
// each line it wrote on `label` (sidecar_output_log_text; a last line without
// a line feed too); a read error is logged and ends it. Closes `fd`. A longer
// line than kSidecarLogLineCap is logged up to there (on a whole character)
// as soon as it is read, its further bytes are dropped, and its end logs
// "sidecar <label> line cut: kept <n> bytes, dropped <m> bytes".
void sidecar_log_reader(int fd, const std::string& label);

// The variables set for the child over the inherited environment, in order.
std::vector<std::pair<std::string, std::string>> sidecar_child_env(
    const std::filesystem::path& front_end, uint16_t port, bool allow_port_fallback,
    std::string_view nonce, const std::filesystem::path& handshake);

// Copies the prepared caches of <front-end>/runtime into <rt> without
// replacing existing files (except a newer market snapshot). Each copy is a
// new 0600 file renamed over its name; no link is followed. What the data
// folder's reader refuses under a name it copies to (a link, a folder, a
// pipe, a snapshot it cannot read) is kept aside as <stem>.corrupt-<ms>.json
// (move_name_aside), logged, and replaced; when it cannot be moved it stays
// and the seeding goes on. Returns the error text "初始化运行缓存失败 <name>:
// <error>" of a copy that failed.
Result<void> seed_runtime_caches(const std::filesystem::path& front_end,
                                 const std::filesystem::path& runtime);

// The text member quote_ts, trimmed of Unicode white space, of a gzip JSON
// file opened by `rules` (by default those of a data-folder file); nothing on
// any failure: a file the rules refuse, one that is not gzip, an empty or
// blank text, nesting deeper than kJsonDocumentMaxDepth.
std::optional<std::string> read_quote_ts(const std::filesystem::path& file,
                                         const FileReadRules& rules = {kDataFileReadCap, false, true});

// Process helpers shared with the watchdog. try_reap: true once the child has
// exited (its status recorded), or is no child of this process (status -1).
bool sidecar_try_reap(SidecarChild& child);
// Waits up to `limit_ms` for the child's exit, woken by the exit itself; true
// once it has exited (its status recorded).
bool sidecar_wait_exit(SidecarChild& child, uint64_t limit_ms);

// The longest wait for a child's exit after SIGKILL. A killed child is
// normally handed back at once; one under a tracer or in an uninterruptible
// wait is not, and no caller waits on it for longer than this.
inline constexpr uint64_t kSidecarReapLimitMs = 3'000;

// SIGKILL unless the exit is known, then waits up to kSidecarReapLimitMs for
// it; true once the exit is recorded. A child not handed back by then is logged.
bool sidecar_kill_and_reap(SidecarChild& child);

}  // namespace orv
