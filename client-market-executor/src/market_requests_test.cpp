#include "market_requests.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "record_test_support.hpp"

namespace cme {
namespace {

using testing::as_request;
using testing::Case;
using testing::check;
using testing::check_shown;
using testing::decode;
using testing::round_trips;

using testing::kWriteRequest;

TEST(MarketRequests, BarRecords) {
  check({{R"([1700000000,1,2,0.5,1.5,100])",
          R"({"amount":null,"close":1.5,"high":2.0,"low":0.5,"open":1.0,"t":1700000000,"volume":100.0})"},
         {R"([1700000000,null,null,null,null,null,3.5])",
          R"({"amount":3.5,"close":null,"high":null,"low":null,"open":null,"t":1700000000,"volume":null})"},
         {R"({"t":5,"open":null,"turnover":9})",
          R"({"amount":null,"close":null,"high":null,"low":null,"open":null,"t":5,"volume":null})"},
         {R"([1700000000,1,2,0.5,1.5])", "ERR invalid length 5, expected struct AsharePeriodBar with 7 elements"},
         {R"([1700000000,1,2,0.5,1.5,100,1,2])", "ERR invalid length 8, expected 7 elements in sequence"},
         {R"({"open":1})", "ERR missing field `t`"},
         {R"({"t":5.0})", "ERR invalid type: floating point `5.0`, expected i64"},
         {R"({"t":5,"open":"1"})", "ERR invalid type: string \"1\", expected f64"}},
        read_ashare_period_bar, write_ashare_period_bar);

  check({{R"([1700000060,1,2,0.5,1.5,5,null])",
          R"({"close":1.5,"high":2.0,"low":0.5,"open":1.0,"open_interest":null,"t":1700000060,"volume":5.0})"},
         {R"({"t":1,"open":1,"high":1,"low":1,"close":1,"volume":1})",
          R"({"close":1.0,"high":1.0,"low":1.0,"open":1.0,"open_interest":null,"t":1,"volume":1.0})"},
         {R"([1700000060,1,2,0.5,1.5,5])", "ERR invalid length 6, expected struct MinuteSample with 7 elements"},
         {R"({"t":1,"open":null,"high":1,"low":1,"close":1,"volume":1})", "ERR invalid type: null, expected f64"},
         {R"([5e0,1,2,0.5,1.5,5,null])", "ERR invalid type: floating point `5.0`, expected i64"}},
        read_minute_sample, write_minute_sample);

  check({{R"([1,1,2,0.5,1.5,100])",
          R"({"amount":null,"close":1.5,"high":2.0,"low":0.5,"open":1.0,"t":1,"volume":100.0})"},
         {R"({"t":1,"open":1,"high":1,"low":1,"close":1,"volume":1,"amount":null})",
          R"({"amount":null,"close":1.0,"high":1.0,"low":1.0,"open":1.0,"t":1,"volume":1.0})"},
         {R"([1,1,2,0.5,1.5,100,7])", R"({"amount":7.0,"close":1.5,"high":2.0,"low":0.5,"open":1.0,"t":1,"volume":100.0})"},
         {R"([1,1,2,0.5,1.5])", "ERR invalid length 5, expected struct HeatBar with 7 elements"},
         {R"({"t":1,"open":1,"high":1,"low":1,"close":null,"volume":1})", "ERR invalid type: null, expected f64"}},
        read_heat_bar, write_heat_bar);
  auto bar = read_heat_bar(JsonDocument::parse(R"([1,1,2,0.5,1.5,100])")->root());
  ASSERT_TRUE(bar);
  EXPECT_TRUE(std::isnan(bar->amount));

  check({{R"(["600000","Bank",null])", R"({"change_pct":null,"name":"Bank","symbol":"600000"})"},
         {R"({"symbol":"600000","name":"Bank"})", R"({"change_pct":null,"name":"Bank","symbol":"600000"})"},
         {R"(["600000","Bank"])", "ERR invalid length 2, expected struct HeatMember with 3 elements"}},
        read_heat_member, write_heat_member);

  check({{R"([1,-2.5,10])", R"({"adjustment":10.0,"ex_ts":1,"ratio":-2.5})"},
         {R"([1,2])", "ERR invalid length 2, expected struct AshareQfqEvent with 3 elements"}},
        read_ashare_qfq_event, write_ashare_qfq_event);

  EXPECT_EQ(match_bar_field("amount"), 6);
  EXPECT_EQ(match_bar_field("vol"), -1);
  EXPECT_EQ(match_rule_segment_field("end_wall_day"), 3);
}

TEST(MarketRequests, RuleProfileAndPairs) {
  check({{R"({"id":"p","effective_from":"2024-01-01","segments":[["09:00","10:15","trading_day"],["21:00","02:30","previous_trading_day","trading_day","night"]]})",
          R"({"effective_from":"2024-01-01","effective_through":null,"id":"p","segments":[{"end":"10:15","end_wall_day":"","owner":"","start":"09:00","wall_day":"trading_day"},{"end":"02:30","end_wall_day":"trading_day","owner":"night","start":"21:00","wall_day":"previous_trading_day"}]})"},
         {R"(["p","2024-01-01","2024-12-31",[["a","b","c","d"]]])",
          R"({"effective_from":"2024-01-01","effective_through":"2024-12-31","id":"p","segments":[{"end":"b","end_wall_day":"d","owner":"","start":"a","wall_day":"c"}]})"},
         {R"(["p","2024-01-01",[]])", "ERR invalid type: sequence, expected a string"},
         {R"(["p","2024-01-01",null])", "ERR invalid length 3, expected struct RuleProfile with 4 elements"},
         {R"(["p","2024-01-01",null,[["a","b"]]])", "ERR invalid length 2, expected struct RuleSegment with 5 elements"},
         {R"(["p","2024-01-01",null,[["a","b","c","d","e","f"]]])", "ERR invalid length 6, expected 5 elements in sequence"},
         {R"(["p","2024-01-01",null,[{"start":"a","end":"b","wall_day":"c","owner":null}]])",
          "ERR invalid type: null, expected a string"}},
        read_rule_profile, write_rule_profile);

  check({{"[-5,9]", "[-5,9]"},
         {"[1,2,3]", "ERR invalid length 3, expected a tuple of size 2"},
         {"[1]", "ERR invalid length 1, expected a tuple of size 2"},
         {R"({"0":1,"1":2})", "ERR invalid type: map, expected a tuple of size 2"},
         {"[1,2.5]", "ERR invalid type: floating point `2.5`, expected i64"}},
        read_time_pair, write_time_pair);
}

TEST(MarketRequests, PeriodAndGridOperations) {
  check({{R"({"operation":"index_grid","times":[1],"day_ends":[],"resolution":"5","instrument":"index:SSE:000001","countback":3})",
          R"({"day_ends":[],"instrument":"index:SSE:000001","operation":"index_grid","resolution":"5","times":[1]})"},
         {R"(["index_grid","i","5",[],[]])", R"({"day_ends":[],"instrument":"i","operation":"index_grid","resolution":"5","times":[]})"},
         {R"(["index_grid","i","5",[]])", "ERR invalid length 3, expected struct variant Request::IndexGrid with 4 elements"},
         {R"(["index_grid","i","5",[],[],[]])", "ERR invalid length 5, expected 4 elements in sequence"},
         {R"(["index_grid","i","5",[1.0],[]])", "ERR invalid type: floating point `1.0`, expected i64"},
         {R"({"instrument":"i","resolution":"5","resolution":"5","times":[],"day_ends":[]})",
          "ERR duplicate field `resolution`"}},
        as_request(read_index_grid_request), kWriteRequest);

  check({{R"(["futures_minute_session",[[60,1,1,1,1,0,null]],["p","2024-01-01",null,[]],0,20240105])",
          R"({"multiplier":0,"operation":"futures_minute_session","profile":{"effective_from":"2024-01-01","effective_through":null,"id":"p","segments":[]},"rows":[{"close":1.0,"high":1.0,"low":1.0,"open":1.0,"open_interest":null,"t":60,"volume":0.0}],"trading_date":20240105})"},
         {R"(["futures_minute_session",[],["p","d",null,[]],70000,20240105])",
          "ERR invalid value: integer `70000`, expected u16"},
         {R"(["futures_minute_session",[],["p","d",null,[]],5,2147483648])",
          "ERR invalid value: integer `2147483648`, expected i32"}},
        as_request(read_futures_minute_session_request), kWriteRequest);

  check({{R"(["us_futures_buckets","1D",[],[]])", R"({"operation":"us_futures_buckets","resolution":"1D","times":[],"windows":[]})"},
         {R"(["us_futures_buckets","5",[[1,2],[-3,4]],[1]])",
          R"({"operation":"us_futures_buckets","resolution":"5","times":[1],"windows":[[1,2],[-3,4]]})"},
         {R"(["us_futures_buckets","5",[[1,2,3]],[]])", "ERR invalid length 3, expected a tuple of size 2"}},
        as_request(read_us_futures_buckets_request), kWriteRequest);
  check({{R"(["us_equity_regular_grid","5",[{"open":1,"close":2}],[]])", "ERR invalid type: map, expected a tuple of size 2"}},
        as_request(read_us_equity_regular_grid_request), kWriteRequest);
  check({{R"(["overseas_minute_grid","120",false,[]])",
          R"({"forex":false,"operation":"overseas_minute_grid","resolution":"120","times":[]})"},
         {R"(["overseas_minute_grid","120",1,[]])", "ERR invalid type: integer `1`, expected a boolean"},
         {R"(["overseas_minute_grid","120","true",[]])", "ERR invalid type: string \"true\", expected a boolean"}},
        as_request(read_overseas_minute_grid_request), kWriteRequest);
  check({{R"({"calendar":null})", R"({"calendar":null,"operation":"us_equity_calendar"})"},
         {R"(["us_equity_calendar",{"days":[{"d":1}]}])", R"({"calendar":{"days":[{"d":1}]},"operation":"us_equity_calendar"})"},
         {R"({"operation":"us_equity_calendar"})", "ERR missing field `calendar`"}},
        as_request(read_us_equity_calendar_request), kWriteRequest);

  check({{R"(["ashare_period_aggregate","W","1D",9,10,[[1,null,null,null,null,null]]])",
          R"({"bars":[{"amount":null,"close":null,"high":null,"low":null,"open":null,"t":1,"volume":null}],"base_resolution":"1D","observed_now":10,"operation":"ashare_period_aggregate","resolution":"W","to":9})"}},
        as_request(read_ashare_period_aggregate_request), kWriteRequest);
  check({{R"(["ashare_period_plan","W",-1,0])", R"({"countback":0,"from":-1,"operation":"ashare_period_plan","resolution":"W"})"},
         {R"(["ashare_period_plan","W",-1,1.5])", "ERR invalid type: floating point `1.5`, expected i64"}},
        as_request(read_ashare_period_plan_request), kWriteRequest);
  check({{R"(["ashare_bar_times","600000",30,9,10,[1,2]])",
          R"({"minutes":30,"observed_now":10,"operation":"ashare_bar_times","symbol":"600000","times":[1,2],"to":9})"}},
        as_request(read_ashare_bar_times_request), kWriteRequest);
  check({{R"(["ashare_period_live_upper_bound","30",9,10])",
          R"({"observed_now":10,"operation":"ashare_period_live_upper_bound","resolution":"30","to":9})"}},
        as_request(read_ashare_period_live_upper_bound_request), kWriteRequest);
  check({{R"(["ashare_index_calendar_base","W"])", R"({"operation":"ashare_index_calendar_base","resolution":"W"})"}},
        as_request(read_ashare_index_calendar_base_request), kWriteRequest);
  check({{R"({"bars":[],"events":[[1,2,3]]})",
          R"({"bars":[],"events":[{"adjustment":3.0,"ex_ts":1,"ratio":2.0}],"operation":"ashare_forward_adjustment"})"}},
        as_request(read_ashare_forward_adjustment_request), kWriteRequest);
  check({{R"(["index_source_upper","i","1D",-9])", R"({"instrument":"i","operation":"index_source_upper","resolution":"1D","to":-9})"}},
        as_request(read_index_source_upper_request), kWriteRequest);
}

const std::string kHkContext = R"(["r1",["future:HKEX:HSI0","1","raw_unadjusted"],1,2,3,"","w"])";

TEST(MarketRequests, HkHistoryOperations) {
  auto owner = [](const HkServerHistoryRequest& r) {
    return JsonValue(JsonValue::Array{r.source_owner ? JsonValue(*r.source_owner) : JsonValue("none"), r.payload});
  };
  check_shown({{R"(["hk_server_history",)" + kHkContext + R"(,{"s":"ok"}])", R"(["none",{"s":"ok"}])"},
         {R"(["hk_server_history",)" + kHkContext + R"(,null,null])", R"(["none",null])"},
         {R"(["hk_server_history",)" + kHkContext + R"(,[],"page-1"])", R"(["page-1",[]])"},
         {R"({"context":)" + kHkContext + R"(,"payload":1,"source_owner":null})", R"(["none",1])"},
         {R"({"context":)" + kHkContext + R"(,"source_owner":"o"})", "ERR missing field `payload`"},
         {R"(["hk_server_history",)" + kHkContext + "]",
          "ERR invalid length 1, expected struct variant Request::HkServerHistory with 3 elements"}},
        as_request(read_hk_server_history_request), owner);
  check({{R"(["hk_server_history_plan",["r1",["a","1",0],1,2,3,"w"]])",
          "ERR invalid length 6, expected struct FuturesReadContext with 7 elements"}},
        as_request(read_hk_server_history_plan_request), kWriteRequest);
  EXPECT_TRUE(round_trips(R"(["hk_server_history_plan",)" + kHkContext + "]", as_request(read_hk_server_history_plan_request), kWriteRequest));
  check({{R"(["hk_archive_payload",)" + kHkContext + R"(,{"p":1},[[1,"x"],[]]])",
          R"({"context":{"countback":3,"from":1,"request_id":"r1","target":{"canonical":"future:HKEX:HSI0","price_mode":"raw_unadjusted","resolution":"1"},"to":2,"window_contract":"w"},"objects":[[1,"x"],[]],"operation":"hk_archive_payload","plan":{"p":1}})"},
         {R"(["hk_archive_payload",)" + kHkContext + R"(,{},[{}]])", "ERR invalid type: map, expected a sequence"}},
        as_request(read_hk_archive_payload_request), kWriteRequest);
}

TEST(MarketRequests, SectorHeatAndWatchPools) {
  auto heat = [](const SectorMemberHeatRequest& r) {
    JsonValue counts = JsonValue::object();
    for (const auto& [symbol, bars] : r.bars) counts[symbol] = bars.size();
    return JsonValue(JsonValue::Array{r.mode, r.members.size(), counts});
  };
  const std::string bar = R"([1,1,1,1,1,1])";
  check_shown({{R"(["sector_member_heat","Week",[["a","A",1.5]],{"a":[)" + bar + "],\"a\":[" + bar + "," + bar + R"(]},null])",
          R"(["Week",1,{"a":2}])"},
         {R"({"mode":"intraday","members":[],"bars":{},"snapshot":{"x":1}})", R"(["intraday",0,{}])"},
         {R"({"mode":"intraday","members":[],"bars":[],"snapshot":null})", "ERR invalid type: sequence, expected a map"},
         {R"({"mode":"intraday","members":[],"bars":{"a":[[1,1,1,1,1]]},"snapshot":null})",
          "ERR invalid length 5, expected struct HeatBar with 7 elements"},
         {R"({"mode":"intraday","members":[],"bars":{}})", "ERR missing field `snapshot`"}},
        as_request(read_sector_member_heat_request), heat);
  EXPECT_TRUE(round_trips(R"(["sector_member_heat","week",[["a","A",null]],{"a":[[1,1,1,1,1,1,2]]},{}])",
                          as_request(read_sector_member_heat_request), kWriteRequest));

  check({{R"({"operation":"watch_pool","store":null,"action":"list","now":"2026-01-05T09:30:00+08:00","millis":1767576600000})",
          R"({"action":"list","input":null,"millis":1767576600000,"now":"2026-01-05T09:30:00+08:00","operation":"watch_pool","pool_id":"","store":null,"symbol":""})"},
         {R"(["watch_pool",{"pools":[]},"add_member","p1","600000",{"note":"x"},"now",-1])",
          R"({"action":"add_member","input":{"note":"x"},"millis":-1,"now":"now","operation":"watch_pool","pool_id":"p1","store":{"pools":[]},"symbol":"600000"})"},
         {R"(["watch_pool",null,"list","","",null,"now"])",
          "ERR invalid length 6, expected struct variant Request::WatchPool with 7 elements"},
         {R"({"store":null,"action":"list","pool_id":null,"now":"n","millis":1})", "ERR invalid type: null, expected a string"},
         {R"({"action":"list","now":"n","millis":1})", "ERR missing field `store`"},
         {R"({"store":null,"action":"list","now":"n","millis":1.0})", "ERR invalid type: floating point `1.0`, expected i64"}},
        as_request(read_watch_pool_request), kWriteRequest);

  check({{R"(["watch_pool_members",{},"p1",{"b":1,"a":{"pct":2},"b":3},null,"pct","ASC"])",
          R"({"metric":"pct","metrics":{"a":{"pct":2},"b":3},"operation":"watch_pool_members","order":"ASC","pool_id":"p1","snapshot":null,"store":{}})"},
         {R"(["watch_pool_members",{},"p1",[],null,"pct","asc"])", "ERR invalid type: sequence, expected a map"}},
        as_request(read_watch_pool_members_request), kWriteRequest);
}

}  // namespace
}  // namespace cme
