/*
 * Prepares a start: a fresh random token goes to a file and the environment, two local ports are
 * chosen and the native one is bound, a detached thread takes over that listener, and a raw HTTP
 * probe waits for its health answer. The listener is handed on open, so no other process can take
 * the port between choice and use. Token rotation has to come before the port reservation, because
 * it clears port variables inherited over a restart that would otherwise count as explicit. Many
 * failures return as a Result, but a failed setenv, random generator or thread start ends the
 * process.
 */
#include "desktop/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "backend/core/durable_file.hpp"
#include "backend/core/runtime_env.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/mod.hpp"
#include "desktop/steady_ms.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/json_text.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

// A folder where a start-up file goes would stop every start: it is moved
// aside, with a line in the launcher log of the file's own data folder (the
// start-up files lie at its top), and the file is written.
Result<void> clear_folder_at(const fs::path& file) {
  auto moved = move_folder_aside_for_rename(file);
  if (!moved) return std::unexpected(moved.error());
  // The log folder is derived from the file's path and not from the environment, because the token
  // write can run this on a second thread while variables are being set.
  if (*moved) {
    (void)launcher_log_append_in(file.parent_path() / "runtime", "a folder at " + file.string() +
                                                                     " was moved aside to " +
                                                                     (*moved)->filename().string());
  }
  return {};
}

constexpr std::string_view kInprocLabel = "Inproc 服务";

// Encodes without padding. For 32 bytes the reserve is (128 + 2) / 3 = 43 characters: ten whole
// groups give 40, and the two bytes left over give 3 more.
std::string base64url(const unsigned char* data, size_t len) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((len * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes: FB EF FF gives 62,
    // 62, 63, 63, which is "--__".
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters, the low four bits of the second being zero: FF gives
  // 63 and 48, which is "_w".
  if (len - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (len - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Overwrites an existing value. On failure the process ends, since going on would leave an old
// token or port in the variable; _Exit runs no atexit handlers and no static destructors.
void set_env(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) {
    std::fprintf(stderr, "failed to set %s\n", name);
    std::_Exit(101);
  }
}

// Reads a JSON port value: an integer 0-65535.
std::optional<uint16_t> json_port(const nlohmann::json& v) {
  // A negative number, a fraction or a string gives nothing. Zero passes here and is refused by
  // parse_local_ports.
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<uint64_t>();
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace

// ---- Token ---------------------------------------------------------------------

std::string local_token_generate() {
  unsigned char bytes[32];
  // There is no weaker source to fall back on: without random bytes the process ends. The 43
  // characters made from 32 bytes lie within the 32 to 128 that local_token_form_valid accepts.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::fputs("secure random generator unavailable\n", stderr);
    std::_Exit(101);
  }
  return base64url(bytes, sizeof bytes);
}

bool local_token_form_valid(std::string_view token) {
  // Trims only for the test; the caller's text keeps its blanks. Both length limits are inclusive.
  token = trim_ascii_blank(token);
  if (token.size() < 32 || token.size() > 128) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The token is written and flushed under a temporary name, then renamed over the old file, so a
// reader finds the old token or the new one and never half a line. The folder is flushed last to
// make the rename itself last through a crash.
Result<void> local_token_write(const fs::path& token_file, std::string_view token) {
  auto failed = [](const std::string& why) {
    return fail("token_rotation_failed", "failed to rotate local history token: " + why);
  };
  if (!local_token_form_valid(token)) return failed("invalid local history token");
  const fs::path parent = token_file.parent_path();
  if (!parent.empty()) {
    if (auto made = create_private_dirs(parent); !made) return failed(made.error().message);
  }
  // Leftovers of crashed rotations ("<name>.tmp.<pid>.<nonce>").
  (void)remove_stale_temporaries(parent.empty() ? fs::path(".") : parent,
                                 token_file.filename().string() + ".tmp.{pid}.{word}");
  // The temporary file lies in the target's folder because a rename cannot cross file systems. The
  // random word keeps two writes of one process apart.
  fs::path temp = token_file;
  temp += ".tmp." + std::to_string(::getpid()) + "." + local_token_generate();
  std::string content(token);
  content += '\n';
  Result<void> result = write_new_private_file(temp, content, /*sync=*/true);
  // Remembered so that the clean-up removes only a file this call has created.
  const bool written = result.has_value();
  if (result) result = clear_folder_at(token_file);
  if (result) result = rename_private_name(temp, token_file);
  // Taken before the folder flush, which can still fail when the temporary name is already gone.
  const bool renamed = result.has_value();
  if (result) result = sync_directory(parent.empty() ? fs::path(".") : parent);
  if (written && !renamed) (void)remove_private_name(temp);  // nothing is left after a rename
  if (!result) return failed(result.error().message);
  return {};
}

TokenRotation startup_begin_token_rotation() {
  // This function sets the instance id further down, so finding it here means the environment came
  // from an earlier instance. Its ports would count as explicit, and one still in use would fail
  // the start instead of being replaced by a free one.
  if (env::get("ORVANTA_APP_INSTANCE_ID")) {
    ::unsetenv("ORVANTA_INPROC_PORT");
    ::unsetenv("ORVANTA_PYTHON_FALLBACK_PORT");
    (void)launcher_log_append("restart inherited runtime ports cleared; selecting ports for the new owner");
  }
  TokenRotation out;
  out.token = local_token_generate();
  // The write reads no variable: the environment may change on this thread meanwhile.
  auto write = [file = app_data_dir() / "local_history_token", token = out.token] {
    return local_token_write(file, token);
  };
  try {
    // The future of std::async waits in its destructor, so dropping the result without calling
    // get() still blocks until the write ends.
    out.written = std::async(std::launch::async, write);
  } catch (const std::system_error&) {
    std::promise<Result<void>> done;  // no thread: written here, before the variables
    done.set_value(write());
    out.written = done.get_future();
  }
  // Set without waiting for the file. The caller learns of a failed write only from the future,
  // with the new token already in the environment.
  set_env("ORVANTA_LOCAL_HISTORY_TOKEN", out.token);
  set_env("ORVANTA_APP_INSTANCE_ID", local_token_generate());
  return out;
}

// The waiting form of the rotation: returns the token only after the file is in place.
Result<std::string> startup_rotate_token() {
  TokenRotation rotation = startup_begin_token_rotation();
  if (auto written = rotation.written.get(); !written) return std::unexpected(written.error());
  return std::move(rotation.token);
}

// ---- Ports -----------------------------------------------------------------------

Result<std::optional<uint16_t>> port_validate(const char* name) {
  // Three outcomes: an unset variable is a success without a port, a readable one gives its port,
  // and a set but unreadable one is an error, so a typing mistake does not silently lead to the
  // default.
  const auto raw = env::get(name);
  if (!raw) return std::optional<uint16_t>{};
  const auto port = parse_port_text(trim_ascii_blank(*raw));
  if (!port) return fail("invalid_port", std::string(name) + " 必须是 1-65535 的端口号");
  return std::optional<uint16_t>(*port);
}

fs::path local_ports_store() { return app_data_dir() / "local_ports.json"; }

// Accepts an object with both members, or an array of two in the order inproc, python_fallback.
// Other members of the object are ignored.
std::optional<LocalPorts> parse_local_ports(std::string_view text) {
  nlohmann::json value;
  if (!parse_json_unique_members(text, value).ok) return std::nullopt;
  std::optional<uint16_t> inproc, fallback;
  if (value.is_object()) {
    if (auto it = value.find("inproc"); it != value.end()) inproc = json_port(*it);
    if (auto it = value.find("python_fallback"); it != value.end()) fallback = json_port(*it);
  } else if (value.is_array() && value.size() == 2) {
    inproc = json_port(value[0]);
    fallback = json_port(value[1]);
  }
  // The pair counts only as a whole: one missing, zero or equal port discards both, so [9001,
  // 9001] gives nothing and the defaults apply.
  if (!inproc || !fallback || *inproc == 0 || *fallback == 0 || *inproc == *fallback) {
    return std::nullopt;
  }
  return LocalPorts{*inproc, *fallback};
}

std::string local_ports_text(const LocalPorts& ports) {
  return "{\n  \"inproc\": " + std::to_string(ports.inproc) + ",\n  \"python_fallback\": " +
         std::to_string(ports.python_fallback) + "\n}";
}

Result<void> local_ports_write(const fs::path& file, const LocalPorts& ports) {
  if (auto made = create_private_dirs(file.parent_path()); !made) return made;
  // Leftovers of crashed writes ("<stem>.tmp.<pid>"), ours among them.
  (void)remove_stale_temporaries(file.parent_path(), file.stem().string() + ".tmp.{pid}");
  fs::path temp = file;
  // For pid 1234 "local_ports.json" becomes "local_ports.tmp.1234": the extension is replaced, not
  // added to, which is why the clean-up pattern above starts from the stem.
  temp.replace_extension("tmp." + std::to_string(::getpid()));
  (void)remove_private_name(temp);  // a left-over of an earlier run with the same id
  // Not flushed: a file lost to a crash only means the default ports next
  // time, and the flushes would hold the first answer back.
  if (auto written = write_new_private_file(temp, local_ports_text(ports), /*sync=*/false); !written) {
    return written;
  }
  // Done only once the new content is on hand, so a failed write leaves whatever lies at the
  // target untouched.
  if (auto cleared = clear_folder_at(file); !cleared) {
    (void)remove_private_name(temp);
    return cleared;
  }
  if (auto moved = rename_private_name(temp, file); !moved) {
    (void)remove_private_name(temp);
    return moved;
  }
  return {};
}

// Each port is chosen by itself: the variable first, then the stored pair, then the default. An
// explicit native 9100 with 9001 and 9000 stored gives 9100 and 9000. The explicit flags travel
// along because reserve_native_port may replace a stored or default port but not an explicit one.
PortCandidates choose_port_candidates(std::optional<uint16_t> explicit_native,
                                      std::optional<uint16_t> explicit_sidecar,
                                      const std::optional<LocalPorts>& stored) {
  PortCandidates out;
  out.native_explicit = explicit_native.has_value();
  out.sidecar_explicit = explicit_sidecar.has_value();
  out.native = explicit_native ? *explicit_native : stored ? stored->inproc : 9001;
  out.sidecar = explicit_sidecar ? *explicit_sidecar : stored ? stored->python_fallback : 9000;
  return out;
}

Result<ReservedPort> reserve_native_port(const PortCandidates& candidates) {
  Result<TcpListener> bound = TcpListener::bind_loopback(candidates.native);
  if (!bound && candidates.native_explicit) {
    return fail("explicit_port_unavailable",
                std::string(kInprocLabel) + "显式端口 " + std::to_string(candidates.native) +
                    " 已被占用或无法使用: " + bound.error().message);
  }
  if (!bound) {
    // Port 0 lets the kernel pick a free port, so the number has to be read back from the socket
    // below.
    bound = TcpListener::bind_loopback(0);
    if (!bound) {
      return fail("no_free_port", "无法为" + std::string(kInprocLabel) + "选择空闲本地端口: " +
                                      bound.error().message);
    }
  }
  ReservedPort out;
  out.listener = std::move(*bound);
  const Result<uint16_t> port = out.listener.local_port();
  if (!port) return fail("port_read_failed", "读取 Inproc 服务端口失败: " + port.error().message);
  out.port = *port;
  // Can be tested only now, since the kernel may have picked the very port that was asked for the
  // sidecar. A stored or default sidecar port is not refused here.
  if (candidates.sidecar_explicit && candidates.sidecar == out.port) {
    return fail("port_conflict", "ORVANTA_PYTHON_FALLBACK_PORT 与 Inproc 服务端口 " +
                                     std::to_string(out.port) + " 冲突");
  }
  return out;
}

Result<StartupPorts> startup_reserve_ports() {
  std::optional<LocalPorts> stored;
  // A store that cannot be read or parsed counts as none and does not stop the start.
  if (auto text = read_data_file(local_ports_store()); text) stored = parse_local_ports(*text);
  auto native = port_validate("ORVANTA_INPROC_PORT");
  if (!native) return std::unexpected(native.error());
  // Both variables are checked before anything is bound, so a bad value fails without a socket
  // having been opened.
  auto sidecar = port_validate("ORVANTA_PYTHON_FALLBACK_PORT");
  if (!sidecar) return std::unexpected(sidecar.error());
  const PortCandidates candidates = choose_port_candidates(*native, *sidecar, stored);
  auto reserved = reserve_native_port(candidates);
  if (!reserved) return std::unexpected(reserved.error());
  StartupPorts out{std::move(*reserved), candidates.sidecar, candidates.sidecar_explicit};
  // Publishes the port really bound, which can differ from the candidate.
  set_env("ORVANTA_INPROC_PORT", std::to_string(out.native.port));
  set_env("ORVANTA_PYTHON_FALLBACK_PORT", std::to_string(out.sidecar));
  return out;
}

// ---- Health ------------------------------------------------------------------------

std::optional<std::string> raw_health_probe(std::string_view host, std::string_view path) {
  // One deadline over the whole exchange; each step also keeps its own limit.
  const uint64_t deadline = steady_ms() + kRawProbeDeadlineMs;
  // Waits for the smaller of the step limit and the time left: with 300 ms to the deadline a step
  // of 1000 ms polls for 300. An interrupted poll works out the rest anew. An error or hang-up
  // also counts as ready, and the socket call that follows reports it.
  auto ready = [deadline](int fd, short events, uint64_t step_ms) {
    for (;;) {
      const uint64_t now = steady_ms();
      if (now >= deadline) return false;
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min(step_ms, deadline - now)));
      if (r < 0 && errno == EINTR) continue;
      return r == 1;
    }
  };
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string name(host.substr(0, colon));
  const std::string service(host.substr(colon + 1));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  const addrinfo first = *found;  // the first address only
  sockaddr_storage addr{};
  // The struct copy above is shallow and its pointers die with freeaddrinfo, so the address bytes
  // are copied out first; afterwards only plain numbers of the copy are used.
  std::memcpy(&addr, first.ai_addr, first.ai_addrlen);
  const socklen_t addr_len = first.ai_addrlen;
  ::freeaddrinfo(found);

  // Non-blocking, so that connect, send and recv cannot outlast the deadline; the waiting is done
  // in ready().
  const UniqueFd sock{::socket(first.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!sock.valid()) return std::nullopt;
  const int fd = sock.get();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    if (!ready(fd, POLLOUT, kRawProbeStepMs)) return std::nullopt;
    // Writable means only that the connect has ended. SO_ERROR tells how: 0 for connected, or an
    // error such as a refusal.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) +
                        "\r\nConnection: close\r\n\r\n";
  for (std::string_view rest = request; !rest.empty();) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error; otherwise SIGPIPE could
    // end the process. A send may take only part of the text, and the loop goes on with the rest.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ready(fd, POLLOUT, kRawProbeStepMs)) continue;
    if (n <= 0) return std::nullopt;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    if (!ready(fd, POLLIN, kRawProbeStepMs)) return std::nullopt;  // a read limit or the deadline
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    // The one way to success: a server that answers but keeps the connection open runs into the
    // limits and counts as failed.
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
    // Caps the answer at 1 MiB, so an endless stream cannot fill the memory before the deadline.
    if (answer.size() > (1u << 20)) return std::nullopt;
  }
  if (!is_valid_utf8(answer)) return std::nullopt;
  return answer;
}

// Looks only at the first 12 characters, the length of "HTTP/1.1 200"; the body plays no part.
bool health_answer_ok(std::string_view answer) {
  return answer.size() >= 12 &&
         (answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"));
}

Result<void> startup_wait_for_health(uint16_t port, HealthWaitClock clock) {
  // Hooks left empty get the real clock, pause and probe; a caller that sets its own can run the
  // wait without real time or a socket.
  if (!clock.now_ms) clock.now_ms = steady_ms;
  if (!clock.sleep_ms) {
    clock.sleep_ms = [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
  if (!clock.probe) clock.probe = raw_health_probe;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const uint64_t start = clock.now_ms();
  for (;;) {
    const uint64_t now = clock.now_ms();
    // Whole seconds are compared: 4999 ms gives 4 and allows another probe, 5000 ms gives 5 and
    // ends the wait. With probes that fail at once that makes about ten, 500 ms apart. A clock
    // that steps back counts as no time passed, where the unsigned difference would be huge.
    if ((now > start ? now - start : 0) / 1000 > 4) break;
    if (auto answer = clock.probe(host, "/health"); answer && health_answer_ok(*answer)) {
      (void)launcher_log_append("inproc backend healthy, opening inproc entry " + std::to_string(port));
      return {};
    }
    clock.sleep_ms(500);
  }
  (void)launcher_log_append("inproc backend health timeout on " + host +
                            "; refusing to open an unverified local page");
  return fail("backend_health_timeout",
              "Orvanta 本地服务启动失败（端口 " + std::to_string(port) + "），请查看 launcher.log");
}

void backend_thread_spawn(fs::path front_end, TcpListener listener, std::shared_ptr<SidecarPortHandOff> sidecar) {
  try {
    // The thread owns its moved arguments, the open listener among them, so nothing here has to
    // outlive the call. Being detached it cannot be joined; the health wait is how the start
    // learns that it serves.
    std::thread(backend_runtime_thread, std::move(front_end), std::move(listener), std::move(sidecar)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(101);
  }
}

std::string entry_url_build(std::string_view base, std::string_view token) {
  auto parsed = boost::urls::parse_uri(base);
  // A base that is not a valid URI is handed back unchanged, without the token.
  if (!parsed) return std::string(base);
  boost::urls::url url(*parsed);
  token = trim_ascii_blank(token);
  // Added behind existing parameters and percent-encoded where needed: the query "a=1" with token
  // T becomes "a=1&ov_local_history_token=T". A blank token adds nothing.
  if (!token.empty()) url.params().append({"ov_local_history_token", token});
  return std::string(url.buffer());
}

}  // namespace orv
