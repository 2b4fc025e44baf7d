// The service steps of the start-up: restart hand-over, local access token,
// ports, the backend thread and its health wait.
//
// Each step is a function of its own so that the desktop start-up and the
// headless entry run the same code. All of them run on the main thread before
// the backend thread starts (the token file's write may go on beside them);
// they are the only writers of the start-up's environment variables. Error
// messages never hold the token.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/tcp_listener.hpp"

namespace orv {

class SidecarPortHandOff;  // backend/mod.hpp

// ---- Local access token ----------------------------------------------------

// A new token: 43 characters, URL-safe base64 without padding of 32 random bytes
// from the operating system's secure generator.
std::string local_token_generate();

// True when `token`, trimmed, is 32-128 ASCII letters, digits, "-" or "_".
bool local_token_form_valid(std::string_view token);

// Writes `token` and a line feed to `token_file` as a new 0600 file: a flushed
// temporary sibling "<name>.tmp.<pid>.<nonce>" renamed over it, then the folder
// flushed; the temporary file is removed on every path. Missing folders are made
// 0700. Fails with "failed to rotate local history token: <error>".
Result<void> local_token_write(const std::filesystem::path& token_file, std::string_view token);

// Start-up steps 1-3: clears inherited port variables on a restart hand-over,
// rotates <data>/local_history_token and publishes ORVANTA_LOCAL_HISTORY_TOKEN
// and a new ORVANTA_APP_INSTANCE_ID. Returns the token.
Result<std::string> startup_rotate_token();

// The same steps with the token file's durable write under way on a thread
// of its own (on the calling thread when none can be started), so that the
// two flushes overlap the sidecar's start. Both variables are published when
// it returns; the file holds the token once `written` gives ok, and its
// error is the one startup_rotate_token would return.
struct TokenRotation {
  std::string token;  // never print or log it
  std::future<Result<void>> written;
};
TokenRotation startup_begin_token_rotation();

// ---- Ports -------------------------------------------------------------------

// Takes a variable name. Returns nothing when unset, the port when its trimmed
// value is a decimal 1-65535 (one leading "+" allowed), else the error
// "<name> 必须是 1-65535 的端口号".
Result<std::optional<uint16_t>> port_validate(const char* name);

struct LocalPorts {
  uint16_t inproc = 0;
  uint16_t python_fallback = 0;
};

// <data>/local_ports.json.
std::filesystem::path local_ports_store();

// Reads the stored pair leniently: an object with both members (any order,
// others skipped, no duplicates) or an array of exactly two ports. Returns
// nothing for invalid text or a pair that is not usable (a 0, or equal ports).
std::optional<LocalPorts> parse_local_ports(std::string_view text);

// The four-line text of the file: "{\n  \"inproc\": N,\n  \"python_fallback\": M\n}".
std::string local_ports_text(const LocalPorts& ports);

// Writes the file through a temporary sibling "local_ports.tmp.<pid>" (0600,
// removed when the rename fails); not flushed. Returns the I/O error's text.
Result<void> local_ports_write(const std::filesystem::path& file, const LocalPorts& ports);

// Port candidates: explicit, else the usable stored pair, else 9001 / 9000.
struct PortCandidates {
  uint16_t native = 9001;
  bool native_explicit = false;
  uint16_t sidecar = 9000;
  bool sidecar_explicit = false;
};
PortCandidates choose_port_candidates(std::optional<uint16_t> explicit_native,
                                      std::optional<uint16_t> explicit_sidecar,
                                      const std::optional<LocalPorts>& stored);

// Binds 127.0.0.1 on the native candidate; when that fails and the port was not
// explicit, on a port the system chooses. Refuses an explicit busy port
// ("Inproc 服务显式端口 <port> 已被占用或无法使用: <error>") and an explicit
// sidecar port equal to the bound one. Returns the open listener and its port.
struct ReservedPort {
  TcpListener listener;
  uint16_t port = 0;
};
Result<ReservedPort> reserve_native_port(const PortCandidates& candidates);

// Start-up steps 4-8: reads the stored pair and the explicit variables, binds
// the native port and publishes ORVANTA_INPROC_PORT and
// ORVANTA_PYTHON_FALLBACK_PORT. The sidecar port returned is the candidate.
struct StartupPorts {
  ReservedPort native;
  uint16_t sidecar = 0;
  bool sidecar_explicit = false;
};
Result<StartupPorts> startup_reserve_ports();

// ---- Backend thread and health -------------------------------------------------

// Starts the detached backend thread on the listener, with the hand-off that
// brings the sidecar's port when it is not accepted yet (backend/mod.hpp);
// stops the process with "failed to spawn thread" when no thread can be created.
void backend_thread_spawn(std::filesystem::path front_end, TcpListener listener,
                          std::shared_ptr<SidecarPortHandOff> sidecar = nullptr);

// Limits of one raw probe: each step (the connect, each send and read) waits
// at most kRawProbeStepMs, and the whole probe, from its start to the peer's
// close, ends after kRawProbeDeadlineMs (the connect limit and one read
// limit). A peer that answers slowly then holds the handshake wait and the
// health wait at most that long past their limits, and a watchdog check ends
// well before the next one is due (5 s later).
inline constexpr uint64_t kRawProbeStepMs = 700;
inline constexpr uint64_t kRawProbeDeadlineMs = 1'400;

// Sends a raw "GET <path> HTTP/1.1" with Connection: close to `host`
// ("127.0.0.1:<port>") and reads until the peer closes, within the limits
// above. Returns the whole answer (at most 1 MiB), or nothing on any failure,
// past a limit, or when it is not valid UTF-8.
std::optional<std::string> raw_health_probe(std::string_view host, std::string_view path);

// True for an answer of at least 12 bytes starting "HTTP/1.1 200" or "HTTP/1.0 200".
bool health_answer_ok(std::string_view answer);

// Time sources of the health wait; the defaults use the steady clock and sleep.
struct HealthWaitClock {
  std::function<uint64_t()> now_ms;
  std::function<void(uint64_t ms)> sleep_ms;
  std::function<std::optional<std::string>(std::string_view, std::string_view)> probe;
};

// Probes GET /health every 500 ms until healthy or 5 s have passed. On time-out
// logs to launcher.log and fails with
// "Orvanta 本地服务启动失败（端口 <port>），请查看 launcher.log".
Result<void> startup_wait_for_health(uint16_t port, HealthWaitClock clock = {});

// Appends ov_local_history_token=<trimmed token> to the query of `base`; an
// empty token gives the parsed base, an unparsable base is returned unchanged.
std::string entry_url_build(std::string_view base, std::string_view token);

}  // namespace orv
