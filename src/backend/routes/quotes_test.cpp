/*
 * Sends GET /quotes through the real server and checks which source answers each symbol: the
 * snapshot file on disk, the sidecar's live quotes or the market router. The fixture's fakes
 * record what reaches them, so a test can compare both the reply and the requests behind it.
 * Snapshot age is set through the file's modification time against a fixed clock, and foreground
 * waiting is stepped by hand on a manual clock. A test that steps the clock runs its request in a
 * second thread and reads the reply only after joining it.
 */
#include "backend/routes/quotes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "backend/market/quotes_route.hpp"
#include "backend/routes/quotes_route_test_fixture.hpp"

namespace orv {
namespace {

using nlohmann::json;

// Each row stands for a rule: plain numbers, numbers given as text with a zero prev_close, an
// index with a prefixed symbol, a zero price, and a missing prev_close. The last two are answered
// as errors.
constexpr const char* kSnapshot = R"({"quote_ts":"2024-01-03T10:00:00+08:00","rows":[
  {"symbol":"600000","price":10.5,"prev_close":10,"open":10.1,"high":10.6,"low":9.9,"volume":1200,"amount":1260000,"turnover":0.5},
  {"symbol":"000001","price":"12.34567","prev_close":"0","volume":"1200"},
  {"symbol":"SH.000001","price":3000,"prev_close":2990},
  {"symbol":"300750","price":0,"prev_close":1},
  {"symbol":"688001","price":5}]})";

class QuotesRoute : public market::testing::QuotesRouteTest {
 protected:
  // Flattens the reply to "name=state" in reply order, so one comparison covers order, duplicates
  // and state. A missing member throws and fails the test.
  static std::vector<std::string> names_and_states(const json& payload) {
    std::vector<std::string> out;
    for (const auto& e : payload.at("d")) out.push_back(e.at("n").get<std::string>() + "=" + e.at("s").get<std::string>());
    return out;
  }
  // Stands in for an absent header, so a comparison fails with readable text instead of
  // dereferencing null.
  static std::string header(const test::HttpReply& r, const char* name) {
    const std::string* v = r.header(name);
    return v ? *v : "<none>";
  }
};

TEST_F(QuotesRoute, SplitsByKindAndMergesInRequestOrder) {
  write_snapshot(kSnapshot, 60);
  struct Case {
    const char* target;
    const char* engine;
    std::vector<std::string> entries;
    const char* live_target;  // the sidecar's /quotes/live request, nullptr: none
  };
  // Blank symbols are dropped while duplicates are kept. SH.000001 is read from the snapshot when
  // a stock is beside it, but goes live in a list of indices and a fund. A stock with no usable
  // row is an error entry and causes no live request, and neither does "XSGE:", which has no
  // contract after the colon.
  const Case cases[] = {
      {"/quotes?symbols=600000,%20,600000", "inproc-snapshot", {"600000=ok", "600000=ok"}, nullptr},
      {"/quotes", "inproc-snapshot", {}, nullptr},
      {"/quotes?symbols=600000,SH.000001", "inproc-snapshot", {"600000=ok", "SH.000001=ok"}, nullptr},
      {"/quotes?symbols=300750,688001,999999", "inproc-snapshot", {"300750=error", "688001=error", "999999=error"}, nullptr},
      {"/quotes?symbols=SH.000001,SZ.399001,510300", "python-pytdx-live",
       {"SH.000001=ok", "SZ.399001=ok", "510300=ok"}, "/quotes/live?symbols=SH.000001%2CSZ.399001%2C510300"},
      {"/quotes?symbols=XSGE:rb2501,600000", "mixed-futures-snapshot", {"XSGE:rb2501=ok", "600000=ok"},
       "/quotes/live?symbols=XSGE%3Arb2501"},
      {"/quotes?symbols=future:xsge:rb2501", "python-pytdx-live", {"future:xsge:rb2501=ok"},
       "/quotes/live?symbols=future%3Axsge%3Arb2501"},
      {"/quotes?symbols=XSGE:,600000", "inproc-snapshot", {"XSGE:=error", "600000=ok"}, nullptr},
  };
  for (const auto& c : cases) {
    // The fake keeps all requests of the test, so only those after this mark belong to the current
    // case.
    const std::size_t before = sidecar_requests().size();
    auto r = get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << " " << r.body;
    EXPECT_EQ(header(r, "x-orvanta-quotes-engine"), c.engine) << c.target;
    EXPECT_EQ(r.header("x-orvanta-quotes-fallback-reason"), nullptr) << c.target;
    json payload = json::parse(r.body);
    EXPECT_EQ(payload["s"], "ok");
    EXPECT_EQ(names_and_states(payload), c.entries) << c.target;
    auto seen = sidecar_requests();
    std::vector<std::string> live;
    for (std::size_t i = before; i < seen.size(); ++i) live.push_back(seen[i].target);
    EXPECT_EQ(live, c.live_target ? std::vector<std::string>{c.live_target} : std::vector<std::string>{}) << c.target;
  }
  // A snapshot 60 seconds old is fresh, so none of the cases may have asked the worker to start.
  EXPECT_EQ(snapshot_starts(), 0u);
}

TEST_F(QuotesRoute, DiskValuesAndTheirRules) {
  write_snapshot(kSnapshot, 60);
  auto r = get("/quotes?symbols=sh600000,000001,SH.000001");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"d":[{"n":"sh600000","s":"ok","v":{"amount":1260000.0,"ch":0.5,"chp":5.0,"description":"浦发银行",)"
            R"("exchange":"SH","full_name":"SH:600000","high_price":10.6,"low_price":9.9,"lp":10.5,"open_price":10.1,)"
            R"("original_name":"600000","prev_close_price":10.0,"short_name":"600000 浦发银行","symbol":"600000",)"
            R"("turnover":0.5,"volume":1200.0}},)"
            R"({"n":"000001","s":"ok","v":{"amount":null,"ch":12.3457,"chp":0.0,"description":"平安银行","exchange":"SZ",)"
            R"("full_name":"SZ:000001","high_price":null,"low_price":null,"lp":12.34567,"open_price":null,)"
            R"("original_name":"000001","prev_close_price":0.0,"short_name":"000001 平安银行","symbol":"000001",)"
            R"("turnover":null,"volume":1200.0}},)"
            R"({"n":"SH.000001","s":"ok","v":{"amount":null,"ch":10.0,"chp":0.33,"description":"上证指数","exchange":"SH",)"
            R"("full_name":"SH:000001","high_price":null,"low_price":null,"lp":3000.0,"open_price":null,)"
            R"("original_name":"SH.000001","prev_close_price":2990.0,"short_name":"SH.000001 上证指数",)"
            R"("symbol":"SH.000001","turnover":null,"volume":null}}],"s":"ok"})");
}

TEST_F(QuotesRoute, HkIndexFuturesGoToTheRouter) {
  write_snapshot(kSnapshot, 60);
  // Signed out: HK alone answers the account error without a router request;
  // mixed with a stock it becomes an error entry in a 200 reply.
  auto alone = get("/quotes?symbols=HKEX:HSI0");
  EXPECT_EQ(alone.status, 401);
  EXPECT_EQ(alone.body, R"({"code":"account_login_required","s":"error"})");
  auto mixed = get("/quotes?symbols=HKEX:HSI0,600000");
  ASSERT_EQ(mixed.status, 200);
  // A reply that involves the router carries no engine header, whether or not the router was
  // reached.
  EXPECT_EQ(mixed.header("x-orvanta-quotes-engine"), nullptr);
  EXPECT_EQ(names_and_states(json::parse(mixed.body)), (std::vector<std::string>{"HKEX:HSI0=error", "600000=ok"}));
  EXPECT_TRUE(router_.requests().empty());

  sign_in();
  auto hk = get("/quotes?symbols=HKEX:HSI0");
  EXPECT_EQ(hk.status, 200);
  EXPECT_EQ(hk.body, R"({"d":[{"n":"HKEX:HSI0","s":"ok","v":{"lp":20000}}],"s":"ok"})");
  EXPECT_EQ(hk.header("x-orvanta-quotes-engine"), nullptr);
  auto both = get("/quotes?symbols=600000,HKEX:HSI0,HKEX.MHI0");
  ASSERT_EQ(both.status, 200);
  json payload = json::parse(both.body);
  // The router's default answer has no entry for HKEX.MHI0, so the merge fills its place with an
  // error and keeps the requested order.
  EXPECT_EQ(names_and_states(payload), (std::vector<std::string>{"600000=ok", "HKEX:HSI0=ok", "HKEX.MHI0=error"}));
  EXPECT_EQ(payload["d"][1], json::parse(R"({"n":"HKEX:HSI0","s":"ok","v":{"lp":20000}})"));
  auto requests = router_.requests();
  // One request for the HK symbol alone and one for the mixed list. The second holds both HK
  // symbols, percent-encoded, and leaves the stock out.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/v1/market/udf/quotes?symbols=HKEX%3AHSI0%2CHKEX.MHI0");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer router-token");
}

TEST_F(QuotesRoute, StaleSnapshotFallbackAndForegroundWait) {
  write_snapshot(kSnapshot, 1200);  // 20 minutes old in trading time
  // Background: the fallback at once, and the gate nudged.
  auto bg = get("/quotes?symbols=600000&orv_priority=BG&priority=normal");
  ASSERT_EQ(bg.status, 200);
  EXPECT_EQ(bg.body, R"({"d":[{"n":"600000","s":"error"}],"s":"ok"})");
  EXPECT_EQ(header(bg, "x-orvanta-quotes-engine"), "inproc-snapshot");
  EXPECT_EQ(header(bg, "x-orvanta-quotes-snapshot-state"), "pending");
  EXPECT_EQ(header(bg, "x-orvanta-quotes-fallback-reason"), "snapshot_stale");
  // The nudge runs apart from the reply, so it may reach the sidecar after the reply has been
  // read.
  EXPECT_TRUE(eventually([&] { return snapshot_starts() == 1; }));

  // Foreground: twelve polls 250 ms apart on the manual clock, then the fallback.
  test::HttpReply fg;
  std::thread request([&] { fg = get("/quotes?symbols=600000&priority=low"); });
  for (int i = 0; i < market::kQuoteSnapshotRetries; ++i) {
    // Advancing only once the route sleeps on the clock ties each step to one poll; twelve steps
    // of 250 ms make a wait of 3 seconds.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << i;
    clock_->advance(std::chrono::milliseconds(market::kQuoteSnapshotRetryMs));
  }
  request.join();
  EXPECT_EQ(fg.body, R"({"d":[{"n":"600000","s":"error"}],"s":"ok"})");
  EXPECT_EQ(header(fg, "x-orvanta-quotes-fallback-reason"), "snapshot_stale");
  EXPECT_EQ(fg.header("x-orvanta-quotes-refresh-wait"), nullptr);
  EXPECT_EQ(snapshot_starts(), 1u);  // within the gate's 60 s

  // Foreground again: the worker writes a fresh snapshot during the wait.
  clock_->set_wall_secs(market::testing::kQuotesTaskWall + 60);
  test::HttpReply waited;
  std::thread second([&] { waited = get("/quotes?symbols=600000,SH.000001"); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; })) << i;
    // The file turns fresh while the route is in its third sleep, before the clock moves, so the
    // poll after that sleep finds it 10 seconds old.
    if (i == 2) set_snapshot_age(10);
    clock_->advance(std::chrono::milliseconds(market::kQuoteSnapshotRetryMs));
  }
  second.join();
  ASSERT_EQ(waited.status, 200);
  EXPECT_EQ(header(waited, "x-orvanta-quotes-refresh-wait"), "1");
  EXPECT_EQ(waited.header("x-orvanta-quotes-fallback-reason"), nullptr);
  EXPECT_EQ(names_and_states(json::parse(waited.body)), (std::vector<std::string>{"600000=ok", "SH.000001=ok"}));
  EXPECT_TRUE(eventually([&] { return snapshot_starts() == 2; }));
  for (const auto& r : sidecar_requests())
    if (r.target == "/market/snapshot/start") EXPECT_EQ(r.body, "");
}

TEST_F(QuotesRoute, MissingOrBrokenSnapshot) {
  // Missing: "disk snapshot stale" (no candidate), reason snapshot_stale, nudged.
  auto missing = get("/quotes?symbols=600000&priority=watchlist");
  EXPECT_EQ(header(missing, "x-orvanta-quotes-fallback-reason"), "snapshot_stale");
  EXPECT_TRUE(eventually([&] { return snapshot_starts() == 1; }));
  // Unreadable: answered at once even in the foreground, not nudged.
  orv::testing::reset_boot_task_flags();
  test::write_plain_file(market::quote_snapshot_paths(state_->runtime)[0], "not gzip");
  // Makes the file recent, so that its content and not its age decides the reason.
  set_snapshot_age(60);
  auto broken = get("/quotes?symbols=600000");
  EXPECT_EQ(header(broken, "x-orvanta-quotes-fallback-reason"), "snapshot_unavailable");
  EXPECT_EQ(broken.body, R"({"d":[{"n":"600000","s":"error"}],"s":"ok"})");
  // Leaves time for an unwanted nudge to arrive before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(snapshot_starts(), 1u);
  // Saturday, 30 hours old: stale for the foreground, served in the background.
  state_->market_data_clock = [] { return market::WallTime(std::chrono::seconds(market::testing::kQuotesNowSecs + 3 * 86400)); };
  // The age is relative to Wednesday: 108000 - 259200 is -151200, so the file is dated 151200
  // seconds after the Wednesday clock and 108000 seconds, or 30 hours, before the Saturday one.
  write_snapshot(kSnapshot, 30 * 3600 - 3 * 86400);  // 30 hours before the Saturday clock
  auto served = get("/quotes?symbols=600000&priority=background");
  EXPECT_EQ(header(served, "x-orvanta-quotes-engine"), "inproc-snapshot");
  EXPECT_EQ(served.header("x-orvanta-quotes-fallback-reason"), nullptr);
  // A repeated symbols parameter is refused rather than merged.
  EXPECT_EQ(get("/quotes?symbols=600000&symbols=1").status, 400);
}

}  // namespace
}  // namespace orv
