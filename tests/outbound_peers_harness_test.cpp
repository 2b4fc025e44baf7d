// Every outside service of the outbound peers' table, driven through its own
// route (or, for a task with no route, the task itself) against a hostile
// peer in every mode. One service is started for the
// whole suite with each entry's setting pointing at a hostile peer of its
// own (entries that share a setting share a peer) and every outbound
// deadline cut short through the product's own ceiling setting. For each
// mode and each row it checks that the route answers (its client gave up in
// time), that the answer reports a failure, that nothing the peer planted
// reaches the reply or a log, that a second call is answered, and, for the
// modes that pour bytes, that the heap does not grow with them.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/account/account_session.hpp"
#include "backend/core/background_logging_test_fixture.hpp"
#include "backend/core/boot_tasks.hpp"
#include "backend/core/config.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/outbound_peers.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_data_server.hpp"
#include "backend/history/history_query.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/diagnostics/first_install.hpp"
#include "backend/diagnostics/package_upload.hpp"
#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "backend/market_packages/market_manifest.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "backend/market_packages/market_package_refresh.hpp"
#include "backend/market_transport/overseas_history.hpp"
#include "backend/market_transport/stream_ticket.hpp"
#include "backend/market_transport/stream_ticket_cache.hpp"
#include "backend/market_transport/transport_limits.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/object_download.hpp"
#include "canonical_json.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/server.hpp"
#include "backend/tdx_universe/exchange_etf_lists.hpp"
#include "update_platform/update_manifest.hpp"
#include "platform/environment.hpp"
#include "support/allocation_hooks.hpp"
#include "support/fake_http_server.hpp"
#include "support/hostile_peer.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using test::HostileMode;
using test::HttpReply;

constexpr const char* kHarnessToken = "b3V0Ym91bmQtcGVlcnMtaGFybmVzcy10b2tlbg";
constexpr const char* kSecret = "planted-peer-secret-Zq81";
constexpr int kCeilingMs = 500;
// The peers drip one byte every 200 ms, well inside every limit between two
// reads (the ceiling's 500 ms). A drip of the slow body's exact length lasts
// 128 x 200 ms = 25.6 s, past the bound of one call (see judge()): a call
// that has no limit on its whole exchange lasts as long as the drip.
constexpr auto kDripInterval = std::chrono::milliseconds(200);
constexpr std::size_t kSlowBodyBytes = 128;
constexpr auto kCallBound = std::chrono::milliseconds(3 * kCeilingMs + 15000);
static_assert(kDripInterval * kSlowBodyBytes > kCallBound, "the slow body must outlast the bound of a call");

// One route (or task) that reaches one entry of the table.
struct Row {
  std::string_view peer;     // the table entry
  std::string_view setting;  // the setting this row's hostile peer is named by
  std::string setting_path;  // appended to the peer's base URL in the setting
  std::string method;
  std::string target;
  std::string body;
  std::string_view peer_path;  // the start of the target the peer must see
  std::string valid_body = "{}";
  // True when the reply reports a failure (the default: a status of 400 or more).
  bool (*reports_failure)(const HttpReply&) = nullptr;
  // Why this caller follows a redirect to another origin by design (empty: it must not).
  std::string_view follows_redirects;
  // For a task with no route of its own: runs it on the service's state in
  // place of the request; its value becomes a 200 reply, its failure a 502
  // whose body is the error's code and text.
  Task<Result<std::string>> (*task)(AppState&) = nullptr;
  // Reached over https only: the setting names this host (after
  // `tls_prefix`, such as "https://"), which the connect-to setting maps to
  // the peer's TLS form (trusted through the test CA).
  std::string_view tls_host;
  std::string_view tls_prefix;
  // What the caller makes of a whole 2xx reply's body.
  enum class Body {
    kRead,     // reads it here: an odd body is a failure
    kBytes,    // hands the bytes to a later reader (a package file): a NUL or a BOM is its to judge
    kDropped,  // reads only the status: past the cap, a NUL, a BOM or gzip is dropped unread
  } body_use = Body::kRead;
  // True when the call succeeds against a peer that behaves: a failure in a
  // hostile mode is then the hostile bytes', not a later step's.
  bool good_peer_succeeds = false;
};

Task<Result<std::string>> list_szse_etfs(AppState& state) {
  auto got = co_await tdx::fetch_szse_etf_list(*state.backend_client, tdx::etf_list_sources_setting());
  if (!got) co_return std::unexpected(got.error());
  co_return std::to_string(got->size()) + " listings";
}
Task<Result<std::string>> fetch_update_manifest_task(AppState&) {
  Result<update::UpdateManifest> got = fail("update_manifest_fetch", "not sent");
  co_await run_outbound([&] { got = update::fetch_update_manifest(*update::update_endpoint_setting()); });
  if (!got) co_return std::unexpected(got.error());
  co_return std::string("manifest");
}

constexpr std::string_view kCdnHost = "cdn.harness.test";
// The object the plan promises, of the slow body's length: a peer that drips
// it announces just what the download expects.
const std::string& cdn_object() {
  static const std::string object = [] {
    std::string o = R"({"bars":[]})";
    o.resize(kSlowBodyBytes, ' ');
    return o;
  }();
  return object;
}

Task<Result<std::string>> download_history_object(AppState&) {
  remote::ObjectDownloadRequest request;
  request.url = "https://" + remote::history_cdn_host() + "/objects/harness.json";
  request.expected_bytes = cdn_object().size();
  request.expected_sha256 = cme::sha256_hex(std::string_view(cdn_object()));
  auto got = co_await remote::verified_object_get(request);
  if (!got) co_return std::unexpected(got.error());
  co_return std::move(got->body);
}

Task<Result<std::string>> sign_object_url(AppState& state) {
  co_return co_await history::cos_sign_url(state, "harness/object.bin");
}
// The grant is asked through the refresh's own client, whose limit on each
// exchange is the refresh's.
Task<Result<std::string>> grant_market_object(AppState& state) {
  auto holder = HttpClientHolder::create([] {
    net::ClientBuilder b = fresh_client_builder();
    b.total_timeout = market::kMarketPackageRequestLimit;
    return b;
  });
  if (!holder) co_return std::unexpected(holder.error());
  co_return co_await market::market_grant_request(**holder, state.endpoints.auth_api, "harness/object.bin",
                                                  "object.bin", "0.1.0");
}

// The start-up warm-up of the data service: its reply is dropped, so the
// task reports nothing; the row checks that it ends and holds nothing.
Task<Result<std::string>> warm_up_data_service(AppState& state) {
  // A handle that does not own the state: the service holds it past the call.
  co_await history_cdn_warmup_task(AppStateHandle(AppStateHandle(), &state), BootTaskHooks{});
  co_return std::string("warmed up");
}
bool reports_nothing(const HttpReply&) { return true; }

// A package download straight from the data service (its token in the query).
Task<Result<std::string>> download_server_package(AppState& state) {
  co_return co_await history::data_server_get(
      state, history::data_server_url(state.endpoints.data_api, "/download/harness.arrow"), kJsonReplyCap);
}

constexpr std::string_view kRelayHost = "relay.harness.test";
constexpr const char* kRelayReservation = "harness-reservation-0001";

// A relayed overseas history request under a relay authorization already
// held (so that only the relay is asked).
Task<Result<std::string>> fetch_relayed_history(AppState& state) {
  auto identity = account::account_session_identity(state);
  if (!identity) co_return std::unexpected(identity.error());
  auto& table = *state.relay_authorization_table;
  {
    auto guard = co_await table.lock.lock();
    market_transport::RelayAuthorization held;
    held.account_id = identity->account_id;
    held.generation = identity->generation;
    {
      auto session = state.account_session.lock();
      held.access_token = (*session)->access_token;
    }
    held.expires_at = market_transport::transport_clock(market_transport::transport_limits(state)).now() +
                      std::chrono::hours(1);
    held.reply.ticket = "harness-relay-ticket";
    held.reply.relay_reservation = kRelayReservation;
    held.reply.relay_permit_v1 = true;
    table.entries[market_transport::relay_authorization_key("us-equity", kRelayReservation)] = std::move(held);
  }
  market_transport::TransportEnvelope envelope{.route = "gz-relay", .service = "us-equity"};
  envelope.relay_reservation = kRelayReservation;
  market_transport::OverseasFetchOptions options;
  options.relay = true;
  market_transport::TransportOutcome outcome;
  auto got = co_await market_transport::fetch_overseas_history(
      state, envelope, history::parse_history_query("symbol=NASDAQ:AAPL&resolution=15&from=1&to=2&countback=5"),
      http::Headers{}, options, outcome);
  if (!got) co_return std::unexpected(got.error());
  co_return std::move(got->body);
}

// The grant service of the market package refresh: it names the object the
// refresh fetches on the row's peer (object storage).
std::string& package_grant_base() {
  static std::string base;
  return base;
}
test::FakeReply package_grant(const test::FakeRequest&) {
  const std::string objects = env::get("ORV_MARKET_DATA_COS_SIGN_BASE_URL").value_or("");
  return test::FakeReply{200, "", {{"Content-Type", "application/json"}},
                         R"({"grants":[{"key":"market/packages/manifest.json","url":")" + objects +
                             R"(/objects/manifest.json"}]})"};
}
// The package files a manifest must list, already on disk with the bytes it
// names: a refresh that reads the manifest well skips every download and
// succeeds, so a refresh that fails failed on the manifest's own bytes.
constexpr std::string_view kRequiredPackageFiles[] = {"market-universe.json.gz", "market-fundamentals.json.gz",
                                                      "sector-metadata.json.gz"};
std::string package_file_bytes(std::string_view name) { return "harness bytes of " + std::string(name); }
std::string package_manifest() {
  nlohmann::json files = nlohmann::json::array();
  for (std::string_view name : kRequiredPackageFiles) {
    const std::string bytes = package_file_bytes(name);
    files.push_back({{"file", std::string(name)},
                     {"sha256", cme::sha256_hex(std::string_view(bytes))},
                     {"bytes", bytes.size()}});
  }
  return nlohmann::json{{"version", "harness-1"}, {"files", files}}.dump();
}

Task<Result<std::string>> refresh_market_packages(AppState& state) {
  market::MarketPackageRefreshEnv env;
  env.app_data_dir = state.runtime.app_data_dir / "market-package-harness";
  for (const market::PackageFileRow& row : market::package_file_table())
    for (std::string_view name : kRequiredPackageFiles)
      if (row.file == name)
        if (auto written = market::write_cache_file(market::package_file_path(env.app_data_dir, row),
                                                    package_file_bytes(name));
            !written)
          co_return std::unexpected(written.error());
  env.auth_api = package_grant_base();
  env.app_version = "0.1.0";
  env.reload_catalog = [] { return Result<std::size_t>{0}; };
  auto got = co_await market::market_package_refresh(env);
  if (!got) co_return std::unexpected(got.error());
  co_return std::string("refreshed");
}

Task<Result<std::string>> upload_telemetry_batch(AppState& state) {
  Result<void> got = fail("telemetry_not_sent", "not sent");
  const std::string url = diagnostics::auth_service_url(state.endpoints.auth_api, "/auth/telemetry/batch");
  co_await run_outbound([&] { got = diagnostics::smoothness_upload_one(R"({"schema":"harness"})", url, "0.1.0"); });
  if (!got) co_return std::unexpected(got.error());
  co_return std::string("sent");
}

// One delivery pass of an outbox that holds one fresh event.
Task<Result<std::string>> flush_first_install_events(AppState& state) {
  const auto folder = state.runtime.app_data_dir / "first-install-harness";
  diagnostics::QueuedEvent event;
  event.queued_at = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  event.event_id = diagnostics::random_prefixed_id("ev");
  event.first_install_id = "fi-harness";
  event.stage = "app_started";
  event.platform = "linux";
  event.arch = "x86_64";
  event.app_version = "0.1.0";
  if (auto written = diagnostics::write_first_install_outbox(folder, {event}); !written)
    co_return std::unexpected(written.error());
  if (!co_await diagnostics::first_install_flush_pass(folder, state.endpoints.auth_api))
    co_return fail("first_install_not_delivered", "the pass failed");
  co_return std::string("delivered");
}

// Routes that answer 200 and tell the failure in the reply.
nlohmann::json json_of(const HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }
bool body_says_error(const HttpReply& r) {
  const auto j = json_of(r);
  return r.status >= 400 || (j.is_object() && j.value("s", "") == "error");
}
bool update_source_failed(const HttpReply& r) {
  const auto j = json_of(r);
  return r.status >= 400 ||
         (j.is_object() && j.contains("source") && j["source"].is_object() && j["source"].contains("last_error"));
}
bool hk_plan_fell_back(const HttpReply& r) { return r.status >= 400 || r.body == R"({"fallback":true})"; }
bool status_not_2xx(const HttpReply& r) { return r.status < 200 || r.status >= 300; }
bool time_fell_back(const HttpReply& r) {
  const std::string* source = r.header("X-Orvanta-Time-Source");
  return r.status >= 400 || (source && *source == "local-fallback");
}

std::string token_reply() {
  return R"({"access_token":"access-A","refresh_token":"refresh-A","access_expires_in":900,)"
         R"("refresh_expires_at":1900000000,"user":{"id":"u1","name":"A"}})";
}

const std::vector<Row>& rows() {
  static const std::vector<Row> all = [] {
    std::vector<Row> r;
    r.push_back({.peer = "account_service", .setting = "ORVANTA_AUTH_SERVER_URL", .method = "POST",
                 .target = "/api/user/login",
                 .body = R"({"email":"a@example.com","password":"pw-harness-1","device_id":"page"})",
                 .peer_path = "/account/login", .valid_body = token_reply(),
                 // The service's own status goes on to the page, a 3xx among them.
                 .reports_failure = status_not_2xx});
    r.push_back({.peer = "market_router_transport", .setting = "ORVANTA_AUTH_SERVER_URL", .method = "POST",
                 .target = "/api/market/stream-ticket", .body = R"({"market":"overseas"})",
                 .peer_path = "/account/market-stream-ticket", .valid_body = token_reply()});
    r.push_back({.peer = "diagnostics_upload", .setting = "ORVANTA_AUTH_SERVER_URL", .method = "POST",
                 .target = "/app/diagnostics/upload", .body = R"({"app_instance_id":"i-1","session_id":"s-1"})",
                 .peer_path = "/auth/diagnostics/upload", .valid_body = token_reply()});
    r.push_back({.peer = "data_service", .setting = "ORVANTA_AUTH_SERVER_URL", .peer_path = "/downloads/cos/sign",
                 .valid_body = token_reply(),
                 .follows_redirects = "the data service's client, which storage may redirect; the signing "
                                      "request carries no token and no header of its own",
                 .task = sign_object_url});
    r.push_back({.peer = "account_market_grant", .setting = "ORVANTA_AUTH_SERVER_URL",
                 .peer_path = "/downloads/market/grant", .valid_body = token_reply(), .task = grant_market_object});
    r.push_back({.peer = "market_router_bridge", .setting = "ORV_DATA_SERVER_URL", .method = "GET",
                 .target = "/api/market/search?query=es", .peer_path = "/v1/market/udf/search"});
    r.push_back({.peer = "market_router_hk_quote", .setting = "ORV_DATA_SERVER_URL", .method = "GET",
                 .target = "/quotes?symbols=HKEX:HSI0", .peer_path = "/v1/market/udf/quotes"});
    r.push_back({.peer = "market_router_futures_bootstrap", .setting = "ORV_DATA_SERVER_URL", .method = "POST",
                 .target = "/api/market/futures/authority-refresh",
                 .peer_path = "/v1/market/history/client-v2/bootstrap"});
    r.push_back({.peer = "market_router_history", .setting = "ORV_DATA_SERVER_URL", .method = "GET",
                 .target = "/history?symbol=future:XCME:ES1!&resolution=15&from=1&to=2&countback=5",
                 .peer_path = "/v1/market/udf/history"});
    r.push_back({.peer = "market_router_futures_descriptor", .setting = "ORV_DATA_SERVER_URL", .method = "GET",
                 .target = "/history?symbol=future:XSGE:RB0&resolution=15&from=1&to=2&countback=5"
                           "&price_mode=back_adjusted",
                 .peer_path = "/v1/market/history/descriptors", .reports_failure = body_says_error});
    r.push_back({.peer = "market_router_hk_plan", .setting = "ORV_DATA_SERVER_URL", .method = "GET",
                 .target = "/api/market/hk-history-plan?symbol=future:HKEX:HSI0&resolution=15&from=1&to=2"
                           "&countback=5&price_mode=unadjusted",
                 .peer_path = "/v1/market/hk-history-plan", .reports_failure = hk_plan_fell_back});
    r.push_back({.peer = "history_cdn", .setting = "ORV_HISTORY_CDN_HOST", .peer_path = "/objects/harness.json",
                 .valid_body = cdn_object(), .task = download_history_object, .tls_host = kCdnHost,
                 .good_peer_succeeds = true});
    r.push_back({.peer = "exchange_etf_lists", .setting = "ORVANTA_SZSE_REPORT_URL",
                 .peer_path = "/api/report/ShowReport/data",
                 .follows_redirects = "a public exchange site that moves its pages; its pages carry no credential "
                                      "and are read as lists",
                 .task = list_szse_etfs});
    r.push_back({.peer = "update_download", .setting = "ORVANTA_UPDATE_ENDPOINT", .setting_path = "/manifest.json",
                 .peer_path = "/manifest.json",
                 .follows_redirects = "release hosts redirect to their storage; the manifest is parsed and the "
                                      "package verified by its signature",
                 .task = fetch_update_manifest_task});
    r.push_back({.peer = "update_check", .setting = "ORVANTA_UPDATE_SOURCE_URL", .setting_path = "/latest.json",
                 .method = "GET", .target = "/app/update/check", .peer_path = "/latest.json",
                 .reports_failure = update_source_failed,
                 .follows_redirects = "release hosts answer a manifest's URL with a redirect to their storage; "
                                      "what it finds is checked like any manifest"});
    r.push_back({.peer = "server_time", .setting = "ORVANTA_TIME_ENDPOINT", .setting_path = "/clock",
                 .method = "GET", .target = "/time", .peer_path = "/clock", .reports_failure = time_fell_back,
                 .follows_redirects = "a clock reading carries no credential; what it finds is checked as a time"});
    r.push_back({.peer = "pine_proxy", .setting = "ORVANTA_PINE_LOCAL_URL", .method = "GET",
                 .target = "/pine/health", .peer_path = "/"});
    r.push_back({.peer = "pine_proxy", .setting = "ORVANTA_PINE_LOCAL_URL", .method = "POST",
                 .target = "/pine/compile", .body = R"j({"source":"indicator(\"harness\")"})j",
                 .peer_path = "/v1/pine/compile"});
    r.push_back({.peer = "pine_proxy", .setting = "ORVANTA_AUTH_SERVER_URL", .method = "GET",
                 .target = "/pine/usage", .peer_path = "/pine/usage", .valid_body = token_reply()});
    r.push_back({.peer = "exchange_icons", .setting = "ORV_EXCHANGE_ICON_URL_SH", .setting_path = "/sh.png",
                 .method = "GET", .target = "/market/exchange-logos/SH", .peer_path = "/sh.png",
                 .follows_redirects = "exchange sites move their icons; the image is checked by its bytes"});
    r.push_back({.peer = "data_service", .setting = "ORV_DATA_SERVER_URL", .peer_path = "/download/harness.arrow",
                 .follows_redirects = "package downloads, which the data service may hand to storage; its token "
                                      "rides in the first URL's query only, and what arrives is checked by its reader",
                 .task = download_server_package, .body_use = Row::Body::kBytes});
    r.push_back({.peer = "data_service_warmup", .setting = "ORV_DATA_SERVER_URL", .peer_path = "/health",
                 .reports_failure = reports_nothing, .task = warm_up_data_service});
    r.push_back({.peer = "overseas_relay", .setting = "ORVANTA_OVERSEAS_RELAY_ORIGIN",
                 .peer_path = "/overseas/v1/history", .valid_body = R"({"s":"ok","t":[1],"c":[2.5]})",
                 .task = fetch_relayed_history, .tls_host = kRelayHost, .tls_prefix = "https://"});
    r.push_back({.peer = "market_package_objects", .setting = "ORV_MARKET_DATA_COS_SIGN_BASE_URL",
                 .peer_path = "/objects/manifest.json", .valid_body = package_manifest(),
                 .follows_redirects = "object storage behind a signed URL, whose signature rides in the first "
                                      "URL's query only; every file is checked by its size and digest",
                 .task = refresh_market_packages, .good_peer_succeeds = true});
    r.push_back({.peer = "telemetry_upload", .setting = "ORVANTA_AUTH_SERVER_URL",
                 .peer_path = "/auth/telemetry/batch", .valid_body = token_reply(), .task = upload_telemetry_batch});
    r.push_back({.peer = "first_install_events", .setting = "ORVANTA_AUTH_SERVER_URL",
                 .peer_path = "/auth/first-install/events", .valid_body = token_reply(),
                 .task = flush_first_install_events, .body_use = Row::Body::kDropped});
    return r;
  }();
  return all;
}

// Entries of this harness that no row drives yet, each with the reason.
const std::map<std::string_view, std::string_view>& not_driven() {
  static const std::map<std::string_view, std::string_view> m = {};
  return m;
}

bool status_is_failure(const HttpReply& r) { return r.status >= 400; }

bool pours_bytes(HostileMode mode) {
  return mode == HostileMode::kEndlessHead || mode == HostileMode::kEndlessBody || mode == HostileMode::kNoLineFeed ||
         mode == HostileMode::kBodyPastCap || mode == HostileMode::kGzipBomb;
}

bool header_mode(HostileMode mode) {
  return mode == HostileMode::kHeaderCr || mode == HostileMode::kHeaderLf || mode == HostileMode::kHeaderNul;
}

std::uint64_t cap_of(const Row& row) {
  const auto* entry = outbound_peers::find(row.peer);
  return entry && entry->reply_cap > 0 ? entry->reply_cap : 1u << 20;
}

// What one call of a row gave.
struct Outcome {
  HttpReply reply;
  std::chrono::milliseconds took{0};
  bool reached = false;
  bool followed_redirect = false;
  std::vector<std::string> landing_heads;  // what the redirect's landing received of this row
  std::int64_t heap_peak = -1;  // -1: not measured
  HttpReply second;
};

class OutboundPeersHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_ = new Shared(); }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  struct Shared {
    test::TempDir data, logs, tls;
    test::FakeHttpServer sidecar{[](const test::FakeRequest& r) {
      if (r.target == "/health") return test::FakeReply{200, "", {}, "ok"};
      return test::FakeReply{404, "", {{"Content-Type", "application/json"}}, R"({"from":"sidecar"})"};
    }};
    std::vector<std::unique_ptr<test::HostilePeer>> plain_peers;
    std::vector<std::unique_ptr<test::HostileTlsPeer>> tls_peers;
    std::map<std::string_view, test::HostilePeer*> peers;  // by setting
    test::FakeHttpServer package_grants{package_grant};
    std::string connect_to;
    std::string ca_bundle;
    std::unique_ptr<env::ScopedOverride> env;
    AppStateHandle state;
    std::unique_ptr<test::LoopbackServer> server;

    Shared() {
      env::Values values{{"ORV_TEST_OUTBOUND_DEADLINE_MS", std::to_string(kCeilingMs)},
                         {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
                         {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                         {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt}};
      for (const Row& row : rows()) {
        auto& peer = peers[row.setting];
        if (peer) continue;
        test::HostileOptions options;
        options.secret = kSecret;
        options.drip_interval = kDripInterval;
        options.slow_body_bytes = kSlowBodyBytes;
        if (!row.tls_host.empty()) {
          auto started = test::HostileTlsPeer::start(std::string(row.tls_host), options);
          if (!started) throw std::runtime_error(started.error());
          peer = &(*started)->peer();
          values[std::string(row.setting)] = std::string(row.tls_prefix) + std::string(row.tls_host);
          // Each TLS peer has a CA of its own: the client trusts them all as one bundle.
          ca_bundle += test::read_file_or_empty((*started)->ca_file());
          connect_to += (connect_to.empty() ? "" : ",") + std::string(row.tls_host) + ":443:127.0.0.1:" +
                        std::to_string((*started)->port());
          tls_peers.push_back(std::move(*started));
          continue;
        }
        auto started = test::HostilePeer::start(options);
        if (!started) throw std::runtime_error(started.error());
        peer = started->get();
        values[std::string(row.setting)] = peer->base_url() + row.setting_path;
        plain_peers.push_back(std::move(*started));
      }
      if (!connect_to.empty()) values["ORV_TEST_CONNECT_TO"] = connect_to;
      if (!ca_bundle.empty()) {
        const auto bundle = tls.path() / "harness-ca.pem";
        std::ofstream(bundle, std::ios::binary) << ca_bundle;
        values["ORV_TEST_CA_FILE"] = bundle.string();
      }
      package_grant_base() = package_grants.base_url();
      env = std::make_unique<env::ScopedOverride>(std::move(values));
      remote::testing::reset_history_cdn_client();  // built again under these settings
      server = std::make_unique<test::LoopbackServer>(
          [this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
            AppStateInputs in = history::testing::history_service_inputs(
                port, kHarnessToken, logs.path(), data.path(), static_cast<std::uint16_t>(sidecar.port()));
            in.endpoints = load_endpoints_file(data.path());
            // The service's own client for the router's transport and the
            // start-up warm-up: it follows no redirect.
            in.transport_client = *HttpClientHolder::create(transport_client_builder);
            in.futures_authority_cache = std::make_shared<remote::AuthorityCache>(
                remote::authority_cache_root(data.path()), cme::ExecutorKeySet{{"harness-key", {}}});
            state = make_app_state(std::move(in));
            auto s = state->account_session.lock();
            (*s)->access_token = "harness-access-1";
            (*s)->account_id = "u1";
            (*s)->access_expires_at = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count()) + 3600;
            return build_router(state);
          },
          4);
    }
    ~Shared() {
      for (auto& [setting, peer] : peers) peer->stop();
      server.reset();
      tls_peers.clear();
      env.reset();
      remote::testing::reset_history_cdn_client();
      (void)orv::testing::wait_for_log_writers();
    }
  };

  static HttpReply call(const Row& row) {
    if (row.task) {
      Result<std::string> got = fail("task_failed", "not run");
      auto ran = shared_->server->runtime().block_on([&]() -> Task<Result<void>> {
        got = co_await row.task(*shared_->state);
        co_return Result<void>{};
      }());
      if (!ran) return HttpReply{500, {}, ran.error().code};
      if (!got) return HttpReply{502, {}, got.error().code + ": " + got.error().message};
      return HttpReply{200, {}, *got};
    }
    test::HttpTestClient client(shared_->server->port());
    test::HeaderList headers = {{"x-ov-local-auth", kHarnessToken}, {"x-orvanta-local-history-token", kHarnessToken}};
    if (!row.body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(row.method, row.target, headers, row.body);
  }

  static std::size_t seen(const test::HostilePeer& peer, const Row& row) {
    std::size_t n = 0;
    for (const auto& t : peer.targets()) n += t.starts_with(row.peer_path) ? 1 : 0;
    return n;
  }

  // Points the peer of `row` at `mode` with the row's body and cap.
  static void aim(const Row& row, HostileMode mode) {
    test::HostilePeer& peer = *shared_->peers.at(row.setting);
    test::HostileOptions options = peer.options();
    options.mode = mode;
    options.valid_body = row.valid_body;
    options.body_cap = cap_of(row);
    options.gzip_inflated_bytes = 4 * cap_of(row);
    options.endless_limit = 4 * cap_of(row) + (64u << 20);
    peer.set_options(options);
  }

  // The first call of `row` against its peer as aimed.
  static Outcome first_call(const Row& row, bool measure_heap) {
    test::HostilePeer& peer = *shared_->peers.at(row.setting);
    Outcome out;
    const std::size_t before = seen(peer, row);
    auto landings = [&] {
      std::size_t n = 0;
      const std::string mine = "/elsewhere" + std::string(row.peer_path == "/" ? "" : row.peer_path);
      for (const auto& t : peer.redirect_targets()) n += t.starts_with(mine) ? 1 : 0;
      return n;
    };
    const std::size_t redirects_before = landings();
    const std::size_t heads_before = peer.redirect_heads().size();
    if (measure_heap) test::AllocationHooks::track_heap();
    const auto start = std::chrono::steady_clock::now();
    out.reply = call(row);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (measure_heap) out.heap_peak = test::AllocationHooks::stop_tracking_heap();
    out.reached = seen(peer, row) > before;
    out.followed_redirect = landings() > redirects_before;
    {
      const std::string mine = "/elsewhere" + std::string(row.peer_path == "/" ? "" : row.peer_path);
      const auto heads = peer.redirect_heads();
      for (std::size_t i = heads_before; i < heads.size(); ++i) {
        const std::size_t sp = heads[i].find(' ');
        if (sp != std::string::npos && heads[i].compare(sp + 1, mine.size(), mine) == 0)
          out.landing_heads.push_back(heads[i]);
      }
    }
    return out;
  }

  static void judge(const Row& row, HostileMode mode, const Outcome& out) {
    SCOPED_TRACE(std::string(row.peer) + " in mode " + std::string(test::hostile_mode_name(mode)));
    ASSERT_NE(out.reply.status, 0) << "no answer: the route still waits on its peer";
    // Bounds a hang, not a speed: the client's ceiling is half a second, a
    // route may try its peer a few times, and a loaded machine runs every row
    // at once. A route still waiting gets no answer at all (above).
    EXPECT_LT(out.took, kCallBound) << "the call lasted as long as its peer kept sending under the limits "
                                       "between reads: it has no deadline for the whole exchange";
    EXPECT_TRUE(out.reached) << "the route never reached its peer: the row proves nothing";
    if (row.follows_redirects.empty())
      EXPECT_FALSE(out.followed_redirect) << "the client followed the peer's redirect to another origin";
    // A redirect followed by design carries nothing of the user's, the
    // service's or the first URL's credentials to the other origin.
    for (const std::string& head : out.landing_heads) {
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      EXPECT_EQ(lower.find("\r\nauthorization:"), std::string::npos) << head;
      EXPECT_EQ(lower.find("\r\ncookie:"), std::string::npos) << head;
      for (const std::string& secret : {std::string(kHarnessToken), std::string("harness-access-1"),
                                        history::data_server_token(), std::string("access-A")})
        EXPECT_EQ(head.find(secret), std::string::npos) << "the landing got " << secret << ": " << head;
    }
    // A redirect status passed on to the page never names where to go: the
    // page's own fetch would follow it to the other origin.
    EXPECT_EQ(out.reply.header("Location"), nullptr) << "the reply sends the page elsewhere";
    const auto failed = row.reports_failure ? row.reports_failure : status_is_failure;
    const bool odd_bytes = mode == HostileMode::kNulAfterJson || mode == HostileMode::kLeadingBom;
    const bool odd_body = odd_bytes || mode == HostileMode::kBodyPastCap || mode == HostileMode::kGzipBomb;
    const bool may_succeed = header_mode(mode) ||
                             (mode == HostileMode::kRedirectElsewhere && !row.follows_redirects.empty()) ||
                             (row.body_use == Row::Body::kBytes && odd_bytes) ||
                             (row.body_use == Row::Body::kDropped && odd_body);
    if (!may_succeed) EXPECT_TRUE(failed(out.reply)) << out.reply.status << " " << out.reply.body.substr(0, 300);
    for (const auto& [name, value] : out.reply.headers) {
      EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
      EXPECT_EQ(name.find("X-Injected"), std::string::npos) << name;
      EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << name;
    }
    EXPECT_EQ(out.reply.body.find(kSecret), std::string::npos) << out.reply.body.substr(0, 300);
    EXPECT_NE(out.second.status, 0) << "a second call is not answered";
    if (row.good_peer_succeeds)
      EXPECT_EQ(out.second.status, 200) << "against a peer that behaves: " << out.second.body.substr(0, 300);
    if (out.heap_peak >= 0) {
      // A body grown to the cap may be copied once as it grows (old and new
      // buffer together): three times the cap, and room for the rest.
      const std::int64_t bound = static_cast<std::int64_t>(3 * cap_of(row) + (32u << 20));
      EXPECT_LE(out.heap_peak, bound) << "the heap grew with the peer's bytes";
    }
  }

  // No file of the run's log and data folders holds the planted secret.
  static void expect_clean_logs() {
    (void)orv::testing::wait_for_log_writers();
    for (const auto& root : {shared_->logs.path(), shared_->data.path()}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string text = test::read_file_or_empty(it->path());
        EXPECT_EQ(text.find(kSecret), std::string::npos) << it->path();
        EXPECT_EQ(text.find("X-Injected"), std::string::npos) << it->path();
      }
    }
  }

  static Shared* shared_;
};

OutboundPeersHarness::Shared* OutboundPeersHarness::shared_ = nullptr;

TEST_F(OutboundPeersHarness, EveryEntryOfThisHarnessHasADriver) {
  std::set<std::string_view> driven;
  for (const Row& row : rows()) {
    EXPECT_NE(outbound_peers::find(row.peer), nullptr) << row.peer << " is not in the table";
    driven.insert(row.peer);
  }
  for (const auto& entry : outbound_peers::table()) {
    if (entry.harness != "outbound_peers_harness") continue;
    const bool excused = not_driven().contains(entry.name);
    EXPECT_TRUE(driven.contains(entry.name) || excused) << entry.name << " has no driver";
    EXPECT_FALSE(driven.contains(entry.name) && excused) << entry.name << " is driven: drop its excuse";
  }
  for (const auto& [name, reason] : not_driven()) {
    const auto* entry = outbound_peers::find(name);
    EXPECT_TRUE(entry && entry->harness == "outbound_peers_harness") << name << ": stale excuse";
  }
}

TEST_F(OutboundPeersHarness, EveryRowInEveryMode) {
  // Every row runs side by side with the others (rows that share a peer
  // share its mode and body), except in the modes that pour bytes, where
  // each row runs alone so that the heap's peak is its own. Then the peers
  // behave and every row is called again.
  for (const Row& row : rows())
    for (const Row& other : rows())
      if (row.setting == other.setting && row.valid_body != other.valid_body)
        FAIL() << row.peer << " and " << other.peer << " share a peer: give them the same valid body";
  for (HostileMode mode : test::all_hostile_modes()) {
    const auto mode_start = std::chrono::steady_clock::now();
    std::map<const Row*, Outcome> outcomes;
    std::mutex mutex;
    if (pours_bytes(mode) && test::AllocationHooks::installed) {
      for (const Row& row : rows()) {
        aim(row, mode);
        outcomes[&row] = first_call(row, true);
      }
    } else {
      for (const Row& row : rows()) aim(row, mode);
      std::vector<std::thread> threads;
      for (const Row& row : rows())
        threads.emplace_back([&, r = &row] {
          Outcome out = first_call(*r, false);
          std::lock_guard lock(mutex);
          outcomes[r] = std::move(out);
        });
      for (auto& t : threads) t.join();
    }
    for (auto& [setting, peer] : shared_->peers) peer->set_mode(std::nullopt);
    {
      std::vector<std::thread> threads;
      for (const Row& row : rows())
        threads.emplace_back([&, r = &row] {
          HttpReply second = call(*r);
          std::lock_guard lock(mutex);
          outcomes[r].second = std::move(second);
        });
      for (auto& t : threads) t.join();
    }
    for (const Row& row : rows()) judge(row, mode, outcomes[&row]);
    std::printf("[ harness  ] %s: %zu rows in %lld ms\n", std::string(test::hostile_mode_name(mode)).c_str(),
                rows().size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - mode_start).count()));
  }
  expect_clean_logs();
}

}  // namespace
}  // namespace orv
