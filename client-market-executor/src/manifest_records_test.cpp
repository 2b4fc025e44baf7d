#include "manifest_records.hpp"

#include <gtest/gtest.h>

#include "canonical_json.hpp"

namespace cme {
namespace {

template <class Read, class Write>
std::string decode_canonical(std::string_view text, Read read, Write write) {
  auto d = JsonDocument::parse(text, JsonSource::kDocument);
  if (!d) return "PARSE " + d.error().detail;
  auto r = read(d->root());
  if (!r) return "ERR " + r.error().detail;
  return write_canonical_json(write(*r));
}

constexpr const char* kHistoryObject =
    R"({"bytes":10,"first_trading_date":20240102,"key":"h/1","last_trading_date":20240105,"period":"1","rows":4,"segment":"eo","sha256":"s","t_max":-1,"t_min":-9,"trading_month":null})";

TEST(ManifestRecords, HistoryObjects) {
  struct Case {
    const char* text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"a":[["h/1",10,"s","1","eo",null,4,-9,-1,20240102,20240105]],"a":[]})", R"({"a":[]})"},
      {R"({"b":[{"key":"h/1","bytes":10,"sha256":"s","period":"1","segment":"eo","rows":4,"t_min":-9,"t_max":-1,"first_trading_date":20240102,"last_trading_date":20240105}]})",
       std::string(R"({"b":[)") + kHistoryObject + "]}"},
      {R"({"b":[{"key":"h","bytes":1,"note":0}]})",
       "ERR unknown field `note`, expected one of `key`, `bytes`, `sha256`, `period`, `segment`, `trading_month`, `rows`, `t_min`, `t_max`, `first_trading_date`, `last_trading_date` at line 1 column 28"},
      {R"({"b":[{"key":"h","bytes":1,"sha256":"s","period":"1","rows":4,"t_min":-9,"t_max":-1,"first_trading_date":1,"last_trading_date":2}]})",
       "ERR missing field `segment` at line 1 column 129"},
      {R"({"b":[["h/1",10,"s","1","eo",null,4,-9,-1,2147483648,20240105]]})",
       "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 43"},
      {R"({"b":[["h/1",10,"s","1","eo",null,4,-9,-1,1,2,3]]})", "ERR trailing characters at line 1 column 47"},
      {R"({"b":{}})", "ERR invalid type: map, expected a sequence at line 1 column 6"},
      {R"({"b":[1]})", "ERR invalid type: integer `1`, expected struct HistoryObject at line 1 column 7"},
      {R"([])", "ERR invalid type: sequence, expected a map at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_canonical(c.text, read_history_object, write_sealed_objects), c.expected) << c.text;
}

TEST(ManifestRecords, StableInstruments) {
  const std::string minimal =
      R"({"canonical":"future:XSGE:RB","first_trading_date":null,"revision":3,"sealed_objects":{},"source_start_reason":"listing","source_start_ts":null,"terminal_reason":null,"terminal_source_end_ts":null,"terminal_trading_date":null})";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"rb":{"canonical":"future:XSGE:RB","revision":3,"source_start_reason":"listing","sealed_objects":{}}})",
       R"({"rb":)" + minimal + "}"},
      {R"({"rb":{"canonical":"x","revision":1,"source_start_reason":"r","sealed_objects":{}},"rb":["future:XSGE:RB",3,null,null,"listing",null,null,null,{}]})",
       R"({"rb":)" + minimal + "}"},
      {R"({"rb":{"canonical":"c","note":1}})",
       "ERR unknown field `note`, expected one of `canonical`, `revision`, `first_trading_date`, `source_start_ts`, `source_start_reason`, `terminal_trading_date`, `terminal_source_end_ts`, `terminal_reason`, `sealed_objects` at line 1 column 24"},
      {R"({"rb":["c",3,null,null,"r",null,null,null]})",
       "ERR invalid length 8, expected struct StableInstrument with 9 elements at line 1 column 42"},
      {R"({"rb":["c",3,null,null,"r",null,null,null,{},1]})", "ERR trailing characters at line 1 column 46"},
      {R"({"rb":{"canonical":"c","revision":1,"source_start_ts":1.5}})",
       "ERR invalid type: floating point `1.5`, expected i64 at line 1 column 55"},
      {R"({"rb":{"canonical":"c","revision":1,"source_start_ts":-5,"source_start_reason":"r","sealed_objects":{}}})",
       R"({"rb":{"canonical":"c","first_trading_date":null,"revision":1,"sealed_objects":{},"source_start_reason":"r","source_start_ts":-5,"terminal_reason":null,"terminal_source_end_ts":null,"terminal_trading_date":null}})"},
      {R"({"rb":{"canonical":"c","revision":-1}})", "ERR invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"rb":{"canonical":"c","revision":1,"source_start_reason":"r"}})",
       "ERR missing field `sealed_objects` at line 1 column 62"},
      {R"([])", "ERR invalid type: sequence, expected a map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_canonical(c.text, read_stable_instrument, write_stable_instruments), c.expected) << c.text;
  }
  auto d = JsonDocument::parse("{}");
  EXPECT_EQ(match_stable_instrument_field(d->root(), "terminal_reason").value(), 7);
  EXPECT_FALSE(match_stable_instrument_field(d->root(), "Canonical").has_value());
}

TEST(ManifestRecords, SourceCompatibility) {
  const std::string edge_array = R"(["e1","eo","ho","live","back_adjusted","pt","vc","oic","mp","r","c","abi"])";
  const std::string edge =
      R"({"calendar_sha256":"c","edge_id":"e1","engine_abi":"abi","eo_source_contract":"eo","handoff_source_contract":"ho","live_source_contract":"live","market_profile_sha256":"mp","open_interest_contract":"oic","price_mode":"back_adjusted","price_tick_contract":"pt","rule_sha256":"r","volume_contract":"vc"})";
  auto list = [](std::vector<SourceCompatibility> v) {
    JsonValue a = JsonValue::array();
    for (const auto& e : v) a.push_back(write_source_compatibility(e));
    return a;
  };
  std::string missing_abi = edge;
  missing_abi.replace(missing_abi.find(",\"engine_abi\":\"abi\""), 19, "");
  std::string numeric_mode = edge;
  numeric_mode.replace(numeric_mode.find("\"back_adjusted\""), 15, "1");
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {"[" + edge + "," + edge_array + "]", "[" + edge + "," + edge + "]"},
      {"[" + missing_abi + "]", "ERR missing field `engine_abi`"},
      {"[" + numeric_mode + "]", "ERR invalid type: integer `1`, expected a string"},
      {"{}", "ERR invalid type: map, expected a sequence"},
      {"[" + edge.substr(0, edge.size() - 1) + R"(,"x":"y"})" + "]", "ERR unknown field `x`, expected one of `edge_id`"},
  };
  for (const auto& c : cases) {
    std::string got = decode_canonical(c.text, read_source_compatibility, list);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace cme
