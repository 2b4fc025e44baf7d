#include "backend/routes/hk_history_plan.hpp"

#include <gtest/gtest.h>

#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

// The mounted route behind the service's own layers.
class HkHistoryPlanRouteTest : public ::testing::Test {
 protected:
  HkHistoryPlanRouteTest()
      : sidecar_([](const test::FakeRequest&) { return test::FakeReply{404, "", {}, "{}"}; }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          return build_router(make_app_state(history::testing::history_service_inputs(
              port, "token", logs_.path(), data_.path(), static_cast<uint16_t>(sidecar_.port()))));
        }) {}
  test::HttpReply get(const std::string& target, const test::HeaderList& headers = {}) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", target, headers);
  }
  test::TempDir logs_, data_;
  test::FakeHttpServer sidecar_;
  test::LoopbackServer server_;
};

TEST_F(HkHistoryPlanRouteTest, ProtectedByTheHeaderTokenThenTheHistoryToken) {
  const std::string target = "/api/market/hk-history-plan?symbol=future:HKEX:HSI0&resolution=60";
  // A query-only token is refused by the local access layer first.
  auto r = get(target + "&ov_local_history_token=token");
  EXPECT_EQ(r.status, 403);
  // The history token header passes both checks; resolution 60 is not served.
  r = get(target, {{"x-orvanta-local-history-token", "token"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"fallback":true})");
  EXPECT_EQ(*r.header("cache-control"), "no-store");
  // The access header alone is not the history token.
  r = get(target, {{"x-ov-local-auth", "token"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"fallback":true})");
  EXPECT_TRUE(sidecar_.requests().empty() || sidecar_.requests().front().target == "/health");
}

}  // namespace
}  // namespace orv
