#include "backend/history/history_validation.hpp"

#include <gtest/gtest.h>

namespace orv::history {
namespace {

using nlohmann::json;
using Words = std::vector<std::string>;

constexpr int64_t kValidationNow = 1'800'000'000;

std::optional<json> parse(const char* text) {
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

TEST(HistoryValidation, ErrorWordsInCheckOrder) {
  HistoryQuery window = parse_history_query("from=1000&to=2000&countback=3&resolution=15");
  HistoryQuery open_query = parse_history_query("");
  struct Case {
    const char* text;
    const HistoryQuery* query;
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
  HistoryPayloadReport bad = udf_history_payload_reader(std::nullopt, parse_history_query(""), kValidationNow);
  EXPECT_EQ(write_payload_report(bad).dump(),
            R"({"duplicate_count":0,"errmsg":null,"field_lengths":{},"first_ts":null,"invalid_ohlc_count":0,)"
            R"("last_ts":null,"mandatory_lengths_equal":false,"negative_volume_count":0,"next_time":null,)"
            R"("null_price_count":0,"outside_requested_window":0,"parse_ok":false,"rows":0,"signature":"",)"
            R"("sorted":true,"status":"invalid_json","valid_ohlc":false,"validation_errors":["invalid_json"]})");
  HistoryPayloadReport ohlc = udf_history_payload_reader(
      parse(R"({"s":"ok","t":[1],"o":[10],"h":[9],"l":[8],"c":[9],"nextTime":1})"), parse_history_query(""), kValidationNow);
  EXPECT_FALSE(ohlc.valid_ohlc);
  EXPECT_EQ(ohlc.invalid_ohlc_count, 1u);
  EXPECT_EQ(ohlc.next_time, 1);
  EXPECT_EQ(ohlc.field_lengths, (std::map<std::string, size_t>{{"c", 1}, {"h", 1}, {"l", 1}, {"o", 1}, {"t", 1}}));
}

TEST(HistoryValidation, SignatureIgnoresLayoutButNotNumberKinds) {
  std::string a = payload_signature(json::parse(R"({"s":"ok","t":[1],"c":[1]})"));
  std::string b = payload_signature(json::parse("{ \"c\" : [1],\n \"t\":[1], \"s\":\"ok\", \"x\":5}"));
  std::string c = payload_signature(json::parse(R"({"s":"ok","t":[1],"c":[1.0]})"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(payload_signature(json::parse("[1]")), "cbf29ce484222325");
}

TEST(HistoryValidation, EffectiveCountback) {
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
  listed.report = json::parse(R"({"validation_errors":[3,"duplicate_timestamps"],"next_time":9})");
  HistoryCandidate not_implemented = listed;
  not_implemented.implemented = false;
  HistoryCandidate served = listed;
  served.report = json::parse(R"({"validation_errors":[],"next_time":9})");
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

}  // namespace
}  // namespace orv::history
