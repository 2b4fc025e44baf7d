/*
 * Exercises both comparisons and the JSON form of their verdict with small hand-built inputs. For
 * bars, the helpers build matching data on both sides and a case then alters single values, so the
 * expected verdict follows from that change. For series, the payloads are written directly as
 * JSON, and the main table checks the entire verdict and not just selected members. Where many
 * inputs share the same checks they are rows of a table walked by one loop, so a new case is a new
 * row.
 */
#include "backend/history/indicators_compare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv::history {
namespace {

using nlohmann::json;

// All four prices are set to `close` and the amount is derived from it, so close 11 and volume
// 1000 give an amount of 11000. The amount is computed once, here: a case that later changes the
// close or the volume leaves the amount as it was and so causes one difference, not two.
HistoryBar compare_bar(int64_t t, double close, double volume = 1000, std::optional<double> turnover = 1.5) {
  HistoryBar b;
  b.t = t;
  b.open = close;
  b.high = close;
  b.low = close;
  b.close = close;
  b.volume = volume;
  b.amount = volume * close;
  b.turnover = turnover;
  return b;
}

HistoryPayloadReport python_payload(std::vector<HistoryBar> bars, std::string status = "ok",
                                    std::optional<int64_t> next_time = std::nullopt) {
  HistoryPayloadReport r;
  r.parse_ok = true;
  r.status = std::move(status);
  r.bars = std::move(bars);
  r.rows = r.bars.size();
  r.next_time = next_time;
  return r;
}

// `implemented` and `error` keep their defaults. The cases that expect a bar verdict rely on these
// meaning built and without error, as both are examined before the bars.
HistoryCandidate candidate(std::vector<HistoryBar> bars, json report = json::object()) {
  HistoryCandidate c;
  c.label = "server_package_arrow";
  c.bars = std::move(bars);
  c.report = std::move(report);
  return c;
}

// Bars one day (86400 seconds) apart with closes 10, 11, 12 and so on. Bar 1, the one edited in
// the tolerance cases, thus has time 1700086400 and close 11.
std::vector<HistoryBar> series(size_t n) {
  std::vector<HistoryBar> out;
  for (size_t i = 0; i < n; ++i) out.push_back(compare_bar(1700000000 + static_cast<int64_t>(i) * 86400, 10.0 + i));
  return out;
}

TEST(CompareCandidatePayload, VerdictsBeforeTheBarWalk) {
  auto not_built = candidate({});
  not_built.implemented = false;
  auto issue = compare_candidate_payload(python_payload(series(120)), not_built, CandidateCompareMode::primary);
  // Compared as JSON values, not as text, so the member order in the literal is irrelevant.
  // `equal` has to be null and not false, since nothing was compared.
  EXPECT_EQ(compare_issue_json(issue),
            json::parse(R"({"equal":null,"first_mismatch_field":null,"first_mismatch_index":null,
              "first_mismatch_inproc":null,"first_mismatch_python":null,"inproc_rows":0,
              "issue_kind":"inproc_candidate_not_implemented","python_rows":120,
              "reason":"inproc_candidate_not_implemented","status":"unavailable"})"));

  // This candidate has an error and also 3 bars against 5. The error must win over the row count
  // difference, and both counts are still reported.
  auto failed = candidate(series(3));
  failed.error = " server_package_missing : no file for 1D";
  issue = compare_candidate_payload(python_payload(series(5)), failed, CandidateCompareMode::ohlcva);
  EXPECT_EQ(issue.status, "candidate_error");
  EXPECT_EQ(issue.issue_kind, "server_package_missing");
  EXPECT_EQ(issue.reason, " server_package_missing : no file for 1D");
  EXPECT_EQ(issue.equal, false);
  EXPECT_EQ(issue.python_rows, 5u);
  EXPECT_EQ(issue.inproc_rows, 3u);
  // Without a colon the whole message is the kind. The sidecar payload is empty this time, which
  // must not change the precedence of the error.
  failed.error = "no_colon_here";
  EXPECT_EQ(compare_candidate_payload(python_payload({}), failed, CandidateCompareMode::primary).issue_kind,
            "no_colon_here");

  issue = compare_candidate_payload(python_payload(series(100)), candidate(series(99)), CandidateCompareMode::primary);
  EXPECT_EQ(compare_issue_json(issue),
            json::parse(R"({"equal":false,"first_mismatch_field":"rows","first_mismatch_index":null,
              "first_mismatch_inproc":99,"first_mismatch_python":100,"inproc_rows":99,
              "issue_kind":"row_count_mismatch","python_rows":100,"reason":"row_count_mismatch",
              "status":"mismatch"})"));
  // One empty side is an ordinary count difference; the status and next time rules apply only when
  // both are empty.
  issue = compare_candidate_payload(python_payload({}), candidate(series(2)), CandidateCompareMode::primary);
  EXPECT_EQ(issue.issue_kind, "row_count_mismatch");
}

// With no bars on either side, agreement depends on the status and then on the next time. The
// native values come from the candidate's report, while the sidecar's are members of the parsed
// payload.
TEST(CompareCandidatePayload, EmptyPayloads) {
  // An empty `field` marks a row that expects agreement, and the expected status and `equal` are
  // derived from it in the loop.
  struct Case {
    std::string python_status;
    std::optional<int64_t> python_next;
    json summary;
    CandidateCompareMode mode;
    std::string kind, reason, field;
    json python_value, inproc_value;
  } cases[] = {
      {"no_data", 1700000000, {{"status", "no_data"}, {"next_time", 1700000000}}, CandidateCompareMode::primary,
       "match", "bars_equal", "", nullptr, nullptr},
      {"no_data", std::nullopt, {{"status", "no_data"}}, CandidateCompareMode::ohlcva, "ohlcva_match",
       "ohlcva_equal_turnover_ignored", "", nullptr, nullptr},
      {"no_data", 1700000000, {{"status", "no_data"}}, CandidateCompareMode::primary, "next_time_mismatch",
       "empty_payload_next_time_mismatch", "nextTime", 1700000000, nullptr},
      {"no_data", std::nullopt, {{"status", "no_data"}, {"next_time", 5}}, CandidateCompareMode::primary,
       "next_time_mismatch", "empty_payload_next_time_mismatch", "nextTime", nullptr, 5},
      // A next time that is not an integer counts as absent.
      {"no_data", std::nullopt, {{"status", "no_data"}, {"next_time", 5.5}}, CandidateCompareMode::primary, "match",
       "bars_equal", "", nullptr, nullptr},
      {"no_data", std::nullopt, {{"status", "ok"}}, CandidateCompareMode::primary, "empty_status_mismatch",
       "empty_payload_status_mismatch", "s", "no_data", "ok"},
      // A summary that is not an object, or whose status is not a text, has status "".
      {"no_data", std::nullopt, json::array(), CandidateCompareMode::primary, "empty_status_mismatch",
       "empty_payload_status_mismatch", "s", "no_data", ""},
      {"", std::nullopt, {{"status", 3}}, CandidateCompareMode::primary, "match", "bars_equal", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto issue = compare_candidate_payload(python_payload({}, c.python_status, c.python_next), candidate({}, c.summary),
                                           c.mode);
    SCOPED_TRACE(c.summary.dump());
    EXPECT_EQ(issue.issue_kind, c.kind);
    EXPECT_EQ(issue.reason, c.reason);
    EXPECT_EQ(issue.python_rows, 0u);
    EXPECT_EQ(issue.inproc_rows, 0u);
    EXPECT_FALSE(issue.first_mismatch_index);
    EXPECT_EQ(issue.first_mismatch_field.value_or(""), c.field);
    EXPECT_EQ(issue.first_mismatch_python, c.python_value);
    EXPECT_EQ(issue.first_mismatch_inproc, c.inproc_value);
    bool agrees = c.field.empty();
    EXPECT_EQ(issue.status, agrees ? "match" : "mismatch");
    EXPECT_EQ(issue.equal, agrees);
  }
}

// Probes each tolerance rule from below and above its limit, the order in which differing fields
// are reported, and the handling of absent and non-finite values.
TEST(CompareCandidatePayload, ValueTolerancesAndKinds) {
  using M = CandidateCompareMode;
  // `edit` can be a plain function pointer because the lambdas capture nothing. It receives the
  // sidecar bar first and the native bar second, both starting out equal.
  struct Case {
    const char* what;
    void (*edit)(HistoryBar& python, HistoryBar& native);
    M mode;
    std::string kind;  // "" when the bars agree
    std::string field;
    json python_value, inproc_value;
  } cases[] = {
      {"close within 1e-6", [](HistoryBar&, HistoryBar& n) { n.close = 11.0000009; }, M::primary, "", "", nullptr,
       nullptr},
      {"close beyond 1e-6", [](HistoryBar&, HistoryBar& n) { n.close = 11.000002; }, M::primary, "bar_c_mismatch",
       "c", 11.0, 11.000002},
      {"close beyond 1e-6, ohlcva", [](HistoryBar&, HistoryBar& n) { n.close = 11.000002; }, M::ohlcva,
       "ohlcva_c_mismatch", "c", 11.0, 11.000002},
      {"time before values", [](HistoryBar&, HistoryBar& n) { n.t += 60; n.close = 0; }, M::primary,
       "bar_t_mismatch", "t", 1700086400, 1700086460},
      {"time, ohlcva", [](HistoryBar&, HistoryBar& n) { n.t -= 1; }, M::ohlcva, "ohlcva_t_mismatch", "t",
       1700086400, 1700086399},
      {"open before close", [](HistoryBar&, HistoryBar& n) { n.open = 1; n.close = 2; }, M::primary,
       "bar_o_mismatch", "o", 11.0, 1.0},
      {"volume floor 1", [](HistoryBar&, HistoryBar& n) { n.volume = 1000.9; }, M::primary, "", "", nullptr, nullptr},
      {"volume beyond floor", [](HistoryBar&, HistoryBar& n) { n.volume = 1001.1; }, M::primary, "bar_v_mismatch",
       "v", 1000.0, 1001.1},
      {"amount on the python side only", [](HistoryBar&, HistoryBar& n) { n.amount.reset(); }, M::ohlcva,
       "ohlcva_a_mismatch", "a", 11000.0, nullptr},
      {"turnover within 0.001", [](HistoryBar& p, HistoryBar& n) { p.turnover = 1.2345; n.turnover = 1.2354; },
       M::primary, "", "", nullptr, nullptr},
      {"turnover beyond", [](HistoryBar& p, HistoryBar& n) { p.turnover = 1.234; n.turnover = 1.236; }, M::primary,
       "turnover_mismatch", "turnover", 1.234, 1.236},
      {"turnover ignored", [](HistoryBar& p, HistoryBar& n) { p.turnover = 1.234; n.turnover = 1.236; }, M::ohlcva,
       "", "", nullptr, nullptr},
      {"turnover on one side", [](HistoryBar&, HistoryBar& n) { n.turnover.reset(); }, M::primary,
       "turnover_mismatch", "turnover", 1.5, nullptr},
      {"NaN never agrees, written null", [](HistoryBar& p, HistoryBar& n) {
         // Identical NaNs still differ: their difference is NaN, and NaN <= 1e-6 is false. Both
         // are then written as null, so the verdict, not the two values, shows the disagreement.
         p.high = std::numeric_limits<double>::quiet_NaN();
         n.high = std::numeric_limits<double>::quiet_NaN();
       }, M::primary, "bar_h_mismatch", "h", nullptr, nullptr},
      {"infinite against finite", [](HistoryBar&, HistoryBar& n) { n.low = std::numeric_limits<double>::infinity(); },
       M::primary, "bar_l_mismatch", "l", 11.0, nullptr},
      {"absent on both sides agrees", [](HistoryBar& p, HistoryBar& n) { p.low.reset(); n.low.reset(); }, M::primary,
       "", "", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh bars for each case, so an edit doesn't carry over into the next one.
    auto py = series(3);
    auto native = series(3);
    // Editing the middle of three bars shows that the walk passes the equal bar 0 and reports the
    // zero-based index 1.
    c.edit(py[1], native[1]);
    auto issue = compare_candidate_payload(python_payload(py), candidate(native), c.mode);
    EXPECT_EQ(issue.python_rows, 3u);
    EXPECT_EQ(issue.inproc_rows, 3u);
    if (c.kind.empty()) {
      EXPECT_EQ(issue.status, "match");
      EXPECT_EQ(issue.issue_kind, c.mode == M::primary ? "match" : "ohlcva_match");
      EXPECT_EQ(issue.reason, c.mode == M::primary ? "bars_equal" : "ohlcva_equal_turnover_ignored");
      EXPECT_EQ(issue.equal, true);
      EXPECT_FALSE(issue.first_mismatch_field);
      continue;
    }
    EXPECT_EQ(issue.status, "mismatch");
    EXPECT_EQ(issue.equal, false);
    EXPECT_EQ(issue.issue_kind, c.kind);
    EXPECT_EQ(issue.reason, "bar_value_mismatch");
    EXPECT_EQ(issue.first_mismatch_index, 1u);
    EXPECT_EQ(issue.first_mismatch_field, c.field);
    EXPECT_EQ(issue.first_mismatch_python, c.python_value);
    EXPECT_EQ(issue.first_mismatch_inproc, c.inproc_value);
  }
}

// The allowed difference is 0.0005 times the larger magnitude, with a floor of 1. Between 1000000
// and 1000600 it is 500.3, less than the actual 600, so they differ. Against 0 the floor decides
// and is inclusive: 1.0 passes, 1.01 does not. The swapped and the negative pair show that neither
// argument order nor sign matters.
TEST(CompareCandidatePayload, RelativeToleranceOfVolumeAndAmount) {
  struct Case {
    double python, native;
    bool agree;
  } cases[] = {
      {1000, 1000.9, true},          {1'000'000, 1'000'400, true}, {1'000'000, 1'000'600, false},
      {1'000'400, 1'000'000, true},  {0, 1.0, true},               {0, 1.01, false},
      {-1'000'000, -1'000'400, true},
  };
  for (const Case& c : cases) {
    // Volume and amount share the rule, so each pair runs once per field. The other field keeps
    // its equal starting value and can't cause a difference of its own.
    for (bool amount : {false, true}) {
      auto py = series(1);
      auto native = series(1);
      (amount ? py[0].amount : py[0].volume) = c.python;
      (amount ? native[0].amount : native[0].volume) = c.native;
      auto issue = compare_candidate_payload(python_payload(py), candidate(native), CandidateCompareMode::ohlcva);
      EXPECT_EQ(issue.equal, c.agree) << c.python << " " << c.native << (amount ? " a" : " v");
    }
  }
}

// Builds a payload for the history_v kind. Passing null for `s` leaves the status member out
// altogether instead of storing a null.
json series_payload(json t, json v, json s = "ok") {
  json out = {{"t", std::move(t)}, {"v", std::move(v)}};
  if (!s.is_null()) out["s"] = std::move(s);
  return out;
}

TEST(CompareSeriesPayloads, Verdicts) {
  using K = SeriesCompareKind;
  // Mind how nlohmann reads braces: a list made up solely of pairs that start with a text becomes
  // an object, and any other list an array. So {5} is the array [5] while a bare 5 is a number,
  // which is what the case of a v that isn't an array depends on.
  struct Case {
    const char* what;
    K kind;
    json python, inproc;
    json expected;  // the whole JSON form
  } cases[] = {
      {"agree within 1e-4, nulls agree", K::history_v, series_payload({1, 2, 3}, {1.00001, nullptr, 7}),
       series_payload({1, 2, 3}, {1.00009, nullptr, 7.0}),
       {{"status", "ok"}, {"issue_kind", "none"}, {"equal", true}, {"reason", "payloads match"}, {"python_rows", 3},
        {"inproc_rows", 3}, {"first_mismatch_index", nullptr}, {"first_mismatch_field", nullptr},
        {"first_mismatch_python", nullptr}, {"first_mismatch_inproc", nullptr}}},
      {"value beyond tolerance", K::history_v, series_payload({1, 2}, {1.0, 1.0}),
       series_payload({1, 2}, {1.0, 1.0002}),
       {{"status", "blocked"}, {"issue_kind", "value_mismatch"}, {"equal", false}, {"reason", "field value differs"},
        {"python_rows", 2}, {"inproc_rows", 2}, {"first_mismatch_index", 1}, {"first_mismatch_field", "v"},
        {"first_mismatch_python", 1.0}, {"first_mismatch_inproc", 1.0002}}},
      {"null against 0", K::history_v, series_payload({1}, {nullptr}), series_payload({1}, {0}),
       {{"status", "blocked"}, {"issue_kind", "value_mismatch"}, {"equal", false}, {"reason", "field value differs"},
        {"python_rows", 1}, {"inproc_rows", 1}, {"first_mismatch_index", 0}, {"first_mismatch_field", "v"},
        {"first_mismatch_python", nullptr}, {"first_mismatch_inproc", 0}}},
      {"native status missing", K::history_v, series_payload({1}, {1}), series_payload({1}, {1}, nullptr),
       {{"status", "blocked"}, {"issue_kind", "status_mismatch"}, {"equal", false},
        {"reason", "payload status differs"}, {"python_rows", 1}, {"inproc_rows", 1},
        {"first_mismatch_index", nullptr}, {"first_mismatch_field", "s"}, {"first_mismatch_python", "ok"},
        {"first_mismatch_inproc", nullptr}}},
      {"both no_data", K::history_v, series_payload({1, 2}, json::array(), "no_data"), json{{"s", "no_data"}},
       {{"status", "ok"}, {"issue_kind", "none"}, {"equal", true}, {"reason", "non-ok statuses match"},
        {"python_rows", 2}, {"inproc_rows", 0}, {"first_mismatch_index", nullptr}, {"first_mismatch_field", nullptr},
        {"first_mismatch_python", nullptr}, {"first_mismatch_inproc", nullptr}}},
      {"not objects: both error", K::history_v, json::array({1}), json("text"),
       {{"status", "ok"}, {"issue_kind", "none"}, {"equal", true}, {"reason", "non-ok statuses match"},
        {"python_rows", 0}, {"inproc_rows", 0}, {"first_mismatch_index", nullptr}, {"first_mismatch_field", nullptr},
        {"first_mismatch_python", nullptr}, {"first_mismatch_inproc", nullptr}}},
      {"float times skipped: lengths differ", K::history_v, series_payload({1, 2.5, 3}, {1, 2, 3}),
       series_payload({1, 2, 3}, {1, 2, 3}),
       {{"status", "blocked"}, {"issue_kind", "timeline_length_mismatch"}, {"equal", false},
        {"reason", "time array length differs"}, {"python_rows", 2}, {"inproc_rows", 3},
        {"first_mismatch_index", nullptr}, {"first_mismatch_field", "t"}, {"first_mismatch_python", {1, 3}},
        {"first_mismatch_inproc", {1, 2, 3}}}},
      {"time differs", K::history_v, series_payload({1, 2, 3}, {1, 2, 3}), series_payload({1, 2, 4}, {1, 2, 3}),
       {{"status", "blocked"}, {"issue_kind", "timeline_mismatch"}, {"equal", false}, {"reason", "time value differs"},
        {"python_rows", 3}, {"inproc_rows", 3}, {"first_mismatch_index", 2}, {"first_mismatch_field", "t"},
        {"first_mismatch_python", 3}, {"first_mismatch_inproc", 4}}},
      {"python lacks v", K::history_v, json{{"s", "ok"}, {"t", {1}}}, series_payload({1}, {5}),
       {{"status", "blocked"}, {"issue_kind", "missing_field"}, {"equal", false},
        {"reason", "python payload missing field"}, {"python_rows", 1}, {"inproc_rows", 1},
        {"first_mismatch_index", nullptr}, {"first_mismatch_field", "v"}, {"first_mismatch_python", nullptr},
        {"first_mismatch_inproc", {5}}}},
      {"native v not an array", K::history_v, series_payload({1}, {5}), series_payload({1}, 5),
       {{"status", "blocked"}, {"issue_kind", "missing_field"}, {"equal", false},
        {"reason", "inproc payload missing field"}, {"python_rows", 1}, {"inproc_rows", 1},
        {"first_mismatch_index", nullptr}, {"first_mismatch_field", "v"}, {"first_mismatch_python", {5}},
        {"first_mismatch_inproc", nullptr}}},
      {"lengths differ", K::history_v, series_payload({1}, {5, 6}), series_payload({1}, {5}),
       {{"status", "blocked"}, {"issue_kind", "field_length_mismatch"}, {"equal", false},
        {"reason", "field array length differs"}, {"python_rows", 1}, {"inproc_rows", 1},
        {"first_mismatch_index", nullptr}, {"first_mismatch_field", "v"}, {"first_mismatch_python", 2},
        {"first_mismatch_inproc", 1}}},
      {"text against number", K::history_v, series_payload({1}, {"5"}), series_payload({1}, {5}),
       {{"status", "blocked"}, {"issue_kind", "value_mismatch"}, {"equal", false}, {"reason", "field value differs"},
        {"python_rows", 1}, {"inproc_rows", 1}, {"first_mismatch_index", 0}, {"first_mismatch_field", "v"},
        {"first_mismatch_python", "5"}, {"first_mismatch_inproc", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the whole form also catches members that should have stayed null, and added or
    // lost ones.
    EXPECT_EQ(compare_issue_json(compare_series_payloads(c.kind, c.python, c.inproc)), c.expected);
  }
}

// Shows that a kind looks only at its own arrays, and in a fixed order. Several differences are
// planted at once; repairing them one by one brings the next into view.
TEST(CompareSeriesPayloads, KindsSelectTheirArraysInOrder) {
  // There is no v here and `py` doesn't gain one later, which the last check depends on.
  json base = {{"s", "ok"}, {"t", {1, 2}}};
  json py = base, native = base;
  for (const char* f : {"stock_rs", "sw1_rs", "sw2_rs", "ma15", "ma30", "ma60", "spread_bg_pct"}) {
    py[f] = {1.0, 2.0};
    native[f] = {1.0, 2.0};
  }
  native["v"] = "ignored by the indicator kinds";
  native["ma15"] = {1.0, 3.0};   // first array of the resonance kind
  native["sw2_rs"] = {9.0, 2.0}; // last array of the relative-strength kind
  // Hidden at first by ma15, which comes earlier in the order; it surfaces once that array is
  // repaired below.
  native["spread_bg_pct"] = json::array();

  // Reaching sw2_rs means that stock_rs and sw1_rs agreed. There 1.0 against 9.0 differs at index
  // 0, and the differing ma15 plays no part.
  auto rs = compare_series_payloads(SeriesCompareKind::relative_strength, py, native);
  EXPECT_EQ(rs.issue_kind, "value_mismatch");
  EXPECT_EQ(rs.first_mismatch_field, "sw2_rs");
  EXPECT_EQ(rs.first_mismatch_index, 0u);

  auto ma = compare_series_payloads(SeriesCompareKind::ma750_resonance, py, native);
  EXPECT_EQ(ma.first_mismatch_field, "ma15");
  EXPECT_EQ(ma.first_mismatch_index, 1u);
  native["ma15"] = {1.0, 2.0};
  // Now ma15, ma30 and ma60 agree, and 2 elements against 0 are reported as a length difference
  // before any element is read.
  ma = compare_series_payloads(SeriesCompareKind::ma750_resonance, py, native);
  EXPECT_EQ(ma.issue_kind, "field_length_mismatch");
  EXPECT_EQ(ma.first_mismatch_field, "spread_bg_pct");

  // With sw2_rs repaired this kind agrees, although the native spread_bg_pct is still empty.
  native["sw2_rs"] = {1.0, 2.0};
  EXPECT_EQ(compare_series_payloads(SeriesCompareKind::relative_strength, py, native).reason, "payloads match");
  // The native v is a text and would count as missing as well, but the sidecar side is checked
  // first and named.
  EXPECT_EQ(compare_series_payloads(SeriesCompareKind::history_v, py, native).reason,
            "python payload missing field");
}

// Pins the serialized text, since comparing JSON values would not notice a change in member order.
// The order comes from the sorted keys of the nlohmann object, not from the list in
// compare_issue_json. An object and a text as mismatch values show that they pass through
// unaltered whatever their type.
TEST(CompareIssueJson, MembersInByteOrderAndValuesAsTheyStand) {
  auto issue = blocked_compare_issue("value_mismatch", "field value differs", 2, 2, 1, "v", json{{"k", {1, 2}}},
                                     "text");
  std::string text = compare_issue_json(issue).dump();
  EXPECT_EQ(text,
            R"({"equal":false,"first_mismatch_field":"v","first_mismatch_index":1,"first_mismatch_inproc":"text",)"
            R"("first_mismatch_python":{"k":[1,2]},"inproc_rows":2,"issue_kind":"value_mismatch","python_rows":2,)"
            R"("reason":"field value differs","status":"blocked"})");
}

}  // namespace
}  // namespace orv::history
