#include "history_plan_record.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace cme {
namespace {

const std::string kObject =
    R"({"bytes":10,"expected_latest":null,"key":"k/1","kind":"ordinary","requested_period":null,"requested_period_rows":null,"rows":3,"rows_by_period":{"1":2,"5":1},"segment":"eo","sha256":"ab","t_max":-1,"t_min":-5,"trading_month":"2401"})";
const std::string kObjectArray = R"(["ordinary","k/1",10,"ab",3,-5,-1,"eo","2401",null,null,null,{"5":1,"1":2}])";

// The plan's members in declared order, with `objects` and `delivery` filled in.
std::string plan_object(std::string_view delivery, std::string_view objects, std::string_view extra = "") {
  return R"({"execution_mode":"local","window_contract":"w","canonical":"c","requested_resolution":"5","base_period":"1","requires_derivation":true,"delivery":)" +
         std::string(delivery) +
         R"(,"generation":"g","manifest_sha256":"m","through_trading_date":"2024-01-05","rule_sha256":"r","calendar_sha256":"cal","engine_abi":"abi","coverage_catalog_sha256":"cc","instrument_first_trading_date":"2020-01-01","selected_first_trading_date":"2024-01-01","selected_last_trading_date":"2024-01-05","price_mode":"anything","source_contract":"sc","objects":)" +
         std::string(objects) + std::string(extra) + "}";
}
std::string plan_array(std::size_t drop = 0) {
  std::string s =
      R"(["local","w","c","5","1",true,2,"g","m","2024-01-05","r","cal","abi","cc","2020-01-01",null,null,"2024-01-01","2024-01-05","anything","sc",[],null,null)";
  for (std::size_t i = 0; i < drop; ++i) s = s.substr(0, s.rfind(','));
  return s + "]";
}

const std::string kPlanWritten =
    R"({"base_period":"1","boundary_next_time":null,"boundary_reason":null,"calendar_sha256":"cal","canonical":"c","coverage_catalog_sha256":"cc","delivery":"boundary_no_data","engine_abi":"abi","execution_mode":"local","generation":"g","instrument_first_trading_date":"2020-01-01","instrument_terminal_reason":null,"instrument_terminal_trading_date":null,"manifest_sha256":"m","objects":[],"price_mode":"anything","requested_resolution":"5","requires_derivation":true,"rule_sha256":"r","selected_first_trading_date":"2024-01-01","selected_last_trading_date":"2024-01-05","source_contract":"sc","through_trading_date":"2024-01-05","window_contract":"w"})";

using testing::decode_at;

TEST(HistoryPlanRecord, PlannedObjects) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"ordinary","key":"k/1","bytes":10,"sha256":"ab","rows":3,"t_min":-5,"t_max":-1,"segment":"eo","trading_month":"2401","rows_by_period":{"5":1,"1":7,"1":2},"new":1})",
       kObject},
      {kObjectArray, kObject},
      {R"(["ordinary","k/1",10,"ab",3,-5,-1,"eo","2401",null,null,null])",
       "ERR invalid length 12, expected struct PlannedHistoryObject with 13 elements"},
      // The kind is the planner's word, taken as given: any text reads back unchanged.
      {R"({"kind":"x","key":"k/1","bytes":10,"sha256":"ab","rows":3,"t_min":-5,"t_max":-1,"segment":"eo","trading_month":"2401","rows_by_period":{"5":1,"1":2}})",
       std::string(kObject).replace(kObject.find("\"ordinary\""), 10, "\"x\"")},
      {R"({"kind":"x","key":"k"})", "ERR missing field `bytes`"},
      {R"({"kind":1,"key":"k"})", "ERR invalid type: integer `1`, expected a string"},
      {R"({"kind":"ordinary","key":"k","bytes":-1})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"kind":"ordinary","key":"k","bytes":1.5})", "ERR invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"ordinary","key":"k","bytes":1,"sha256":"s","rows":1,"t_min":0,"t_max":0,"segment":"s"})",
       "ERR missing field `rows_by_period`"},
      {R"({"kind":"ordinary","key":"k","bytes":1,"sha256":"s","rows":1,"t_min":0,"t_max":0,"segment":"s","rows_by_period":[]})",
       "ERR invalid type: sequence, expected a map"},
      {R"({"kind":"ordinary","key":"k","bytes":1,"sha256":"s","rows":1,"t_min":0,"t_max":0,"segment":"s","rows_by_period":{"a":-2}})",
       "ERR invalid value: integer `-2`, expected u64"},
      {R"({"kind":"ordinary","key":"k","bytes":1,"sha256":"s","rows":1,"t_min":0,"t_max":0,"segment":"s","rows_by_period":{"a":0.5}})",
       "ERR invalid type: floating point `0.5`, expected u64"},
  };
  for (const auto& c : cases) {
    std::string got = decode_at(c.text, read_planned_history_object, write_planned_history_object);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
  EXPECT_EQ(match_planned_history_object_field("rows_by_period"), 12);
  EXPECT_EQ(match_planned_history_object_field("other"), 13);
  const std::uint8_t seg[] = {'s', 'e', 'g', 'm', 'e', 'n', 't'};
  EXPECT_EQ(match_planned_history_object_field_bytes(seg), 7);
}

TEST(HistoryPlanRecord, Plans) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {plan_object("\"boundary_no_data\"", "[]"), kPlanWritten},
      {plan_object("2", "[]"), kPlanWritten},
      {plan_object("{\"boundary_no_data\":null}", "[]"), kPlanWritten},
      {plan_object("\"boundary_no_data\"", "[]", R"(,"planner_note":{"a":[1]})"), kPlanWritten},
      {plan_array(), kPlanWritten},
      {plan_array(1), "ERR invalid length 23, expected struct HistoryPlan with 24 elements"},
      {plan_array().substr(0, plan_array().size() - 1) + ",1]", "ERR invalid length 25, expected 24 elements in sequence"},
      {plan_object("4", "[]"), "ERR invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {plan_object("\"BOUNDARY_NO_DATA\"", "[]"), "ERR unknown variant `BOUNDARY_NO_DATA`, expected one of `hot_pack`, `ordinary`, `boundary_no_data`, `source_pending`"},
      {plan_object("\"ordinary\"", "null"), "ERR invalid type: null, expected a sequence"},
      {plan_object("\"ordinary\"", "[" + kObjectArray + "]") ,
       kPlanWritten.substr(0, kPlanWritten.find("\"delivery\"")) + "\"delivery\":\"ordinary\"" +
           kPlanWritten.substr(kPlanWritten.find(",\"engine_abi\""), kPlanWritten.find("\"objects\":[]") - kPlanWritten.find(",\"engine_abi\"")) +
           "\"objects\":[" + kObject + "]" + kPlanWritten.substr(kPlanWritten.find(",\"price_mode\""))},
  };
  for (const auto& c : cases) {
    std::string got = decode_at(c.text, read_history_plan, write_history_plan);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
  // Missing `objects`, and `requires_derivation` given as 1.
  std::string no_objects = plan_object("0", "[]");
  no_objects.replace(no_objects.find(",\"objects\":[]"), 13, "");
  EXPECT_EQ(decode_at(no_objects, read_history_plan, write_history_plan).substr(0, 29), "ERR missing field `objects` a");
  std::string one = plan_object("0", "[]");
  one.replace(one.find("\"requires_derivation\":true"), 26, "\"requires_derivation\":1");
  EXPECT_EQ(decode_at(one, read_history_plan, write_history_plan).substr(0, 54),
            "ERR invalid type: integer `1`, expected a boolean at l");
  EXPECT_EQ(match_history_plan_field("boundary_next_time"), 23);
  EXPECT_EQ(match_history_plan_field("x"), -1);
}

}  // namespace
}  // namespace cme
