/*
 * Checks the payload format from both ends: bars written out to exact JSON text, and JSON read
 * back into bars. The writer cases compare whole dumps, so key order and number form count as much
 * as the values. The last test covers the next time taken from a candidate's report and the state
 * of a failed candidate.
 */
#include "backend/history/history_payload.hpp"

#include <gtest/gtest.h>

namespace orv::history {
namespace {

using nlohmann::json;

TEST(HistoryPayloadWriter, GoldenTexts) {
  HistoryBar rounding;
  rounding.t = 1700000000;
  rounding.open = 10.123456;
  // Scales to 20000.5, a half that goes away from zero to 20001, hence 2.0001; the negative low
  // mirrors it.
  rounding.high = 2.00005;
  rounding.low = -2.00005;
  rounding.close = std::numeric_limits<double>::infinity();
  rounding.volume = 1500.6;
  HistoryBar whole;
  whole.t = 1700000060;
  whole.open = whole.high = whole.low = whole.close = 12.0;
  whole.volume = 1234;
  whole.amount = 1e305;  // scaled form overflows
  whole.turnover = 0.5;
  struct Case {
    std::vector<HistoryBar> bars;
    std::optional<int64_t> next_time;
    const char* text;
  } cases[] = {
      {{}, 1700000000, R"({"nextTime":1700000000,"s":"no_data"})"},
      {{}, std::nullopt, R"({"s":"no_data"})"},
      {{rounding}, std::nullopt,
       R"({"a":[null],"c":[null],"h":[2.0001],"l":[-2.0001],"o":[10.1235],"s":"ok",)"
       R"("t":[1700000000],"turnover":[null],"v":[1501.0]})"},
      {{whole}, 5,
       R"({"a":[null],"c":[12.0],"h":[12.0],"l":[12.0],"nextTime":5,"o":[12.0],"s":"ok",)"
       R"("t":[1700000060],"turnover":[0.5],"v":[1234.0]})"},
  };
  for (const Case& c : cases) {
    // The JSON object keeps its keys sorted, so the expected texts list "a" first whatever order
    // the writer sets them in.
    EXPECT_EQ(udf_history_payload_writer(c.bars, c.next_time).dump(), c.text);
  }
  EXPECT_EQ(udf_no_data_reply(7).dump(), R"({"nextTime":7,"s":"no_data"})");
  EXPECT_EQ(udf_error_reply("boom").dump(), R"({"errmsg":"boom","s":"error"})");
}

TEST(HistoryPayloadReader, DropsBadRowsAndFields) {
  // The time 2.5 drops the whole second row, while the third still reads its fields at index 2, so
  // its open is 3.5.
  json payload = json::parse(
      R"({"s":"ok","t":[1,2.5,3],"o":[1,2,3.5],"h":[null,0,"x"],"l":[1],"c":[1,2,3],)"
      R"("v":[10,20,30],"nextTime":99,"errmsg":"note"})");
  PayloadBars read = read_payload_bars(payload, true);
  ASSERT_EQ(read.bars.size(), 2u);
  EXPECT_EQ(read.bars[0].t, 1);
  EXPECT_EQ(read.bars[1].t, 3);
  EXPECT_EQ(read.bars[1].open, 3.5);
  EXPECT_EQ(read.bars[0].high, std::nullopt);
  EXPECT_EQ(read.bars[1].high, std::nullopt);
  EXPECT_EQ(read.bars[0].low, 1.0);
  // The "l" array ends after one element, and an index past the end reads as absent.
  EXPECT_EQ(read.bars[1].low, std::nullopt);
  EXPECT_EQ(read.bars[1].volume, 30.0);
  EXPECT_EQ(read.bars[1].amount, std::nullopt);
  EXPECT_EQ(read.next_time, 99);
  EXPECT_EQ(read.errmsg, "note");

  struct Case {
    const char* text;
    bool lengths_agree;
  } no_bars[] = {
      {R"({"s":"ok"})", true},
      {R"({"s":"no_data","t":[1]})", true},
      {R"({"s":"ok","t":[1]})", false},
      {R"([1,2])", true},
  };
  for (const Case& c : no_bars) {
    EXPECT_TRUE(read_payload_bars(json::parse(c.text), c.lengths_agree).bars.empty()) << c.text;
  }
}

TEST(HistoryCandidate, NextTimeAndFailure) {
  HistoryCandidate candidate;
  candidate.report = json{{"next_time", 42}};
  EXPECT_EQ(candidate_next_time(candidate), 42);
  candidate.report = json{{"next_time", 4.5}};
  EXPECT_EQ(candidate_next_time(candidate), std::nullopt);
  // 2^64 - 1 is held as unsigned and exceeds the signed maximum, so it yields nothing instead of
  // wrapping to -1.
  candidate.report = json{{"next_time", 18446744073709551615ull}};
  EXPECT_EQ(candidate_next_time(candidate), std::nullopt);
  HistoryCandidate failed = failed_candidate("label", "why");
  EXPECT_EQ(failed.error, "why");
  EXPECT_TRUE(failed.implemented);
  EXPECT_TRUE(failed.report.is_null());
  EXPECT_TRUE(failed.bars.empty());
}

}  // namespace
}  // namespace orv::history
