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
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/background_logging_test_fixture.hpp"
#include "backend/core/config.hpp"
#include "backend/core/outbound_peers.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_data_server.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/market_packages/market_manifest.hpp"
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
  // Reached over https only: the setting names this host, which the
  // connect-to setting maps to the peer's TLS form (trusted through the test CA).
  std::string_view tls_host;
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
constexpr const char* kCdnObject = R"({"bars":[]})";

Task<Result<std::string>> download_history_object(AppState&) {
  remote::ObjectDownloadRequest request;
  request.url = "https://" + remote::history_cdn_host() + "/objects/harness.json";
  request.expected_bytes = std::string_view(kCdnObject).size();
  request.expected_sha256 = cme::sha256_hex(std::string_view(kCdnObject));
  auto got = co_await remote::verified_object_get(request);
  if (!got) co_return std::unexpected(got.error());
  co_return std::move(got->body);
}

Task<Result<std::string>> sign_object_url(AppState& state) {
  co_return co_await history::cos_sign_url(state, "harness/object.bin");
}
Task<Result<std::string>> grant_market_object(AppState& state) {
  co_return co_await market::market_grant_request(*state.backend_client, state.endpoints.auth_api,
                                                           "harness/object.bin", "object.bin", "0.1.0");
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
                 .follows_redirects = "the data service's client serves package downloads, which storage may "
                                      "redirect; what arrives is checked by its reader",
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
                 .valid_body = kCdnObject, .task = download_history_object, .tls_host = kCdnHost});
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
    r.push_back({.peer = "exchange_icons", .setting = "ORV_EXCHANGE_ICON_URL_SH", .setting_path = "/sh.png",
                 .method = "GET", .target = "/market/exchange-logos/SH", .peer_path = "/sh.png",
                 .follows_redirects = "exchange sites move their icons; the image is checked by its bytes"});
    return r;
  }();
  return all;
}

// Entries of this harness that no row drives yet, each with the reason.
const std::map<std::string_view, std::string_view>& not_driven() {
  static const std::map<std::string_view, std::string_view> m = {
      {"data_service_warmup", "a start-up task whose reply is dropped"},
      {"overseas_relay", "reached after the router's capabilities, which the router rows already drive"},
      {"market_package_objects", "reached only inside a market package refresh"},
      {"telemetry_upload", "a background task with no route"},
      {"first_install_events", "a background task with no route"},
  };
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
    test::TempDir data, logs;
    test::FakeHttpServer sidecar{[](const test::FakeRequest& r) {
      if (r.target == "/health") return test::FakeReply{200, "", {}, "ok"};
      return test::FakeReply{404, "", {{"Content-Type", "application/json"}}, R"({"from":"sidecar"})"};
    }};
    std::vector<std::unique_ptr<test::HostilePeer>> plain_peers;
    std::vector<std::unique_ptr<test::HostileTlsPeer>> tls_peers;
    std::map<std::string_view, test::HostilePeer*> peers;  // by setting
    std::string connect_to;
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
        options.drip_interval = std::chrono::milliseconds(200);
        if (!row.tls_host.empty()) {
          auto started = test::HostileTlsPeer::start(std::string(row.tls_host), options);
          if (!started) throw std::runtime_error(started.error());
          peer = &(*started)->peer();
          values[std::string(row.setting)] = std::string(row.tls_host);
          values["ORV_TEST_CA_FILE"] = (*started)->ca_file();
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
      env = std::make_unique<env::ScopedOverride>(std::move(values));
      remote::testing::reset_history_cdn_client();  // built again under these settings
      server = std::make_unique<test::LoopbackServer>(
          [this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
            AppStateInputs in = history::testing::history_service_inputs(
                port, kHarnessToken, logs.path(), data.path(), static_cast<std::uint16_t>(sidecar.port()));
            in.endpoints = load_endpoints_file(data.path());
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
    if (measure_heap) test::AllocationHooks::track_heap();
    const auto start = std::chrono::steady_clock::now();
    out.reply = call(row);
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (measure_heap) out.heap_peak = test::AllocationHooks::stop_tracking_heap();
    out.reached = seen(peer, row) > before;
    out.followed_redirect = landings() > redirects_before;
    return out;
  }

  static void judge(const Row& row, HostileMode mode, const Outcome& out) {
    SCOPED_TRACE(std::string(row.peer) + " in mode " + std::string(test::hostile_mode_name(mode)));
    ASSERT_NE(out.reply.status, 0) << "no answer: the route still waits on its peer";
    // Bounds a hang, not a speed: the client's ceiling is half a second, a
    // route may try its peer a few times, and a loaded machine runs every row
    // at once. A route still waiting gets no answer at all (above).
    EXPECT_LT(out.took, std::chrono::milliseconds(3 * kCeilingMs + 15000));
    EXPECT_TRUE(out.reached) << "the route never reached its peer: the row proves nothing";
    if (row.follows_redirects.empty())
      EXPECT_FALSE(out.followed_redirect) << "the client followed the peer's redirect to another origin";
    const auto failed = row.reports_failure ? row.reports_failure : status_is_failure;
    const bool may_succeed = header_mode(mode) || (mode == HostileMode::kRedirectElsewhere && !row.follows_redirects.empty());
    if (!may_succeed) EXPECT_TRUE(failed(out.reply)) << out.reply.status << " " << out.reply.body.substr(0, 300);
    for (const auto& [name, value] : out.reply.headers) {
      EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
      EXPECT_EQ(name.find("X-Injected"), std::string::npos) << name;
      EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << name;
    }
    EXPECT_EQ(out.reply.body.find(kSecret), std::string::npos) << out.reply.body.substr(0, 300);
    EXPECT_NE(out.second.status, 0) << "a second call is not answered";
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
