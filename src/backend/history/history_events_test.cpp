#include "backend/history/history_events.hpp"

#include <gtest/gtest.h>

namespace orv::history {
namespace {

using nlohmann::json;

TEST(HistoryEvents, LineHasMembersInByteOrderAndNoToken) {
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
  EXPECT_EQ(event.dump().find("secret"), std::string::npos);
}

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
    json got = {e["rows"], e["first"], e["last"], e["s"], e["noData"], e["nextTime"], e["qos_wait_ms"]};
    EXPECT_EQ(got.dump(), c.expected) << c.raw << " " << c.answer;
    EXPECT_EQ(e["reason"], "why");
    EXPECT_FALSE(e.contains("source_diagnostics"));
  }
  json with_null = history_request_event(parse_history_query(""), nullptr, "e", "s", 0.0, std::nullopt, json(nullptr));
  ASSERT_TRUE(with_null.contains("source_diagnostics"));
  EXPECT_TRUE(with_null["source_diagnostics"].is_null());
}

TEST(HistoryEvents, ElapsedIsRoundedToTwoDecimals) {
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(history_elapsed_ms(t0, t0 + std::chrono::nanoseconds(1'234'567'000)), 1234.57);
  EXPECT_EQ(history_elapsed_ms(t0, t0 - std::chrono::seconds(1)), 0.0);
  json e = history_request_event(parse_history_query(""), nullptr, "e", "s", history_elapsed_ms(t0, t0 + std::chrono::seconds(2)),
                                 std::nullopt, std::nullopt);
  EXPECT_NE(e.dump().find("\"elapsed_ms\":2000.0"), std::string::npos);
}

}  // namespace
}  // namespace orv::history
