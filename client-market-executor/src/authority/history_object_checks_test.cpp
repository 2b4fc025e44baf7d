/*
 * Drives both validators from tables of small edits to a valid fixture. Each row gets a fresh
 * copy, edits it and states whether it must still pass. For a refused row the tests also compare
 * the error, which must carry the key as it stands after the edit.
 */
#include "authority/history_object_checks.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace cme {
namespace {

// A valid baseline that sits on the edge of several rules: one row, t_min equal to t_max, and one
// date for both ends. Lowering a single value is therefore enough to break a rule, as t_max 99
// against t_min 100 does.
HistoryObject minute_object() {
  HistoryObject o;
  o.key = "futures/history/v1/objects/a.arrow";
  o.bytes = 10;
  o.sha256 = std::string(64, 'a');
  o.period = "5m";
  o.segment = "s";
  o.trading_month = "2501";
  o.rows = 1;
  o.t_min = 100;
  o.t_max = 100;
  o.first_trading_date = 20250101;
  o.last_trading_date = 20250101;
  return o;
}

TEST(HistoryObjectChecks, HistoryObjectRules) {
  struct Row {
    const char* name;
    std::function<void(HistoryObject&)> edit;
    // The name the object is filed under, kept apart from o.period so that a row can make the two
    // disagree.
    std::string period;
    bool ok;
  };
  // The "1d" rows change the filing name along with the object's period, so the names agree and
  // the trading month alone decides the result.
  const std::vector<Row> rows = {
      {"as built", [](HistoryObject&) {}, "5m", true},
      {"single full stop in the key", [](HistoryObject& o) { o.key = "a/./b"; }, "5m", true},
      {"two full stops", [](HistoryObject& o) { o.key = "futures/history/v1/objects/a/../b"; }, "5m", false},
      {"leading slash", [](HistoryObject& o) { o.key = "/a"; }, "5m", false},
      {"empty key", [](HistoryObject& o) { o.key.clear(); }, "5m", false},
      {"bytes 0", [](HistoryObject& o) { o.bytes = 0; }, "5m", false},
      {"upper-case digest", [](HistoryObject& o) { o.sha256[5] = 'A'; }, "5m", false},
      {"digest of 63", [](HistoryObject& o) { o.sha256.pop_back(); }, "5m", false},
      {"digest of 65", [](HistoryObject& o) { o.sha256 += 'a'; }, "5m", false},
      {"filed under another period", [](HistoryObject&) {}, "1m", false},
      {"empty segment", [](HistoryObject& o) { o.segment.clear(); }, "5m", false},
      {"no rows", [](HistoryObject& o) { o.rows = 0; }, "5m", false},
      {"t_min 0", [](HistoryObject& o) { o.t_min = 0; }, "5m", false},
      {"t_max below t_min", [](HistoryObject& o) { o.t_max = 99; }, "5m", false},
      {"first date 0", [](HistoryObject& o) { o.first_trading_date = 0; }, "5m", false},
      {"last date before first", [](HistoryObject& o) { o.last_trading_date = 20241231; }, "5m", false},
      {"5m without month", [](HistoryObject& o) { o.trading_month.reset(); }, "5m", false},
      {"1d with month", [](HistoryObject& o) { o.period = "1d"; }, "1d", false},
      {"1d without month", [](HistoryObject& o) { o.period = "1d"; o.trading_month.reset(); }, "1d", true},
  };
  for (const Row& row : rows) {
    HistoryObject o = minute_object();
    row.edit(o);
    auto r = validate_history_object(o, row.period);
    EXPECT_EQ(r.has_value(), row.ok) << row.name;
    if (!r) {
      // The key is read after the edit, so the "empty key" row expects an error with an empty key.
      EXPECT_EQ(r.error(), (AuthorityError{AuthorityErrorKind::kObjectReferenceInvalid, o.key})) << row.name;
    }
  }
}

// A valid baseline that takes both branches of the per-period check: "1m" has 10 rows with
// coverage, "5m" has none with null coverage, and 10 + 0 equals rows.
HotPackObject pack() {
  HotPackObject p;
  p.key = "futures/history/v1/hot/a.pack";
  p.bytes = 5;
  p.sha256 = std::string(64, 'b');
  p.rows = 10;
  p.limit_per_period = 100;
  p.rows_by_period = {{"1m", 10}, {"5m", 0}};
  p.coverage_by_period = {{"1m", HotPackCoverage{10, 5, 9, 20250101, 20250102}}, {"5m", std::nullopt}};
  return p;
}

TEST(HistoryObjectChecks, HotPackRules) {
  struct Row {
    const char* name;
    std::function<void(HotPackObject&)> edit;
    bool ok;
  };
  // In the null coverage row the total is raised to 13 to match 10 + 3, so the sum agrees and only
  // the null coverage can cause the refusal.
  const std::vector<Row> rows = {
      {"as built", [](HotPackObject&) {}, true},
      {"rows for a null coverage", [](HotPackObject& p) { p.rows_by_period["5m"] = 3; p.rows = 13; }, false},
      {"coverage for a period without count", [](HotPackObject& p) {
         // One count against two coverages differs in size, so the pack is refused before the walk
         // over the periods begins.
         p.rows_by_period = {{"1m", 10}};
         p.coverage_by_period = {{"1m", HotPackCoverage{10, 5, 9, 20250101, 20250102}}, {"5m", std::nullopt}};
       }, false},
      {"names differ", [](HotPackObject& p) {
         // Both maps still hold two entries, so the size check passes and the comparison of names
         // has to refuse the pack.
         p.coverage_by_period.erase("5m");
         p.coverage_by_period["15m"] = std::nullopt;
       }, false},
      {"sum differs", [](HotPackObject& p) { p.rows = 11; }, false},
      {"coverage rows differ", [](HotPackObject& p) { p.coverage_by_period["1m"]->rows = 9; }, false},
      {"limit 0", [](HotPackObject& p) { p.limit_per_period = 0; }, false},
      {"no periods", [](HotPackObject& p) { p.rows_by_period.clear(); p.coverage_by_period.clear(); }, false},
      {"coverage t_max below t_min", [](HotPackObject& p) { p.coverage_by_period["1m"]->t_max = 4; }, false},
      {"bad key", [](HotPackObject& p) { p.key = "a..b"; }, false},
      {"counts overflowing to the total", [](HotPackObject& p) {
         p.rows_by_period = {{"1m", 10}, {"5m", ~std::uint64_t{0}}};
         // The "5m" coverage repeats the huge count, so the two agree and the per-period rules
         // pass. The wrapped sum equals rows as well, which leaves the overflow test as the one
         // rule that refuses this pack.
         p.coverage_by_period = {{"1m", HotPackCoverage{10, 5, 9, 20250101, 20250102}},
                                 {"5m", HotPackCoverage{~std::uint64_t{0}, 5, 9, 20250101, 20250102}}};
         p.rows = 9;  // 10 + (2^64 - 1) wraps to 9
       }, false},
  };
  for (const Row& row : rows) {
    HotPackObject p = pack();
    row.edit(p);
    auto r = validate_hot_pack_object(p);
    EXPECT_EQ(r.has_value(), row.ok) << row.name;
    if (!r) {
      // Comparing the rendered text also fixes the form of the message, with the key in quotes.
      EXPECT_EQ(render_authority_error(r.error()), "ObjectReferenceInvalid(\"" + p.key + "\")") << row.name;
    }
  }
}

}  // namespace
}  // namespace cme
