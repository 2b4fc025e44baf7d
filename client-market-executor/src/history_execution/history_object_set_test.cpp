#include "history_execution/history_object_set.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace cme {
namespace {

DecodedHistoryRow object_set_row(std::int64_t t, std::optional<std::string> period = std::nullopt) {
  DecodedHistoryRow r;
  r.row.t = t;
  r.row.open = r.row.high = r.row.low = r.row.close = 10.0;
  r.row.trading_date = 20210104;
  r.period = std::move(period);
  return r;
}

// A planned ordinary object over rows at `times`, and its decoded twin.
std::pair<PlannedHistoryObject, DecodedHistoryObject> object_set_ordinary(std::string key,
                                                                          std::vector<std::int64_t> times) {
  PlannedHistoryObject p;
  p.kind = "ordinary";
  p.key = key;
  p.bytes = 64;
  p.sha256 = std::string(64, 'a');
  p.rows = times.size();
  p.t_min = times.front();
  p.t_max = times.back();
  p.segment = "sealed";
  DecodedHistoryObject d;
  d.key = key;
  d.bytes = 64;
  d.sha256 = p.sha256;
  for (auto t : times) d.rows.push_back(object_set_row(t));
  return {p, d};
}

// A hot pack of two "1m" rows at 100 and 160 and one "1d" row; "5m" is promised 0 rows.
std::pair<PlannedHistoryObject, DecodedHistoryObject> object_set_hot_pack() {
  PlannedHistoryObject p;
  p.kind = "hot_pack";
  p.key = "hot";
  p.bytes = 99;
  p.sha256 = std::string(64, 'h');
  p.rows = 3;
  p.t_min = 100;
  p.t_max = 160;
  p.segment = "hot";
  p.requested_period = "1m";
  p.requested_period_rows = 2;
  p.expected_latest = 160;
  p.rows_by_period = {{"1m", 2}, {"1d", 1}, {"5m", 0}};
  DecodedHistoryObject d;
  d.key = "hot";
  d.bytes = 99;
  d.sha256 = p.sha256;
  d.rows = {object_set_row(50, "1d"), object_set_row(100, "1m"), object_set_row(160, "1m")};
  return {p, d};
}

std::vector<std::int64_t> object_set_times(const std::vector<SourceRow>& rows) {
  std::vector<std::int64_t> out;
  for (const auto& r : rows) out.push_back(r.t);
  return out;
}

TEST(HistoryObjectSet, ValidSetsFlattenInPlanOrder) {
  auto [pa, da] = object_set_ordinary("a", {10, 20});
  auto [pb, db] = object_set_ordinary("b", {30, 40, 50});
  const std::vector<PlannedHistoryObject> planned{pa, pb};
  auto rows = validate_history_objects(planned, {db, da});
  ASSERT_TRUE(rows) << rows.error().code;
  EXPECT_EQ(object_set_times(*rows), (std::vector<std::int64_t>{10, 20, 30, 40, 50}));

  auto [ph, dh] = object_set_hot_pack();
  const std::vector<PlannedHistoryObject> hot{ph};
  auto hot_rows = validate_history_objects(hot, {dh});
  ASSERT_TRUE(hot_rows) << hot_rows.error().code;
  EXPECT_EQ(object_set_times(*hot_rows), (std::vector<std::int64_t>{100, 160}));
}

TEST(HistoryObjectSet, EachFailureHasItsCode) {
  using Spoil = std::function<void(std::vector<PlannedHistoryObject>&, std::vector<DecodedHistoryObject>&)>;
  struct Case {
    const char* name;
    bool hot;
    Spoil spoil;
    const char* code;
  };
  const Case cases[] = {
      {"one more decoded object", false,
       [](auto&, auto& d) { d.push_back(object_set_ordinary("x", {1}).second); }, "history_objects_missing"},
      {"one fewer decoded object", false, [](auto&, auto& d) { d.pop_back(); }, "history_objects_missing"},
      {"decoded key twice", false, [](auto&, auto& d) { d[1].key = d[0].key; }, "history_object_duplicate"},
      {"planned key twice", false, [](auto& p, auto&) { p[1] = p[0]; }, "history_object_missing"},
      {"unplanned key", false, [](auto&, auto& d) { d[1].key = "zz"; }, "history_object_missing"},
      {"bytes differ", false, [](auto&, auto& d) { d[0].bytes += 1; }, "history_object_identity_mismatch"},
      {"digest differs", false, [](auto&, auto& d) { d[0].sha256[0] = 'b'; }, "history_object_identity_mismatch"},
      {"one row fewer", false, [](auto&, auto& d) { d[1].rows.pop_back(); }, "history_object_identity_mismatch"},
      {"ordinary row names a period", false, [](auto&, auto& d) { d[0].rows[0].period = "1m"; },
       "history_object_period_invalid"},
      {"unknown kind", false, [](auto& p, auto&) { p[0].kind = "boundary_no_data"; },
       "history_object_period_invalid"},
      {"hot row without period", true, [](auto&, auto& d) { d[0].rows[0].period.reset(); },
       "history_object_period_invalid"},
      {"a row of a period promised 0 rows", true,
       [](auto& p, auto& d) {
         d[0].rows[0].period = "5m";
         p[0].rows_by_period["1d"] = 1;
       },
       "history_object_period_count_invalid"},
      {"period count differs", true, [](auto& p, auto&) { p[0].rows_by_period["1d"] = 2; },
       "history_object_period_count_invalid"},
      {"requested rows null", true, [](auto& p, auto&) { p[0].requested_period_rows.reset(); },
       "history_object_period_count_invalid"},
      {"requested rows differ", true, [](auto& p, auto&) { p[0].requested_period_rows = 3; },
       "history_object_period_count_invalid"},
      {"no requested period keeps no row", true,
       [](auto& p, auto&) {
         p[0].requested_period.reset();
         p[0].requested_period_rows = 0;
       },
       "history_object_time_coverage_invalid"},
      {"last row a second early", false, [](auto& p, auto&) { p[1].t_max += 1; },
       "history_object_time_coverage_invalid"},
      {"first row late", false, [](auto& p, auto&) { p[0].t_min -= 1; }, "history_object_time_coverage_invalid"},
      {"equal times", false, [](auto&, auto& d) { d[1].rows[1].row.t = d[1].rows[0].row.t; },
       "history_object_time_coverage_invalid"},
  };
  for (const Case& c : cases) {
    std::vector<PlannedHistoryObject> planned;
    std::vector<DecodedHistoryObject> decoded;
    if (c.hot) {
      auto [p, d] = object_set_hot_pack();
      planned = {p};
      decoded = {d};
    } else {
      auto [pa, da] = object_set_ordinary("a", {10, 20});
      auto [pb, db] = object_set_ordinary("b", {30, 40, 50});
      planned = {pa, pb};
      decoded = {da, db};
    }
    c.spoil(planned, decoded);
    const auto got = validate_history_objects(planned, std::move(decoded));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace cme
