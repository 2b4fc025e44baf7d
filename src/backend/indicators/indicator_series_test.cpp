#include "backend/indicators/indicator_series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload_text.hpp"
#include "json_reader.hpp"

namespace orv::indicators {
namespace {

using nlohmann::json;

Series series_of(const std::vector<std::pair<int64_t, std::optional<double>>>& rows) {
  Series out;
  for (auto& [t, v] : rows) out.push_back(SeriesPoint{v.has_value(), v.value_or(0), t});
  return out;
}

Series constant_closes(int64_t first, int64_t step, std::size_t n, double value) {
  Series out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({true, value, first + static_cast<int64_t>(i) * step});
  return out;
}

const OptSeries& column(const SeriesPayload& p, std::string_view name) {
  for (const auto& [n, c] : p.columns)
    if (n == name) return c;
  static const OptSeries none;
  ADD_FAILURE() << "no column " << name;
  return none;
}

TEST(IndicatorSeriesTest, RoundingHalvesAwayFromZeroOnTheDoubleProduct) {
  struct Case {
    double in;
    int k;
    std::optional<double> out;
  } cases[] = {
      {1.23455, 4, 1.2346},  // 12345.5 exactly: away from zero
      {0.00015, 4, 0.0001},  // the product is just below 1.5
      {-1.23455, 4, -1.2346},
      {1234.567, 2, 1234.57},
      {10.12346, 4, 10.1235},
      {std::nan(""), 4, std::nullopt},
      {INFINITY, 2, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to(c.in, c.k), c.out) << c.in;
}

TEST(IndicatorSeriesTest, RollingMeanNeedsAWholeWindowOfPresentValues) {
  OptSeries v = {1, 2, std::nullopt, 4, 5, 6};
  EXPECT_EQ(rolling_mean(v, 2), (OptSeries{std::nullopt, 1.5, std::nullopt, std::nullopt, 4.5, 5.5}));
  EXPECT_EQ(rolling_mean(v, 0), OptSeries(6));
  EXPECT_EQ(rolling_mean(v, 7), OptSeries(6));
}

TEST(IndicatorSeriesTest, AsOfAlignmentCarriesTheLastValueForward) {
  Series s = series_of({{30, 3.0}, {10, 1.0}, {20, std::nullopt}, {10, 1.5}});
  std::vector<int64_t> targets = {5, 10, 15, 20, 40};
  // Sorted stably by t: (10,1.0), (10,1.5), (30,3.0); the later of equal times wins.
  EXPECT_EQ(align_asof(s, targets), (OptSeries{std::nullopt, 1.5, 1.5, 1.5, 3.0}));
}

TEST(IndicatorSeriesTest, ReadersSkipFloatTimesAndKeepMissingValues) {
  json payload = json::parse(R"({"s":"ok","t":[1,2.0,3,4],"c":[10,11,null,"x"],"v":[1,2,3,4],"ma15":[5,6,7]})");
  Series closes = read_close_series(payload);
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0].t, 1);
  EXPECT_TRUE(closes[0].present);
  EXPECT_FALSE(closes[1].present);
  EXPECT_EQ(read_value_series(payload, "ma15").size(), 2u);  // stops at the shorter array, float t skipped
  EXPECT_EQ(read_value_series(payload, "ma30").size(), 3u);  // falls back to v
  EXPECT_TRUE(read_close_series(json::array()).empty());

  auto doc = cme::JsonDocument::parse(payload.dump());
  ASSERT_TRUE(doc);
  CloseRows rows = read_close_rows(doc->root());
  EXPECT_EQ(rows.times, (std::vector<int64_t>{1, 3, 4}));
  ASSERT_EQ(rows.closes.size(), 3u);
  EXPECT_EQ(rows.closes[2].t, 4);
  EXPECT_FALSE(rows.closes[2].present);
}

TEST(IndicatorSeriesTest, RelativeStrengthEdgeCases) {
  // A zero benchmark close nulls that bar and the next window - 1.
  Series stock = constant_closes(100, 10, 6, 10.0);
  Series bench = series_of({{100, 5.0}, {110, 5.0}, {120, 0.0}, {130, 5.0}, {140, 5.0}, {150, 5.0}});
  SeriesPayload p = relative_strength_series(stock, bench, 2, std::nullopt);
  EXPECT_EQ(column(p, "stock_rs"), (OptSeries{std::nullopt, 0.0, std::nullopt, std::nullopt, 0.0, 0.0}));
  EXPECT_EQ(column(p, "sw1_rs"), OptSeries(6));
  EXPECT_EQ(series_payload_text(p),
            R"({"s":"ok","stock_rs":[null,0.0,null,null,0.0,0.0],"sw1_code":"","sw1_name":"","sw1_rs":[null,null,null,null,null,null],"sw2_code":"","sw2_name":"","sw2_rs":[null,null,null,null,null,null],"t":[100,110,120,130,140,150]})");

  // A benchmark that starts late: nulls until it starts, then window - 1 more.
  Series late = series_of({{130, 5.0}});
  EXPECT_EQ(column(relative_strength_series(stock, late, 2, std::nullopt), "stock_rs"),
            (OptSeries{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.0, 0.0}));
  // A window of 1 gives 0; one longer than the series gives nulls.
  EXPECT_EQ(column(relative_strength_series(stock, bench, 1, std::nullopt), "stock_rs")[0], 0.0);
  EXPECT_EQ(column(relative_strength_series(stock, bench, 7, std::nullopt), "stock_rs"), OptSeries(6));

  // A rising ratio: (ratio / mean - 1) * 100, rounded in the writer.
  Series rising = series_of({{1, 10.0}, {2, 11.0}, {3, 12.0}});
  Series flat = series_of({{1, 1.0}, {2, 1.0}, {3, 1.0}});
  SeriesPayload r = relative_strength_series(rising, flat, 3, Membership{"801", "Bank", "802", "City"});
  EXPECT_EQ(series_payload_json(r)["stock_rs"], json::parse("[null,null,9.0909]"));
  EXPECT_EQ(series_payload_json(r)["sw1_name"], "Bank");
}

TEST(IndicatorSeriesTest, Ma750NeedsSevenHundredFiftyCloses) {
  Series closes = constant_closes(0, 60, 760, 2.0);
  Series ma = ma750_series(closes);
  ASSERT_EQ(ma.size(), 760u);
  EXPECT_FALSE(ma[748].present);
  EXPECT_TRUE(ma[749].present);
  EXPECT_DOUBLE_EQ(ma[759].value, 2.0);
  for (const auto& p : ma750_series(constant_closes(0, 60, 749, 2.0))) EXPECT_FALSE(p.present);
}

TEST(IndicatorSeriesTest, MaRecordsSpreadNeedsTwoNonZeroValues) {
  std::vector<int64_t> targets = {10};
  auto one = [](double v) { return Series{{true, v, 5}}; };
  struct Case {
    Series a, b, c;
    std::optional<double> spread;
  } cases[] = {
      {one(10), one(11), one(12), 20.0},
      {one(10), Series{}, Series{}, std::nullopt},
      {one(10), one(0), one(12.5), 25.0},
      {one(0), one(0), one(12), std::nullopt},
  };
  for (const auto& c : cases) {
    auto rows = ma_records(targets, c.a, c.b, c.c);
    ASSERT_EQ(rows.size(), 1u);
    if (c.spread)
      EXPECT_NEAR(*rows[0].spread, *c.spread, 1e-9);
    else
      EXPECT_FALSE(rows[0].spread);
  }
}

// 15-minute rows of one trading day at +08:00 (09:45 ... 11:30, 13:15 ... 15:00).
std::vector<int64_t> fifteen_minute_day(int64_t day_start_utc) {
  std::vector<int64_t> out;
  for (int m : {9 * 60 + 45, 10 * 60, 10 * 60 + 15, 10 * 60 + 30, 10 * 60 + 45, 11 * 60, 11 * 60 + 15, 11 * 60 + 30,
                13 * 60 + 15, 13 * 60 + 30, 13 * 60 + 45, 14 * 60, 14 * 60 + 15, 14 * 60 + 30, 14 * 60 + 45, 15 * 60})
    out.push_back(day_start_utc - 28800 + m * 60);
  return out;
}

TEST(IndicatorSeriesTest, BucketsFollowHalfDaySessions) {
  const int64_t day = 19723LL * 86400;  // 2024-01-01
  std::vector<int64_t> fine = fifteen_minute_day(day);
  // Spreads grow with the row number: ma15 fixed at 100, ma30 100 + i.
  Series a, b, c;
  for (std::size_t i = 0; i < fine.size(); ++i) {
    a.push_back({true, 100.0, fine[i]});
    b.push_back({true, 100.0 + static_cast<double>(i), fine[i]});
  }
  // "30": every second 15-minute row closes a bucket of its session.
  std::vector<int64_t> main30;
  for (std::size_t i = 1; i < fine.size(); i += 2) main30.push_back(fine[i]);
  auto rows = bucket_ma_records(main30, fine, a, b, c, 2);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(*rows[0].spread, 0.0);  // rows 0 (equal averages: spread 0) and 1
  EXPECT_NEAR(*rows[1].spread, 2.0, 1e-9);  // rows 2 and 3: the smaller spread
  EXPECT_EQ(*rows[1].ma30, 103.0);          // the bucket's last row
  EXPECT_EQ(rows[3].t, main30[3]);

  // An odd session: a 30-minute bar with no bucket since the previous one gets nothing.
  std::vector<int64_t> fine_odd(fine.begin() + 1, fine.end());  // the morning now has 7 rows
  std::vector<int64_t> main = {fine[2], fine[2] + 60, fine[8]};
  auto odd = bucket_ma_records(main, fine_odd, a, b, c, 2);
  ASSERT_EQ(odd.size(), 3u);
  EXPECT_EQ(*odd[0].ma30, 102.0);  // bucket of rows 1 and 2
  EXPECT_FALSE(odd[1].ma15);       // no bucket in (fine[2], fine[2] + 60]
  EXPECT_FALSE(odd[1].spread);
  // fine[7] (11:30) ends the morning as a single-row bucket, the last one up to
  // fine[8]; the spread is the smallest of the buckets 3-4, 5-6 and 7.
  EXPECT_EQ(*odd[2].ma30, 107.0);
  EXPECT_NEAR(*odd[2].spread, 3.0, 1e-9);

  // "60": four rows per bucket.
  std::vector<int64_t> main60 = {fine[3], fine[7], fine[11], fine[15]};
  auto hourly = bucket_ma_records(main60, fine, a, b, c, 4);
  ASSERT_EQ(hourly.size(), 4u);
  EXPECT_EQ(*hourly[1].ma30, 107.0);
  EXPECT_NEAR(*hourly[1].spread, 4.0, 1e-9);
}

TEST(IndicatorSeriesTest, WindowCut) {
  SeriesPayload p;
  p.t = {10, 20, 30, 40, 50};
  p.columns.emplace_back("v", OptSeries{1, 2, 3, 4, 5});
  struct Case {
    int64_t from, to;
    uint64_t countback;
    std::vector<int64_t> t;
  } cases[] = {
      {0, 0, 0, {10, 20, 30, 40, 50}},
      {0, 35, 2, {20, 30}},
      {25, 0, 0, {30, 40, 50}},
      {45, 50, 3, {30, 40, 50}},  // fewer than countback inside [from, to]: the last countback up to `to`
      {45, 50, 1, {50}},
      {0, 5, 0, {}},
  };
  for (const auto& c : cases) {
    auto cut = slice_indicator_payload(p, c.from, c.to, c.countback);
    if (c.t.empty()) {
      EXPECT_FALSE(cut);
      continue;
    }
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->t, c.t) << c.from << " " << c.to << " " << c.countback;
    EXPECT_EQ(cut->columns[0].second.size(), c.t.size());
  }
}

TEST(IndicatorSeriesTest, PayloadTextEqualsTheGenericValueText) {
  // The one-buffer writer against the generic value of the same payload
  // written member by member: nulls, non-finite values, rounding halves,
  // negatives, large and tiny values, escaped membership texts.
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> exponent(-7, 14);
  const double specials[] = {0.0, -0.0, 0.00005, -0.00005, 1.23455, 99.99995, NAN, INFINITY, -INFINITY, 1e300};
  for (int round = 0; round < 40; ++round) {
    SeriesPayload p;
    const int n = round * 25;
    for (int i = 0; i < n; ++i) p.t.push_back(1700000000 + i * 60 - (round == 3 ? 1800000000 : 0));
    for (const char* name : {"ma15", "spread_bg_pct", "a", "zz"}) {
      OptSeries column;
      for (int i = 0; i < n; ++i) {
        if (i % 7 == 0) column.push_back(std::nullopt);
        else if (i % 11 == 0) column.push_back(specials[i % std::size(specials)]);
        else column.push_back(unit(rng) * std::pow(10.0, exponent(rng)));
      }
      p.columns.emplace_back(name, std::move(column));
    }
    if (round % 2) p.membership = Membership{"801\"x", "银行\n", "", "\\b\x01"};
    EXPECT_EQ(series_payload_text(p), history::json_text(series_payload_json(p))) << round;
  }
}

}  // namespace
}  // namespace orv::indicators
