// The market router is one service under one base: with only the data
// service setting (ORV_DATA_SERVER_URL) pointing at a fake router, every
// route that asks the router reaches it, through the service state the
// endpoint settings give.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/core/config.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/server.hpp"
#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

// Shared by the service's inputs and by send(), which puts it in both local auth headers. The two
// sides must agree for a request to get past the service's own check.
constexpr const char* kRouterTestToken = "b25lLW1hcmtldC1yb3V0ZXItdGVzdC10b2tlbg";

// Wall-clock seconds since the epoch, because the session's expiry is compared as a point in time,
// not as a duration.
std::uint64_t router_test_wall_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

test::FakeReply router_test_json(int status, std::string body) {
  return test::FakeReply{status, "", {{"Content-Type", "application/json"}}, std::move(body)};
}

// The real router of the service over a signed-in state whose endpoints come
// from the environment, with a trusted (empty) futures authority cache.
class OneMarketRouterTest : public ::testing::Test {
 protected:
  // The initializers run in member declaration order: the fakes listen first, so that env_ can
  // name their base URLs, and server_ comes last because its callback loads the endpoints under
  // those settings. The proxy variables are cleared in both spellings so that no proxy of the
  // machine stands between the service and the loopback fakes.
  OneMarketRouterTest()
      : router_([](const test::FakeRequest&) { return router_test_json(404, R"({"code":"not_here"})"); }),
        account_([](const test::FakeRequest&) { return router_test_json(404, "{}"); }),
        sidecar_([](const test::FakeRequest& r) {
          // Only the health probe succeeds. Any other request that lands here gets a 404 marked as
          // the sidecar's, and never counts as having reached the router.
          if (r.target == "/health") return test::FakeReply{200, "", {}, "ok"};
          return router_test_json(404, R"({"from":"sidecar"})");
        }),
        env_(env::Values{{"ORV_DATA_SERVER_URL", router_.base_url()},
                         {"ORV_MARKET_ROUTER_URL", std::nullopt},  // a former second setting: not needed
                         {"ORVANTA_AUTH_SERVER_URL", account_.base_url()},
                         {"HTTP_PROXY", std::nullopt},
                         {"http_proxy", std::nullopt},
                         {"HTTPS_PROXY", std::nullopt},
                         {"https_proxy", std::nullopt},
                         {"ALL_PROXY", std::nullopt},
                         {"all_proxy", std::nullopt}}),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          AppStateInputs in = history::testing::history_service_inputs(
              port, kRouterTestToken, logs_.path(), data_.path(), static_cast<std::uint16_t>(sidecar_.port()));
          // Must run while env_ is in force, since this is where the fake router's address enters
          // the state.
          in.endpoints = load_endpoints_file(data_.path());
          in.futures_authority_cache = std::make_shared<remote::AuthorityCache>(
              remote::authority_cache_root(data_.path()), cme::ExecutorKeySet{{"router-test-key", {}}});
          state_ = make_app_state(std::move(in));
          // The guard lives until the callback returns, so build_router runs with the session
          // still locked. The session is filled before any request can arrive, and its expiry lies
          // an hour ahead.
          auto s = state_->account_session.lock();
          (*s)->access_token = "router-access-1";
          (*s)->account_id = "u1";
          (*s)->access_expires_at = router_test_wall_now() + 3600;
          return build_router(state_);
        }) {}

  test::HttpReply send(const std::string& method, const std::string& target) {
    test::HttpTestClient client(server_.port());
    return client.request(method, target,
                          {{"x-ov-local-auth", kRouterTestToken}, {"x-orvanta-local-history-token", kRouterTestToken}});
  }

  // Declaration order matters here: state_ must exist before server_, whose callback assigns it.
  // Teardown runs in reverse, so the server goes first and the folders last.
  test::TempDir data_, logs_;
  test::FakeHttpServer router_, account_, sidecar_;
  env::ScopedOverride env_;
  AppStateHandle state_;
  test::LoopbackServer server_;
};

// The fake router answers 404 to everything, so the routes' own replies are dropped and only what
// the router received is judged.
TEST_F(OneMarketRouterTest, EveryRouterRouteReachesTheDataServiceBase) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* router_path;  // the start of the request target the router must see
  };
  // A prefix ending in "?" pins the whole path. The two capabilities rows differ in form: the
  // bridge keeps the colons of future:CME:ES1, while the overseas route sends equity:XNAS:AAPL as
  // equity%3AXNAS%3AAAPL.
  const Case cases[] = {
      {"US futures history", "GET", "/history?symbol=future:XCME:ES1!&resolution=15&from=1&to=2&countback=5",
       "/v1/market/udf/history?"},
      {"HSI0 history", "GET", "/history?symbol=future:HKEX:HSI0&resolution=15&from=1&to=2&countback=5",
       "/v1/market/udf/history?"},
      {"descriptor plan", "GET",
       "/history?symbol=future:XSGE:RB0&resolution=15&from=1&to=2&countback=5&price_mode=back_adjusted",
       "/v1/market/history/descriptors?"},
      {"authority bootstrap", "POST", "/api/market/futures/authority-refresh",
       "/v1/market/history/client-v2/bootstrap?"},
      {"HK history plan", "GET",
       "/api/market/hk-history-plan?symbol=future:HKEX:HSI0&resolution=15&from=1&to=2&countback=5"
       "&price_mode=unadjusted",
       "/v1/market/hk-history-plan?"},
      {"HK quotes", "GET", "/quotes?symbols=HKEX:HSI0", "/v1/market/udf/quotes?"},
      {"symbol search bridge", "GET", "/api/market/search?query=es", "/v1/market/udf/search?"},
      {"symbol bridge", "GET", "/api/market/symbols?symbol=future:CME:ES1", "/v1/market/udf/symbols?"},
      {"capabilities bridge", "GET", "/api/market/capabilities?instrument_id=future:CME:ES1",
       "/v1/market/capabilities/future:CME:ES1"},
      {"overseas capabilities", "GET", "/history?symbol=equity:XNAS:AAPL&resolution=1D&from=1&to=2&countback=5",
       "/v1/market/capabilities/equity%3AXNAS%3AAAPL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one router log. With 3 requests logged so far, this case looks only at index
    // 3 and up.
    const std::size_t before = router_.requests().size();
    (void)send(c.method, c.target);
    const auto seen = router_.requests();
    bool reached = false;
    for (std::size_t i = before; i < seen.size(); ++i) {
      // One matching request is enough, as a route may ask the router more than once, yet each new
      // request must carry the session's bearer token.
      reached = reached || seen[i].target.starts_with(c.router_path);
      EXPECT_EQ(seen[i].header("authorization"), "Bearer router-access-1") << seen[i].target;
    }
    // The count tells a route that sent nothing (0) from one that asked at another path.
    EXPECT_TRUE(reached) << "the router saw " << seen.size() - before << " new requests";
  }
}

}  // namespace
}  // namespace orv
