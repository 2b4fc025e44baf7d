/*
 * Checks the history reports, signatures, countback floors and candidate replies against fixed
 * tables, and two shortcuts against the longer way they stand for. The table tests pass JSON text,
 * query strings or hand-made candidates to the public functions and compare counts, error words
 * and exact dumped text. The shortcut tests generate bars from seeded random numbers: rounding
 * rounded bars again must match a full rounding bit for bit, and udf_history_bars_servable must
 * agree with udf_history_bars_measures. The clock is handed in as a constant, so the countback
 * floors do not depend on the day of the run.
 */
#include "backend/history/history_validation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace orv::history {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

constexpr int64_t kValidationNow = 1'800'000'000;

std::optional<json> parse(const char* text) {
  // The third argument turns exceptions off, so bad text comes back as a discarded value. It
  // becomes nullopt, which is how the reader is told that the text was not JSON.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

TEST(HistoryValidation, ErrorWordsInCheckOrder) {
  // The allowance for this query is its own countback of 3, since effective_countback leaves
  // counts up to 120 alone at digit resolutions. That is why 900 passes as a left extension among
  // three bars but not among four.
  HistoryQuery window = parse_history_query("from=1000&to=2000&countback=3&resolution=15");
  HistoryQuery open_query = parse_history_query("");
  struct Case {
    const char* text;
    const HistoryQuery* query;
    // The expected words are compared in order as well as in content, since the first one becomes
    // the reason shown for a candidate.
    Words errors;
    size_t rows;
    size_t outside;
  } cases[] = {
      {"oops", &open_query, {"invalid_json"}, 0, 0},
      {R"({"s":"ok","t":[1,2,3],"o":[1,1],"h":[1,1,1],"l":[1,1,1],"c":[1,1,1],"v":[1,1,1]})", &open_query,
       {"ok_payload_without_bars", "mandatory_field_lengths_mismatch"}, 0, 0},
      {R"({"s":"no_data"})", &open_query, {}, 0, 0},
      {R"({"s":"ok","t":[5,5,4],"o":[1,1,1],"h":[1,1,1],"l":[1,1,1],"c":[1,1,1],"v":[1,1,1]})", &open_query,
       {"timestamps_not_sorted", "duplicate_timestamps"}, 3, 0},
      {R"({"s":"ok","t":[900,1000,1500],"o":[1,1,1],"h":[1,1,1],"l":[1,1,1],"c":[1,1,1]})", &window, {}, 3, 0},
      {R"({"s":"ok","t":[900,1000,1500,2100],"o":[1,1,1,1],"h":[1,1,1,1],"l":[1,1,1,1],"c":[1,1,1,1]})",
       &window, {"outside_requested_window"}, 4, 2},
      {R"({"s":"ok","t":[1,2],"o":[1,null],"h":[1,1],"l":[1,1],"c":[1,1],"v":[-1,1]})", &open_query,
       {"null_ohlc_values", "negative_volume"}, 2, 0},
      {R"({"s":"ok","t":[1],"o":[10],"h":[9],"l":[8],"c":[9]})", &open_query, {}, 1, 0},
  };
  for (const Case& c : cases) {
    HistoryPayloadReport r = udf_history_payload_reader(parse(c.text), *c.query, kValidationNow);
    EXPECT_EQ(r.validation_errors, c.errors) << c.text;
    EXPECT_EQ(r.rows, c.rows) << c.text;
    EXPECT_EQ(r.outside_requested_window, c.outside) << c.text;
  }
}

TEST(HistoryValidation, ReportForm) {
  // No value stands for text that was not JSON. The dump lists its keys alphabetically, as
  // nlohmann::json does by default, so the expected text does not follow the order in
  // write_payload_report.
  HistoryPayloadReport bad = udf_history_payload_reader(std::nullopt, parse_history_query(""), kValidationNow);
  EXPECT_EQ(write_payload_report(bad).dump(),
            R"({"duplicate_count":0,"errmsg":null,"field_lengths":{},"first_ts":null,"invalid_ohlc_count":0,)"
            R"("last_ts":null,"mandatory_lengths_equal":false,"negative_volume_count":0,"next_time":null,)"
            R"("null_price_count":0,"outside_requested_window":0,"parse_ok":false,"rows":0,"signature":"",)"
            R"("sorted":true,"status":"invalid_json","valid_ohlc":false,"validation_errors":["invalid_json"]})");
  // The open of 10 lies above the high of 9, which is counted without being an error. v is absent,
  // so it has no entry in the field lengths.
  HistoryPayloadReport ohlc = udf_history_payload_reader(
      parse(R"({"s":"ok","t":[1],"o":[10],"h":[9],"l":[8],"c":[9],"nextTime":1})"), parse_history_query(""), kValidationNow);
  EXPECT_FALSE(ohlc.valid_ohlc);
  EXPECT_EQ(ohlc.invalid_ohlc_count, 1u);
  EXPECT_EQ(ohlc.next_time, 1);
  EXPECT_EQ(ohlc.field_lengths, (std::map<std::string, size_t>{{"c", 1}, {"h", 1}, {"l", 1}, {"o", 1}, {"t", 1}}));
}

TEST(HistoryValidation, SignatureIgnoresLayoutButNotNumberKinds) {
  std::string a = payload_signature(json::parse(R"({"s":"ok","t":[1],"c":[1]})"));
  // Same members as the first text, with other spacing, another key order and an extra x. None of
  // these reach the hash, which picks its members by name.
  std::string b = payload_signature(json::parse("{ \"c\" : [1],\n \"t\":[1], \"s\":\"ok\", \"x\":5}"));
  // 1.0 is written differently from 1 in JSON text, and the hash runs over that text, so the
  // signature changes.
  std::string c = payload_signature(json::parse(R"({"s":"ok","t":[1],"c":[1.0]})"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.size(), 16u);
  // A value that is not an object adds nothing to the hash, which leaves its starting value.
  EXPECT_EQ(payload_signature(json::parse("[1]")), "cbf29ce484222325");
}

TEST(HistoryValidation, EffectiveCountback) {
  // Two days lie well past the 28800 seconds within which a window counts as recent, so the
  // age-dependent floors apply to old_window.
  int64_t two_days_ago = kValidationNow - 2 * 86400;
  std::string old_window = "&from=" + std::to_string(two_days_ago - 86400) + "&to=" + std::to_string(two_days_ago);
  struct Case {
    std::string raw;
    int64_t expected;
  } cases[] = {
      {"countback=300&resolution=60" + old_window, 1400},
      {"countback=300&resolution=60&orv_request_mode=interval_current" + old_window, 300},
      {"countback=50&resolution=1W", 120},
      {"countback=50&resolution=1W&orv_request_mode=interval_current", 50},
      {"countback=100&resolution=15" + old_window, 100},
      {"countback=300&resolution=1D&to=" + std::to_string(kValidationNow) + "&from=1", 300},
      {"countback=300&resolution=1D" + old_window, 600},
      {"countback=300&resolution=2H" + old_window, 300},
      {"countback=-1&resolution=1W", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(effective_countback(parse_history_query(c.raw), kValidationNow), c.expected) << c.raw;
}

TEST(HistoryValidation, CandidateReplies) {
  HistoryCandidate listed;
  listed.bars = {HistoryBar{.t = 1}};
  // The leading 3 shows that entries other than strings are skipped when the first error word is
  // looked up.
  listed.report = json::parse(R"({"validation_errors":[3,"duplicate_timestamps"],"next_time":9})");
  // The copy keeps the listed validation errors. The reply names the missing implementation, while
  // candidate_failure_code still gives the validation word, as it does not look at `implemented`.
  HistoryCandidate not_implemented = listed;
  not_implemented.implemented = false;
  HistoryCandidate served = listed;
  // The stored report decides, not the bars: the one bar has no prices, yet it is served with
  // nulls because the list of errors is empty.
  served.report = json::parse(R"({"validation_errors":[],"next_time":9})");
  // The reply repeats the error text as it is, spaces included; the code is its trimmed part
  // before the colon.
  HistoryCandidate failed = failed_candidate("x", " server_package : missing");
  struct Case {
    const HistoryCandidate* candidate;
    std::string reply;
    std::optional<std::string> code;
  } cases[] = {
      {&listed, R"({"errmsg":"candidate_validation:duplicate_timestamps","s":"error"})",
       "candidate_validation:duplicate_timestamps"},
      {&not_implemented, R"({"errmsg":"inproc_candidate_not_implemented","s":"error"})",
       "candidate_validation:duplicate_timestamps"},
      {&served,
       R"({"a":[null],"c":[null],"h":[null],"l":[null],"nextTime":9,"o":[null],"s":"ok","t":[1],)"
       R"("turnover":[null],"v":[null]})",
       std::nullopt},
      {&failed, R"({"errmsg":" server_package : missing","s":"error"})", "server_package"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history_candidate_reply(*c.candidate).dump(), c.reply);
    EXPECT_EQ(candidate_failure_code(*c.candidate), c.code);
  }
}

// Same value and same bits (a -0 stays -0), or both absent.
bool same_value(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  // Comparing bytes tells -0 from 0 and lets a NaN equal a NaN with the same bits, both of which
  // == would get wrong here.
  return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

::testing::AssertionResult same_bar(const HistoryBar& a, const HistoryBar& b) {
  const std::optional<double> HistoryBar::*members[] = {&HistoryBar::open,   &HistoryBar::high,   &HistoryBar::low,
                                                        &HistoryBar::close,  &HistoryBar::volume, &HistoryBar::amount,
                                                        &HistoryBar::turnover};
  if (a.t != b.t) return ::testing::AssertionFailure() << "t differs";
  for (auto m : members)
    if (!same_value(a.*m, b.*m))
      return ::testing::AssertionFailure() << (a.*m ? *(a.*m) : -1.0) << " vs " << (b.*m ? *(b.*m) : -1.0);
  return ::testing::AssertionSuccess();
}

// The shortcut for bars rounded before gives what rounding them again gives,
// on edge values and on random ones of every magnitude.
TEST(HistoryValidation, RoundedBarsAgainMatchesRoundingTwice) {
  const double inf = std::numeric_limits<double>::infinity();
  // Several values sit on either side of a limit. Scaled by 10000, 1.7e304 still fits a double,
  // while 1.8e304 overflows to infinity and so reads back as null.
  std::vector<double> values = {0.0, -0.0, 1e-320, 0.00005, -0.00005, 0.00015, 10.34, 99999999999.99995,
                                1e11, -1e11, 1.0000000000000002e11, 1.125899906842624e11, 9.007199254740993e11,
                                4.5e15, 1.7e304, 1.8e304, -1.79e304, std::numeric_limits<double>::max(), inf, -inf,
                                std::nan("")};
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // The exponent runs from 0 to 319. Powers above 308 overflow a double, so infinities turn up
  // among the random values too.
  for (int i = 0; i < 20000; ++i) values.push_back(unit(rng) * std::pow(10.0, static_cast<double>(rng() % 320)));
  std::vector<HistoryBar> raw(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    raw[i].t = 1;
    raw[i].open = v;
    raw[i].high = v * 1.5;
    raw[i].low = -v;
    raw[i].close = v / 3;
    raw[i].volume = v;
    raw[i].amount = v * 7;
  }
  std::vector<HistoryBar> once = rounded_bars(raw, false);
  // The shortcut must therefore still deal with a turnover that has not been rounded, just as the
  // full rounding does.
  for (std::size_t i = 0; i < once.size(); ++i) once[i].turnover = values[i] / 11;  // written after the rounding
  const std::vector<HistoryBar> again = rounded_bars(once, true);
  const std::vector<HistoryBar> twice = rounded_bars(once, false);
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(same_bar(again[i], twice[i])) << values[i];
}

// The one-pass servable check agrees with the measures' verdict.
TEST(HistoryValidation, ServableCheckMatchesMeasures) {
  // The queries cover no bounds at all, a closed window with an allowance of 5, an open end, and
  // an open start. In the third, to is not above from, so no left extension is possible and a bar
  // before 100 is outside.
  const std::vector<HistoryQuery> queries = {parse_history_query(""),
                                             parse_history_query("from=100&to=200&countback=5&resolution=1"),
                                             parse_history_query("from=100&to=0&countback=50&resolution=15"),
                                             parse_history_query("from=0&to=150&countback=2&resolution=1D")};
  // 1e305 is finite but overflows once scaled by 10000, so it has to count as missing like the NaN
  // and the infinity.
  const std::optional<double> prices[] = {1.0,  2.5,  std::nullopt, std::nan(""), std::numeric_limits<double>::infinity(),
                                          1e305, -3.0, 0.0};
  // -0.4 and -0.5 are negative before rounding but close to zero, which tests that both sides
  // judge the rounded volume.
  const std::optional<double> volumes[] = {100.0, 0.0, -0.4, -0.5, -7.0, std::nullopt, std::nan("")};
  std::mt19937 rng(5);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  int servable = 0;
  for (int round = 0; round < 6000; ++round) {
    // From none to six bars, so the empty list is tried as well.
    std::vector<HistoryBar> bars(static_cast<size_t>(pick(7)));
    int64_t t = 60 + pick(80);
    for (auto& b : bars) {
      // About one step in six goes back by up to two seconds or stands still, which makes disorder
      // and repeats; the others advance by 1 to 40.
      t += pick(6) == 0 ? -pick(3) : 1 + pick(40);
      b.t = t;
      // Two bars in three get fixed, consistent values (open 1, high 2.5, low -3, close 0). With
      // random picks everywhere, few lists would pass.
      const bool clean = pick(3) != 0;
      b.open = clean ? prices[0] : prices[pick(8)];
      b.high = clean ? prices[1] : prices[pick(8)];
      b.low = clean ? prices[6] : prices[pick(8)];
      b.close = clean ? prices[7] : prices[pick(8)];
      b.volume = clean ? volumes[0] : volumes[pick(7)];
    }
    for (const HistoryQuery& q : queries) {
      HistoryPayloadReport r = udf_history_bars_measures(bars, std::nullopt, q, kValidationNow);
      const bool want = r.validation_errors.empty() && r.outside_requested_window == 0;
      ASSERT_EQ(udf_history_bars_servable(bars, q, kValidationNow), want) << round;
      servable += want ? 1 : 0;
    }
  }
  // Keeps the comparison from being empty: if nearly all the lists failed, a check that returned
  // false every time would almost agree.
  EXPECT_GT(servable, 1000);
}

}  // namespace
}  // namespace orv::history
