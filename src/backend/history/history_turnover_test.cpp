/*
 * Checks how turnover is put on candidate bars and where the outstanding shares come from: the
 * answer's timeline or the fundamentals file. The first tests feed JSON and bars straight to the
 * functions, while the FundamentalsFallback tests write real gzip files into temporary folders.
 * Two pieces of process-wide state shape the latter: the cached float-share table and the set of
 * symbols already logged. They therefore set file times explicitly and use a symbol text of their
 * own.
 */
#include "backend/history/history_turnover.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <thread>

#include "platform/environment.hpp"
#include "support/jsonl_file.hpp"
#include "support/test_paths.hpp"
#include "backend/history/history_validation.hpp"

namespace orv::history {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// This is 2026-12-16 02:02:00 UTC, the time the fallback event's `ts` is checked against.
constexpr int64_t kTurnoverNow = 1797386520;

// Gives days since 1970-01-01, the unit of OutstandingSharePoint::day; 2024-01-02 is 19724.
// Multiplied by 86400 it becomes a bar time at midnight UTC.
int64_t day_of(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m),
                                                           std::chrono::day(d)})
      .time_since_epoch()
      .count();
}

// The four prices are equal because the tests here look only at volume and turnover. An empty
// optional means the bar has no such value, which differs from zero.
HistoryBar turnover_bar(int64_t t, std::optional<double> volume, std::optional<double> turnover = std::nullopt) {
  HistoryBar b;
  b.t = t;
  b.open = b.high = b.low = b.close = 10;
  b.volume = volume;
  b.turnover = turnover;
  return b;
}

HistoryQuery daily_query() {
  HistoryQuery q;
  q.symbol = "600000";
  q.resolution = "1D";
  q.countback = 10;
  return q;
}

// Mode "wb" replaces an existing file. The data is complete on disk only after gzclose, so a
// lookup must not come before this returns. A failed ASSERT leaves only this helper, and the
// calling test goes on.
void write_gz(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
}

TEST(HistoryTurnover, DailyTurnoverOfTheAnswer) {
  // A fractional time and a text turnover each cost only their own row; the good rows around them
  // survive in order.
  json turnover = json::array({{{"t", 100}, {"turnover", 1.5}},
                               {{"t", 1.5}, {"turnover", 2}},
                               {{"t", 200}, {"turnover", "2"}},
                               {{"t", 300}, {"turnover", 3}}});
  json reply = {{"detail", {{"daily_turnover_timeline", turnover}}}};
  EXPECT_EQ(capability_daily_turnover(reply), (std::vector<TurnoverPoint>{{100, 1.5}, {300, 3}}));
  EXPECT_TRUE(capability_daily_turnover({{"detail", {{"daily_turnover_timeline", json::object()}}}}).empty());
  EXPECT_TRUE(capability_daily_turnover({{"s", "error"}, {"errmsg", "x"}}).empty());
  EXPECT_TRUE(capability_daily_turnover(json::array()).empty());
}

TEST(HistoryTurnover, TurnoverFromTheLastPointOnOrBeforeEachDay) {
  const int64_t d = 86400;
  // The later date is listed first, so the result is right only if the points are ordered by day
  // before the search.
  std::vector<OutstandingSharePoint> points = {{day_of(2024, 6, 3), 1.2e9}, {day_of(2024, 1, 2), 1e9}};
  HistoryCandidate c;
  c.label = "pytdx_sidecar_native_history";
  // Bars sit seven hours into their day. 25e6 / 1e9 × 100 gives 2.5 for March, and 24e6 / 1.2e9 ×
  // 100 gives 2.0 on June 3, the very day of the second point.
  c.bars = {turnover_bar(day_of(2023, 12, 29) * d + 25200, 1e6, 7.0), turnover_bar(day_of(2024, 3, 1) * d + 25200, 25e6),
            turnover_bar(day_of(2024, 6, 3) * d + 25200, 24e6), turnover_bar(day_of(2024, 6, 4) * d + 25200, std::nullopt, 3.0)};
  HistoryCandidate out = apply_outstanding_share_turnover(c, daily_query(), points, kTurnoverNow);
  ASSERT_EQ(out.bars.size(), 4u);
  EXPECT_EQ(out.bars[0].turnover, 7.0);  // before the first point: kept
  EXPECT_EQ(out.bars[1].turnover, 2.5);
  EXPECT_EQ(out.bars[2].turnover, 2.0);
  EXPECT_FALSE(out.bars[3].turnover.has_value());  // no volume
  EXPECT_EQ(out.label, c.label);
  EXPECT_EQ(out.parsed_rows, 4u);
  EXPECT_TRUE(candidate_report(out).is_object());
  EXPECT_FALSE(out.error.has_value());

  // An empty list clears the turnover of every bar, even the 7.0 set beforehand.
  HistoryCandidate cleared = apply_outstanding_share_turnover(c, daily_query(), {}, kTurnoverNow);
  for (const auto& b : cleared.bars) EXPECT_FALSE(b.turnover.has_value());
  // A list whose only point has zero shares is not the same as an empty one: bars keep what they
  // had. That includes the bar without volume, which loses its 3.0 when a usable point applies.
  HistoryCandidate kept = apply_outstanding_share_turnover(c, daily_query(), {{0, 0.0}}, kTurnoverNow);
  EXPECT_EQ(kept.bars[0].turnover, 7.0);
  EXPECT_EQ(kept.bars[3].turnover, 3.0);
  EXPECT_FALSE(kept.bars[1].turnover.has_value());
}

TEST(HistoryTurnover, UntouchedCandidatesAndTheKeptNextTime) {
  HistoryCandidate baseline;
  baseline.label = "python_baseline_native_history";
  baseline.bars = {turnover_bar(86400, 1e6, 1.0)};
  HistoryCandidate out = apply_outstanding_share_turnover(baseline, daily_query(), {}, kTurnoverNow);
  EXPECT_EQ(out.bars[0].turnover, 1.0);
  // The report is still null, so the candidate was returned as it came and not rebuilt.
  EXPECT_TRUE(out.report.is_null());

  HistoryCandidate failed = failed_candidate("pytdx_sidecar_native_history", "pytdx_sidecar_empty");
  EXPECT_EQ(apply_outstanding_share_turnover(failed, daily_query(), {}, kTurnoverNow).error, "pytdx_sidecar_empty");

  HistoryCandidate with_next;
  with_next.label = "pytdx_sidecar_native_history";
  with_next.bars = {turnover_bar(1699900000, 5e6)};
  // Rewriting the payload must not lose this next time, which exists only in the report. The
  // turnover itself is 5e6 / 1e9 × 100 = 0.5.
  with_next.report = {{"next_time", 1700000000}};
  out = apply_outstanding_share_turnover(with_next, daily_query(), {{0, 1e9}}, kTurnoverNow);
  EXPECT_EQ(candidate_next_time(out), 1700000000);
  EXPECT_DOUBLE_EQ(*out.bars[0].turnover, 0.5);
}

TEST(HistoryTurnover, FloatShareRows) {
  // Row two shows float_shares winning over float_share. The text "n/a", the zero, code 100001
  // without an exchange and the bare string are left out. Numeric codes and padded number texts
  // are accepted, and the exchange hint "sh" puts 000004 under SH, while 000001 without a hint
  // goes to SZ. `data` is ignored because `rows` exists.
  json doc = {{"rows",
               json::array({{{"stock_code", "600000"}, {"exchange", "SSE"}, {"float_share", "15000000000"}},
                            {{"symbol", "000001"}, {"float_shares", 2.0e9}, {"float_share", 3.0e9}},
                            {{"code", 1}, {"symbol", "600001"}, {"float_share", "n/a"}},
                            {{"code", 600002}, {"float_share", 0}},
                            {{"code", 600003}, {"float_share", " 4.5e8 "}},
                            {{"code", "000004"}, {"exchange", "sh"}, {"float_share", 7}},
                            {{"code", "100001"}, {"float_share", 7}},
                            "not a row"})},
              {"data", json::array({{{"code", "600009"}, {"float_share", 1}}})}};
  FloatShareMap map = float_share_map_from_document(doc);
  EXPECT_EQ(map, (FloatShareMap{{"SH:600000", 1.5e10}, {"SZ:000001", 2.0e9}, {"SH:600003", 4.5e8},
                                {"SH:000004", 7}}));
  EXPECT_EQ(float_share_map_from_document({{"data", json::array({{{"code", "600009"}, {"float_share", 1}}})}}),
            (FloatShareMap{{"SH:600009", 1}}));
  // A `rows` member of the wrong type still blocks `data`; the fallback applies only when `rows`
  // is absent.
  EXPECT_TRUE(float_share_map_from_document(
                  {{"rows", json::object()}, {"data", json::array({{{"code", "600009"}, {"float_share", 1}}})}})
                  .empty());
}

// Provides separate data and log folders for each test, since googletest builds a new fixture
// object every time. The file lies at the default place below the data folder, so a test must also
// unset the path variable to have it used.
class FundamentalsFallback : public ::testing::Test {
 protected:
  void write(const std::string& float_share) {
    write_gz(file_, json({{"rows", json::array({{{"stock_code", "600000"}, {"exchange", "SSE"},
                                                  {"float_share", float_share}}})}})
                        .dump());
  }
  // Must stay declared before file_, whose initializer calls data_.path(); members are initialized
  // in declaration order.
  test::TempDir data_, logs_;
  fs::path file_ = data_.path() / "runtime" / "market_data_cache" / "market-fundamentals.json.gz";
};

TEST_F(FundamentalsFallback, StockWithoutTimelineUsesTheFileAndLogsOnce) {
  write("15000000000");
  env::ScopedOverride no_env({{"ORV_MARKET_FUNDAMENTALS_PATH", std::nullopt}});
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kTurnoverNow));
  // The timeline is present, but its one row has an unusable date, so it yields no point and the
  // fallback applies as if it were absent.
  json no_timeline = {{"detail", {{"outstanding_share_timeline", json::array({{{"date", "bad"}}})}}}};
  // A symbol text no other test uses: the logged set lives for the process.
  const std::string symbol = "sh600000";
  auto t = outstanding_share_timeline(symbol, no_timeline, true, data_.path(), logs_.path(), now);
  EXPECT_EQ(t.source, ShareTimelineSource::market_fundamentals_static);
  EXPECT_EQ(t.points, (std::vector<OutstandingSharePoint>{{0, 1.5e10}}));
  // The second call must return the same figure but add no log line.
  t = outstanding_share_timeline(symbol, json(nullptr), true, data_.path(), logs_.path(), now);
  EXPECT_EQ(t.points.size(), 1u);
  EXPECT_EQ(share_timeline_source_text(t.source), "market_fundamentals_static");

  auto lines = test::wait_for_lines(logs_.path() / "history_request_events.log", 1);
  // The wait above can end as soon as one line exists. The pause gives a wrongly written second
  // line time to arrive before the file is read again and counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  lines = test::finished_lines(logs_.path() / "history_request_events.log");
  ASSERT_EQ(lines.size(), 1u);
  json event = json::parse(lines[0]);
  EXPECT_EQ(event["event"], "history.outstanding_share_fallback");
  EXPECT_EQ(event["symbol"], symbol);
  EXPECT_EQ(event["fundamentals_key"], "SH:600000");
  EXPECT_EQ(event["float_share"], 1.5e10);
  EXPECT_EQ(event["source"], "market_fundamentals_static");
  EXPECT_EQ(event["ts"], "2026-12-16T02:02:00+00:00");

  // Funds and indices never fall back; a timeline from the answer wins.
  t = outstanding_share_timeline("600000", json(nullptr), false, data_.path(), logs_.path(), now);
  EXPECT_EQ(t.source, ShareTimelineSource::none);
  EXPECT_TRUE(t.points.empty());
  json with_timeline = {
      {"detail", {{"outstanding_share_timeline", json::array({{{"date", "2024-01-02"}, {"outstanding_share", 9}}})}}}};
  // The fundamentals file still exists here, so this shows that one usable point in the answer is
  // enough to pass it over.
  t = outstanding_share_timeline(symbol, with_timeline, true, data_.path(), logs_.path(), now);
  EXPECT_EQ(t.source, ShareTimelineSource::capabilities);
  EXPECT_EQ(t.points, (std::vector<OutstandingSharePoint>{{day_of(2024, 1, 2), 9}}));
}

TEST_F(FundamentalsFallback, TableIsReadAgainOnlyWhenPathOrTimeChanges) {
  env::ScopedOverride no_env({{"ORV_MARKET_FUNDAMENTALS_PATH", std::nullopt}});
  write("100");
  EXPECT_EQ(lookup_float_share(data_.path(), "SH:600000"), 100);
  // The time is kept so that it can be put back after the next write, leaving changed content
  // behind an unchanged path and time.
  const auto stamp = fs::last_write_time(file_);
  write("200");
  fs::last_write_time(file_, stamp);
  EXPECT_EQ(lookup_float_share(data_.path(), "SH:600000"), 100);  // same path and time: not read
  // Moving the time by whole seconds makes the change visible without relying on how finely the
  // file system records times.
  fs::last_write_time(file_, stamp + std::chrono::seconds(5));
  EXPECT_EQ(lookup_float_share(data_.path(), "SH:600000"), 200);

  // The setting names another regular file; a folder or a missing file does not count.
  test::TempDir other;
  fs::path named = other.path() / "f.json.gz";
  write_gz(named, R"({"data":[{"code":"600000","float_share":300}]})");
  {
    env::ScopedOverride set({{"ORV_MARKET_FUNDAMENTALS_PATH", named.string()}});
    // The path differs from the one read before, so the table is rebuilt. This also covers a
    // document with `data` in place of `rows`.
    EXPECT_EQ(lookup_float_share(data_.path(), "SH:600000"), 300);
  }
  {
    env::ScopedOverride set({{"ORV_MARKET_FUNDAMENTALS_PATH", other.path().string()}});
    EXPECT_EQ(market_fundamentals_path(data_.path()), file_);
  }
  // An unreadable file gives an empty table.
  std::ofstream(file_, std::ios::trunc) << "not gzip";
  // Set after the temporary stream has closed at the end of its statement, because its final write
  // would otherwise replace the chosen time.
  fs::last_write_time(file_, stamp + std::chrono::seconds(9));
  EXPECT_EQ(lookup_float_share(data_.path(), "SH:600000"), std::nullopt);
  // Without the file there is no path at all, and the lookup must answer none instead of serving
  // an older table.
  fs::remove(file_);
  EXPECT_EQ(market_fundamentals_path(data_.path()), std::nullopt);
  EXPECT_EQ(lookup_float_share(data_.path(), "SH:600000"), std::nullopt);
}

}  // namespace
}  // namespace orv::history
