#include "futures_source_records.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace cme {
namespace {

using testing::Case;
using testing::check;
using testing::check_shown;
using testing::decode;
using testing::round_trips;

TEST(FuturesSourceRecords, MinuteAndNativeDaily) {
  const std::string minute =
      R"({"bar_end":1700000060,"close":4.0,"high":2.0,"low":3.0,"open":1.5,"open_interest":null,"volume":12.0})";
  check({{R"({"bar_end":1700000060,"open":1.5,"high":2,"low":3,"close":4,"volume":12,"vwap":1})", minute},
         {R"([1700000060,1.5,2,3,4,12,null])", minute},
         {R"([1700000060,1.5,2,3,4,12,7])",
          R"({"bar_end":1700000060,"close":4.0,"high":2.0,"low":3.0,"open":1.5,"open_interest":7.0,"volume":12.0})"},
         {R"([1700000060,1.5,2,3,4,12])", "ERR invalid length 6, expected struct FuturesMinute with 7 elements"},
         {R"([1.7e9,1.5,2,3,4,12,null])", "ERR invalid type: floating point `1700000000.0`, expected i64"},
         {R"({"bar_end":1,"open":1,"high":2,"low":3,"close":null,"volume":1})", "ERR invalid type: null, expected f64"}},
        read_futures_minute, write_futures_minute);

  const std::string bar = R"([1700028000,1,2,0.5,1.5,100,null])";
  const std::string daily =
      R"({"bar":{"bar_end":1700028000,"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"volume":100.0},)"
      R"("completed":true,"revision":3,"sample_started_at_ns":"1700028000000000001","source_contract":"native-daily",)"
      R"("source_record_sha256":"ab"})";
  // The positional order starts with the bar; a revision first does not read.
  check({{"[" + bar + R"(,3,"native-daily","ab","1700028000000000001",true])", daily},
         {R"({"completed":true,"revision":3,"sample_started_at_ns":"1700028000000000001","source_contract":"native-daily","source_record_sha256":"ab","bar":)" +
              bar + "}",
          daily},
         {R"([3,"native-daily","ab","1700028000000000001",true,)" + bar + "]",
          "ERR invalid type: integer `3`, expected struct FuturesMinute"},
         {"[" + bar + R"(,3,"native-daily","ab",1700028000000000001,true])",
          "ERR invalid type: integer `1700028000000000001`, expected a string"},
         {"[" + bar + R"(,-3,"native-daily","ab","1",true])", "ERR invalid value: integer `-3`, expected u64"},
         {"[" + bar + R"(,3,"native-daily","ab","1"])", "ERR invalid length 5, expected struct FuturesNativeDaily with 6 elements"}},
        read_futures_native_daily, write_futures_native_daily);
}

const std::string kMinuteMembers =
    R"("minute_revision":4,"minutes":[[1700000060,1,1,1,1,0,null]],"replace_minutes":true,"recovery_needed":false)";
const std::string kMinuteOut =
    R"("completed_through":null,"last_source_bar_end":null,"minute_revision":4,"minutes":[{"bar_end":1700000060,"close":1.0,"high":1.0,"low":1.0,"open":1.0,"open_interest":null,"volume":0.0}],"no_trade_through":null,"observed_through":null,"recovery_needed":false,"replace_minutes":true,"session_end":null,"snapshot_revision":null,"snapshot_sample_started_at_ns":null,"source_sample_started_at_ns":null)";

TEST(FuturesSourceRecords, UpdateCarriesMinuteMembersAtItsLevel) {
  const std::string own = R"("delivery":"source_session_v2","quote_changed":true,"quote_recovery_needed":false)";
  const std::string minimal_out =
      R"({"completed_through":null,"delivery":"source_session_v2","last_source_bar_end":null,"minute_revision":4,)"
      R"("minutes":[{"bar_end":1700000060,"close":1.0,"high":1.0,"low":1.0,"open":1.0,"open_interest":null,)"
      R"("volume":0.0}],"native_daily":null,"native_daily_changed":false,"native_daily_recovery_needed":false,)"
      R"("native_five":null,"native_five_source_contract":null,"no_trade_through":null,"observed_through":null,)"
      R"("quote":null,"quote_changed":true,"quote_recovery_needed":false,"quote_source":null,"recovery_needed":false,)"
      R"("replace_minutes":true,"session_end":null,"snapshot_revision":null,"snapshot_sample_started_at_ns":null,)"
      R"("source_sample_started_at_ns":null})";
  auto quote = [](const FuturesSourceUpdate& u) {
    JsonValue out = JsonValue::object();
    out["quote"] = u.quote ? JsonValue(JsonValue::Array{*u.quote}) : JsonValue("none");
    out["source"] = u.quote_source ? JsonValue(JsonValue::Array{*u.quote_source}) : JsonValue("none");
    out["flags"] = JsonValue(JsonValue::Array{u.native_daily_changed, u.native_daily_recovery_needed});
    out["delivery"] = u.delivery;
    return out;
  };
  check({{"{" + own + "," + kMinuteMembers + R"(,"unknown":[1,2])" + "}", minimal_out}},
        read_futures_source_update, write_futures_source_update);
  check_shown({{"{" + own + "," + kMinuteMembers + R"(,"quote":null,"quote_source":{})" + "}",
          R"({"delivery":"source_session_v2","flags":[false,false],"quote":"none","source":[{}]})"},
         {"{" + own + "," + kMinuteMembers + R"(,"quote":0,"native_daily_changed":true,"native_daily_recovery_needed":true})",
          R"({"delivery":"source_session_v2","flags":[true,true],"quote":[0],"source":"none"})"},
         {R"({"delivery":"Source_Session_V2 ","quote_changed":false,"quote_recovery_needed":true,)" + kMinuteMembers + "}",
          R"({"delivery":"Source_Session_V2 ","flags":[false,false],"quote":"none","source":"none"})"},
         // Failures of the update's own members come before those of the minute members.
         {R"({"delivery":"d","quote_recovery_needed":false,"minute_revision":1})", "ERR missing field `quote_changed`"},
         {"{" + own + R"(,"quote_changed":true,)" + kMinuteMembers + "}", "ERR duplicate field `quote_changed`"},
         {"{" + own + "," + kMinuteMembers + R"(,"native_daily_changed":null})",
          "ERR invalid type: null, expected a boolean"},
         {"{" + own + R"(,"minute_revision":4,"replace_minutes":true,"recovery_needed":false,"nested":{"minutes":[]}})",
          "ERR missing field `minutes`"},
         {"{" + own + "," + kMinuteMembers + R"(,"minutes":[]})", "ERR duplicate field `minutes`"},
         {"[" + std::string("\"source_session_v2\"") + "]", "ERR invalid type: sequence, expected struct FuturesSourceUpdate"}},
        read_futures_source_update, quote);

  // The native five series is a whole minute update, in either form.
  auto five = [](const FuturesSourceUpdate& u) {
    return u.native_five ? write_futures_minute_update(*u.native_five) : JsonValue("none");
  };
  check_shown({{"{" + own + "," + kMinuteMembers + R"(,"native_five":[4,null,null,null,null,[[1700000060,1,1,1,1,0,null]],true,null,null,null,null,false]})",
          "{" + kMinuteOut + "}"},
         {"{" + own + "," + kMinuteMembers + R"(,"native_five":{)" + kMinuteMembers + "}}", "{" + kMinuteOut + "}"},
         {"{" + own + "," + kMinuteMembers + R"(,"native_five":[4,null,null,null,null,[],true,null,null,null,null]})",
          "ERR invalid length 11, expected struct FuturesMinuteUpdate with 12 elements"}},
        read_futures_source_update, five);
  EXPECT_TRUE(round_trips("{" + own + "," + kMinuteMembers +
                              R"(,"quote":{"p":1},"native_daily":[[1,1,1,1,1,1,2],1,"c","h","9",false],"native_five":{)" +
                              kMinuteMembers + R"(,"session_end":-1},"source_sample_started_at_ns":"5"})",
                          read_futures_source_update, write_futures_source_update));
}

TEST(FuturesSourceRecords, SnapshotAndCalendarBasis) {
  const std::string identity = R"(["future:XSGE:RB","2026-01-05",["r","c"],"cat","src",2])";
  const std::string data = R"({"delivery":"source_session_v2","quote_changed":true,"quote_recovery_needed":false,)" +
                           kMinuteMembers + "}";
  auto show = [](const FuturesSourceSnapshot& s) {
    return JsonValue(JsonValue::Array{s.identity.canonical, s.data.minute.minute_revision});
  };
  check_shown({{"[" + identity + "," + data + "]", R"(["future:XSGE:RB",4])"},
         {R"({"data":)" + data + R"(,"identity":)" + identity + "}", R"(["future:XSGE:RB",4])"},
         {"[" + identity + R"(,["source_session_v2"]])", "ERR invalid type: sequence, expected struct FuturesSourceUpdate"},
         {"[" + identity + "]", "ERR invalid length 1, expected struct FuturesSourceSnapshot with 2 elements"}},
        read_futures_source_snapshot, show);
  EXPECT_TRUE(round_trips("[" + identity + "," + data + "]", read_futures_source_snapshot, write_futures_source_snapshot));

  check({{R"([[],[]])", R"({"forming_trading_day":null,"no_trade_dates":[],"rows":[]})"},
         {R"([[[1700000000,1,2,0.5,1.5,10,3,20231115]],[20231116],20231117])",
          R"({"forming_trading_day":20231117,"no_trade_dates":[20231116],"rows":[{"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":3,"t":1700000000,"trading_date":20231115,"volume":10}]})"},
         {R"({"rows":[],"no_trade_dates":[],"forming_trading_day":null})",
          R"({"forming_trading_day":null,"no_trade_dates":[],"rows":[]})"},
         {R"({"rows":[],"no_trade_dates":null})", "ERR invalid type: null, expected a sequence"},
         {R"({"rows":[]})", "ERR missing field `no_trade_dates`"},
         {R"([[]])", "ERR invalid length 1, expected struct FuturesCalendarBasis with 3 elements"},
         {R"([[],[],null,1])", "ERR invalid length 4, expected 3 elements in sequence"},
         {R"([[],[2147483648]])", "ERR invalid value: integer `2147483648`, expected i32"}},
        read_futures_calendar_basis, write_futures_calendar_basis);
}

}  // namespace
}  // namespace cme
