/*
 * Drives the descriptor route end to end against in-process router and CDN peers and reads the
 * outcome from the reply's JSON body. Most tests build a RouteFixture, give the router a plan and
 * the CDN its objects, then call the route coroutine directly; the last one goes through the real
 * HTTP server instead. RoutePlan keeps a plan and its object files in agreement, so a test breaks
 * one thing at a time. The client_v2 path is reached once a test adds a keyring, and it serves
 * locally when an authority and a lease are installed as well.
 */
#include "backend/market_transport/futures_descriptor_history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/remote_history/remote_history_test_fixture.hpp"
#include "backend/server.hpp"
#include "history_plan/history_plan_test_authority.hpp"
#include "platform/secret_store.hpp"
#include "platform/task_clock.hpp"
#include "support/compressed_reply.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv::market_transport {
namespace {

using nlohmann::json;
using remote::testing::RemotePeers;
using remote::testing::RemoteRuntime;
using remote::testing::TestBar;
using test::FakeReply;
using test::FakeRequest;

// The manual clock's wall time in seconds; session and lease expiries are set relative to it, so
// they stay valid whatever the real date is.
constexpr std::uint64_t kRouteWall = 1'700'000'000;
constexpr const char* kSymbol = "future:XSGE:RB0";
// 2024-01-02 02:00 UTC, the same day as the plan's trading dates. The bars are 60 seconds apart
// although the plan says 15m.
constexpr std::int64_t kT0 = 1704160800;  // bars at kT0, +60, +120 ...

// A descriptor plan for kSymbol at resolution 15 over ordinary objects.
struct RoutePlan {
  // Both members are open to the tests: they edit `plan` to make a variant, while `files` holds
  // the exact bytes whose hashes the packages name.
  json plan;
  std::vector<std::string> files;
  // Takes one list of bars per CDN object, in time order. No inner list may be empty, because
  // t_min is read from its first bar.
  explicit RoutePlan(const std::vector<std::vector<TestBar>>& objects) {
    plan = {{"mode", "cdn_descriptors"},
            {"adapter_id", "futures-cdn-history-v1"},
            {"window_contract", "orv_countback_lower_bound_v2"},
            {"canonical_id", kSymbol},
            {"period", "15m"},
            {"resolution", "15"},
            {"delivery", "ordinary"},
            {"format", "arrow-ipc-zstd"},
            {"packages", json::array()},
            {"generation", "g1"},
            {"manifest_sha256", std::string(64, 'c')},
            {"through_trading_date", "2024-01-02"},
            {"columns", json::array({"t"})},
            {"history_profile_id", "p1"},
            {"history_rule_sha256", std::string(64, 'd')},
            {"history_calendar_version", "cn-futures-2021-v1"},
            {"history_next_open_trading_date", "2024-01-03"},
            {"history_price_mode", "unadjusted"},
            {"instrument_first_trading_date", 20230103},
            {"instrument_last_trading_date", 20240102},
            {"selected_first_trading_date", 20240102},
            {"selected_last_trading_date", 20240102},
            {"selection_empty_reason", "not_empty"},
            {"source_start_verified", true}};
    for (const auto& bars : objects) {
      files.push_back(remote::testing::ordinary_object({bars}));
      // The hash of the finished file becomes part of the object key, which is how cdn() later
      // recognises a request for it.
      const std::string sha = remote::testing::sha_of(files.back());
      const std::string key = "objects/" + sha + ".arrow";
      // Hash, size, row count and first time are all taken from the object just built, so the
      // package agrees with what the CDN will send.
      plan["packages"].push_back({{"kind", "ordinary"},
                                  {"key", key},
                                  {"url", "https://cdn.test/futures/history/v1/" + key + "?sign=s&t=1"},
                                  {"sha256", sha},
                                  {"bytes", files.back().size()},
                                  {"rows", bars.size()},
                                  {"t_min", bars.front().t}});
    }
  }
  // Makes a CDN handler for this plan's objects. It copies the files, so the handler remains
  // usable after the RoutePlan is gone, which matters because tests declare the plan after the
  // fixture and lose it first.
  test::FakeHandler cdn() const {
    return [files = files](const FakeRequest& r) {
      for (const auto& f : files) {
        // Looks for the hash anywhere in the target, so the signing query after the key plays no
        // part; a target with no known hash gets the 404 below.
        if (r.target.find(remote::testing::sha_of(f)) != std::string::npos) return FakeReply{200, "", {}, f};
      }
      return FakeReply{404, "", {}, "missing"};
    };
  }
};

// Peers, runtime, signed-in state and clock for one test. Member order matters: members are
// destroyed in reverse, so the state goes before the log directory, the runtime and the peers it
// was set up with.
struct RouteFixture {
  RemotePeers peers;
  RemoteRuntime rt;
  test::TempDir logs;
  AppStateHandle state;
  std::shared_ptr<ManualTaskClock> clock = std::make_shared<ManualTaskClock>(kRouteWall);
  RouteFixture() {
    AppStateInputs in;
    in.runtime.log_dir = logs.path();
    in.backend_client = *HttpClientHolder::create(fresh_client_builder);
    // One client serves both roles, so router and object requests are made with the same test
    // builder settings.
    in.transport_client = in.backend_client;
    in.secret_store = std::make_shared<MemorySecretStore>();  // never the desktop key-chain
    in.endpoints.data_api = remote::testing::router_base_url();
    state = make_app_state(std::move(in));
    // The session and the remote history code share one manual clock, so the token set below,
    // which expires at kRouteWall + 3600, does not run out during a test.
    state->account_clock = clock;
    state->remote_history_clock = clock;
    auto s = state->account_session.lock();
    (*s)->access_token = "access-1";
    (*s)->account_id = "u1";
    (*s)->access_expires_at = kRouteWall + 3600;
  }
  // The bootstrap runner is process-wide, so it is cleared here; otherwise a lambda set by one
  // test would still be installed for the next. The runtime is drained while the state and peers
  // still exist, since members are destroyed only after this body.
  ~RouteFixture() {
    set_descriptor_route_bootstrap({});
    rt.runtime().drain();
  }
  // Makes the router give this one answer to every request until the next call, which lets a test
  // change the reply midway.
  void serve(int status, const std::string& body) {
    peers.router().set_handler([status, body](const FakeRequest&) {
      return FakeReply{status, "", {{"Content-Type", "application/json"}}, body};
    });
  }
  // Parses the raw query and runs the route to completion, bypassing the server. The route takes
  // the query by reference, so `q` has to live until run() returns.
  http::Response get(const std::string& raw_query) {
    history::HistoryQuery q = history::parse_history_query(raw_query);
    return rt.run(futures_descriptor_history(*state, q, std::chrono::steady_clock::now()));
  }
  // Gives the state a keyring, so that client_v2 is tried.
  void add_keyring() {
    cme::ExecutorKeySet keys;
    keys["k1"] = cme::Ed25519PublicKey{};
    // The cache directory sits inside the fixture's temporary log directory, so each fixture
    // starts with its own empty one.
    state->futures_authority_cache =
        std::make_shared<remote::AuthorityCache>(logs.path() / "authority", std::move(keys));
  }
};

// `extra` is appended as it stands, so it must begin with "&" and already be percent-encoded.
std::string route_query(std::int64_t from, std::int64_t to, std::int64_t countback, const std::string& extra = "") {
  return std::string("symbol=") + kSymbol + "&resolution=15&from=" + std::to_string(from) + "&to=" +
         std::to_string(to) + "&countback=" + std::to_string(countback) + extra;
}

// Checks what holds for every outcome, errors included: status 200 and an engine header. The
// header's value is left to the tests, and a body that is not JSON throws and fails the test.
json body_of(const http::Response& r) {
  EXPECT_EQ(r.status, 200u);
  auto engine = r.headers.find("x-orvanta-history-engine");
  EXPECT_NE(engine, nullptr);
  return json::parse(r.body);
}

TEST(FuturesDescriptorHistoryTest, ServesThePlanFromTheCdn) {
  RouteFixture f;
  // Five bars over two objects: kT0 to kT0 + 120 in the first, kT0 + 180 and kT0 + 240 in the
  // second. The reply must join them.
  RoutePlan p({remote::testing::rising_bars(3, kT0), remote::testing::rising_bars(2, kT0 + 180)});
  f.serve(200, p.plan.dump());
  f.peers.cdn().set_handler(p.cdn());
  auto r = f.get(route_query(kT0 + 60, kT0 + 1000, 2));
  json body = body_of(r);
  EXPECT_EQ(*r.headers.find("x-orvanta-history-engine"), "market-router-futures-history");
  ASSERT_EQ(body["s"], "ok") << r.body;
  // The bar at kT0 falls before `from` and is dropped. The other four all lie in the window and
  // are all returned: a countback of 2 asks for at least two bars and does not trim the result.
  EXPECT_EQ(body["t"], json::array({kT0 + 60, kT0 + 120, kT0 + 180, kT0 + 240}));
  EXPECT_EQ(body["td"][0], 20240102);
  EXPECT_EQ(body["cdn_object_count"], 2);
  EXPECT_EQ(body["cdn_cache_misses"], 2);
  // No keyring was added, so client_v2 was not tried and there is no failure text to report.
  EXPECT_TRUE(body["client_v2_fallback"].is_null());
  EXPECT_EQ(body["boundary_probe_verified"], false);
  EXPECT_EQ(body["ov_futures_history"]["execution_mode"], "server_v1");
  EXPECT_EQ(body["ov_futures_history"]["request_countback"], 2);
  EXPECT_TRUE(body["ov_futures_history"]["published_through_ts"].is_null());
  // Members in byte order, as written once.
  EXPECT_TRUE(r.body.starts_with(R"({"boundary_probe_verified":false,"c":[)")) << r.body;
  // The request: bearer token and the query pairs in order, delivery "full".
  auto sent = f.peers.router().requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer access-1");
  // The colons of the symbol must arrive percent-encoded. The calendar hash is checked for its
  // place only, so a calendar update does not break this test.
  EXPECT_TRUE(sent.target.starts_with("/v1/market/history/descriptors?instrument_id=future%3AXSGE%3ARB0&calendar_sha256="))
      << sent.target;
  EXPECT_TRUE(sent.target.ends_with("&resolution=15&from=" + std::to_string(kT0 + 60) + "&to=" +
                                    std::to_string(kT0 + 1000) + "&countback=2&price_mode=unadjusted&delivery_mode=full"))
      << sent.target;
  // The page's delivery mode is forwarded; the objects now come from the cache.
  auto again = body_of(f.get(route_query(kT0 + 60, kT0 + 1000, 2, "&delivery_mode=hot")));
  // The router is asked again, but both objects are found by the cache, so the CDN's request count
  // below stays at 2.
  EXPECT_EQ(again["cdn_cache_hits"], 2);
  EXPECT_TRUE(f.peers.router().requests().at(1).target.ends_with("&delivery_mode=hot"));
  EXPECT_EQ(f.peers.cdn().requests().size(), 2u);
}

TEST(FuturesDescriptorHistoryTest, RouterFailuresAnswer200WithMappedCodes) {
  // Covers the mapping's branches. A known code decides errmsg; an unknown one such as "slow_down"
  // leaves it to the status, here 429, and is still passed on as detail. A missing or empty code
  // gives the general detail text. A 2xx body must be a JSON object, so the array [1,2] is refused
  // just like text that does not parse.
  const struct {
    int status;
    std::string body;
    std::string errmsg, detail;
  } cases[] = {
      {404, R"({"code":"unknown_instrument"})", "unsupported_symbol", "unknown_instrument"},
      {502, R"({})", "futures_history_network", "market_router_history_error"},
      {429, R"({"code":"slow_down"})", "rate_limited", "slow_down"},
      {403, R"({"code":"permission_denied"})", "forbidden", "permission_denied"},
      {400, R"({"code":""})", "futures_history_unavailable", "market_router_history_error"},
      {200, R"([1,2])", "futures_history_network", "market_router_invalid_json"},
      {200, R"(not json)", "futures_history_network", "market_router_invalid_json"},
  };
  RouteFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    f.serve(c.status, c.body);
    json body = body_of(f.get(route_query(kT0, kT0 + 100, 5)));
    EXPECT_EQ(body["s"], "error");
    EXPECT_EQ(body["errmsg"], c.errmsg);
    EXPECT_EQ(body["detail"], c.detail);
    // Diagnostics only once the router's reply was read.
    EXPECT_EQ(body.contains("cdn_object_count"), c.detail != "market_router_invalid_json");
  }
  // A reply padded past the cap and sent compressed is not read whole.
  const FakeReply past_cap = test::padded_gzip_reply("{}", kJsonReplyCap + 1);
  f.peers.router().set_handler([&](const FakeRequest&) { return past_cap; });
  json big = body_of(f.get(route_query(kT0, kT0 + 100, 5)));
  EXPECT_EQ(big["errmsg"], "futures_history_network");
  // The oversized reply counts as a failed transfer, not as unreadable JSON: the detail differs
  // from the "not json" case although errmsg is the same.
  EXPECT_EQ(big["detail"], "market_router_network");
}

// A redirect is the router's own answer, mapped by its status like any other
// outside 2xx; the place it names (here plain http) is never asked.
TEST(FuturesDescriptorHistoryTest, ARouterRedirectIsMappedByItsStatus) {
  RouteFixture f;
  RoutePlan p({remote::testing::rising_bars(3, kT0)});
  // Holds a valid plan on purpose, so following the redirect would show up both as a request here
  // and as a different outcome.
  test::FakeHttpServer elsewhere([plan = p.plan.dump()](const FakeRequest&) {
    return FakeReply{200, "", {{"Content-Type", "application/json"}}, plan};
  });
  const std::string location = elsewhere.base_url() + "/v1/market/history/descriptors";
  f.peers.router().set_handler([location](const FakeRequest&) {
    return FakeReply{302, "", {{"Location", location}, {"Content-Type", "application/json"}}, R"({"code":"moved"})"};
  });
  json body = body_of(f.get(route_query(kT0, kT0 + 100, 5)));
  EXPECT_EQ(body["s"], "error");
  EXPECT_EQ(body["errmsg"], "futures_history_unavailable");
  // The body of the 302 is still read: its code becomes the detail, while the status alone gives
  // the general errmsg.
  EXPECT_EQ(body["detail"], "moved");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(FuturesDescriptorHistoryTest, ExecutorFailuresNameTheirCause) {
  RouteFixture f;
  RoutePlan p({remote::testing::rising_bars(3, kT0)});
  f.serve(200, p.plan.dump());
  f.peers.cdn().set_handler([](const FakeRequest&) { return FakeReply{404, "", {}, "gone"}; });
  // With the backup peer stopped as well as the CDN answering 404, no source is left for the
  // object and the fetch has to fail.
  f.peers.stop_backup();
  json body = body_of(f.get(route_query(kT0, kT0 + 1000, 2)));
  EXPECT_EQ(body["errmsg"], "futures_history_network");
  EXPECT_TRUE(body["detail"].get<std::string>().starts_with("descriptor_fetch_")) << body;
  // A fetch that fails still counts as a miss, so the tally shows one for the plan's single
  // object.
  EXPECT_EQ(body["cdn_cache_misses"], 1);

  // Only the letter case of the hash changes, and that is enough to make the plan invalid. The CDN
  // still answers 404, so the new detail also shows that the plan check decides before any fetch
  // result does.
  p.plan["history_rule_sha256"] = std::string(64, 'D');
  f.serve(200, p.plan.dump());
  body = body_of(f.get(route_query(kT0, kT0 + 1000, 2)));
  EXPECT_EQ(body["errmsg"], "futures_history_unavailable");
  EXPECT_EQ(body["detail"], "descriptor_plan_invalid");
}

// A plan whose window needs more bars than the source has before its first bar.
struct ProbeCase {
  RoutePlan first{{remote::testing::rising_bars(3, kT0)}};
  json probe;
  // The probe reply is the first plan without packages and with a reason for being empty.
  // Everything else, the generation above all, stays equal, because the route compares the two
  // plans before it believes the probe.
  ProbeCase() {
    probe = first.plan;
    probe["packages"] = json::array();
    probe["selection_empty_reason"] = "before_source_range";
  }
  // Tells the two router requests apart by calendar_sha256, which the first one carries and the
  // probe leaves out. Both replies are serialized up front, so the handler does not depend on this
  // object's lifetime.
  test::FakeHandler router(const json& probe_reply) const {
    return [first = first.plan.dump(), probe = probe_reply.dump()](const FakeRequest& r) {
      const bool is_probe = r.target.find("calendar_sha256") == std::string::npos;
      return FakeReply{200, "", {{"Content-Type", "application/json"}}, is_probe ? probe : first};
    };
  }
};

TEST(FuturesDescriptorHistoryTest, BoundaryProbeAfterInsufficientCoverage) {
  RouteFixture f;
  ProbeCase c;
  f.peers.cdn().set_handler(c.first.cdn());
  f.peers.router().set_handler(c.router(c.probe));
  // Asks for 10 bars where the plan has 3, which is what triggers the probe. Once the probe
  // confirms that nothing comes earlier, the three bars are a full answer rather than a failure.
  json body = body_of(f.get(route_query(kT0, kT0 + 1000, 10)));
  ASSERT_EQ(body["s"], "ok") << body;
  EXPECT_EQ(body["t"].size(), 3u);
  EXPECT_EQ(body["boundary_probe_verified"], true);
  EXPECT_EQ(body["ov_futures_history"]["window_source_exhausted"], true);
  auto sent = f.peers.router().requests();
  ASSERT_EQ(sent.size(), 2u);
  // The probe asks for one bar in the second just before the first known bar: from 1704160799 to
  // 1704160800, with countback 1.
  EXPECT_EQ(sent[1].target, "/v1/market/history/descriptors?instrument_id=future%3AXSGE%3ARB0&resolution=15&from=" +
                                std::to_string(kT0 - 1) + "&to=" + std::to_string(kT0) +
                                "&countback=1&price_mode=unadjusted&delivery_mode=full");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer access-1");

  // A probe plan of another generation leaves the first failure standing.
  json other = c.probe;
  // "g2" against the first plan's "g1": the probe then describes other data and proves nothing
  // about this window, so the coverage error is reported.
  other["generation"] = "g2";
  f.peers.router().set_handler(c.router(other));
  body = body_of(f.get(route_query(kT0, kT0 + 1000, 10)));
  EXPECT_EQ(body["errmsg"], "futures_history_unavailable");
  EXPECT_EQ(body["detail"], "descriptor_history_window");
  EXPECT_EQ(body["boundary_probe_verified"], false);
}

TEST(FuturesDescriptorHistoryTest, ClientV2FailureTextBecomesTheFallback) {
  RouteFixture f;
  f.add_keyring();
  RoutePlan p({remote::testing::rising_bars(3, kT0)});
  f.serve(200, p.plan.dump());
  f.peers.cdn().set_handler(p.cdn());
  int bootstraps = 0;
  // The lambda holds `bootstraps` by reference, so it must be replaced or cleared before a later
  // request could run it outside this test.
  set_descriptor_route_bootstrap([&](AppState&) -> Task<std::optional<std::string>> {
    ++bootstraps;
    co_return std::nullopt;  // runs, but leaves neither lease nor authority
  });
  // The mixed case, the "RAW_" prefix and the encoded trailing space still count as unadjusted:
  // the fallback text below shows that client_v2 was tried.
  json body = body_of(f.get(route_query(kT0, kT0 + 1000, 2, "&price_mode=RAW_unadjusted%20")));
  EXPECT_EQ(body["s"], "ok");
  // A bootstrap that reports success is not taken at its word. The cache is looked up again, is
  // still without an authority, and that second failure is the text kept while the router's plan
  // serves the bars.
  EXPECT_EQ(body["client_v2_fallback"], "client_v2_cache_after_refresh:Unavailable");
  // One bootstrap per request: the failed second lookup does not start another.
  EXPECT_EQ(bootstraps, 1);

  set_descriptor_route_bootstrap([](AppState&) -> Task<std::optional<std::string>> {
    co_return std::string("futures_authority_account_session_changed");
  });
  body = body_of(f.get(route_query(kT0, kT0 + 1000, 2)));
  // The runner's own failure text reaches the page unchanged.
  EXPECT_EQ(body["client_v2_fallback"], "futures_authority_account_session_changed");

  // A back-adjusted request never tries client_v2.
  body = body_of(f.get(route_query(kT0, kT0 + 1000, 2, "&price_mode=back_adjusted")));
  EXPECT_TRUE(body["client_v2_fallback"].is_null());
}

// Installs an authority of one 1-minute object of the planner's test
// instrument, whose selection ends on `selected_last`, with a lease and a CDN
// that serves the object; answers the query of four of its bars.
std::string install_one_object_authority(RouteFixture& f, const std::string& selected_last = "2021-03-01") {
  // Must come first: it creates the authority cache that set_installed() below is called on.
  f.add_keyring();
  std::vector<TestBar> bars;
  for (int i = 0; i < 5; ++i)
    bars.push_back({cme::testing::kStart + 3600 + i * 60, 10.0 + i, 11.0 + i, 9.0 + i, 10.5 + i, 5, 100, 20210104});
  const std::string file = remote::testing::ordinary_object({bars});
  auto object = cme::testing::planner_object("objects/rb.arrow", bars.front().t, bars.back().t, bars.size());
  // Hash and size are replaced by those of the real file, so that the bytes the CDN sends match
  // what the authority says of the object.
  object.sha256 = remote::testing::sha_of(file);
  object.bytes = file.size();
  cme::ResolvedAuthorityIndex index = cme::testing::planner_authority({object});
  // The authority's end date and the instrument's selected end date are moved together, so the two
  // do not contradict each other.
  index.through_trading_date = selected_last;
  index.instruments.begin()->second.active.selected_last_trading_date = selected_last;
  auto authority = std::make_shared<const cme::ResolvedAuthorityIndex>(std::move(index));
  // Puts the authority straight into the cache, so these tests need no bootstrap runner.
  f.state->futures_authority_cache->set_installed(authority);
  {
    // The lease names the same generation and manifest hash as the authority and runs for 600
    // seconds of the manual clock. The inner scope releases the lock before any request is made.
    auto lease = f.state->futures_market_lease.lock();
    **lease = MarketLease{"lease-1", kRouteWall + 600, authority->generation, authority->manifest_sha256};
  }
  f.peers.cdn().set_handler([file](const FakeRequest& r) {
    // Objects are given out only for the lease's own authorization, so a reply with bars proves
    // that the lease was sent, not the account token.
    if (r.header("Authorization") != "MarketLease lease-1") return FakeReply{401, "", {}, "no"};
    return FakeReply{200, "", {}, file};
  });
  // The window runs from the second bar to 60 seconds past the fifth, so it holds four bars; as
  // above, a countback of 2 does not cut them down.
  return "symbol=future:XSGE:RB2510&resolution=1&from=" + std::to_string(bars[1].t) + "&to=" +
         std::to_string(bars[4].t + 60) + "&countback=2";
}

TEST(FuturesDescriptorHistoryTest, ClientV2ServesLocallyAndRepeatsHitTheCache) {
  RouteFixture f;
  const std::string q = install_one_object_authority(f);
  auto r = f.get(q);
  json body = body_of(r);
  ASSERT_EQ(body["s"], "ok") << r.body;
  EXPECT_EQ(*r.headers.find("x-orvanta-history-engine"), "client-v2-local-history");
  EXPECT_EQ(body["t"].size(), 4u);
  EXPECT_EQ(body["client_v2_local_execution"], true);
  // The router was not asked, so its time is reported as zero instead of being left out.
  EXPECT_EQ(body["market_router_descriptor_ms"], 0);
  EXPECT_EQ(body["ov_futures_history"]["execution_mode"], "client_v2");
  // The selection ends on 2021-03-01, and the day after it is the next open one.
  EXPECT_EQ(body["ov_futures_history"]["next_open_trading_date"], "2021-03-02");
  EXPECT_EQ(body["cdn_cache_misses"], 1);
  EXPECT_TRUE(f.peers.router().requests().empty());
  json again = body_of(f.get(q));
  EXPECT_EQ(again["cdn_cache_hits"], 1);
  EXPECT_EQ(again["cdn_cache_misses"], 0);
  // A hit downloads nothing, so the download time is zero and the CDN has still seen just one
  // request.
  EXPECT_EQ(again["cdn_body_download_ms"], 0);
  EXPECT_EQ(f.peers.cdn().requests().size(), 1u);
}

// A selection that ends on the embedded calendars' last day (2026-12-31) is
// served locally, its next open day unknown (null).
TEST(FuturesDescriptorHistoryTest, ClientV2ServesASelectionEndingOnTheCalendarsLastDay) {
  RouteFixture f;
  auto r = f.get(install_one_object_authority(f, "2026-12-31"));
  json body = body_of(r);
  ASSERT_EQ(body["s"], "ok") << r.body;
  EXPECT_EQ(body["client_v2_local_execution"], true);
  // Needed before the null check: operator[] on a non-const json object inserts a null for an
  // absent key, so is_null() alone would also pass if the member were missing.
  EXPECT_TRUE(body["ov_futures_history"].contains("next_open_trading_date")) << r.body;
  EXPECT_TRUE(body["ov_futures_history"]["next_open_trading_date"].is_null()) << r.body;
}

TEST(FuturesDescriptorHistoryTest, SignedOutAnswersWithoutTheRouter) {
  RouteFixture f;
  {
    // Overwrites the signed-in session from the fixture with an empty one; the scope releases the
    // lock before the route needs it.
    auto s = f.state->account_session.lock();
    **s = AccountSession{};
  }
  json body = body_of(f.get(route_query(kT0, kT0 + 100, 5)));
  EXPECT_EQ(body["s"], "error");
  EXPECT_EQ(body["detail"], "account_access_unavailable");
  EXPECT_EQ(body["errmsg"], "unauthorized");
  // No router plan was read, so the body carries no CDN diagnostics.
  EXPECT_FALSE(body.contains("cdn_object_count"));
  EXPECT_TRUE(f.peers.router().requests().empty());
}

// Goes through the real router of the application to check which handler /history picks, which
// calling the coroutine directly cannot show.
TEST(FuturesDescriptorHistoryTest, GetHistorySendsExchangeFuturesToDescriptorsNotTheSidecar) {
  RemotePeers peers;
  test::TempDir logs, data;
  test::FakeHttpServer sidecar([](const FakeRequest&) { return FakeReply{200, "", {}, R"({"s":"ok"})"}; });
  AppStateHandle state;
  // The state needs the port the server listens on, so it is built inside this callback. It is
  // declared before the server and therefore outlives it.
  test::LoopbackServer server([&](std::uint16_t port) -> std::shared_ptr<const http::Router> {
    auto in = history::testing::history_service_inputs(port, "token", logs.path(), data.path(),
                                                       static_cast<std::uint16_t>(sidecar.port()));
    in.secret_store = std::make_shared<MemorySecretStore>();
    in.endpoints.data_api = remote::testing::router_base_url();
    state = make_app_state(std::move(in));
    auto s = state->account_session.lock();
    (*s)->access_token = "access-1";
    (*s)->account_id = "u1";
    (*s)->access_expires_at = system_task_clock().wall_secs() + 3600;
    return build_router(state);
  });
  peers.router().set_handler([](const FakeRequest&) {
    return FakeReply{404, "", {{"Content-Type", "application/json"}}, R"({"code":"unknown_instrument"})"};
  });
  test::HttpTestClient client(server.port());
  // The header carries the same "token" that the service inputs were given above.
  auto r = client.request("GET", "/history?symbol=future:XSGE:RB0&resolution=15&from=1&to=2&countback=5",
                          {{"x-orvanta-local-history-token", "token"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("x-orvanta-history-engine"), "market-router-futures-history");
  json body = json::parse(r.body);
  EXPECT_EQ(body["errmsg"], "unsupported_symbol");
  EXPECT_EQ(body["detail"], "unknown_instrument");
  // Looks only for /history targets instead of requiring silence, so other calls to the sidecar do
  // not fail the test.
  for (const auto& sent : sidecar.requests()) EXPECT_FALSE(sent.target.starts_with("/history")) << sent.target;
  EXPECT_EQ(peers.router().requests().size(), 1u);
}

}  // namespace
}  // namespace orv::market_transport
