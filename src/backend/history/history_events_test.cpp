/*
 * Checks the request event and the answer summary behind it. Fixed cases pin the exact JSON line,
 * the handling of odd members and the rounding of the elapsed time. A second group compares the
 * summary read from text with the one taken from the parsed value, first on chosen texts and then
 * on 4000 generated ones. The generic parser serves as the reference there, so a difference points
 * at the text reader.
 */
#include "backend/history/history_events.hpp"

#include <gtest/gtest.h>

#include <random>

namespace orv::history {
namespace {

using nlohmann::json;

// Compares the whole dumped line, so a member that is added, renamed or retyped fails here. The
// JSON object sorts its keys, which is why the expected text is alphabetical whatever the order of
// assignment.
TEST(HistoryEvents, LineHasMembersInByteOrderAndNoToken) {
  // One token carrier is written plainly and the other with %5F for its underscores, so removal
  // must work on decoded keys. The query names no resolution or countback, so the 15 and 300
  // expected below come from the query parser.
  HistoryQuery q = parse_history_query(
      "symbol=600000&ov_local_history_token=secret&ov%5Flocal%5Fauth=secret2&request_id=&charts_count=3"
      "&qos_wait_ms=%2B15");
  json event = history_request_event(q, json::parse(R"({"s":"ok","t":[1,2,3.5],"noData":false})"), "engine-x",
                                     "served", 12.5, std::nullopt, std::nullopt);
  EXPECT_EQ(event.dump(),
            R"({"active_chart_index":null,"chart_generation":null,"chart_scope":null,"charts_count":"3",)"
            R"("countback":300,"elapsed_ms":12.5,"engine":"engine-x","event":"history.formal","first":1,)"
            R"("from":0,"last":null,"layout_epoch":null,"layout_id":null,"nextTime":null,"noData":false,)"
            R"("parent_context":null,"price_mode":"unadjusted","qos_wait_ms":15,)"
            R"("raw_query":"symbol=600000&request_id=&charts_count=3&qos_wait_ms=%2B15","reason":null,)"
            R"("request_class":null,"request_id":"","resolution":"15","rows":3,"s":"ok",)"
            R"("scope_generation":null,"status":"served","symbol":"600000","to":0})");
  // Also covers "secret2", since it contains the same word.
  EXPECT_EQ(event.dump().find("secret"), std::string::npos);
}

// Each case pairs a raw query with an answer, covering a "t" that is missing, empty or not an
// array, and waits that are zero, signed, empty, at the 64-bit limit or past it.
TEST(HistoryEvents, AnswerAndQueryMembers) {
  struct Case {
    const char* raw;
    const char* answer;
    const char* expected;  // rows first last s noData nextTime qos_wait_ms
  } cases[] = {
      {"qos_wait_ms=0", R"({"s":"no_data","nextTime":1700000000})", "[0,null,null,\"no_data\",null,1700000000,0]"},
      {"qos_wait_ms=-5", "[1,2]", "[0,null,null,null,null,null,null]"},
      {"qos_wait_ms=", R"({"t":[],"noData":true})", "[0,null,null,null,true,null,null]"},
      {"qos_wait_ms=1234567890123456789012345", R"({"t":[7,9]})", "[2,7,9,null,null,null,null]"},
      {"qos_wait_ms=18446744073709551615", R"({"t":"x","nextTime":1.5})", "[0,null,null,null,null,null,18446744073709551615]"},
  };
  for (const Case& c : cases) {
    json e = history_request_event(parse_history_query(c.raw), json::parse(c.answer), "e", "served", 0.0,
                                   std::string("why"), std::nullopt);
    // Collecting the seven members into one array lets a single string comparison check both their
    // values and their types, such as 0 against null.
    json got = {e["rows"], e["first"], e["last"], e["s"], e["noData"], e["nextTime"], e["qos_wait_ms"]};
    EXPECT_EQ(got.dump(), c.expected) << c.raw << " " << c.answer;
    EXPECT_EQ(e["reason"], "why");
    EXPECT_FALSE(e.contains("source_diagnostics"));
  }
  // Diagnostics given as JSON null differ from diagnostics not given: the member must be there and
  // hold null.
  json with_null = history_request_event(parse_history_query(""), nullptr, "e", "s", 0.0, std::nullopt, json(nullptr));
  ASSERT_TRUE(with_null.contains("source_diagnostics"));
  EXPECT_TRUE(with_null["source_diagnostics"].is_null());
}

TEST(HistoryEvents, ElapsedIsRoundedToTwoDecimals) {
  // Starting one hour after the clock's zero keeps the time point one second earlier, used below,
  // from going negative.
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // 1,234,567,000 ns is 1234.567 ms, which rounds up to 1234.57.
  EXPECT_EQ(history_elapsed_ms(t0, t0 + std::chrono::nanoseconds(1'234'567'000)), 1234.57);
  EXPECT_EQ(history_elapsed_ms(t0, t0 - std::chrono::seconds(1)), 0.0);
  json e = history_request_event(parse_history_query(""), nullptr, "e", "s", history_elapsed_ms(t0, t0 + std::chrono::seconds(2)),
                                 std::nullopt, std::nullopt);
  // The ".0" shows that the value is stored as a double even when it is a whole number.
  EXPECT_NE(e.dump().find("\"elapsed_ms\":2000.0"), std::string::npos);
}

// The summary read from the text is the summary of the parsed value.
::testing::AssertionResult summary_agrees(const std::string& text) {
  // Text that is not JSON is judged as null, the same rule summarize_history_answer_text promises.
  json value = json::parse(text, nullptr, false);
  const HistoryAnswerSummary want = summarize_history_answer(value.is_discarded() ? json(nullptr) : value);
  const HistoryAnswerSummary got = summarize_history_answer_text(text);
  if (got.rows != want.rows || got.first != want.first || got.last != want.last || got.s != want.s ||
      got.no_data != want.no_data || got.next_time != want.next_time)
    return ::testing::AssertionFailure() << "summaries differ";
  return ::testing::AssertionSuccess();
}

TEST(HistoryEvents, TextSummaryMatchesParsedValue) {
  // The cases sit where two parsers could part ways: the edge of the signed 64-bit range, repeated
  // members, escapes, trailing text, huge numbers, a byte-order mark and broken UTF-8. The 3000
  // nested brackets exceed simdjson's default depth of 1024, so that text goes through the
  // fallback.
  const std::string cases[] = {
      R"({"s":"ok","t":[1,2,3],"o":[1,2,3],"nextTime":5})",
      R"({"s":"ok","t":[-0,1.5,9223372036854775807],"noData":false})",
      R"({"t":[9223372036854775808,18446744073709551615],"nextTime":1.0})",
      R"({"t":[],"s":"no_data","noData":true,"nextTime":-7})",
      R"({"t":"x","s":7,"noData":1,"nextTime":"5"})",
      R"({"t":[1],"t":[2,3],"s":"a","s":"b","noData":true,"noData":null})",
      R"({"s":"\u006fk\ud83d\ude00","t":[{"a":1},[2],"3",4]})",
      R"([{"s":"ok"}])",
      R"("ok")",
      R"({"s":"ok"} x)",
      R"({"s":"ok","x":1e400})",
      R"({"s":"ok","x":123456789012345678901234567890})",
      "\xEF\xBB\xBF{\"s\":\"ok\",\"t\":[1]}",
      R"({"s":"\ud800"})",
      "{\"s\":\"\xC3\x28\"}",
      "",
      "Internal Server Error",
      "{\"t\":" + std::string(3000, '[') + std::string(3000, ']') + ",\"s\":\"deep\"}",
  };
  for (const auto& text : cases) EXPECT_TRUE(summary_agrees(text)) << text;

  // Generated answers, some cut short or with a byte changed.
  std::mt19937 rng(3);
  // Returns 0 to n - 1, so n must not be 0. With the fixed seed and a plain remainder, each run
  // generates the same texts.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The literal 13 and 6 passed to pick below are the lengths of these two arrays and must change
  // along with them.
  const char* values[] = {"1", "-0", "2.5", "\"ok\"", "true", "null", "[]", "[1,2]", "[1.5,-3]", "{}",
                          "9223372036854775808", "-9223372036854775808", "1e3"};
  const char* keys[] = {"t", "s", "noData", "nextTime", "o", "errmsg"};
  for (int i = 0; i < 4000; ++i) {
    std::string text = "{";
    // Up to five members draw their keys independently, so repeated keys come up often.
    const int members = pick(6);
    for (int m = 0; m < members; ++m) {
      if (m) text += pick(8) ? "," : " , ";
      text += std::string("\"") + keys[pick(6)] + "\":" + values[pick(13)];
    }
    text += "}";
    // The text holds at least "{}", so pick gets a size of 2 or more. The cut may leave nothing,
    // which is why the next step checks for empty text.
    if (pick(8) == 0) text.resize(static_cast<size_t>(pick(static_cast<int>(text.size()))));
    if (pick(8) == 0 && !text.empty()) text[static_cast<size_t>(pick(static_cast<int>(text.size())))] = "\",:[]{}0x"[pick(9)];
    // ASSERT rather than EXPECT stops at the first disagreement and prints the text that caused
    // it.
    ASSERT_TRUE(summary_agrees(text)) << text;
  }
}

}  // namespace
}  // namespace orv::history
