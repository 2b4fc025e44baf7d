/*
 * Tests the servability checks and the reply writing of history candidates. Where an answer can be
 * reached in two ways, the tests run both on the same input and require equal results: payload
 * against bars, deferred report against written report, direct text against serialised JSON. The
 * servability tests share a window from 1000 to 5000 and a valid bar at 2000, whose copies are
 * spoiled in one respect to make the faulty cases.
 */
#include "backend/history/history_candidate_checks.hpp"

#include "backend/history/history_payload_text.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/history/history_window.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace orv::history {
namespace {

using nlohmann::json;

// The window from 1000 to 5000 ends far before this clock, so those requests are historical, not
// live.
constexpr int64_t kChecksNow = 1781000000;

// A request for bars from 1000 to 5000 at `resolution`, `countback` of them.
HistoryQuery window_query(const char* resolution, int64_t countback) {
  HistoryQuery q;
  q.resolution = resolution;
  q.from = 1000;
  q.to = 5000;
  q.countback = countback;
  return q;
}

// A bar at 2000 inside that window, its prices and volume 1.
HistoryBar unit_bar() {
  // Tests spoil one member of a copy, so everything else here has to stay valid for the window.
  HistoryBar b;
  b.t = 2000;
  b.open = b.high = b.low = b.close = 1;
  b.volume = 1;
  return b;
}

TEST(HistoryCandidateChecks, DropNullTurnover) {
  struct Case {
    json turnover;
    bool kept;
  };
  // The empty array is dropped because it holds no non-null element; the string is kept because
  // only an array is treated as a turnover column.
  for (const auto& [turnover, kept] : std::vector<Case>{{json::array({nullptr, nullptr}), false},
                                                         {json::array({nullptr, 1.2}), true},
                                                         {json::array(), false},
                                                         {json("x"), true}}) {
    json p = {{"s", "ok"}, {"turnover", turnover}};
    EXPECT_EQ(drop_null_turnover(p).contains("turnover"), kept) << turnover.dump();
  }
  // The JSON object keeps its keys sorted, so noData comes before s in the dump whatever order
  // they were given in.
  EXPECT_EQ(no_data_marker_payload().dump(), R"({"noData":true,"s":"no_data"})");
}

TEST(HistoryCandidateChecks, InsufficientCoverageFailureOnlyForHistoricalRequests) {
  const std::string prefix(kInsufficientCoveragePrefix);
  // The check also asks for more than 50 characters, so with a prefix one character shorter the
  // bare case below would no longer be recognised.
  ASSERT_EQ(prefix.size(), 51u);
  json bare = {{"candidate_error", prefix}};
  json full = {{"candidate_error", prefix + " rows=3 required=300"}};
  EXPECT_TRUE(is_insufficient_coverage_failure(kChecksNow - 2 * 86400, bare, kChecksNow));
  EXPECT_TRUE(is_insufficient_coverage_failure(kChecksNow - 2 * 86400, full, kChecksNow));
  // One hour back is still inside the 28800 seconds before the clock, so the rejection that passes
  // at two days back is refused here.
  EXPECT_FALSE(is_insufficient_coverage_failure(kChecksNow - 3600, full, kChecksNow));
  EXPECT_FALSE(is_insufficient_coverage_failure(0, full, kChecksNow));
  EXPECT_FALSE(is_insufficient_coverage_failure(kChecksNow - 2 * 86400, {{"candidate_error", "pytdx_sidecar_empty"}}, kChecksNow));
  // nullptr becomes a JSON null, which is not an object and so has no candidate_error to look up.
  EXPECT_FALSE(is_insufficient_coverage_failure(kChecksNow - 2 * 86400, nullptr, kChecksNow));
}

TEST(HistoryCandidateChecks, ServableNeedsLabelStatusAndAValidWindow) {
  const HistoryQuery q = window_query("1D", 2);
  HistoryCandidate c;
  c.label = "pytdx_sidecar_native_history_qfq_shadow";
  const HistoryBar b = unit_bar();
  json ok = udf_history_payload_writer({b}, std::nullopt);
  EXPECT_TRUE(is_servable_candidate(q, c, ok, "pytdx_sidecar_native_history", kChecksNow));
  EXPECT_FALSE(is_servable_candidate(q, c, ok, "server_package", kChecksNow));
  // The marker has no time or price arrays and is servable all the same, since "no_data" is an
  // accepted status.
  EXPECT_TRUE(is_servable_candidate(q, c, no_data_marker_payload(), "pytdx_sidecar_native_history", kChecksNow));
  EXPECT_FALSE(is_servable_candidate(q, c, udf_error_reply("x"), "pytdx_sidecar_native_history", kChecksNow));
  HistoryBar late = b;
  late.t = 9000;  // after `to`
  // The short prefix matches the label, so the refusal comes from the bar at 9000, past the
  // window's end at 5000.
  EXPECT_FALSE(is_servable_candidate(q, c, udf_history_payload_writer({b, late}, {}), "pytdx", kChecksNow));
  c.error = "boom";
  // This payload was accepted above; the candidate's error alone now refuses it.
  EXPECT_FALSE(is_servable_candidate(q, c, ok, "pytdx_sidecar_native_history", kChecksNow));
}

TEST(HistoryCandidateChecks, ServableReplyJudgedFromBarsAsFromItsPayload) {
  const HistoryQuery q = window_query("1D", 2);
  const std::string prefix = "pytdx_sidecar_native_history";
  const HistoryBar b = unit_bar();
  const auto with = [&](std::vector<HistoryBar> bars) {
    HistoryCandidate c;
    c.label = prefix + "_qfq_shadow";
    c.bars = std::move(bars);
    // The count is read from c.bars because the parameter has already been moved from.
    c.parsed_rows = c.bars.size();
    return c;
  };
  HistoryBar late = b, no_price = b, negative = b, twin = b, outside_tick = b;
  late.t = 9000;  // after `to`
  // The faulty bars move to 3000 so that they do not also repeat the first bar's time, which would
  // be a second reason for refusal.
  no_price.t = 3000;
  no_price.low.reset();
  negative.t = 3000;
  negative.volume = -1;
  outside_tick.t = 3000;
  outside_tick.close = std::numeric_limits<double>::infinity();  // written as null

  struct Case {
    const char* name;
    HistoryCandidate candidate;
    bool servable;
  };
  std::vector<Case> cases;
  cases.push_back({"bars in the window", with({b}), true});
  cases.push_back({"no bars: no data", with({}), true});
  // A report that holds a next time but no failure must not stop an empty candidate from being
  // served as no data.
  HistoryCandidate next = with({});
  next.report = {{"next_time", 1500}};
  cases.push_back({"no bars with a next time", next, true});
  cases.push_back({"a bar after to", with({b, late}), false});
  cases.push_back({"a null price", with({b, no_price}), false});
  cases.push_back({"an unwritable price", with({b, outside_tick}), false});
  cases.push_back({"a negative volume", with({b, negative}), false});
  // The twin is an unchanged copy, so both bars stand at 2000 and nothing but the repeated time is
  // wrong.
  cases.push_back({"a repeated time", with({b, twin}), false});
  HistoryCandidate failed = with({b});
  failed.error = "boom";
  cases.push_back({"failed", failed, false});
  HistoryCandidate unimplemented = with({b});
  unimplemented.implemented = false;
  cases.push_back({"not implemented", unimplemented, false});
  HistoryCandidate invalid = with({b});
  invalid.report = {{"validation_errors", {"timestamps_not_sorted"}}};
  cases.push_back({"its report lists a failure", invalid, false});
  HistoryCandidate other = with({b});
  other.label = "server_package_arrow";
  cases.push_back({"another source", other, false});

  // Each candidate goes through both judges, one reading the reply built from it and one reading
  // its bars, so a disagreement shows up under the case's name.
  for (const Case& c : cases) {
    const json reply = history_candidate_reply(c.candidate);
    EXPECT_EQ(is_servable_candidate(q, c.candidate, reply, prefix, kChecksNow), c.servable) << c.name;
    EXPECT_EQ(is_servable_candidate_reply(q, c.candidate, prefix, kChecksNow), c.servable) << c.name;
  }
}

// Served candidates leave their report for later; whether they are servable
// is still what their report and bars together say, for every fault a report
// can name and when the request or clock is not the report's own.
TEST(HistoryCandidateChecks, ServedCandidatesJudgedAsTheirReportWouldJudgeThem) {
  const HistoryQuery q = window_query("1", 10);
  const HistoryBar b = unit_bar();
  HistoryBar later = b, late = b, no_price = b, negative = b, huge = b, small_volume = b;
  // A shared later time keeps the order valid, leaving each bar with just the fault set below; the
  // late bar is then moved on past the window.
  later.t = late.t = no_price.t = negative.t = huge.t = small_volume.t = 3000;
  late.t = 9000;
  no_price.high.reset();
  negative.volume = -2;
  huge.close = 1e305;  // its scaled value is not finite: read back as null
  small_volume.volume = -0.4;  // rounds to -0, not negative
  struct Case {
    const char* name;
    std::vector<HistoryBar> bars;
  };
  const Case cases[] = {
      {"in order", {b, later}},       {"out of order", {later, b}},   {"a repeated time", {b, b}},
      {"a bar after to", {b, late}},  {"a missing price", {b, no_price}}, {"a negative volume", {b, negative}},
      {"an unwritable price", {b, huge}}, {"a volume rounding to zero", {b, small_volume}}, {"no bars", {}},
  };
  // A bar at 3000 is inside the window the report was made for but past this one's end at 2500, so
  // the report's own verdict cannot stand in for this query.
  HistoryQuery other = q;
  other.to = 2500;
  for (const Case& c : cases) {
    for (bool prices_rounded : {false, true}) {
      // Bars said to be rounded are a served candidate's, as the flag promises.
      WindowResult result;
      result.bars = prices_rounded ? rounded_bars(c.bars, false) : c.bars;
      const HistoryCandidate served =
          served_window_candidate("pytdx_sidecar_native_history", std::move(result), q, kChecksNow, prices_rounded);
      ASSERT_TRUE(served.deferred_report) << c.name;
      // The report written out, as every producer stored it before.
      HistoryCandidate written = served;
      // Without the deferred report, is_servable_candidate_reply cannot take its shortcut and has
      // to read the failure from the written report.
      written.deferred_report.reset();
      written.report = candidate_report(served);
      EXPECT_EQ(candidate_failure_code(served), candidate_failure_code(written)) << c.name;
      // The first pair is the report's own query and clock, which allows the shortcut. A clock one
      // second later and a shorter window each force the failure code to be read.
      for (const auto& [query, now] : {std::pair{q, kChecksNow}, std::pair{q, kChecksNow + 1}, std::pair{other, kChecksNow}}) {
        const bool expected =
            !candidate_failure_code(written) && udf_history_bars_servable(written.bars, query, now);
        EXPECT_EQ(is_servable_candidate_reply(query, served, "pytdx", now), expected) << c.name;
        EXPECT_EQ(is_servable_candidate_reply(query, written, "pytdx", now), expected) << c.name;
      }
    }
  }
}

TEST(HistoryCandidateChecks, ServableCandidatePayloadIsTheReplyWrittenOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  HistoryBar plain{1700000060, 10.12345, 11.0, 9.99995, 10.5, 1200.4, 12345.678, std::nullopt};
  HistoryBar turned = plain;
  turned.t = 1700000120;
  turned.turnover = 0.123456;
  // NaN and infinity have no JSON number, and negative zero, 1e300 and a tiny negative are awkward
  // to round; the direct writer must still give the same text as the JSON value.
  HistoryBar odd{1700000180, nan, inf, -0.0, 1e300, std::nullopt, -1e-9, nan};
  struct Case {
    const char* name;
    std::vector<HistoryBar> bars;
    json report;
  };
  // The cases cover the branches of servable_candidate_payload: with and without bars, with and
  // without a next time, and with and without a turnover column.
  const Case cases[] = {
      {"no turnover", {plain, odd}, nullptr},
      {"some turnover", {plain, turned}, json{{"next_time", 1700000000}}},
      {"no bars, next time", {}, json{{"next_time", 1699999999}}},
      {"no bars", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryCandidate candidate;
    candidate.label = "pytdx_sidecar_native_history";
    candidate.bars = c.bars;
    candidate.report = c.report;
    // The reply built as a JSON value is the reference for both the text and the members.
    const json value = drop_null_turnover(history_candidate_reply(candidate));
    HistoryReplyPayload written = servable_candidate_payload(candidate);
    EXPECT_EQ(written.text, json_text(value));
    // The members are the value less its price, size and turnover arrays.
    json members = value;
    for (const char* name : {"o", "h", "l", "c", "v", "a", "turnover"}) members.erase(name);
    EXPECT_EQ(written.members, members);
    EXPECT_EQ(reply_payload_of(value).members, members);
    EXPECT_EQ(reply_payload_of(value).text, json_text(value));
  }
}

}  // namespace
}  // namespace orv::history
