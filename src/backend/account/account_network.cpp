/*
 * Carries out one HTTP exchange with the account service and logs it in a form that leaves out
 * tokens, bodies and unknown host names. `execute_account_request` builds the URL, refuses plain
 * HTTP except to loopback, sends the request once and turns the answer into an `AccountReply` or a
 * coded error. Its `ExchangeLog` carries the members shared by the lines of that exchange, and the
 * stages add their own. The classifiers reduce URLs, proxy settings, curl codes and service errors
 * to fixed words, which serve both the log and the error texts.
 */
#include "backend/account/account_network.hpp"

#include <unistd.h>

#include <openssl/x509_vfy.h>
#include <sys/utsname.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/core/config.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/json_document.hpp"
#include "platform/outbound_http.hpp"
#include "platform/time_format.hpp"
#include "platform/utf8.hpp"
#include "platform/web_url.hpp"

namespace orv::account {
namespace {

constexpr std::string_view kNetworkLog = "account_network.log";
constexpr std::string_view kRefreshPath = "/account/refresh";
constexpr std::string_view kRecoverablePath = "/account/refresh-recoverable";

// Shared by concurrent requests. Relaxed order is enough, since only the uniqueness of the number
// matters and no other data is published through it.
std::atomic<uint64_t> g_account_request_counter{0};

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  bool host_is_ip = false;
  std::optional<uint64_t> port;  // explicit or the scheme's default
  bool credentials = false;
};

// No value for an unknown scheme, so the log shows a null port instead of a guess. All schemes
// beginning with "socks" share 1080.
std::optional<uint64_t> default_port_of(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme.starts_with("socks")) return 1080;
  return std::nullopt;
}

std::optional<ParsedUrl> parse_account_url(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return std::nullopt;
  // A port past 65535 does not parse (port_number() would wrap it).
  const auto port = url_port(*u);
  // Two levels: the outer one is empty when the port is invalid, the inner one when the URL names
  // none. Only the second case falls back to the scheme's default below.
  if (!port) return std::nullopt;
  ParsedUrl out;
  out.scheme = ascii_lower(u->scheme());
  if (u->has_authority()) {
    out.host = ascii_lower(u->host_address());  // IPv6 without its brackets
    out.host_is_ip = u->host_type() == boost::urls::host_type::ipv4 || u->host_type() == boost::urls::host_type::ipv6;
    out.credentials = (u->has_userinfo() && !u->user().empty()) || (u->has_password() && !u->password().empty());
  }
  out.port = *port ? std::optional<uint64_t>(**port) : default_port_of(out.scheme);
  return out;
}

bool loopback_host(const ParsedUrl& u) {
  return u.host == "localhost" || u.host == "::1" || (u.host_is_ip && u.host.starts_with("127."));
}

std::string default_host_of(std::string_view url) {
  auto p = parse_account_url(url);
  return p ? p->host : std::string();
}

std::string_view logged_path(std::string_view path) {
  static constexpr std::string_view kKnown[] = {
      "/account/login",           "/account/logout",          "/account/refresh",
      "/account/profile",         "/account/register",        "/account/send-code",
      "/account/reset-password",  "/account/change-password", "/account/refresh-recoverable"};
  for (auto k : kKnown)
    if (path == k) return k;
  if (path.starts_with("/account/sync/")) return "/account/sync/*";
  return "other_account_path";
}

std::string machine_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

// Mostly fixed facts about the client for whoever reads the log; they configure nothing. Only the
// route and the proxy environment are worked out at each call.
nlohmann::json transport_description(std::string_view url) {
  return {{"system_proxy_supported", true},
          {"proxy_refresh", "request_boundary"},
          {"loopback_direct", true},
          {"socks_enabled", false},
          {"certificate_roots", "debian-ca-certificates"},
          {"certificate_validation", true},
          {"dns_resolver", "system_getaddrinfo"},
          {"timeout_ms", 15000},
          {"configured_route_at_start", classify_route_kind(url)},
          {"proxy_environment", describe_proxy_environment()}};
}

// The members every line of one exchange shares.
nlohmann::json diagnostics_context(AppState& state, std::string_view method, std::string_view url,
                                   std::string_view path) {
  // Asked once per process, as the machine type does not change while it runs.
  static const std::string arch = machine_arch();
  const uint64_t n = g_account_request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // The process id keeps apart several runs that write to the same log, for example "4711-3" for
  // the third exchange of process 4711.
  return {{"request_id", std::to_string(::getpid()) + "-" + std::to_string(n)},
          {"app_version", state.runtime.app_version},
          {"platform", "linux"},
          {"arch", arch},
          {"method", std::string(method)},
          {"target", network_target(url, path)},
          {"transport", transport_description(url)},
          {"refresh_single_attempt", path == kRefreshPath || path == kRecoverablePath}};
}

// Holds a reference to the state, so it must not outlive it; here it lives in the frame of the
// request coroutine.
struct ExchangeLog {
  AppState& state;
  nlohmann::json context;
  std::chrono::steady_clock::time_point start;

  void write(std::string_view stage, uint16_t status, nlohmann::json detail) const {
    // Works on a copy, so that the members of one stage do not carry over into the next line.
    nlohmann::json line = context;
    line["ts"] = rfc3339_utc_now();
    // Measured on the steady clock, so a change of the wall clock during a request cannot make the
    // duration negative.
    line["elapsed_ms"] = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    line["stage"] = std::string(stage);
    // Zero stands for "no response yet" and is logged as null.
    line["http_status"] = status == 0 ? nlohmann::json(nullptr) : nlohmann::json(status);
    line["detail"] = std::move(detail);
    submit_runtime_log(shared_runtime_log_writer(), state.runtime.log_dir, kNetworkLog, line);
  }
};

// Logs a failed stage with its classified detail and builds the error.
AccountRequestError network_error_class(const ExchangeLog& log, std::string_view stage, std::string_view prefix,
                                        const net::TransferFailure& failure, uint16_t status,
                                        bool request_not_sent, std::optional<std::string> category = {}) {
  nlohmann::json causes = nlohmann::json::array();
  // A given category skips the classification, and `causes` then stays an empty array. That suits
  // failures found before curl was involved, such as "insecure_endpoint".
  std::string summary = category ? *category : classify_transfer_failure(failure, &causes);
  // Taken from the transfer itself, whereas the parameter `request_not_sent` is the caller's
  // verdict and also goes into the returned error.
  const bool is_connect = failure.request_not_sent;
  log.write(stage, status,
            {{"category", summary},
             {"is_connect", is_connect},
             {"is_timeout", failure.timed_out},
             {"causes", causes},
             {"request_not_sent", request_not_sent}});
  // Gives texts such as "account_network_failed:dns_error".
  return {std::string(prefix) + ":" + summary, request_not_sent};
}

std::string_view logged_service_error(const nlohmann::json& body) {
  static constexpr std::string_view kKnown[] = {"rate_limited",
                                                "invalid_credentials",
                                                "invalid_refresh_token",
                                                "verification_required",
                                                "account_login_required",
                                                "account_signed_in_elsewhere",
                                                "account_authorization_temporarily_unavailable"};
  std::optional<std::string> code;
  if (body.is_object()) {
    auto detail = body.find("detail");
    // Once "detail" holds an "error", the top-level "error" is not consulted, even if the inner
    // one is not text. In that case there is no code and the log gets null.
    if (detail != body.end() && detail->is_object() && detail->contains("error")) {
      if ((*detail)["error"].is_string()) code = (*detail)["error"].get<std::string>();
    } else if (auto e = body.find("error"); e != body.end() && e->is_string()) {
      code = e->get<std::string>();
    }
  }
  if (!code) return {};
  for (auto k : kKnown)
    if (*code == k) return k;
  // The service's own wording is not logged; the fixed text only tells that there was some other
  // code.
  return "unclassified_service_error";
}

std::string peer_address(const net::HttpResponse& r) {
  if (r.peer_ip.empty()) return {};
  // An IPv6 address needs brackets, or its last group could not be told from the port:
  // "[::1]:443".
  std::string ip = r.peer_ip.find(':') != std::string::npos ? "[" + r.peer_ip + "]" : r.peer_ip;
  return ip + ":" + std::to_string(r.peer_port);
}

std::string_view os_error_category(long e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return "permission_denied";
    case ECONNREFUSED:
      return "connection_refused";
    case ECONNRESET:
      return "connection_reset";
    case ECONNABORTED:
      return "connection_aborted";
    case ENOTCONN:
      return "not_connected";
    case ETIMEDOUT:
      return "timeout";
    default:
      // This catch-all says little, and `classify_transfer_failure` passes over it when it looks
      // for a summary.
      return "io_error";
  }
}

// Finer than `os_error_category`: ENETUNREACH is only "io_error" there but "NetworkUnreachable"
// here, so the log keeps the detail that the summary loses.
std::string_view os_error_kind(long e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ENOTCONN:
      return "NotConnected";
    case ETIMEDOUT:
      return "TimedOut";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EPIPE:
      return "BrokenPipe";
    default:
      return "Other";
  }
}

std::string_view tls_verify_category(long v) {
  switch (v) {
    case X509_V_OK:
      // Empty means that the chain raised no objection; the callers choose their own word for it.
      return {};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "tls_unknown_issuer";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "tls_not_yet_valid";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "tls_certificate_expired";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "tls_hostname_mismatch";
    default:
      return "tls_certificate_error";
  }
}

// Names the failure from curl's result code and, for TLS codes, from the certificate verify
// result, which says more than the code alone.
std::string_view curl_code_category(int code, long verify) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION: {
      // curl checks the host name itself once the chain verified; it then
      // reports 0 or its own "unverified" marker 1 as the verify result.
      if (verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED) return "tls_hostname_mismatch";
      return tls_verify_category(verify);
    }
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "tls_certificate_error";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER: {
      auto v = tls_verify_category(verify);
      // The handshake may have failed with no certificate at fault, for instance over the protocol
      // version; otherwise the certificate's problem is the better answer.
      return v.empty() ? "tls_handshake_error" : v;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns_error";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return "proxy_error";
    default:
      return "unclassified_source";
  }
}

}  // namespace

// Collects the causes in order (refused tunnel, curl code, OS error) and returns the first one
// that says something specific. A refused connection gives "unclassified_source" and then
// "connection_refused", so the second is returned. EHOSTUNREACH gives only "io_error", so the
// flags at the end decide.
std::string classify_transfer_failure(const net::TransferFailure& failure, nlohmann::json* causes) {
  std::vector<std::pair<std::string_view, long>> entries;  // category, os errno (0: not an I/O cause)
  // A proxy that refused the tunnel is the first cause, whatever curl code carried it.
  if (failure.proxy_connect_status != 0) entries.emplace_back("proxy_error", 0);
  entries.emplace_back(curl_code_category(failure.curl_code, failure.verify_result), 0);
  if (failure.os_errno != 0) entries.emplace_back(os_error_category(failure.os_errno), failure.os_errno);
  if (causes) {
    *causes = nlohmann::json::array();
    // The log receives the whole list, including the vague entries that the summary skips.
    for (auto [category, os] : entries)
      causes->push_back({{"category", std::string(category)},
                         {"io_kind", os ? nlohmann::json(std::string(os_error_kind(os))) : nlohmann::json(nullptr)},
                         {"os_error_code", os ? nlohmann::json(os) : nlohmann::json(nullptr)}});
  }
  for (auto [category, os] : entries)
    if (category != "io_error" && category != "unclassified_source") return std::string(category);
  // The timeout is tested first because a connection attempt that timed out also counts as not
  // sent, and "timeout" is the more exact word.
  if (failure.timed_out) return "timeout";
  if (failure.request_not_sent) return "connect_error";
  return "request_error";
}

// Accepts only the form in seconds: " +120 " gives 120, while "-1", "1.5" and an HTTP date give
// none. A value with control characters or non-ASCII bytes is refused before it is trimmed.
std::optional<uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  // Catches blank text and a lone "+", which would otherwise pass the loop and count as 0.
  if (value.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since the product could already wrap. With `out` at
    // 1844674407370955161 a final digit 5 still fits and gives UINT64_MAX, while a 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

// Describes where a request goes without giving away a private endpoint. The members are set up as
// null, so the log lines have the same shape even when the URL does not parse.
nlohmann::json network_target(std::string_view url, std::string_view path) {
  nlohmann::json t = {{"host", nullptr}, {"port", nullptr}, {"scheme", nullptr}, {"path", logged_path(path)}};
  auto p = parse_account_url(url);
  if (!p) return t;
  t["scheme"] = p->scheme == "http" || p->scheme == "https" ? p->scheme : "other";
  if (p->port) t["port"] = *p->port;
  if (!p->host.empty()) {
    // The hosts of the built-in endpoints are worked out once. They and the loopback names may be
    // logged as they are; any other host becomes "custom_endpoint".
    static const std::string auth_host = default_host_of(default_auth_api_url());
    static const std::string data_host = default_host_of(default_data_api_url());
    if (p->host == "localhost" || p->host == "127.0.0.1" || p->host == "::1" || p->host == auth_host ||
        p->host == data_host)
      t["host"] = p->host;
    else
      t["host"] = "custom_endpoint";
  }
  return t;
}

// Reports the shape of each proxy variable but never its value, which may hold a password.
// Variables that are unset or not valid UTF-8 are left out of the list.
nlohmann::json describe_proxy_environment() {
  static constexpr std::string_view kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                "ALL_PROXY",   "all_proxy",  "NO_PROXY",    "no_proxy"};
  nlohmann::json out = nlohmann::json::array();
  for (auto name : kNames) {
    auto value = env::get(name);
    if (!value || !is_valid_utf8(*value)) continue;
    std::string_view v = *value;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    nlohmann::json entry = {{"name", std::string(name)}, {"configured", !v.empty()}};
    // The no-proxy variables hold a list of hosts, not a URL, so only their name and whether they
    // are filled in are reported.
    if (ascii_lower(name) != "no_proxy") {
      auto p = parse_account_url(v);
      if (!p || p->host.empty()) {
        auto again = parse_account_url("http://" + std::string(v));
        if (again) p = again;
      }
      const bool parsed = p.has_value();
      entry["parsed"] = parsed;
      entry["scheme"] = nullptr;
      entry["host_kind"] = nullptr;
      entry["port"] = nullptr;
      if (parsed) {
        static constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks5", "socks5h"};
        // Stays "other" unless the loop finds a known scheme, so arbitrary text from the variable
        // is not copied into the log.
        entry["scheme"] = "other";
        for (auto s : kSchemes)
          if (p->scheme == s) entry["scheme"] = std::string(s);
        if (!p->host.empty()) entry["host_kind"] = loopback_host(*p) ? "loopback" : p->host_is_ip ? "ip" : "hostname";
        if (p->port) entry["port"] = *p->port;
      }
      entry["credentials_present"] = parsed && p->credentials;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Takes a new snapshot at each call, so a proxy change while the program runs shows up in the next
// exchange.
std::string classify_route_kind(std::string_view url) {
  const ProxySnapshot snapshot = snapshot_system_proxy();
  return std::string(classify_proxy_route(*snapshot.bypass, *snapshot.matcher, url));
}

// Takes the request by value because the coroutine may outlive the caller's object, and the path
// reference, the bearer and the body are used across its suspension.
Task<AccountExchange> execute_account_request(AppState& state, AccountRequest request) {
  std::string_view base = state.endpoints.auth_api;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + request.path;
  const std::string& path = request.path;
  const bool refresh_path = path == kRefreshPath || path == kRecoverablePath;
  // These paths log their stages even on success. The others write a line only when something goes
  // wrong, which keeps routine traffic out of the log.
  const bool trace = refresh_path || path == "/account/register" || path == "/account/login";
  const ExchangeLog log{state, diagnostics_context(state, request.method, url, path), std::chrono::steady_clock::now()};
  if (trace) log.write("started", 0, nullptr);

  // Stands in for a transfer that never began, so both setup failures below report that nothing
  // was sent.
  net::TransferFailure setup;
  setup.request_not_sent = true;
  auto parsed = parse_account_url(url);
  // The bearer and the passwords would travel readable over plain HTTP, so it is accepted only
  // when the URL stays on this machine. The test comes before any client is built.
  if (!url_is_loopback(url) && (!parsed || parsed->scheme != "https"))
    co_return std::unexpected(
        network_error_class(log, "client_initialization", "account_client_failed", setup, 0, true, "insecure_endpoint"));
  auto client = build_service_http_client(refresh_path);
  if (!client)
    co_return std::unexpected(network_error_class(log, "client_initialization", "account_client_failed", setup, 0, true));

  net::HttpRequest http_request;
  http_request.method = request.method;
  http_request.url = url;
  if (request.bearer) http_request.headers.push_back({"Authorization", "Bearer " + *request.bearer});
  if (path.starts_with("/account/sync/")) http_request.headers.push_back({"X-Orvanta-Storage-Version", "2"});
  if (request.if_match) http_request.headers.push_back({"If-Match", std::to_string(*request.if_match)});
  // Takes precedence over `body` and is sent byte for byte, without being parsed and written out
  // again.
  if (request.raw_body) {
    http_request.headers.push_back({"Content-Type", "application/json"});
    http_request.body = std::move(*request.raw_body);
  } else if (request.body) {
    http_request.headers.push_back({"Content-Type", "application/json"});
    // Invalid UTF-8 inside a string is replaced; the default handler would throw out of the
    // coroutine instead.
    http_request.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  // Creating or compiling a publication gets 125 seconds in total; other requests keep the
  // client's own limit.
  if (request.method == "POST" && (path == "/account/pine-publications" ||
                                   (path.starts_with("/account/pine-publications/") && path.ends_with("/compile"))))
    http_request.total_timeout = std::chrono::seconds(125);
  http_request.max_body_bytes = kJsonReplyCap;  // longer: a body that could not be read
  // One exchange: a 3xx is the service's reply for the caller to judge. Followed,
  // a 302/303 would make a login or a write a GET of another page.
  http_request.follow_redirects = false;
  net::TransferFailure failure;
  // The client writes through this pointer, so `failure` has to live until the send is over. It
  // does, being in the coroutine frame.
  http_request.failure_detail = &failure;

  // A placeholder that the lambda overwrites, since the result type needs some value before the
  // call.
  Result<net::HttpResponse> sent = fail("request_failed", "not sent");
  co_await run_outbound([&] { sent = (*client)->send(http_request); });
  if (!sent) {
    // A known status means that the response head arrived before the failure, so the service had
    // the request. It is reported as sent, because a caller that took it for unsent might repeat
    // an operation that already took effect.
    if (failure.head_status != 0)
      co_return std::unexpected(network_error_class(log, "read_body", "account_read_failed", failure,
                                                    static_cast<uint16_t>(failure.head_status), false));
    co_return std::unexpected(
        network_error_class(log, "send", "account_network_failed", failure, 0, failure.request_not_sent));
  }
  const net::HttpResponse& response = *sent;
  const uint16_t status = static_cast<uint16_t>(response.status);
  const bool success = status >= 200 && status <= 299;
  if (!success || trace) {
    // Through a proxy the far end is the proxy: its address is not logged.
    std::string peer = classify_route_kind(url) == "proxy" ? std::string() : peer_address(response);
    log.write("response_headers", status,
              {{"peer_address", peer.empty() ? nlohmann::json(nullptr) : nlohmann::json(peer)}});
  }
  AccountReply reply;
  reply.status = status;
  if (auto ra = response.header("Retry-After")) reply.retry_after = parse_retry_after(*ra);
  reply.body = orv::parse_json_or_discarded(response.body);
  if (reply.body.is_discarded()) {
    // The unreadable body is replaced by a coded error in the service's own layout, so it can be
    // read like any other refusal. The HTTP status stays as received, and `invalid_json` tells the
    // cases apart, for instance a 200 with an HTML page.
    reply.body = {{"detail", {{"error", "account_invalid_response"}}}};
    reply.invalid_json = true;
  }
  if (!success || trace || reply.invalid_json) {
    // For invalid JSON the body now holds the local substitute, so its code is not looked up and
    // the general word is logged.
    std::string_view code = reply.invalid_json ? std::string_view("unclassified_service_error")
                                               : logged_service_error(reply.body);
    log.write(reply.invalid_json ? "invalid_json" : "completed", status,
              code.empty() ? nlohmann::json(nullptr) : nlohmann::json{{"service_error", std::string(code)}});
  }
  // A status such as 401 or 500 is still returned as a reply; the error branch is kept for
  // exchanges that brought no complete response.
  co_return reply;
}

}  // namespace orv::account
