/*
 * Answers page requests from files in the resource folder or by passing them to the Python sidecar
 * on 127.0.0.1. Page requests go through serve_static_or_forward, which tries a file for GET and
 * HEAD and otherwise hands over to forward_incoming; calls that have just a path and query go
 * through forward_to_sidecar. Both forwarding legs count the hit, ask for admission to a QoS class
 * where one is required, probe the sidecar's health and then send from the blocking pool. The
 * admission lives in the coroutine frame, so it is held until the sidecar's reply has been read in
 * full. Counters, the path map and the outbound client are shared through AppState.
 */
#include "backend/proxy.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>

#include "backend/background_logging.hpp"
#include "backend/http_client.hpp"
#include "backend/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/time_format.hpp"

namespace orv {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

constexpr std::string_view kPineWorkerPrefix = "/frontend/pine/worker/generated/";
// Once 128 paths are known, new ones are counted together under "_overflow", so the map stops
// growing at 129 entries.
constexpr size_t kMaxProxyPathKeys = 128;
// Tested after a push, so the queue can exceed 1 MiB by up to one chunk.
constexpr size_t kPumpHighWater = 1 << 20;  // bytes queued towards the sidecar before the pump waits

// These headers describe a single connection and must not cross the proxy in either direction.
// Content-Length is not in the list; the copying loops drop it themselves.
constexpr std::array<std::string_view, 8> kHopByHop = {"connection", "keep-alive", "proxy-authenticate",
                                                        "proxy-authorization", "te", "trailer",
                                                        "transfer-encoding", "upgrade"};

bool is_hop_by_hop(std::string_view name) {
  for (auto h : kHopByHop)
    if (http::iequals(name, h)) return true;
  return false;
}

std::string sidecar_base(AppState& state) {
  return "http://127.0.0.1:" + std::to_string(state.runtime.python_fallback_port);
}

// Limits of the sidecar bridges per class: until the reply head, then for the body.
milliseconds bridge_limit(FallbackQosClass c) {
  if (c == 2 || c == 3) return milliseconds(4000);
  if (c == 4) return milliseconds(8000);
  return milliseconds(20000);
}

bool is_token_char(char ch) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
  // for bytes from 0x80 up.
  return std::isalnum(static_cast<unsigned char>(ch)) || kExtra.find(ch) != std::string_view::npos;
}

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!is_token_char(c)) return false;
  return true;
}

bool valid_header_value(std::string_view v) {
  // Refuses control characters, CR and LF among them, so a value cannot break out of its header
  // line. Tab and bytes from 0x80 up pass.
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
      // "a+b%2Fc" becomes "a b/c". A '%' without two hex digits after it is kept as it stands, so
      // "%4" stays "%4" and std::stoi never sees bad input.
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
std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  // One plus sign is dropped: "+5" gives 5, while "+", "++5" and the empty string give nothing.
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after every digit stops long input early. With the limits used here, at most
    // 4294967295, the next multiplication by ten cannot overflow 64 bits.
    if (v > max) return std::nullopt;
  }
  return v;
}

http::Response shed_response(FallbackQosClass c) {
  auto r = fallback_error_response(429, "python fallback low priority busy", "qos_busy");
  // Class 0 goes without a class label, as in add_fallback_qos_headers, but the "shed" state is
  // sent for every class.
  if (c != 0) r.headers.set("x-orvanta-pytdx-qos", std::string(qos_class_label(c)));
  r.headers.set("x-orvanta-pytdx-qos-state", "shed");
  return r;
}

http::Response fallback_error_to_response(const Error& e) {
  // Timeouts become 504 and all other failures 502. The kind in the error header then separates a
  // sidecar that could not be reached ("connect") from an exchange that failed otherwise
  // ("request").
  if (e.code == "head_timeout" || e.code == "body_timeout" || e.code == "timeout")
    return fallback_error_response(504, "python fallback timeout", "timeout");
  if (e.code == "connect_failed" || e.code == "dns_failure")
    return fallback_error_response(502, "python fallback unavailable", "connect");
  return fallback_error_response(502, "python fallback unavailable", "request");
}

// Turns the sidecar's whole reply into the client's reply.
http::Response forward_to_python_fallback(net::HttpResponse&& upstream) {
  http::Response reply;
  // A status outside 100 to 999 is replaced by 502 while the headers and body are still passed on.
  reply.status = upstream.status >= 100 && upstream.status <= 999 ? static_cast<unsigned>(upstream.status) : 502;
  for (auto& h : upstream.headers) {
    // The body has already been read in full, so the length and framing headers of the sidecar's
    // connection are not carried over.
    if (is_hop_by_hop(h.name) || http::iequals(h.name, "content-length")) continue;
    // One unusable header discards the whole reply; it is not skipped quietly.
    if (!valid_header_value(h.value) || h.name.empty()) return plain_text_response(502, "proxy response build failed");
    reply.headers.add(std::move(h.name), std::move(h.value));
  }
  reply.body = std::move(upstream.body);
  return reply;
}

// Sends `req` on the backend client from the blocking pool.
Task<Result<net::HttpResponse>> send_on_backend_client(AppState& state, net::HttpRequest req) {
  // A missing client is an ordinary error here: the health probe turns it into "unhealthy", and a
  // forward would turn it into a 502.
  if (!state.backend_client) co_return fail("request_failed", "no outbound client");
  auto client = shared_http_client(*state.backend_client);
  Result<net::HttpResponse> result = fail("request_failed", "not sent");
  // The lambda borrows req, client and result from this coroutine's frame, which stays alive while
  // the co_await is suspended. Blocking inside send therefore does not hold up an async thread.
  co_await run_blocking([&] { result = client->send(req); });
  co_return result;
}

// Moves the page's request body into `pipe` while the request is being sent.
Task<void> pump_body(std::shared_ptr<http::BodyStream> body, std::shared_ptr<net::PipeBodySource> pipe,
                     std::shared_ptr<std::atomic<bool>> stop) {
  // Ends in one of three ways: a read error fails the pipe, an empty chunk marks the regular end
  // of the body and finishes it, and the stop flag, set once the send is over, fails it. Each way
  // closes the pipe, so its reader is not left waiting for more.
  while (!stop->load()) {
    auto chunk = co_await body->next_chunk();
    if (!chunk) {
      pipe->fail();
      co_return;
    }
    if (chunk->empty()) {
      pipe->finish();
      co_return;
    }
    // Pushes first and then waits in steps of 2 ms until the sender has drained the queue below
    // the mark. This keeps a fast page from filling memory ahead of a slow sidecar. The stop flag
    // also ends that wait, since nothing drains the queue after the send has finished.
    pipe->push(std::move(*chunk));
    while (pipe->buffered() > kPumpHighWater && !stop->load()) co_await sleep_for_ms(2);
  }
  pipe->fail();
}

// The forwarding leg of the fallback: the page's request with its method,
// headers and body, passed on to the sidecar.
Task<http::Response> forward_incoming(AppState& state, http::Request& request, milliseconds limit,
                                      FallbackQosClass c) {
  std::string path_and_query(request.path_and_query());
  // Counted before admission, so requests that are shed or meet an unhealthy sidecar are included
  // in the hit counts.
  count_fallback_proxy_hit(state, path_and_query);
  auto decision = co_await fallback_qos_admit(state, c);
  if (std::holds_alternative<QosShed>(decision)) co_return shed_response(c);
  QosAdmission admission = std::move(std::get<QosAdmission>(decision));

  // The probe runs after admission, so a shed request costs the sidecar nothing, not even a health
  // call.
  const bool healthy = co_await probe_python_fallback_health(state);
  if (!healthy) {
    auto r = fallback_error_response(502, "python fallback unavailable", "unhealthy");
    add_fallback_qos_headers(r, c, &admission);
    co_return r;
  }
  if (!valid_method(request.method)) co_return plain_text_response(405, "unsupported method");

  net::HttpRequest out;
  out.method = request.method;
  out.url = sidecar_base(state) + path_and_query;
  // Content-Encoding is forwarded to the page unchanged, so the body must stay in the encoding the
  // sidecar gave it.
  out.decompress = false;
  out.path_as_is = true;  // the bytes local auth judged
  out.head_timeout = limit;
  out.body_timeout = limit;
  // The total is bounded as well, so head and body together must fit in one limit: with 20 s, a
  // head after 15 s leaves 5 s for the body.
  out.total_timeout = limit;
  bool headers_ok = true;
  for (const auto& h : request.headers) {
    // Host names the page's server and not the sidecar. Content-Length is dropped because the body
    // length travels with the pipe source below.
    if (is_hop_by_hop(h.name) || http::iequals(h.name, "host") || http::iequals(h.name, "content-length")) continue;
    if (!valid_header_value(h.value)) headers_ok = false;
    out.headers.push_back({h.name, h.value});
  }
  http::Response reply;
  // A single bad header value fails the request before it is sent; the reply still gets its QoS
  // headers at the end.
  if (!headers_ok) {
    reply = fallback_error_response(502, "python fallback unavailable", "request");
  } else {
    // No body counts as a known length of 0, whereas an empty optional means a body whose length
    // was not announced.
    auto announced = request.body ? request.body->announced_length() : std::optional<uint64_t>(0);
    bool chunked = request.headers.contains("transfer-encoding");
    Result<net::HttpResponse> result = fail("request_failed", "not sent");
    // A body is streamed if the page sent Transfer-Encoding or announced more than zero bytes;
    // otherwise the request goes out without a body source.
    if (request.body && (chunked || (announced && *announced > 0))) {
      // For a chunked request the length is left open, even if one was announced.
      auto pipe = std::make_shared<net::PipeBodySource>(chunked ? std::nullopt : announced);
      auto stop = std::make_shared<std::atomic<bool>>(false);
      out.body_source = pipe;
      // The lambda needs a name: its coroutine reaches the captures through the lambda object,
      // which must outlive the await below.
      auto send = [&]() -> Task<void> {
        result = co_await send_on_backend_client(state, std::move(out));
        // Releases the pump when the sidecar answers or fails before taking the whole body.
        stop->store(true);
      };
      // Both sides have to run at the same time: the send reads from the pipe that the pump fills,
      // so running one after the other could stall on a large body.
      co_await (pump_body(request.body, pipe, stop) && send());
    } else {
      result = co_await send_on_backend_client(state, std::move(out));
    }
    if (result) {
      reply = forward_to_python_fallback(std::move(*result));
      // Error replies already carry this header from fallback_error_response. The bridges in
      // forward_to_sidecar do not add it on success.
      reply.headers.set("x-orvanta-proxy-engine", "python-fallback");
    } else {
      reply = fallback_error_to_response(result.error());
    }
  }
  add_fallback_qos_headers(reply, c, &admission);
  co_return reply;  // the admission is released here, after the whole reply was read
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
  // A leading dot does not start an extension, so ".js" is served as plain bytes, while "a.min.js"
  // is judged by "js".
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
  // The comparison is case-sensitive: "LOGO.PNG" finds no entry and falls back to the generic
  // type.
  for (const auto& e : kTypes)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

std::optional<std::filesystem::path> resolve_page_file(const std::filesystem::path& page_dir,
                                                       std::string_view uri_path) {
  namespace fs = std::filesystem;
  // Leading slashes must go, because joining an absolute path with operator/ would replace
  // page_dir altogether.
  std::string_view rel = uri_path;
  while (rel.starts_with("/")) rel.remove_prefix(1);
  std::error_code ec;
  fs::path candidate;
  if (rel.empty()) {
    candidate = page_dir / "index.html";
  } else {
    // A check on the text alone, without percent decoding. It also refuses harmless names such as
    // "a..b.js" and anything whose first character is a dot.
    if (rel.find("..") != std::string_view::npos || rel.find('\\') != std::string_view::npos ||
        rel.starts_with("."))
      return std::nullopt;
    candidate = page_dir / fs::path(std::string(rel));
    auto st = fs::status(candidate, ec);
    if (ec) return std::nullopt;
    // A folder stands for its index page: "/docs" becomes docs/index.html, which must then pass
    // the regular-file test below.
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
  // The separator test keeps out sibling folders that share the prefix: with /srv/page as the
  // folder, /srv/page2/x matches the first nine characters but has '2' where '/' is required.
  if (f.size() <= d.size() || f.compare(0, d.size(), d) != 0 || f[d.size()] != '/') return std::nullopt;
  // Returns the requested path and not the resolved one, so the content type follows the name the
  // page asked for, even through a link.
  return candidate;
}

// Grants 75 s to one kind of request and 20 s to the rest. The path must be the preview route, the
// code HSIL8 or MHIL8, the action not "quote", the resolution 2 to 1440 and the countback at least
// 5000. So code=HSIL8&resolution=5&countback=6000 gets 75 s, while resolution=1 or countback=4999
// gets 20 s.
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
    // When a key is repeated, its last value wins. A key without '=' counts as present with an
    // empty value.
    if (key == "code") code = value;
    else if (key == "action") action = value;
    else if (key == "resolution") resolution = value;
    else if (key == "countback") countback = value;
  }
  if (!code || (*code != "HSIL8" && *code != "MHIL8")) return kDefault;
  if (action && *action == "quote") return kDefault;
  auto res = resolution ? parse_unsigned(*resolution, 65535) : std::nullopt;
  if (!res || *res < 2 || *res > 1440) return kDefault;
  // A countback that is missing, not a number or above 32 bits counts as 0 and so keeps the
  // default limit.
  uint64_t cb = countback ? parse_unsigned(*countback, 4294967295ULL).value_or(0) : 0;
  return cb >= 5000 ? kHeavy : kDefault;
}

// Every failure, from a missing client to a timeout, counts as unhealthy. The answer is not kept,
// so each forward that gets this far pays for a probe of up to 700 ms.
Task<bool> probe_python_fallback_health(AppState& state) {
  net::HttpRequest req;
  req.url = sidecar_base(state) + "/health";
  req.total_timeout = milliseconds(700);
  auto r = co_await send_on_backend_client(state, std::move(req));
  co_return r && r->status >= 200 && r->status <= 299;
}

void count_fallback_proxy_hit(AppState& state, std::string_view path_and_query) {
  // The total is raised before the map is locked, so it keeps counting even when the map has
  // become unusable.
  state.proxy_hits.fetch_add(1, std::memory_order_relaxed);
  // The query is cut off, so requests that differ just in their parameters share one entry.
  std::string key(path_and_query.substr(0, path_and_query.find('?')));
  auto paths = state.proxy_paths.lock();
  if (!paths) return;  // a failed holder left the map unusable: count nothing more
  auto it = (*paths)->find(key);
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
  // Without an admission there was no queueing, so the class is named but no waiting time is
  // given.
  if (admission) reply.headers.set("x-orvanta-pytdx-qos-wait-ms", std::to_string(admission->waited_ms));
}

Task<http::Response> serve_static_or_forward(AppState& state, http::Request& request, milliseconds limit,
                                             FallbackQosClass c) {
  // A file that cannot be found or read is not an error for the page: control falls through to the
  // sidecar, which decides the final status. Other methods go there directly.
  if (request.method == "GET" || request.method == "HEAD") {
    std::string path(request.path());
    std::optional<std::filesystem::path> file;
    // File system calls can block, so both the lookup and the read run in the blocking pool.
    co_await run_blocking([&] { file = resolve_page_file(state.runtime.resource_dir, path); });
    if (!file) {
      log_pine_worker_asset_failure(state, path, "resolve", std::nullopt, std::nullopt);
    } else {
      std::string bytes;
      std::optional<std::string> read_error;
      co_await run_blocking([&] {
        std::ifstream in(*file, std::ios::binary);
        if (!in) {
          // A failed stream open does not have to set errno; ENOENT then stands in so that the
          // message does not report success.
          read_error = std::make_error_code(static_cast<std::errc>(errno ? errno : ENOENT)).message();
          return;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        if (!in.good() && !in.eof()) {
          read_error = "read failed";
          return;
        }
        bytes = std::move(ss).str();
      });
      if (read_error) {
        log_pine_worker_asset_failure(state, path, "read", std::nullopt, read_error);
      } else {
        state.static_hits.fetch_add(1, std::memory_order_relaxed);
        http::Response reply;
        reply.status = 200;
        reply.headers.add("content-type", std::string(static_content_type(*file)));
        // Set from the file for HEAD too, where the body stays empty, so the page learns the size
        // a GET would bring.
        reply.headers.add("content-length", std::to_string(bytes.size()));
        reply.headers.add("cache-control", "no-store, no-cache, must-revalidate, max-age=0");
        reply.headers.add("pragma", "no-cache");
        reply.headers.add("expires", "0");
        if (request.method == "GET") reply.body = std::move(bytes);
        co_return reply;
      }
    }
  }
  co_return co_await forward_incoming(state, request, limit, c);
}

Task<http::Response> handle_router_fallback(AppState& state, http::Request& request) {
  std::string path(request.path());
  // Answered at once: neither the disk nor the sidecar is asked, and no asset failure is logged.
  if (path == "/frontend/pine/worker/generated/executor.js") co_return http::empty_response(404);
  auto limit = fallback_forward_limit(path, request.query());
  auto reply = co_await serve_static_or_forward(state, request, limit, 0);
  // Anything outside 2xx counts, redirects included. A worker file missing on disk can thus leave
  // two records, "resolve" first and "response" after the sidecar's answer.
  if (reply.status < 200 || reply.status > 299)
    log_pine_worker_asset_failure(state, path, "response", reply.status, std::nullopt);
  co_return reply;
}

Task<http::Response> forward_to_sidecar(AppState& state, std::string path_and_query, FallbackQosClass c,
                                        bool admit) {
  count_fallback_proxy_hit(state, path_and_query);
  std::optional<QosAdmission> admission;
  if (admit) {
    auto decision = co_await fallback_qos_admit(state, c);
    if (std::holds_alternative<QosShed>(decision)) co_return shed_response(c);
    admission = std::move(std::get<QosAdmission>(decision));
  }
  // Points into this frame's optional, so it is valid until the coroutine returns; null means that
  // no admission was asked for.
  const QosAdmission* held = admission ? &*admission : nullptr;
  const bool healthy = co_await probe_python_fallback_health(state);
  if (!healthy) {
    auto r = fallback_error_response(502, "python fallback unavailable", "unhealthy");
    add_fallback_qos_headers(r, c, held);
    co_return r;
  }
  net::HttpRequest req;
  req.url = sidecar_base(state) + path_and_query;
  req.decompress = false;
  req.path_as_is = true;
  // Head and body are limited separately and no total is set, unlike forward_incoming. A class 3
  // reply may thus take up to 4 s for the head and 4 s more for the body.
  req.head_timeout = bridge_limit(c);
  req.body_timeout = bridge_limit(c);
  auto result = co_await send_on_backend_client(state, std::move(req));
  http::Response reply;
  if (result)
    reply = forward_to_python_fallback(std::move(*result));
  else
    reply = fallback_error_to_response(result.error());
  add_fallback_qos_headers(reply, c, held);
  co_return reply;
}

Task<http::Response> proxy_sidecar_get(AppState& state, std::string pq) {
  co_return co_await forward_to_sidecar(state, std::move(pq), 0, true);
}

Task<http::Response> proxy_sidecar_get_background(AppState& state, std::string pq) {
  co_return co_await forward_to_sidecar(state, std::move(pq), 2, true);
}

Task<http::Response> forward_to_python_market_class(AppState& state, std::string pq) {
  co_return co_await forward_to_sidecar(state, std::move(pq), 3, true);
}

Task<http::Response> proxy_sidecar_request(AppState& state, std::string pq, FallbackQosClass c) {
  co_return co_await forward_to_sidecar(state, std::move(pq), c, true);
}

Task<http::Response> forward_futures_source_to_python(AppState& state, std::string pq, bool batch) {
  // Goes without admission, so this call cannot be shed. The class still picks the label and the
  // limits: 8 s per phase for a batch, 4 s otherwise.
  auto reply = co_await forward_to_sidecar(state, std::move(pq), batch ? 4 : 3, false);
  reply.headers.set("x-orvanta-pytdx-qos-state", "futures-source");
  co_return reply;
}

Task<http::Response> proxy_incoming_request(AppState& state, http::Request& request) {
  co_return co_await serve_static_or_forward(state, request, milliseconds(4000), 2);
}

void log_pine_worker_asset_failure(AppState& state, std::string_view path, std::string_view phase,
                                   std::optional<unsigned> http_status, std::optional<std::string> error) {
  // Callers may report any path; those outside the worker folder are dropped here.
  if (!path.starts_with(kPineWorkerPrefix)) return;
  // Absent values are written as null and not left out, so each record has the same keys.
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
  log_record_to_client_logs(state, record);
}

}  // namespace orv
