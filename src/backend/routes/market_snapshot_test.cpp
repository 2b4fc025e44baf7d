#include "backend/routes/market_snapshot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "backend/market/snapshot_demand.hpp"
#include "backend/routes/quotes_route_test_fixture.hpp"

namespace orv {
namespace {

class SnapshotControl : public market::testing::QuotesRouteTest {
 protected:
  // Runs `n` demands at once on the service's runtime and waits for them.
  void demand(int n = 1) {
    auto r = server_.runtime().block_on([this, n]() -> Task<Result<void>> {
      for (int i = 0; i < n; ++i) market::request_snapshot_start(state_, i % 2 ? "market_rankings_visible" : "startup");
      co_return Result<void>{};
    }());
    ASSERT_TRUE(r.has_value());
  }
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
};

TEST_F(SnapshotControl, DemandGateLetsOneStartOutPerMinute) {
  demand();  // first demand after start: the gate is open
  ASSERT_TRUE(eventually([&] { return snapshot_starts() == 1; }));
  clock_->set_wall_secs(market::testing::kQuotesTaskWall + 59);
  demand();
  settle();
  EXPECT_EQ(snapshot_starts(), 1u);
  clock_->set_wall_secs(market::testing::kQuotesTaskWall + 60);
  demand();
  ASSERT_TRUE(eventually([&] { return snapshot_starts() == 2; }));
  // Twenty demands at once with different reasons: one bare POST.
  clock_->set_wall_secs(market::testing::kQuotesTaskWall + 120);
  std::vector<std::thread> racers;
  for (int t = 0; t < 4; ++t) racers.emplace_back([&] { demand(5); });
  for (auto& t : racers) t.join();
  ASSERT_TRUE(eventually([&] { return snapshot_starts() == 3; }));
  settle();
  EXPECT_EQ(snapshot_starts(), 3u);
  // The clock set back an hour: no start until it passes the stored second by 60 s.
  clock_->set_wall_secs(market::testing::kQuotesTaskWall + 120 - 3600);
  demand();
  clock_->set_wall_secs(market::testing::kQuotesTaskWall + 179);
  demand();
  settle();
  EXPECT_EQ(snapshot_starts(), 3u);
  clock_->set_wall_secs(market::testing::kQuotesTaskWall + 180);
  demand();
  ASSERT_TRUE(eventually([&] { return snapshot_starts() == 4; }));
  for (const auto& r : sidecar_requests()) {
    if (r.target != "/market/snapshot/start") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has_header("Content-Type"));
  }
}

TEST_F(SnapshotControl, RoutesForwardToTheSidecar) {
  auto status = get("/market/snapshot/status?verbose=1&x=%20y");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"worker":"sidecar"})");
  EXPECT_EQ(*status.header("x-orvanta-market-snapshot-engine"), "python-snapshot-sidecar");
  auto stop = send("POST", "/market/snapshot/stop?now=1", {{"Content-Type", "application/json"}, {"X-Extra", "e"}},
                   R"({"why":"user"})");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(*stop.header("x-orvanta-market-snapshot-control-engine"), "python-snapshot-control-sidecar");
  auto start = send("POST", "/market/snapshot/start");
  EXPECT_EQ(*start.header("x-orvanta-market-snapshot-control-engine"), "python-snapshot-control-sidecar");
  auto seen = sidecar_requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/market/snapshot/status?verbose=1&x=%20y");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/market/snapshot/stop?now=1");
  EXPECT_EQ(seen[1].body, R"({"why":"user"})");
  EXPECT_EQ(seen[1].header("X-Extra"), "e");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].target, "/market/snapshot/start");

  // A cross-site page cannot reach the worker controls.
  const std::size_t before = sidecar_.requests().size();
  for (const char* path : {"/market/snapshot/start", "/market/snapshot/stop"}) {
    EXPECT_EQ(send("POST", path, {{"Sec-Fetch-Site", "cross-site"}}).status, 403) << path;
    EXPECT_EQ(send("POST", path, {{"Origin", "https://evil.example"}}).status, 403) << path;
  }
  EXPECT_EQ(sidecar_.requests().size(), before);

  // Sidecar down: the forwarding's own failure, with the engine header.
  on_sidecar([](const test::FakeRequest&) { return test::FakeReply{503, "", {}, "down"}; });
  auto down = get("/market/snapshot/status");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "python fallback unavailable");
  EXPECT_EQ(*down.header("x-orvanta-market-snapshot-engine"), "python-snapshot-sidecar");
  auto down_control = send("POST", "/market/snapshot/start");
  EXPECT_EQ(down_control.status, 502);
  EXPECT_EQ(*down_control.header("x-orvanta-market-snapshot-control-engine"), "python-snapshot-control-sidecar");
}

// The control routes read the whole body under the service's default limit
// before anything goes out: a body over it is refused, and the sidecar sees
// nothing of it; one within it is forwarded whole, chunked or not.
TEST_F(SnapshotControl, AnOversizedControlBodyIsRefusedAndNotForwarded) {
  const std::string oversized(9'000'000, 'x');
  for (const char* path : {"/market/snapshot/start", "/market/snapshot/stop"}) {
    auto refused = send("POST", path, {{"Content-Type", "application/json"}}, oversized);
    EXPECT_EQ(refused.status, 413) << path;
    auto chunked = send("POST", path, {{"Transfer-Encoding", "chunked"}},
                        "4\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status, 200) << path;
  }
  auto seen = sidecar_requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.body, R"({"a":1})") << r.target;
    EXPECT_EQ(r.header("content-length"), "7") << r.target;
  }
}

}  // namespace
}  // namespace orv
