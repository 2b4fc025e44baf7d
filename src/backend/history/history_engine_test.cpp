/*
 * Checks the retry pause, the join of package and native bars at the year cutover, the error codes
 * for failed package fetches and the size of the daily fetch behind high-period bars. The pause
 * runs on a private event loop so that its state can be read between steps. The other checks are
 * tables passed through pure calls, and each failure prints its case. Expected codes and counts
 * are spelled out in full, so a changed threshold or string in the engine has to be changed here
 * too.
 */
#include "backend/history/history_engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace orv {
namespace {

using history::HistoryBar;

// All four prices are equal, so a case varies just price and volume; `std::nullopt` makes a bar
// without volume, which differs from a volume of zero.
HistoryBar engine_bar(int64_t t, double close, std::optional<double> volume = 1000) {
  HistoryBar b;
  b.t = t;
  b.open = b.high = b.low = b.close = close;
  b.volume = volume;
  return b;
}

// A pause between attempts ends as soon as the request's page has gone.
TEST(HistoryEngine, PausesEndWhenTheRequestIsDropped) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "dropped before the pause" : "dropped during the pause");
    boost::asio::io_context io;
    auto gone = std::make_shared<http::AbandonSignal>();
    if (before) gone->fire();
    bool done = false;
    // The closure needs a name that outlives the loop run: the coroutine reads its captures
    // through it after resuming.
    auto pause = [&]() -> Task<void> {
      co_await history_pause(HistoryRouteClock{}, std::chrono::hours(1), gone);
      done = true;
    };
    // `detached` discards an exception from the pause, which would then show up as `done` staying
    // false.
    boost::asio::co_spawn(io, pause(), boost::asio::detached);
    // `poll` runs what is ready without waiting, so a pause that is still pending stays suspended
    // on its one-hour delay.
    io.poll();
    EXPECT_EQ(done, before);
    gone->fire();
    io.run_for(std::chrono::seconds(2));  // returns once the pause has ended
    EXPECT_TRUE(done);
  }
}

TEST(HistoryEngine, FixedYearSeam) {
  // One hour before the cutover, 1767193200, so a bar here still counts as before it, while one at
  // the cutover itself does not.
  const int64_t seam = kFixedYearCutover - 3600;
  struct Case {
    const char* name;
    std::vector<HistoryBar> package, native;
    std::optional<std::string> failure;
  };
  // Closes of 10.00 and 10.04 differ by 0.4 % and join; volumes of 1000 and 2500 differ by a
  // factor of 2.5 and do not. An absent volume skips the volume comparison, but a zero against 5
  // fails it.
  std::vector<Case> cases = {
      {"close within 2 %", {engine_bar(seam, 10.00)}, {engine_bar(seam, 10.04), engine_bar(kFixedYearCutover + 3600, 10.1)}, {}},
      {"close 3 % apart", {engine_bar(seam, 10.00)}, {engine_bar(seam, 10.30)}, "fixed_year_minute_seam_values_mismatch"},
      {"volume more than twice", {engine_bar(seam, 10, 1000)}, {engine_bar(seam, 10, 2500)}, "fixed_year_minute_seam_values_mismatch"},
      {"volumes both zero", {engine_bar(seam, 10, 0)}, {engine_bar(seam, 10, 0)}, {}},
      {"one volume zero", {engine_bar(seam, 10, 0)}, {engine_bar(seam, 10, 5)}, "fixed_year_minute_seam_values_mismatch"},
      {"volume absent", {engine_bar(seam, 10, std::nullopt)}, {engine_bar(seam, 10, 5)}, {}},
      {"different last bars", {engine_bar(seam, 10)}, {engine_bar(seam - 3600, 10)}, "fixed_year_minute_seam_not_covered"},
      {"no native bar before the cutover", {engine_bar(seam, 10)}, {engine_bar(kFixedYearCutover, 10)},
       "fixed_year_minute_seam_not_covered"},
      {"a zero price", {engine_bar(seam, 0)}, {engine_bar(seam, 0)}, "fixed_year_minute_seam_values_mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_year_seam_failure(c.package, c.native), c.failure) << c.name;
}

TEST(HistoryEngine, FixedYearFetchErrors) {
  struct Case {
    const char* error;
    const char* code;
  } cases[] = {
      {"server_package_fetch: operation timed out", "fixed_year_minute_package_timeout"},
      {"server_package_http_status: HTTP status client error (403 Forbidden) for url (x)",
       "fixed_year_minute_package_access_unavailable"},
      {"server_package_http_status: HTTP status client error (404 Not Found) for url (x/403)",
       "fixed_year_minute_package_connection"},
      {"request_failed: refused", "fixed_year_minute_package_connection"},
      {"server_package_not_found", "fixed_year_minute_package_unavailable"},
  };
  // The 403 must come from the status: the 404 case carries "403" in its URL and still maps to the
  // connection code.
  for (auto [error, code] : cases) EXPECT_EQ(fixed_year_fetch_error(error), code) << error;
}

TEST(HistoryEngine, HighPeriodDailyCountback) {
  history::HistoryQuery q;
  q.resolution = "W";
  q.countback = 100;
  q.raw_query = "orv_request_mode=interval_current";
  // 100 weeks x 5 days + 10.
  EXPECT_EQ(high_period_daily_countback(q, 1781000000), 510);
  struct Case {
    const char* resolution;
    int64_t days;
  } cases[] = {{"M", 2323}, {"3M", 6623}, {"12M", 25223}, {"2W", 1010}, {"+3M", 6923}, {"2D", 207}, {"xW", 100}};
  // With countback still 100, "M" is 100 x 23 + 23, "3M" 100 x 66 + 23, "12M" 100 x 252 + 23 and
  // "2D" 100 x 2 + 7. "+3M" counts 69 days a bar, not 66, and the unreadable "xW" returns the
  // countback unchanged.
  for (auto [r, days] : cases) {
    q.resolution = r;
    EXPECT_EQ(high_period_daily_countback(q, 1781000000), days) << r;
  }
  // In every other request mode: the engine plan's countback of daily bars
  // for c = the effective countback (at least 120 weeks for "1W", 80 months
  // for "1M", 20 years for "12M"), at most the 9,600 bars the engine fetches;
  // the effective countback where no plan reads the resolution.
  q.raw_query = "request_id=r";
  struct Planned {
    const char* resolution;
    int64_t countback;
    int64_t days;
  } planned[] = {
      {"W", 50, 800},      // max(50 x 7 + 120, 800)
      {"1W", 50, 960},     // 120 x 7 + 120
      {"2W", 100, 1520},   // 100 x 2 x 7 + 120
      {"1M", 100, 3360},   // 100 x 31 + 260
      {"6M", 10, 2120},    // 10 x 6 x 31 + 260
      {"3D", 300, 1020},   // 300 x 3 + 120
      {"W", 2000, 9600},   // 14,120 capped
      {"12M", 30, 9600},   // 30 x 366 + 260 capped
      {"xW", 100, 100},
  };
  for (const Planned& p : planned) {
    q.resolution = p.resolution;
    q.countback = p.countback;
    EXPECT_EQ(high_period_daily_countback(q, 1781000000), p.days) << p.resolution << " " << p.countback;
  }
}

}  // namespace
}  // namespace orv
