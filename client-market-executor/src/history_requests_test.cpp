#include "history_requests.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace cme {
namespace {

using testing::as_request;
using testing::Case;
using testing::check;
using testing::decode;
using testing::round_trips;

using testing::kWriteRequest;

const std::string kContext = R"(["r1",["future:XSGE:RB","5","back_adjusted"],1,2,3,"","orv_countback_lower_bound_v2"])";
std::string plan(std::string_view delivery) {
  return R"(["direct","w","future:XSGE:RB","5","1",false,)" + std::string(delivery) +
         R"(,"g","m","2026-01-05","r","k","abi","cc","2020-01-02",null,null,"2025-01-02","2026-01-05","back_adjusted","s",[],null,null])";
}
const std::string kIndexRequest =
    R"(["g",3,"m","","t","r","k","abi","ss",4,"cc",{"future:XSGE:RB":[["future:XSGE:RB",1,null,null,"r",null,null,null,{}],)"
    R"(["future:XSGE:RB",1,false,"back_adjusted","s","a","b",{},null,[],null],["future:XSGE:RB","back_adjusted","s","st","a","b","p",[]]]},[],"cs"])";
const std::string kObjects = R"([["k",10,"h",[{"t":1,"open":1,"high":1,"low":1,"close":1,"volume":1,"open_interest":0,"trading_date":20260105,"period":"1"}]]])";

TEST(HistoryRequests, PlanRowsAndObjects) {
  auto planned = [](const HistoryPlanRequest& r) {
    return JsonValue(JsonValue::Array{r.context.request_id, r.authority.instruments.begin()->first,
                                      r.authority.instruments.begin()->second.active.price_mode});
  };
  const std::vector<Case> plans = {
      {R"({"operation":"history_plan","context":)" + kContext + R"(,"authority":)" + kIndexRequest + "}",
       R"(["r1","future:XSGE:RB","back_adjusted"])"},
      {R"(["history_plan",)" + kIndexRequest + "," + kContext + "]", R"(["r1","future:XSGE:RB","back_adjusted"])"},
      // The authority decodes but the context does not: the request fails as a whole.
      {R"(["history_plan",)" + kIndexRequest + R"(,["r1",["a","5","unadjusted"],1,2,3,"","w"]])",
       "ERR unknown variant `unadjusted`, expected `raw_unadjusted` or `back_adjusted`"},
      {R"(["history_plan",)" + kContext + "," + kIndexRequest + "]",
       "ERR invalid type: sequence, expected u64"},
      {R"({"context":)" + kContext + "}", "ERR missing field `authority`"},
  };
  for (const auto& c : plans) EXPECT_EQ(decode(c.text, as_request(read_history_plan_request), planned), c.expected) << c.text;
  EXPECT_TRUE(round_trips(R"(["history_plan",)" + kIndexRequest + "," + kContext + "]", as_request(read_history_plan_request), kWriteRequest));

  auto rows = [](const HistoryRowsRequest& r) {
    return JsonValue(JsonValue::Array{planned_object_kind_word(r.plan.delivery), r.rows.size()});
  };
  const std::vector<Case> executions = {
      {R"(["history_rows",)" + plan(R"("hot_pack")") + "," + kContext + R"(,[[1,1,1,1,1,1,0,20260105]]])",
       R"(["hot_pack",1])"},
      {R"({"rows":[],"plan":)" + plan("2") + R"(,"context":)" + kContext + "}", R"(["boundary_no_data",0])"},
      {R"(["history_rows",)" + plan(R"("Hot_pack")") + "," + kContext + ",[]]",
       "ERR unknown variant `Hot_pack`, expected one of `hot_pack`, `ordinary`, `boundary_no_data`, `source_pending`"},
      {R"(["history_rows",)" + plan(R"(" hot_pack")") + "," + kContext + ",[]]",
       "ERR unknown variant ` hot_pack`, expected one of `hot_pack`, `ordinary`, `boundary_no_data`, `source_pending`"},
      {R"(["history_rows",)" + plan(R"("ordinary")") + "," + kContext + ",null]",
       "ERR invalid type: null, expected a sequence"},
      {R"(["history_rows",)" + plan(R"("ordinary")") + "," + kContext + "]",
       "ERR invalid length 2, expected struct variant Request::HistoryRows with 3 elements"},
  };
  for (const auto& c : executions) EXPECT_EQ(decode(c.text, as_request(read_history_rows_request), rows), c.expected) << c.text;
  EXPECT_TRUE(round_trips(R"(["history_rows",)" + plan(R"("source_pending")") + "," + kContext +
                              R"(,[[1,1,1,1,1,1,0,20260105]]])",
                          as_request(read_history_rows_request), kWriteRequest));

  auto objects = [](const auto& r) {
    return JsonValue(JsonValue::Array{r.objects.size(), r.objects.empty() ? 0 : r.objects[0].rows.size()});
  };
  EXPECT_EQ(decode(R"(["history_objects",)" + plan("1") + "," + kContext + "," + kObjects + "]",
                   as_request(read_history_objects_request), objects),
            "[1,1]");
  EXPECT_TRUE(round_trips(R"(["history_objects",)" + plan("1") + "," + kContext + "," + kObjects + "]",
                          as_request(read_history_objects_request), kWriteRequest));
  EXPECT_EQ(decode(R"({"context":)" + kContext + R"(,"objects":[]})", as_request(read_web_history_objects_request), objects),
            "[0,0]");
  EXPECT_EQ(decode(R"({"context":)" + kContext + R"(,"objects":{}})", as_request(read_web_history_objects_request), objects),
            "ERR invalid type: map, expected a sequence");
}

TEST(HistoryRequests, FuturesWindow) {
  auto window = [](const FuturesWindowRequest& r) {
    return JsonValue(JsonValue::Array{r.observed_as_of_ns, r.objects.size(), r.sources.size()});
  };
  const std::vector<Case> cases = {
      {R"(["futures_window",)" + kContext + "," + kObjects + R"(,[],"+42"])", R"(["+42",1,0])"},
      {R"({"operation":"futures_window","observed_as_of_ns":"0","sources":[],"objects":[],"context":)" + kContext + "}",
       R"(["0",0,0])"},
      {R"(["futures_window",)" + kContext + R"(,[],[],42])", "ERR invalid type: integer `42`, expected a string"},
      {R"(["futures_window",)" + kContext + R"(,[],[]])",
       "ERR invalid length 3, expected struct variant Request::FuturesWindow with 4 elements"},
      {R"({"context":)" + kContext + R"(,"objects":[],"observed_as_of_ns":"1"})", "ERR missing field `sources`"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, as_request(read_futures_window_request), window), c.expected) << c.text;
  EXPECT_EQ(decode(R"(["futures_window",)" + kContext + R"(,[],[],"7"])", as_request(read_futures_window_request), kWriteRequest),
            R"({"context":{"countback":3,"from":1,"request_id":"r1","target":{"canonical":"future:XSGE:RB",)"
            R"("price_mode":"back_adjusted","resolution":"5"},"to":2,"window_contract":"orv_countback_lower_bound_v2"},)"
            R"("objects":[],"observed_as_of_ns":"7","operation":"futures_window","sources":[]})");
}

}  // namespace
}  // namespace cme
