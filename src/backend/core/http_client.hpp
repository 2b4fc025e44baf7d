// Outbound HTTP clients of the service and their proxy behaviour.
//
// Every outbound client follows the proxy the user configured. On this
// platform that is the conventional proxy environment (ALL_PROXY, HTTP_PROXY,
// HTTPS_PROXY, NO_PROXY in either case); the system exception list is empty.
// A ProxySnapshot captures the configuration with a fingerprint; a long-lived
// client lives in an HttpClientHolder that rebuilds it whenever the fingerprint
// changes, so a proxy switched on or off takes effect on the next request.
// Loopback targets always connect directly. Each rebuild is recorded in
// "native_proxy.log" (at most 12 records a minute).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/outbound_http.hpp"

namespace orv {

// The system's proxy exemption rules (empty on this platform).
struct Bypass {
  std::vector<std::string> patterns;
  bool simple = false;  // host names without dots go direct
  bool http = false;    // the system HTTP proxy is in effect
  bool https = false;   // the system HTTPS proxy is in effect
};

// The standard environment proxy matcher: per-scheme proxies, ALL_PROXY as the
// fallback, NO_PROXY exemptions ("*", domains and their subdomains, IP
// addresses and CIDR blocks). HTTP_PROXY is ignored when REQUEST_METHOD is set.
class SystemMatcher {
 public:
  static SystemMatcher from_environment();
  // The proxy URI for the URL, or nothing for a direct connection.
  std::optional<std::string> intercept(std::string_view url) const;
  // A stable text rendering of every rule, for the fingerprint.
  std::string canonical() const;

 private:
  std::optional<std::string> http_;
  std::optional<std::string> https_;
  std::optional<std::string> all_;
  std::vector<std::string> no_proxy_;
};

struct ProxySnapshot {
  std::shared_ptr<const Bypass> bypass;
  std::shared_ptr<const SystemMatcher> matcher;
  std::array<uint8_t, 32> fingerprint{};  // SHA-256; never logged or sent
};

// Reads the current configuration; never fails.
ProxySnapshot snapshot_system_proxy();

// True for hosts 127.x.y.z, ::1, "localhost" and names ending in ".localhost"
// (ASCII case-insensitive); false for URLs without a host.
bool url_is_loopback(std::string_view url);

// True when the system exemption rules send the URL direct. Without system
// proxy settings (this platform) the answer is false.
bool system_proxy_for_url(const Bypass& bypass, std::string_view url);

// The per-request proxy decision: loopback and exempted URLs go direct, else
// the matcher decides. SOCKS proxies without a port get 1080.
std::optional<std::string> proxy_url_build(const Bypass& bypass, const SystemMatcher& matcher,
                                           std::string_view url);

// "loopback_direct", "direct", "proxy", or "unknown" for an unparsable URL.
std::string_view classify_proxy_route(const Bypass& bypass, const SystemMatcher& matcher, std::string_view url);

// Installs `proxy_url_build` over the snapshot as the builder's only proxy rule.
net::ClientBuilder apply_proxy_snapshot(net::ClientBuilder builder, const ProxySnapshot& snapshot);

// A fresh builder with the test-only settings (ORV_TEST_CA_FILE, ORV_TEST_CONNECT_TO,
// ORV_TEST_OUTBOUND_DEADLINE_MS)
// applied when set; these are never set in normal operation.
net::ClientBuilder fresh_client_builder();

// A long-lived client that follows proxy changes. Requests already running on
// a replaced client finish on it.
class HttpClientHolder {
 public:
  using MakeBuilder = std::function<net::ClientBuilder()>;

  // Builds the first client from `make_builder` and the current snapshot.
  // Returns the build error's text when that fails.
  static Result<std::shared_ptr<HttpClientHolder>> create(MakeBuilder make_builder);

  // The current client, rebuilt first when the proxy fingerprint changed. A
  // failed rebuild keeps the previous client (and is tried again next time).
  std::shared_ptr<net::HttpClient> client();

 private:
  HttpClientHolder() = default;
  MakeBuilder make_builder_;
  std::mutex mutex_;
  ProxySnapshot snapshot_;
  std::shared_ptr<net::HttpClient> client_;
};

// The one way to use a holder (same as holder.client()).
std::shared_ptr<net::HttpClient> shared_http_client(HttpClientHolder& holder);

// Reply limits of outbound requests (net::HttpRequest::max_body_bytes), counted
// after decoding. A JSON document is taken up to the JSON reader's input cap
// (cme::kJsonMaxInput, 64 MiB), past anything the service reads whole;
// acknowledgements, tickets, grants and clock readings are a few hundred bytes
// and are taken up to 1 MiB.
inline constexpr std::uint64_t kJsonReplyCap = 64u << 20;
inline constexpr std::uint64_t kSmallReplyCap = 1u << 20;

// A request on a shared client: set headers and body, then send (blocking).
class RequestBuilder {
 public:
  RequestBuilder(std::shared_ptr<net::HttpClient> client, std::string method, std::string url);
  RequestBuilder& header(std::string name, std::string value);
  RequestBuilder& body(std::string bytes);
  net::HttpRequest& request() { return request_; }
  Result<net::HttpResponse> send() const;

 private:
  std::shared_ptr<net::HttpClient> client_;
  net::HttpRequest request_;
};

RequestBuilder shared_client_request_str(HttpClientHolder& holder, std::string method, std::string url);
RequestBuilder shared_client_get(HttpClientHolder& holder, std::string url);
// A request to the market router on `holder`'s client: a 3xx reply is the
// router's own answer and is never followed to another origin.
RequestBuilder market_router_request(HttpClientHolder& holder, std::string method, std::string url);

// A fresh builder with the current proxy snapshot applied (no holder).
net::ClientBuilder proxied_client_builder();
// The account service's client: total limit 15 s; with `single_attempt`, no
// redirects and no automatic retries.
Result<std::shared_ptr<net::HttpClient>> build_service_http_client(bool single_attempt);
// A fresh holder whose builder has a total limit of 12 s, no redirects and no
// automatic retries (uploads: one exchange each).
Result<std::shared_ptr<HttpClientHolder>> build_upload_http_client();
// The remote compile service's holder, built once per process without
// redirects; a failed first build keeps its error for every later call.
Result<std::shared_ptr<HttpClientHolder>> compile_service_client();

// Records one rebuild attempt ("applied" or "client_build_failed") in
// "native_proxy.log", at most 12 records in each 60 s window.
void log_proxy_configuration_change(std::string_view outcome);

// Where "native_proxy.log" goes: ORVANTA_LOG_DIR when set, else
// ORVANTA_APP_DATA_DIR/runtime when set, else the default data folder's runtime.
std::filesystem::path proxy_log_folder();

namespace testing {
// Restarts the proxy log's rate-limit window and makes it read `now` for time.
void reset_proxy_log_limiter(std::function<std::chrono::steady_clock::time_point()> now = {});
}  // namespace testing

}  // namespace orv
