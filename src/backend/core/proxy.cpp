/*
 * Answers page requests from memory, then from disk, then through the Python sidecar, and gives
 * route handlers the sidecar part alone. Requests enter at handle_router_fallback or
 * proxy_incoming_request, pass serve_static_or_forward, and reach forward_incoming when no file
 * could be delivered; bridges that take a path and query end in forward_to_sidecar. Both
 * forwarding legs keep one order: count the hit, take an admission if asked for, probe /health,
 * send, build the reply. The admission lives in the coroutine until the reply is complete.
 * AppState holds what requests share: counters, page cache, loopback client and settings.
 */
#include "backend/core/proxy.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "backend/core/background_logging.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/log_redaction.hpp"
#include "backend/core/page_file_cache.hpp"
#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/loopback_client.hpp"
#include "platform/os_error.hpp"
#include "platform/time_format.hpp"
#include "platform/private_files.hpp"

namespace orv {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kPineWorkerPrefix = "/frontend/pine/worker/generated/";
constexpr size_t kMaxProxyPathKeys = 128;

// These headers concern a single connection, so they are left out in both directions: from the
// page's request and from the sidecar's reply.
constexpr std::array<std::string_view, 8> kHopByHop = {"connection", "keep-alive", "proxy-authenticate",
                                                        "proxy-authorization", "te", "trailer",
                                                        "transfer-encoding", "upgrade"};

bool is_hop_by_hop(std::string_view name) {
  for (auto h : kHopByHop)
    if (http::iequals(name, h)) return true;
  return false;
}


// The most of a sidecar reply a forward holds before it passes it on: the
// largest reply the service takes from any peer. A longer one is the
// forward's 502, not a body that grows with whatever the sidecar sends.
constexpr std::size_t kForwardedReplyCap = kJsonReplyCap;

// Limits of the sidecar bridges per class: until the reply head, then for the body.
milliseconds bridge_limit(FallbackQosClass c) {
  // Head and body each get this limit in turn: a class 3 bridge may wait up to 4 s for the head
  // and then up to 4 s for the body.
  if (c == 2 || c == 3) return milliseconds(4000);
  if (c == 4) return milliseconds(8000);
  return milliseconds(20000);
}

bool is_token_char(char ch) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  // The cast matters: std::isalnum is undefined for a negative char, which a byte above 0x7f is
  // where char is signed.
  return std::isalnum(static_cast<unsigned char>(ch)) || kExtra.find(ch) != std::string_view::npos;
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!is_token_char(c)) return false;
  return true;
}

// Refuses control characters except the tab. A CR or LF let through would end the header line
// early and turn the rest of the value into headers of its own. Bytes from 0x80 up pass, and so
// does an empty value.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Form decoding of one query piece: '+' is a blank, %XX escapes decoded.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      // An escape is decoded only when two hex digits follow; a broken one stays as text.
      // "a%20b+c" gives "a b c", while "5%" and "%zz" come out unchanged.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Unsigned decimal with an optional leading '+', digits only, at most `max`.
std::optional<uint64_t> parse_proxy_unsigned(std::string_view s, uint64_t max) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit also prevents overflow: v is at most `max` before the next
    // multiplication, and the largest `max` passed here, 4294967295, times ten plus nine fits in
    // 64 bits.
    if (v > max) return std::nullopt;
  }
  return v;
}

// The reply for a request that was refused admission. Class 0 gets no class header, but the "shed"
// state is set for every class, so a client can tell this 429 from one the sidecar sent without
// that header.
http::Response shed_response(FallbackQosClass c) {
  auto r = fallback_error_response(429, "python fallback low priority busy", "qos_busy");
  if (c != 0) r.headers.set("x-orvanta-pytdx-qos", std::string(qos_class_label(c)));
  r.headers.set("x-orvanta-pytdx-qos-state", "shed");
  return r;
}

// Maps the loopback client's error codes to a status and an error kind. Timeouts become 504; a
// failed connection or name lookup is 502 "connect". The rest, among them "body_too_large" and
// "request_failed", is 502 "request".
http::Response fallback_error_to_response(const Error& e) {
  if (e.code == "head_timeout" || e.code == "body_timeout" || e.code == "timeout")
    return fallback_error_response(504, "python fallback timeout", "timeout");
  if (e.code == "connect_failed" || e.code == "dns_failure")
    return fallback_error_response(502, "python fallback unavailable", "connect");
  return fallback_error_response(502, "python fallback unavailable", "request");
}

// Turns the sidecar's whole reply into the client's reply.
http::Response forward_to_python_fallback(net::LoopbackResponse&& upstream) {
  http::Response reply;
  reply.status = upstream.status >= 100 && upstream.status <= 999 ? static_cast<unsigned>(upstream.status) : 502;
  for (auto& h : upstream.headers) {
    // The length header is dropped along with the hop-by-hop ones, since the body is passed on as
    // one complete string and not in the sidecar's framing.
    if (is_hop_by_hop(h.name) || http::iequals(h.name, "content-length")) continue;
    // One unusable header discards the whole reply, so the client gets a plain 502 rather than a
    // reply with a header silently missing. Repeated headers are kept, because add is used and not
    // set.
    if (!valid_header_value(h.value) || h.name.empty()) return plain_text_response(502, "proxy response build failed");
    reply.headers.add(std::move(h.name), std::move(h.value));
  }
  reply.body = std::move(upstream.body);
  return reply;
}

using ProxyClock = std::chrono::steady_clock;

// The start of a request's deadlines: its arrival at the server, or now for
// requests built in process.
ProxyClock::time_point proxy_arrival(const http::Request& request) {
  // A default-constructed time point stands for "not received over the network". Used as it is, it
  // would put the deadline near the clock's epoch, long past in ordinary running.
  return request.received_at == ProxyClock::time_point{} ? ProxyClock::now() : request.received_at;
}

// Sends `req` to the sidecar on the loopback client of the state.
Task<Result<net::LoopbackResponse>> send_to_sidecar(AppState& state, net::LoopbackRequest req) {
  if (!state.loopback_client) co_return fail("request_failed", "no loopback client");
  req.port = state.runtime.python_fallback_port;
  co_return co_await state.loopback_client->send(std::move(req));
}

// GET /health on the sidecar within 700 ms; abandoned with `abandon`. The
// body is ignored: no more than 1 MiB of it is taken, and a longer one does
// not make a 2xx head unhealthy.
Task<bool> probe_sidecar_health(AppState& state, std::shared_ptr<http::AbandonSignal> abandon) {
  net::LoopbackRequest req;
  req.target = "/health";
  req.deadline = ProxyClock::now() + milliseconds(700);
  req.head_deadline = req.deadline;
  req.abandon = std::move(abandon);
  // The size cap can end the exchange with an error although the head has already arrived. That is
  // why the status is collected through `head_status`, which lives in this coroutine's frame until
  // the send is over.
  req.max_body_bytes = kSmallReplyCap;
  int head_status = 0;
  req.head_status = &head_status;
  auto r = co_await send_to_sidecar(state, std::move(req));
  // An oversized body is the one failure let through to the status check; a timeout, a refused
  // connection or a fired `abandon` makes the probe false.
  if (!r && r.error().code != "body_too_large") co_return false;
  co_return head_status >= 200 && head_status <= 299;
}

// The forwarding leg of the fallback: the page's request with its method,
// headers and body, passed on to the sidecar. `limit` counts from the
// request's arrival; the forward ends when the page's connection goes away.
Task<http::Response> forward_incoming(AppState& state, http::Request& request, milliseconds limit,
                                      FallbackQosClass c) {
  // Time spent waiting for admission and on the probe comes out of the same allowance: with a
  // limit of 4 s and 1 s already used up, the sidecar has 3 s left.
  const auto deadline = proxy_arrival(request) + limit;
  std::string path_and_query(request.path_and_query());
  // Counted before admission, so shed requests and those that meet an unhealthy sidecar are in the
  // numbers too.
  count_fallback_proxy_hit(state, path_and_query);
  auto decision = co_await fallback_qos_admit(state, c);
  if (std::holds_alternative<QosShed>(decision)) co_return shed_response(c);
  QosAdmission admission = std::move(std::get<QosAdmission>(decision));

  const bool healthy = co_await probe_sidecar_health(state, request.abandoned);
  if (!healthy) {
    auto r = fallback_error_response(502, "python fallback unavailable", "unhealthy");
    add_fallback_qos_headers(r, c, &admission);
    co_return r;
  }
  if (!valid_method(request.method)) co_return plain_text_response(405, "unsupported method");

  net::LoopbackRequest out;
  out.method = request.method;
  out.target = std::move(path_and_query);
  out.head_deadline = deadline;
  out.body_limit = limit;
  out.deadline = deadline;
  out.max_body_bytes = kForwardedReplyCap;
  out.abandon = request.abandoned;
  bool headers_ok = true;
  for (const auto& h : request.headers) {
    // Host and length are left out with the hop-by-hop headers: they describe the page's own
    // connection and framing, while the forward frames the body anew.
    if (is_hop_by_hop(h.name) || http::iequals(h.name, "host") || http::iequals(h.name, "content-length")) continue;
    // A bad value only sets the flag; the branch after the loop then answers 502 without sending
    // anything, so the request is never forwarded with part of its headers.
    if (!valid_header_value(h.value)) headers_ok = false;
    out.headers.push_back({h.name, h.value});
  }
  http::Response reply;
  if (!headers_ok) {
    reply = fallback_error_response(502, "python fallback unavailable", "request");
  } else {
    // A body goes along when it has a length, or is chunked: the only coding
    // the service reads, and the framing the forward then gives it.
    auto announced = request.body ? request.body->announced_length() : std::optional<uint64_t>(0);
    const bool chunked = http::request_transfer_coding(request.headers) == http::TransferCoding::kChunked;
    if (request.body && (chunked || (announced && *announced > 0))) out.body_stream = request.body;
    auto result = co_await send_to_sidecar(state, std::move(out));
    if (result) {
      reply = forward_to_python_fallback(std::move(*result));
      reply.headers.set("x-orvanta-proxy-engine", "python-fallback");
    } else {
      reply = fallback_error_to_response(result.error());
    }
  }
  add_fallback_qos_headers(reply, c, &admission);
  co_return reply;  // the admission is released here, after the whole reply was read
}

// A page file answered from memory or read from the page folder: the file's
// place and bytes, or why it has none (`resolved` false: no such file).
struct PageFileRead {
  bool resolved = false;
  std::filesystem::path file;
  // Set only when the file was resolved and read without error; check `resolved` and `read_error`
  // before using it.
  std::shared_ptr<const std::string> bytes;
  std::optional<std::string> read_error;
};

// Reads the page file `file` that `path` resolved to (blocking: runs on the
// pool), keeping small ones in the state's cache.
PageFileRead read_page_file(AppState& state, const std::string& path, const std::filesystem::path& file) {
  PageFileRead out;
  out.resolved = true;
  out.file = file;
  // The resources' rules: a pipe or device under the name is refused, not waited on.
  auto opened = open_checked_file(file, FileReadRules{kBulkFileReadCap, true, false});
  if (!opened) {
    out.read_error = io_error_kind_text(opened.error());
    return out;
  }
  const int fd = opened->fd.release();
  std::string bytes;
  struct stat st {};
  // The identity comes from the open descriptor and not from the path, so it belongs to the file
  // whose bytes are read even if the path is replaced meanwhile. It is taken before the first
  // read, so a write that happens during the reading and changes size or modification time makes
  // the cached entry stale.
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (stat_ok && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The size from fstat only serves to reserve memory. This check, made before the append, is
    // what stops a file that grows during the reading from taking the buffer over the cap.
    if (n > 0 && bytes.size() + static_cast<size_t>(n) > kBulkFileReadCap) {
      out.read_error = io_error_kind_text(Error{"file_too_large", ""});
      break;
    }
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) out.read_error = io_error_kind_text(last_os_error());
    break;
  }
  ::close(fd);
  if (out.read_error) return out;
  if (stat_ok && state.page_files) {
    FileIdentity id;
    id.device = static_cast<uint64_t>(st.st_dev);
    id.inode = static_cast<uint64_t>(st.st_ino);
    id.size = static_cast<uint64_t>(st.st_size);
    id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    // The cache gets its own copy, as the bytes are still needed for this reply. It may decline
    // them, for instance when the file changed size during the reading; the reply goes out all the
    // same.
    state.page_files->put(state.runtime.resource_dir, path, file, id, bytes);
  }
  out.bytes = std::make_shared<const std::string>(std::move(bytes));
  return out;
}

void log_record_to_client_logs(AppState& state, const nlohmann::json& record) {
  submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, "client_events.log", record);
  submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, "client_errors.log", record);
}

}  // namespace

http::Response plain_text_response(unsigned status, std::string message) {
  return http::text_response(status, std::move(message));
}

std::string_view static_content_type(const std::filesystem::path& file) {
  std::string name = file.filename().string();
  size_t dot = name.rfind('.');
  // A name without a dot, or with its only dot in front, has no extension: ".js" is served as
  // application/octet-stream, "app.min.js" by its last part, "js".
  if (dot == std::string::npos || dot == 0 || name == "..") return "application/octet-stream";
  std::string_view ext = std::string_view(name).substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {"js", "application/javascript; charset=utf-8"}, {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},              {"map", "application/json; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},     {"html", "text/html; charset=utf-8"},
      {"svg", "image/svg+xml"},                        {"png", "image/png"},
      {"jpg", "image/jpeg"},                           {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                            {"ico", "image/x-icon"},
      {"ttf", "font/ttf"},                             {"woff", "font/woff"},
      {"woff2", "font/woff2"},                         {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

std::optional<std::filesystem::path> resolve_page_file(const std::filesystem::path& page_dir,
                                                       std::string_view uri_path) {
  namespace fs = std::filesystem;
  std::string_view rel = uri_path;
  while (rel.starts_with("/")) rel.remove_prefix(1);
  std::error_code ec;
  fs::path candidate;
  if (rel.empty()) {
    candidate = page_dir / "index.html";
  } else {
    // The test for ".." works on the raw text, so it also refuses a harmless name such as
    // "a..b.js". The leading dot is tested only at the start of the whole path; "sub/.x" goes on
    // to the checks below.
    if (rel.find("..") != std::string_view::npos || rel.find('\\') != std::string_view::npos ||
        rel.starts_with("."))
      return std::nullopt;
    candidate = page_dir / fs::path(std::string(rel));
    auto st = fs::status(candidate, ec);
    if (ec) return std::nullopt;
    if (fs::is_directory(st)) candidate /= "index.html";
  }
  auto st = fs::status(candidate, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  // The file's real place must lie inside the page folder (no symbolic link
  // may lead out of it).
  auto real_dir = fs::canonical(page_dir, ec);
  if (ec) return std::nullopt;
  auto real_file = fs::canonical(candidate, ec);
  if (ec) return std::nullopt;
  auto d = real_dir.native(), f = real_file.native();
  // Comparing the prefix alone would not do: "/srv/page2/a.js" starts with "/srv/page", but the
  // character after the prefix is "2" and not a slash, so it is refused.
  if (f.size() <= d.size() || f.compare(0, d.size(), d) != 0 || f[d.size()] != '/') return std::nullopt;
  return candidate;
}

// Grants the long limit only if every condition holds; anything missing or malformed falls back to
// 20 s. "code=HSIL8&resolution=5&countback=6000" gets 75 s, while resolution=1, countback=4999 or
// an added action=quote gives 20 s. When a key is repeated, its last value counts.
std::chrono::milliseconds fallback_forward_limit(std::string_view path, std::string_view query) {
  constexpr milliseconds kDefault(20000), kHeavy(75000);
  if (path != "/api/market/hk-futures-preview") return kDefault;
  std::optional<std::string> code, action, resolution, countback;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (key == "code") code = value;
    else if (key == "action") action = value;
    else if (key == "resolution") resolution = value;
    else if (key == "countback") countback = value;
  }
  if (!code || (*code != "HSIL8" && *code != "MHIL8")) return kDefault;
  if (action && *action == "quote") return kDefault;
  auto res = resolution ? parse_proxy_unsigned(*resolution, 65535) : std::nullopt;
  if (!res || *res < 2 || *res > 1440) return kDefault;
  // A countback that is absent, not a number or above 4294967295 counts as 0 and so never earns
  // the long limit.
  uint64_t cb = countback ? parse_proxy_unsigned(*countback, 4294967295ULL).value_or(0) : 0;
  return cb >= 5000 ? kHeavy : kDefault;
}

Task<bool> probe_python_fallback_health(AppState& state, std::shared_ptr<http::AbandonSignal> abandon) {
  co_return co_await probe_sidecar_health(state, std::move(abandon));
}

void count_fallback_proxy_hit(AppState& state, std::string_view path_and_query) {
  state.proxy_hits.fetch_add(1, std::memory_order_relaxed);
  std::string key(path_and_query.substr(0, path_and_query.find('?')));
  auto paths = state.proxy_paths.lock();
  if (!paths) return;  // a failed holder left the map unusable: count nothing more
  auto it = (*paths)->find(key);
  // With 128 keys present, a new path goes to "_overflow", while paths already in the map keep
  // their own count. try_emplace leaves an existing "_overflow" entry as it is, so its number goes
  // on growing.
  if (it == (*paths)->end())
    it = (*paths)->try_emplace((*paths)->size() >= kMaxProxyPathKeys ? std::string("_overflow") : std::move(key), 0)
             .first;
  ++it->second;
}

http::Response fallback_error_response(unsigned status, std::string message, std::string_view kind) {
  auto r = plain_text_response(status, std::move(message));
  r.headers.set("x-orvanta-proxy-engine", "python-fallback");
  r.headers.set("x-orvanta-proxy-error", std::string(kind));
  return r;
}

void add_fallback_qos_headers(http::Response& reply, FallbackQosClass c, const QosAdmission* admission) {
  if (c == 0) return;
  reply.headers.set("x-orvanta-pytdx-qos", std::string(qos_class_label(c)));
  if (admission) reply.headers.set("x-orvanta-pytdx-qos-wait-ms", std::to_string(admission->waited_ms));
}

// Tries the file first and forwards in every other case, including a file that was found but could
// not be read. `request` is held by reference across suspensions, so the caller must keep it alive
// until the task ends.
Task<http::Response> serve_static_or_forward(AppState& state, http::Request& request, milliseconds limit,
                                             FallbackQosClass c) {
  if (request.method == "GET" || request.method == "HEAD") {
    std::string path(request.path());
    PageFileRead page;
    // A small file already known is answered here, without the blocking pool.
    if (auto cached = state.page_files ? state.page_files->find(state.runtime.resource_dir, path) : std::nullopt) {
      page.resolved = true;
      page.file = std::move(cached->file);
      page.bytes = std::move(cached->bytes);
    } else if (auto file = resolve_page_file(state.runtime.resource_dir, path)) {
      // The lookup is a few stat() calls, made here; only reading the file
      // goes to the pool.
      co_await run_blocking([&] { page = read_page_file(state, path, *file); });
    }
    if (!page.resolved) {
      log_pine_worker_asset_failure(state, path, "resolve", std::nullopt, std::nullopt);
    } else if (page.read_error) {
      log_pine_worker_asset_failure(state, path, "read", std::nullopt, page.read_error);
    } else {
      state.static_hits.fetch_add(1, std::memory_order_relaxed);
      http::Response reply;
      reply.status = 200;
      reply.headers.add("content-type", std::string(static_content_type(page.file)));
      // The length is set from the file for HEAD as well, whose body stays empty, so the client
      // learns the size that a GET would deliver.
      reply.headers.add("content-length", std::to_string(page.bytes->size()));
      reply.headers.add("cache-control", "no-store, no-cache, must-revalidate, max-age=0");
      reply.headers.add("pragma", "no-cache");
      reply.headers.add("expires", "0");
      if (request.method == "GET") reply.body = *page.bytes;
      co_return reply;
    }
  }
  co_return co_await forward_incoming(state, request, limit, c);
}

Task<http::Response> handle_router_fallback(AppState& state, http::Request& request) {
  std::string path(request.path());
  // Answered ahead of the file lookup, the hit counters and the failure log, so this path gives
  // 404 even if such a file exists in the page folder.
  if (path == "/frontend/pine/worker/generated/executor.js") co_return http::empty_response(404);
  auto limit = fallback_forward_limit(path, request.query());
  auto reply = co_await serve_static_or_forward(state, request, limit, 0);
  // A worker asset can leave two records for one request: "resolve" or "read" when the file fails,
  // then "response" when the forward does not end in 2xx either.
  if (reply.status < 200 || reply.status > 299)
    log_pine_worker_asset_failure(state, path, "response", reply.status, std::nullopt);
  co_return reply;
}

// The common end of the bridges. `path_and_query` is taken by value because the coroutine suspends
// several times and a view of the caller's string might not outlive that.
Task<http::Response> forward_to_sidecar(AppState& state, std::string path_and_query, FallbackQosClass c,
                                        bool admit, std::shared_ptr<http::AbandonSignal> abandon) {
  count_fallback_proxy_hit(state, path_and_query);
  std::optional<QosAdmission> admission;
  if (admit) {
    auto decision = co_await fallback_qos_admit(state, c);
    if (std::holds_alternative<QosShed>(decision)) co_return shed_response(c);
    admission = std::move(std::get<QosAdmission>(decision));
  }
  // Null when no admission was asked for; the reply then carries the class header but no waiting
  // time.
  const QosAdmission* held = admission ? &*admission : nullptr;
  const bool healthy = co_await probe_sidecar_health(state, abandon);
  if (!healthy) {
    auto r = fallback_error_response(502, "python fallback unavailable", "unhealthy");
    add_fallback_qos_headers(r, c, held);
    co_return r;
  }
  net::LoopbackRequest req;
  req.target = std::move(path_and_query);
  // The clock starts here, after admission and probe, unlike in forward_incoming: a bridge has its
  // full class limit however long it queued.
  req.head_deadline = ProxyClock::now() + bridge_limit(c);
  req.body_limit = bridge_limit(c);
  req.max_body_bytes = kForwardedReplyCap;
  req.abandon = std::move(abandon);
  auto result = co_await send_to_sidecar(state, std::move(req));
  http::Response reply;
  if (result)
    reply = forward_to_python_fallback(std::move(*result));
  else
    reply = fallback_error_to_response(result.error());
  add_fallback_qos_headers(reply, c, held);
  co_return reply;
}

Task<http::Response> proxy_sidecar_get(AppState& state, std::string pq, std::shared_ptr<http::AbandonSignal> abandon) {
  co_return co_await forward_to_sidecar(state, std::move(pq), 0, true, std::move(abandon));
}

// Class 2 shortens the limits to 4 s each for head and body, against 20 s in proxy_sidecar_get.
// Without an abandon signal the forward runs on even if the page has gone.
Task<http::Response> proxy_sidecar_get_background(AppState& state, std::string pq) {
  co_return co_await forward_to_sidecar(state, std::move(pq), 2, true);
}

Task<http::Response> forward_to_python_market_class(AppState& state, std::string pq) {
  co_return co_await forward_to_sidecar(state, std::move(pq), 3, true);
}

Task<http::Response> proxy_sidecar_request(AppState& state, std::string pq, FallbackQosClass c) {
  co_return co_await forward_to_sidecar(state, std::move(pq), c, true);
}

// Takes no admission, so it is neither queued nor shed here; the class only picks the limits, 8 s
// for a batch and 4 s otherwise, and the class header. The state header is set on failures too.
Task<http::Response> forward_futures_source_to_python(AppState& state, std::string pq, bool batch) {
  auto reply = co_await forward_to_sidecar(state, std::move(pq), batch ? 4 : 3, false);
  reply.headers.set("x-orvanta-pytdx-qos-state", "futures-source");
  co_return reply;
}

// Page files still come first for GET and HEAD. The 4 s count from the request's arrival and cover
// the whole forward, whereas the class 2 bridges start their limits after the probe.
Task<http::Response> proxy_incoming_request(AppState& state, http::Request& request) {
  co_return co_await serve_static_or_forward(state, request, milliseconds(4000), 2);
}

void log_pine_worker_asset_failure(AppState& state, std::string_view path, std::string_view phase,
                                   std::optional<unsigned> http_status, std::optional<std::string> error) {
  if (!path.starts_with(kPineWorkerPrefix)) return;
  // Absent values are written as null rather than left out, so every record has the same fields.
  nlohmann::json details = {{"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)},
                            {"http_status", http_status ? nlohmann::json(*http_status) : nlohmann::json(nullptr)},
                            {"path", std::string(path)},
                            {"phase", std::string(phase)}};
  nlohmann::json record = {{"backend", "inproc"},
                           {"details", std::move(details)},
                           {"level", "warn"},
                           {"message", "Pine Worker static resource failed"},
                           {"source", "pine_worker.asset_failed"},
                           {"ts", rfc3339_utc_now()}};
  // Must come before the record is submitted, since the same object goes to both log files.
  redact_log_record(record, state.runtime.local_history_token);  // the path is the page's text
  log_record_to_client_logs(state, record);
}

}  // namespace orv
