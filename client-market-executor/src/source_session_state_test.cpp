#include "source_session_state.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace cme {
namespace {

FuturesViewIdentity identity() {
  return FuturesViewIdentity{"future:XSGE:RB2501", "2024-01-05", {"r", "c"}, "cat-7", "sc-v1", 18446744073709551615ull};
}

TEST(SourceSessionState, GoldenTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  SourceSessionState s;
  s.identity = identity();
  s.minute.minute_revision = 4;
  s.minute.snapshot_sample_started_at_ns = std::nullopt;
  s.minute.minutes[100] = FuturesMinute{100, 1, 2, 0.5, nan, 3, std::nullopt};
  s.minute.minutes[99] = FuturesMinute{99, 1, 1, 1, 1, 0, 12.0};
  s.minute.minutes[-5] = FuturesMinute{-5, 1, 1, 1, 1, 1e16, nan};
  s.minute.completed_through = -1;
  s.quote_recovery_needed = true;
  EXPECT_EQ(write_json(write_source_session_state(s)),
            R"({"completed_through":-1,"identity":{"canonical":"future:XSGE:RB2501","catalog_revision":"cat-7","rules":{"calendar_sha256":"c","rules_sha256":"r"},"source_contract":"sc-v1","symbol_revision":18446744073709551615,"trading_day":"2024-01-05"},)"
            R"("minute_revision":4,"minutes":{"-5":{"bar_end":-5,"close":1.0,"high":1.0,"low":1.0,"open":1.0,"open_interest":null,"volume":1e16},)"
            R"("100":{"bar_end":100,"close":null,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"volume":3.0},)"
            R"("99":{"bar_end":99,"close":1.0,"high":1.0,"low":1.0,"open":1.0,"open_interest":12.0,"volume":0.0}},)"
            R"("native_daily":null,"native_daily_recovery_needed":false,"native_five":null,"no_trade_through":null,"observed_through":null,"quote":null,"quote_recovery_needed":true,"quote_source":null,"recovery_needed":false,"session_end":null,"snapshot_revision":null,"snapshot_sample_started_at_ns":null})");

  // Everything present: the five-minute series, a quote object kept as given,
  // and the native daily bar.
  SourceMinuteState five;
  five.minute_revision = 1;
  five.snapshot_revision = 2;
  five.snapshot_sample_started_at_ns = "10";
  five.source_sample_started_at_ns = "11";
  five.session_end = 900;
  five.recovery_needed = true;
  s.native_five = five;
  auto quote = JsonDocument::parse(R"({"z":[1,2.5,{"b":null}],"a":"x"})");
  s.quote = to_json_value(quote->root());
  s.quote_source = JsonValue("tdx");
  s.native_daily = FuturesNativeDaily{3, "daily-v1", "ab", "1700000000000000000", true, FuturesMinute{900, 1, 2, 0.5, 1.5, 10, 7.0}};
  JsonValue written = write_source_session_state(s);
  EXPECT_EQ(write_json(written.as_object().at("native_five")),
                R"({"completed_through":null,"minute_revision":1,"minutes":{},"no_trade_through":null,"observed_through":null,"recovery_needed":true,"session_end":900,"snapshot_revision":2,"snapshot_sample_started_at_ns":"10","source_sample_started_at_ns":"11"})");
  EXPECT_EQ(write_json(written.as_object().at("quote")), R"({"a":"x","z":[1,2.5,{"b":null}]})");
  EXPECT_EQ(write_json(written.as_object().at("quote_source")), R"("tdx")");
  EXPECT_EQ(write_json(written.as_object().at("native_daily")),
            R"({"bar":{"bar_end":900,"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":7.0,"volume":10.0},"completed":true,"revision":3,"sample_started_at_ns":"1700000000000000000","source_contract":"daily-v1","source_record_sha256":"ab"})");
  // The one-minute series leaves out a missing source sample start.
  EXPECT_FALSE(written.as_object().contains("source_sample_started_at_ns"));

  JsonValue answer = JsonValue::object();
  write_minute_ends_field(answer, {});
  EXPECT_EQ(write_json(answer), R"({"minute_ends":[]})");
  write_minute_ends_field(answer, {60, -60});
  EXPECT_EQ(write_json(answer), R"({"minute_ends":[60,-60]})");
}

TEST(SourceSessionState, ReadersOfIdentityMinutesAndDaily) {
  auto decode_daily = [](std::string_view text) -> std::string {
    auto d = JsonDocument::parse(text);
    auto r = read_futures_native_daily(d->root());
    return r ? write_json(write_futures_native_daily(*r)) : "ERR " + r.error().detail;
  };
  const std::string daily =
      R"({"bar":{"bar_end":900,"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"volume":12.0},"completed":false,"revision":3,"sample_started_at_ns":"17","source_contract":"d","source_record_sha256":"ab"})";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {daily, daily},
      {R"([[900,1,2,0.5,1.5,12,null],3,"d","ab","17",false])", daily},
      {R"([[900,1,2,0.5,1.5,12],3,"d","ab","17",false])", "ERR invalid length 6, expected struct FuturesMinute with 7 elements"},
      {R"([[900,1,2,0.5,1.5,12,null],"17","d","ab",3,false])", "ERR invalid type: string \"17\", expected u64"},
      {R"([[1.7e9,1,2,0.5,1.5,12,null],3,"d","ab","17",false])", "ERR invalid type: floating point `1700000000.0`, expected i64"},
  };
  for (const auto& c : cases) {
    std::string got = decode_daily(c.text);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
  auto id = JsonDocument::parse(R"(["future:XSGE:RB2501","2024-01-05",["r","c"],"cat-7","sc-v1",18446744073709551615])");
  auto r = read_futures_view_identity(id->root());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, identity());
  auto neg = JsonDocument::parse(R"({"canonical":"a","trading_day":"b","rules":{"rules_sha256":"r","calendar_sha256":"c"},"catalog_revision":"c","source_contract":"s","symbol_revision":-1})");
  EXPECT_EQ(read_futures_view_identity(neg->root()).error().detail.substr(0, 42), "invalid value: integer `-1`, expected u64 ");
}

}  // namespace
}  // namespace cme
