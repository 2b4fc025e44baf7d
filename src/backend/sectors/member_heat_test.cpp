/*
 * Checks member heat from the inside out: bar merging, bar reading and request normalising as
 * plain calls, then whole requests through a test server whose sidecar is a fake. The fake serves
 * two fixed bars per capabilities call, can be stalled or made unhealthy, and counts the calls it
 * holds, so the tests can tell how many fetches ran at once and how many were sent. The amount
 * 12345.5 in those bars is a marker: finding it in a reply shows that bars arrived. The reply
 * cache outlives a test, so the route tests start by clearing it.
 */
#include "backend/sectors/member_heat.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include <nlohmann/json.hpp>

#include "backend/sectors/sector_test_fixture.hpp"
#include "json_reader.hpp"
#include "platform/async_runtime.hpp"
#include "support/run_task.hpp"

namespace orv::sectors {
namespace {

using nlohmann::json;

// Sets only the time and the close; the other fields keep the struct's own defaults. The close
// serves as a tag that shows which input list a merged bar came from.
cme::HeatBar bar(std::int64_t t, double close = 1) {
  cme::HeatBar b;
  b.t = t;
  b.close = close;
  return b;
}

TEST(MemberHeatTest, MergeLatestDayBars) {
  const std::int64_t today = 1704211200;  // 2024-01-03 00:00 at UTC+8
  auto at = [&](int h, int m) { return today + h * 3600 + m * 60; };
  std::vector<cme::HeatBar> native = {bar(at(-24 + 14, 30), 1), bar(at(9, 30), 2), bar(at(10, 0), 3), bar(at(10, 30), 4)};
  std::vector<cme::HeatBar> latest = {bar(at(9, 30), 20), bar(at(10, 0), 30), bar(at(11, 0), 50)};
  auto merged = merge_latest_day_bars(native, latest);
  // Five distinct times go in and four come out: the native 10:30 bar lies on the latest day but
  // has no counterpart in `latest`, so it is dropped, while the bar of the day before is kept.
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].close, 1);
  EXPECT_EQ(merged[1].close, 2);  // the native bar wins on an equal time
  EXPECT_EQ(merged[2].close, 3);
  EXPECT_EQ(merged[3].close, 50);
  // With nothing to merge the native list comes back in its given order, 5 before 1, so a caller
  // cannot count on sorted output in that case.
  std::vector<cme::HeatBar> unsorted = {bar(5), bar(1)};
  EXPECT_EQ(merge_latest_day_bars(unsorted, {}), unsorted);
}

// Two of the five elements survive. 1.5e9 is a float and "7" a text, so neither is an integer
// time, and 5 is not an object. A bad price costs only that field, not the bar.
TEST(MemberHeatTest, ReadsBarRowsStrictly) {
  auto doc = cme::JsonDocument::parse(
      R"([{"t":1.5e9,"o":1},{"t":100,"o":"x","h":"2.5","l":3,"c":4},{"t":"7"},5,{"t":101,"v":"9","a":2}])");
  ASSERT_TRUE(doc);
  auto bars = read_heat_bar_rows(doc->root());
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].t, 100);
  EXPECT_TRUE(std::isnan(bars[0].open));
  EXPECT_EQ(bars[0].high, 2.5);
  EXPECT_EQ(bars[0].volume, 0);
  EXPECT_EQ(bars[0].amount, 0);
  EXPECT_EQ(bars[1].volume, 9);
  EXPECT_TRUE(read_heat_bar_rows(std::nullopt).empty());
}

TEST(MemberHeatTest, RequestNormalisation) {
  // Each row gives a block id, a raw query and the normalised result. An empty or blank source
  // falls back to the id's prefix, which is matched by case: "THS:885001" ends up as tdx, while an
  // explicit "source=THS" is lowercased and beats the prefix. Unknown modes and orders become
  // intraday and desc, and limits are pulled into range: 0 gives 1 and 500 gives 80.
  struct Case {
    const char* id;
    const char* query;
    const char* source;
    const char* mode;
    const char* order;
    std::uint64_t limit;
  } cases[] = {
      {"ths:885001", "", "ths", "intraday", "desc", 60},
      {"THS:885001", "mode=WEEK", "tdx", "week", "desc", 60},
      {"ths:885001", "source=%20&mode=%20Month&order=Both&limit=0", "ths", "month", "both", 1},
      {"custom:p", "mode=day&order=ASC&limit=500", "custom", "intraday", "asc", 80},
      {"sw-l1-801010", "order=x", "sw", "intraday", "desc", 60},
      {"sw:801010", "source=THS", "ths", "intraday", "desc", 60},
  };
  for (const Case& c : cases) {
    auto r = read_member_heat_request(c.id, c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->source, c.source) << c.id << c.query;
    EXPECT_EQ(r->mode, c.mode) << c.query;
    EXPECT_EQ(r->order, c.order) << c.query;
    EXPECT_EQ(r->limit, c.limit) << c.query;
    EXPECT_EQ(r->block_id, c.id);
  }
  EXPECT_FALSE(read_member_heat_request("x", "offset=-1"));
  EXPECT_FALSE(read_member_heat_request("x", "mode=a&mode=b"));
}

// A member whose fetch dies keeps no bars, and the others are still collected,
// in a runtime's tasks as well as one after the other outside a runtime.
Task<std::vector<cme::HeatBar>> bars_or_throw(std::string code, std::shared_ptr<http::AbandonSignal>) {
  if (code == "600001") throw std::runtime_error("the fetch died");
  co_return std::vector<cme::HeatBar>{bar(1, 2)};
}

// Carries a task's result out to the test thread through a promise. The arguments are taken by
// value or shared pointer because the spawned coroutine can outlive the expression that started
// it.
Task<void> collect_into(std::vector<std::string> codes, std::shared_ptr<std::promise<cme::HeatBarsBySymbol>> out) {
  out->set_value(co_await collect_member_bars(std::move(codes), bars_or_throw, std::make_shared<http::AbandonSignal>()));
}

TEST(MemberHeatTest, AFetchThatDiesGivesItsMemberNoBars) {
  const std::vector<std::string> codes = {"600000", "600001", "600002", "600003"};
  auto check = [](const cme::HeatBarsBySymbol& bars) {
    // The failed code is missing from the map altogether rather than present with an empty list.
    EXPECT_EQ(bars.size(), 3u);
    EXPECT_FALSE(bars.contains("600001"));
    EXPECT_EQ(bars.at("600003").size(), 1u);
  };
  {
    SCOPED_TRACE("tasks of a runtime");
    auto out = std::make_shared<std::promise<cme::HeatBarsBySymbol>>();
    auto done = out->get_future();
    auto runtime = AsyncRuntime::create(1);
    ASSERT_TRUE(runtime);
    (*runtime)->spawn(collect_into(codes, out));
    // The bounded wait turns a collection that hangs into a test failure.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    check(done.get());
  }
  {
    SCOPED_TRACE("one after the other");
    check(test::run_task([&] { return collect_member_bars(codes, bars_or_throw, std::make_shared<http::AbandonSignal>()); }));
  }
}

// Route tests over one block, 880001, with the eight members 600000 to 600007. Member i has a
// change of i, so the expected order of any page can be read off the codes.
class MemberHeatRouteTest : public testing::SectorRouteTest {
 protected:
  static constexpr std::int64_t kBar0930 = 1704245400;  // 2024-01-03 09:30 at UTC+8
  void SetUp() override {
    // Without this, a reply cached by an earlier test under an equal request would be served here
    // and the sidecar call counts would be off.
    member_heat_cache().clear();
    json rows = json::array(), members = json::array();
    for (int i = 0; i < 8; ++i) {
      const std::string code = std::to_string(600000 + i);
      json row = testing::sector_quote_row(code, i);
      row["change_pct"] = i;
      row["name"] = "股" + std::to_string(i);
      rows.push_back(row);
      members.push_back(code);
    }
    write_snapshot(rows);
    write_tdx_blocks("gn", json::array({{{"block_id", "880001"}, {"name", "概念"}, {"members", members}}}));
  }
  // Lets stalled sidecar calls go and gives them up to about a second (100 rounds of 10 ms) to
  // leave, since they wait on the mutex and condition variable that are destroyed right after this
  // body.
  ~MemberHeatRouteTest() override {
    release();
    for (int i = 0; i < 100 && in_flight_ > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Answers health checks and capabilities calls itself and leaves other targets to the base
  // fixture. A capabilities call is counted before it may stall, so calls that are held up show in
  // in_flight_.
  test::FakeReply sidecar_reply(const test::FakeRequest& r) override {
    if (r.target == "/health" && unhealthy_) return test::FakeReply{503, "", {}, "down"};
    if (r.target.rfind("/history/shadow/source-capabilities?", 0) != 0) return SectorRouteTest::sidecar_reply(r);
    const int now = ++in_flight_;
    // Raises the recorded maximum without a lock. A failed exchange reloads `seen`, so the loop
    // ends once the stored maximum is at least `now`, whichever call put it there.
    for (int seen = max_in_flight_; now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
    }
    {
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [&] { return !stall_; });
    }
    --in_flight_;
    // Two bars 1800 s apart, one for each of the first two half-hour slots from 09:30.
    json bars = json::array({{{"t", kBar0930}, {"o", 10}, {"h", 11}, {"l", 9}, {"c", 10.5}, {"v", 100}, {"a", 12345.5}},
                             {{"t", kBar0930 + 1800}, {"o", 10.5}, {"h", 11}, {"l", 10}, {"c", 11}, {"v", 100}, {"a", 12345.5}}});
    json body = {{"detail", {{"native_history_bars", bars}, {"latest_day_bars", json::array()}}}};
    return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, body.dump()};
  }
  // Clears the flag under the mutex so that a call about to wait cannot miss the wake-up. Calling
  // it again does no harm, which the destructor relies on.
  void release() {
    std::lock_guard lock(mutex_);
    stall_ = false;
    released_cv_.notify_all();
  }
  // Counts by path prefix, so health checks and other forwarded requests are left out.
  std::size_t capability_calls() const {
    std::size_t n = 0;
    for (const std::string& t : forwarded())
      if (t.rfind("/history/shadow/source-capabilities?", 0) == 0) ++n;
    return n;
  }
  // Polls for about a second at most and reports whether `n` calls were held at once; a false
  // result means the fetches never got that far.
  bool wait_in_flight(int n) {
    for (int i = 0; i < 100 && in_flight_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return in_flight_ >= n;
  }

  std::mutex mutex_;
  std::condition_variable released_cv_;
  // Guarded by mutex_ once requests run; the tests set it before they start one.
  bool stall_ = false;
  // Atomic because the fake reads it outside mutex_ while the test thread may change it.
  std::atomic<bool> unhealthy_{false};
  std::atomic<int> in_flight_{0}, max_in_flight_{0};
};

TEST_F(MemberHeatRouteTest, BuildsPicksAndCaches) {
  auto r = get("/market/blocks/880001/member-heat?order=Both&limit=5");
  ASSERT_EQ(r.status, 200) << r.body;
  json b = json::parse(r.body);
  EXPECT_EQ(b["s"], "ok");
  EXPECT_EQ(b["source"], "tdx+tdx_kline");
  EXPECT_EQ(b["order"], "both");
  EXPECT_EQ(b["offset"], 0);
  EXPECT_EQ(b["has_more"], false);
  EXPECT_EQ(b["total"], 8);
  // Order "both" splits the limit between the two ends: 5 / 2 = 2 from each, so four rows come
  // back, the strongest two first and then the weakest two from the bottom up.
  EXPECT_EQ(b["returned"], 4);
  EXPECT_EQ(b["dates"].size(), 8u);
  std::vector<std::string> symbols;
  for (auto& row : b["data"]) symbols.push_back(row["symbol"]);
  EXPECT_EQ(symbols, (std::vector<std::string>{"600007", "600006", "600000", "600001"}));
  EXPECT_NE(r.body.find("12345.5"), std::string::npos);
  EXPECT_EQ(capability_calls(), 4u);
  EXPECT_NE(forwarded().back().find("&resolution=30&countback=16&include_native_history=1&include_latest_day=1&detail=1"),
            std::string::npos);

  // A hit makes no sidecar call; another offset is another key.
  EXPECT_EQ(get("/market/blocks/880001/member-heat?order=both&limit=5").body, r.body);
  // "Both" and "both" normalise to the same request and therefore to the same cache key.
  EXPECT_EQ(capability_calls(), 4u);
  auto week = json::parse(get("/market/blocks/880001/member-heat?mode=WEEK&offset=6&limit=5").body);
  EXPECT_EQ(week["mode"], "week");
  // Offset 6 of 8 members leaves two, fewer than the limit of 5, and brings the calls from 4 to 6.
  EXPECT_EQ(week["returned"], 2);
  EXPECT_EQ(week["has_more"], false);
  EXPECT_EQ(capability_calls(), 6u);
  EXPECT_NE(forwarded().back().find("&resolution=1D&countback=15&include_native_history=1&include_latest_day=0"),
            std::string::npos);
  EXPECT_EQ(member_heat_cache().size(), 2u);

  auto missing = get("/market/blocks/nope/member-heat");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body),
            json::parse(R"({"block_id":"nope","data":[],"error":"未找到板块","mode":"intraday","s":"error","source":"tdx"})"));
  // An id that is not UTF-8 is echoed as its lossy reading: the reply stays JSON.
  auto odd = get("/market/blocks/%FF%22%0A/member-heat");
  EXPECT_EQ(odd.status, 404);
  EXPECT_EQ(json::parse(odd.body, nullptr, false).value("block_id", "<not JSON>"), "\xEF\xBF\xBD\"\n") << odd.body;
  // Still the two successes from before: neither 404 has entered the cache.
  EXPECT_EQ(member_heat_cache().size(), 2u);
  std::filesystem::remove(snapshot_file());
  // The limit of 7 makes a key not used so far; a request made earlier could be answered from the
  // cache without touching the missing snapshot.
  auto unavailable = get("/market/blocks/880001/member-heat?limit=7");
  EXPECT_EQ(unavailable.status, 503);
  EXPECT_EQ(json::parse(unavailable.body)["error"], "disk snapshot stale or missing");
}

// An ascending page with more to come, then a sidecar that is down: the rows
// come without bars, and that reply is cached like any other success.
TEST_F(MemberHeatRouteTest, AscendingPageAndASidecarThatIsDown) {
  json asc = json::parse(get("/market/blocks/880001/member-heat?order=%20ASC&offset=1&limit=3").body);
  EXPECT_EQ(asc["order"], "asc");
  EXPECT_EQ(asc["offset"], 1);
  EXPECT_EQ(asc["returned"], 3);
  // Offset 1 plus 3 rows reaches 4 of the 8 members, so more remain.
  EXPECT_EQ(asc["has_more"], true);
  std::vector<std::string> symbols;
  for (auto& row : asc["data"]) symbols.push_back(row["symbol"]);
  EXPECT_EQ(symbols, (std::vector<std::string>{"600001", "600002", "600003"}));
  EXPECT_EQ(capability_calls(), 3u);

  unhealthy_ = true;
  auto down = get("/market/blocks/880001/member-heat?offset=5");
  ASSERT_EQ(down.status, 200) << down.body;
  json b = json::parse(down.body);
  EXPECT_EQ(b["returned"], 3);
  EXPECT_EQ(b["has_more"], false);
  EXPECT_EQ(down.body.find("12345.5"), std::string::npos);
  // The failed health check keeps the capabilities calls from being sent at all, so the count
  // stays at the 3 of the first page.
  EXPECT_EQ(capability_calls(), 3u);
  unhealthy_ = false;
  // The sidecar is healthy again, yet the reply without bars is repeated, because it comes from
  // the cache.
  EXPECT_EQ(get("/market/blocks/880001/member-heat?offset=5").body, down.body);
  EXPECT_EQ(capability_calls(), 3u);
}

TEST_F(MemberHeatRouteTest, AtMostThreeFetchesInFlight) {
  stall_ = true;
  auto pending = std::async(std::launch::async, [this] { return get("/market/blocks/880001/member-heat?limit=8"); });
  ASSERT_TRUE(wait_in_flight(3));
  // Gives a fourth fetch time to show up; checking at once could pass merely because it had not
  // started yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(in_flight_.load(), 3);
  release();
  auto r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(max_in_flight_.load(), 3);
  // After the release the five queued members follow, still no more than three at a time.
  EXPECT_EQ(capability_calls(), 8u);
  EXPECT_NE(r.body.find("12345.5"), std::string::npos);
}

TEST_F(MemberHeatRouteTest, StalledSidecarPastTheBudgetGivesRowsWithoutBars) {
  stall_ = true;
  auto pending = std::async(std::launch::async, [this] { return get("/market/blocks/880001/member-heat?limit=8"); });
  ASSERT_TRUE(wait_in_flight(3));
  // Moves the injected clock one second past the budget, so the timeout is reached without waiting
  // for it in real time.
  clock_->advance(kMemberHeatBudget + std::chrono::seconds(1));
  // The reply has to come while the sidecar is still stalled; releasing it first would let the
  // bars arrive and prove nothing about the budget.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto r = pending.get();
  release();
  ASSERT_EQ(r.status, 200) << r.body;
  json b = json::parse(r.body);
  EXPECT_EQ(b["returned"], 8);
  EXPECT_EQ(r.body.find("12345.5"), std::string::npos);
  // The five members still queued when the budget ran out were not sent.
  EXPECT_EQ(capability_calls(), 3u);
  // Cached like any other success.
  EXPECT_EQ(get("/market/blocks/880001/member-heat?limit=8").body, r.body);
}

Task<void> build_into(AppStateHandle state, MemberHeatRequest request, std::shared_ptr<http::AbandonSignal> dropped,
                      std::shared_ptr<std::promise<Result<MemberHeatReply>>> out) {
  out->set_value(co_await build_member_heat(std::move(state), std::move(request), std::move(dropped)));
}

// The page goes away while three fetches wait on a slow sidecar and five are
// queued: the queued ones are never sent, and the build fails, so that the
// route caches nothing.
TEST_F(MemberHeatRouteTest, ADroppedRequestAbandonsItsPendingFetches) {
  stall_ = true;
  // Builds directly rather than through the route, so that the test holds the signal and can fire
  // it itself.
  auto request = read_member_heat_request("880001", "limit=8");
  ASSERT_TRUE(request);
  auto dropped = std::make_shared<http::AbandonSignal>();
  auto out = std::make_shared<std::promise<Result<MemberHeatReply>>>();
  auto done = out->get_future();
  server_.runtime().spawn(build_into(state_, *request, dropped, out));
  ASSERT_TRUE(wait_in_flight(3));
  // Fires before the release: the other way round, finished fetches could free their places and
  // queued ones be sent before the drop, giving more than 3 calls.
  dropped->fire();
  release();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto built = done.get();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().code, "member_heat_dropped");
  EXPECT_EQ(capability_calls(), 3u);

  // A request that stays gets every member's bars.
  auto kept = std::make_shared<std::promise<Result<MemberHeatReply>>>();
  auto kept_done = kept->get_future();
  server_.runtime().spawn(build_into(state_, *request, std::make_shared<http::AbandonSignal>(), kept));
  ASSERT_EQ(kept_done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto whole = kept_done.get();
  ASSERT_TRUE(whole);
  EXPECT_NE(whole->body.find("12345.5"), std::string::npos);
  // The 3 calls of the dropped build plus one for each of the 8 members.
  EXPECT_EQ(capability_calls(), 11u);
}

}  // namespace
}  // namespace orv::sectors
