#include "authority_index_records.hpp"

#include <gtest/gtest.h>

#include "record_test_support.hpp"

namespace cme {
namespace {

using testing::Case;
using testing::check;
using testing::check_shown;
using testing::decode;
using testing::round_trips;

TEST(AuthorityIndexRecords, HotPack) {
  const std::string pack =
      R"({"bytes":5,"coverage_by_period":{"1":null,"5":{"first_trading_date":1,"last_trading_date":2,"rows":3,"t_max":9,"t_min":4}},)"
      R"("key":"hp","limit_per_period":600,"rows":3,"rows_by_period":{"1":0,"5":5},"sha256":"h"})";
  check({{R"({"key":"hp","bytes":5,"sha256":"h","rows":3,"limit_per_period":600,"rows_by_period":{"5":3,"1":0,"5":5},"coverage_by_period":{"5":[3,4,9,1,2],"1":null}})",
          pack},
         {R"(["hp",0,"h",0,0,{},{}])",
          R"({"bytes":0,"coverage_by_period":{},"key":"hp","limit_per_period":0,"rows":0,"rows_by_period":{},"sha256":"h"})"},
         {R"(["hp",0,"h",0,0,{"1":null},{}])", "ERR invalid type: null, expected u64"},
         {R"(["hp",0,"h",0,0,[],{}])", "ERR invalid type: sequence, expected a map"},
         {R"(["hp",0,"h",0,0,{},{"1":[3,4,9,1]}])",
          "ERR invalid length 4, expected struct HotPackCoverage with 5 elements"},
         {R"(["hp",0,"h",0,0,{},{"1":{"rows":1,"t_min":1,"t_max":1,"first_trading_date":1,"last_trading_date":1,"x":0}}])",
          "ERR unknown field `x`, expected one of `rows`, `t_min`, `t_max`, `first_trading_date`, `last_trading_date`"}},
        read_hot_pack_object, write_hot_pack_object);
}

TEST(AuthorityIndexRecords, InstrumentParts) {
  const std::string stable =
      R"({"canonical":"future:XSGE:RB","first_trading_date":null,"revision":3,"sealed_objects":{"a":[]},)"
      R"("source_start_reason":"listing","source_start_ts":null,"terminal_reason":null,"terminal_source_end_ts":null,)"
      R"("terminal_trading_date":null})";
  check({{R"({"canonical":"future:XSGE:RB","revision":3,"source_start_reason":"listing","sealed_objects":{"a":[]}})", stable},
         {R"({"canonical":"future:XSGE:RB","revision":3,"first_trading_date":null,"source_start_ts":null,"terminal_trading_date":null,"terminal_source_end_ts":null,"terminal_reason":null,"source_start_reason":"listing","sealed_objects":{"a":[]}})",
          stable},
         {R"(["future:XSGE:RB",3,null,null,"listing",null,null,null,{"a":[]}])", stable},
         {R"(["future:XSGE:RB",3,null,-7,"listing",null,null,null,{}])",
          R"({"canonical":"future:XSGE:RB","first_trading_date":null,"revision":3,"sealed_objects":{},"source_start_reason":"listing","source_start_ts":-7,"terminal_reason":null,"terminal_source_end_ts":null,"terminal_trading_date":null})"},
         {R"(["future:XSGE:RB",3,null,null,"listing",null,null,null])",
          "ERR invalid length 8, expected struct StableInstrument with 9 elements"},
         {R"(["c",3,null,1.5,"r",null,null,null,{}])", "ERR invalid type: floating point `1.5`, expected i64"},
         {R"(["c",-1,null,null,"r",null,null,null,{}])", "ERR invalid value: integer `-1`, expected u64"},
         {R"(["c",3,null,null,"r",null,null,null,[]])", "ERR invalid type: sequence, expected a map"},
         {R"({"canonical":"c","revision":3,"source_start_reason":"r","sealed_objects":{},"note":1})",
          "ERR unknown field `note`, expected one of `canonical`, `revision`, `first_trading_date`, `source_start_ts`, "
          "`source_start_reason`, `terminal_trading_date`, `terminal_source_end_ts`, `terminal_reason`, `sealed_objects`"}},
        read_stable_instrument_record, write_stable_instrument);

  const std::string active_members =
      R"("canonical":"c","revision":1,"tombstone":false,"price_mode":"anything","source_contract":"s",)"
      R"("selected_first_trading_date":"2024-01-02","selected_last_trading_date":"2024-12-31","current_objects":{})";
  const std::string active_out =
      R"({"canonical":"c","correction_reason":null,"current_objects":{},"dynamic_roles":["eo","eo"],"hot_pack":null,)"
      R"("price_mode":"anything","revision":1,"selected_first_trading_date":"2024-01-02",)"
      R"("selected_last_trading_date":"2024-12-31","source_contract":"s","tombstone":false})";
  check({{"{" + active_members + R"(,"dynamic_roles":["eo","eo"]})", active_out},
         {"{" + active_members + R"(,"dynamic_roles":["eo","eo"],"hot_pack":null,"correction_reason":null})", active_out},
         {"{" + active_members + "}", "ERR missing field `dynamic_roles`"},
         {"{" + active_members + R"(,"dynamic_roles":["eo",null]})", "ERR invalid type: null, expected a string"},
         {R"({"canonical":"c","revision":1,"tombstone":"true"})", "ERR invalid type: string \"true\", expected a boolean"},
         {R"({"canonical":"c","revision":1,"tombstone":1})", "ERR invalid type: integer `1`, expected a boolean"},
         {R"(["c",1,true,"p","s","a","b",{"x":[]},["hp",0,"h",0,0,{},{}],[],"fix"])",
          R"({"canonical":"c","correction_reason":"fix","current_objects":{"x":[]},"dynamic_roles":[],"hot_pack":{"bytes":0,"coverage_by_period":{},"key":"hp","limit_per_period":0,"rows":0,"rows_by_period":{},"sha256":"h"},"price_mode":"p","revision":1,"selected_first_trading_date":"a","selected_last_trading_date":"b","source_contract":"s","tombstone":true})"}},
        read_active_coverage, write_active_coverage);

  const std::string entry =
      R"({"canonical":"c","completeness_proof_sha256":"p","object_refs":[{"bytes":1,"key":"k","sha256":"h"}],)"
      R"("price_mode":"raw_unadjusted","selected_first_trading_date":"a","selected_last_trading_date":"b",)"
      R"("source_contract":"s","stable_instrument_sha256":"st"})";
  check({{R"(["c","raw_unadjusted","s","st","a","b","p",[["k",1,"h"]]])", entry},
         {R"({"canonical":"c","price_mode":"raw_unadjusted","source_contract":"s","stable_instrument_sha256":"st","selected_first_trading_date":"a","selected_last_trading_date":"b","completeness_proof_sha256":"p","object_refs":[],"hot_pack":null})",
          "ERR unknown field `hot_pack`, expected one of `canonical`, `price_mode`, `source_contract`, "
          "`stable_instrument_sha256`, `selected_first_trading_date`, `selected_last_trading_date`, "
          "`completeness_proof_sha256`, `object_refs`"},
         {R"(["c","raw_unadjusted","s","st","a","b","p",{}])", "ERR invalid type: map, expected a sequence"}},
        read_coverage_entry, write_coverage_entry);

  check({{R"(["","","","","","","","","","","",""])",
          R"({"calendar_sha256":"","edge_id":"","engine_abi":"","eo_source_contract":"","handoff_source_contract":"","live_source_contract":"","market_profile_sha256":"","open_interest_contract":"","price_mode":"","price_tick_contract":"","rule_sha256":"","volume_contract":""})"},
         {R"(["","","","",null,"","","","","","",""])", "ERR invalid type: null, expected a string"},
         {R"(["","","","","","","","","","",""])",
          "ERR invalid length 11, expected struct SourceCompatibility with 12 elements"}},
        read_source_compatibility_record, write_source_compatibility);
}

// An index with one instrument in each form; `members` replaces the tail.
std::string index_object(std::string_view instruments, std::string_view extra = "") {
  return R"({"content_sha256":"cs","generation":"g1","release_revision":18446744073709551615,"manifest_sha256":"m",)"
         R"("previous_manifest_sha256":"","through_trading_date":"2026-01-05","rule_sha256":"r","calendar_sha256":"k",)"
         R"("engine_abi":"abi","stable_set_sha256":"ss","overlay_revision":4,"coverage_catalog_sha256":"cc",)"
         R"("source_compatibility":[],"instruments":)" +
         std::string(instruments) + std::string(extra) + "}";
}

const std::string kStable = R"(["B",1,null,null,"r",null,null,null,{}])";
const std::string kActive = R"(["B",1,false,"raw_unadjusted","s","a","b",{},null,[],null])";
const std::string kEntry = R"(["B","raw_unadjusted","s","st","a","b","p",[]])";

TEST(AuthorityIndexRecords, ResolvedIndex) {
  const std::string part = "[" + kStable + "," + kActive + "," + kEntry + "]";
  auto instruments = [&](std::string_view first_key, std::string_view second_key) {
    return "{\"" + std::string(first_key) + "\":" + part + ",\"" + std::string(second_key) + "\":" + part + "}";
  };
  auto keys = [](const ResolvedAuthorityIndex& index) {
    std::string out;
    for (const auto& [k, v] : index.instruments) out += k + ";";
    return JsonValue(out);
  };
  const std::vector<Case> cases = {
      // Keys come out in byte order whatever their order in the object.
      {index_object(instruments("future:b", "future:a"), R"(,"newer_member":{"x":1})"), R"("future:a;future:b;")"},
      {index_object(instruments("b", "B")), R"("B;b;")"},
      // A ResolvedInstrument object skips unknown members; its parts refuse them.
      {index_object(R"({"x":{"stable":)" + kStable + R"(,"active":)" + kActive + R"(,"coverage":)" + kEntry +
                    R"(,"later":0}})"),
       R"("x;")"},
      {index_object(R"({"x":{"stable":)" + kStable + R"(,"active":)" + kActive + "}}"), "ERR missing field `coverage`"},
      {index_object(R"({"x":[)" + kStable + "," + kActive + "]}"),
       "ERR invalid length 2, expected struct ResolvedInstrument with 3 elements"},
      {index_object("[]"), "ERR invalid type: sequence, expected a map"},
      {index_object("{}", R"(,"overlay_revision":4)"), "ERR duplicate field `overlay_revision`"},
      {R"({"generation":"g"})", "ERR missing field `release_revision`"},
      {R"(["g",3.0,"m","p","t","r","k","abi","ss",4,"cc",{},[],"cs"])",
       "ERR invalid type: floating point `3.0`, expected u64"},
      {R"(["g",3,"m","p","t","r","k","abi","ss",-1,"cc",{},[],"cs"])", "ERR invalid value: integer `-1`, expected u64"},
      {R"(["g",3,"m",null,"t","r","k","abi","ss",4,"cc",{},[],"cs"])", "ERR invalid type: null, expected a string"},
      {R"(["g",3,"m","p","t","r","k","abi","ss",4,"cc",{},[]])",
       "ERR invalid length 13, expected struct ResolvedAuthorityIndex with 14 elements"},
      {R"(["g",3,"m","p","t","r","k","abi","ss",4,"cc",{},[],"cs",0])",
       "ERR invalid length 15, expected 14 elements in sequence"},
      {R"(["g",3,"m","p","t","r","k","abi","ss",4,"cc",{},{},"cs"])", "ERR invalid type: map, expected a sequence"},
      {"true", "ERR invalid type: boolean `true`, expected struct ResolvedAuthorityIndex"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text, read_resolved_authority_index, keys), c.expected) << c.text;

  // The later of two entries under one key is kept.
  auto d = JsonDocument::parse(index_object(R"({"x":)" + part + R"(,"x":[["later",9,null,null,"r",null,null,null,{}],)" +
                                            kActive + "," + kEntry + "]}"));
  ASSERT_TRUE(d);
  auto index = read_resolved_authority_index(d->root());
  ASSERT_TRUE(index);
  ASSERT_EQ(index->instruments.size(), 1u);
  EXPECT_EQ(index->instruments.at("x").stable.canonical, "later");
  EXPECT_EQ(index->release_revision, 18446744073709551615u);

  // Golden text of the writer: every member, sorted, optional ones as null.
  EXPECT_EQ(decode(R"(["g",3,"m","","t","r","k","abi","ss",4,"cc",{"B":)" + part +
                       R"(},[["e","eo","ho","li","raw_unadjusted","pt","vc","oi","mp","r","k","abi"]],"cs"])",
                   read_resolved_authority_index, write_resolved_authority_index),
            R"({"calendar_sha256":"k","content_sha256":"cs","coverage_catalog_sha256":"cc","engine_abi":"abi",)"
            R"("generation":"g","instruments":{"B":{"active":{"canonical":"B","correction_reason":null,)"
            R"("current_objects":{},"dynamic_roles":[],"hot_pack":null,"price_mode":"raw_unadjusted","revision":1,)"
            R"("selected_first_trading_date":"a","selected_last_trading_date":"b","source_contract":"s",)"
            R"("tombstone":false},"coverage":{"canonical":"B","completeness_proof_sha256":"p","object_refs":[],)"
            R"("price_mode":"raw_unadjusted","selected_first_trading_date":"a","selected_last_trading_date":"b",)"
            R"("source_contract":"s","stable_instrument_sha256":"st"},"stable":{"canonical":"B",)"
            R"("first_trading_date":null,"revision":1,"sealed_objects":{},"source_start_reason":"r",)"
            R"("source_start_ts":null,"terminal_reason":null,"terminal_source_end_ts":null,)"
            R"("terminal_trading_date":null}}},"manifest_sha256":"m","overlay_revision":4,)"
            R"("previous_manifest_sha256":"","release_revision":3,"rule_sha256":"r",)"
            R"("source_compatibility":[{"calendar_sha256":"k","edge_id":"e","engine_abi":"abi",)"
            R"("eo_source_contract":"eo","handoff_source_contract":"ho","live_source_contract":"li",)"
            R"("market_profile_sha256":"mp","open_interest_contract":"oi","price_mode":"raw_unadjusted",)"
            R"("price_tick_contract":"pt","rule_sha256":"r","volume_contract":"vc"}],"stable_set_sha256":"ss",)"
            R"("through_trading_date":"t"})");
  EXPECT_TRUE(round_trips(index_object(R"({"x":)" + part + "}"), read_resolved_authority_index,
                          write_resolved_authority_index));
}

TEST(AuthorityIndexRecords, Artifacts) {
  auto list = [](const std::vector<Artifact>& a) {
    JsonValue out = JsonValue::array();
    for (const auto& x : a) out.push_back(write_artifact(x));
    return out;
  };
  check_shown({{R"([{"reference":["k",3,"h"],"bytes_base64":"-_8=","extra":1},[{"key":"k","bytes":0,"sha256":"h"},""]])",
          R"([{"bytes_base64":"-_8=","reference":{"bytes":3,"key":"k","sha256":"h"}},{"bytes_base64":"","reference":{"bytes":0,"key":"k","sha256":"h"}}])"},
         {"[]", "[]"},
         {R"({"reference":["k",3,"h"],"bytes_base64":""})", "ERR invalid type: map, expected a sequence"},
         {R"([{"reference":["k",3,"h"]}])", "ERR missing field `bytes_base64`"},
         {R"([{"reference":["k",3,"h",1],"bytes_base64":""}])", "ERR invalid length 4, expected 3 elements in sequence"}},
        read_artifacts, list);
  EXPECT_EQ(match_hot_pack_object_field("coverage_by_period"), 6);
  EXPECT_EQ(match_active_coverage_field("correction_reason"), 10);
  EXPECT_EQ(match_coverage_entry_field("object_refs"), 7);
  EXPECT_EQ(match_hot_pack_coverage_field("rows"), 0);
  EXPECT_EQ(match_resolved_authority_index_field("content_sha256"), 13);
}

}  // namespace
}  // namespace cme
