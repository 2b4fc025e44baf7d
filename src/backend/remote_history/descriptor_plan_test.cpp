/*
 * Tests run descriptor records through two stages: reading them from JSON text, then checking the
 * values they hold. For the first stage, documents are built as JSON values, dumped to text and
 * read in object form or as a positional array; the outcome is either an error message or a record
 * turned back into JSON by members_of and compared with the source. For the second stage, a valid
 * record is built in memory, one thing about it is changed per case, and the resulting error code
 * is compared. The two stages are tested apart, so a record that reads may still fail a check.
 */
#include "backend/remote_history/descriptor_plan.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "backend/remote_history/client_derivation_parts.hpp"
#include "backend/remote_history/descriptor_checks.hpp"

namespace orv::remote {
namespace {

using nlohmann::json;

// The reader's message for `text` read by `read`, or "" when it reads.
template <class F>
std::string read_message(const std::string& text, F read) {
  // The parsed document is held in a local while the reader works on its root, and a plain string
  // is handed back, so nothing returned depends on the document.
  auto doc = cme::JsonDocument::parse(text);
  // The prefix keeps malformed JSON in a test apart from a refusal by the record reader, whose
  // detail is returned as it stands.
  if (!doc) return "parse: " + doc.error().detail;
  auto r = read(doc->root());
  return r ? "" : r.error().detail;
}

// Holds the first 18 of the plan's 33 members, from mode to history_price_mode, by position.
// Moving or dropping an entry shifts the later ones into other members, so the order must follow
// kPlanOrder.
json required_plan_array() {
  return json::array({"cdn_descriptors", "futures-cdn-history-v1", "orv_countback_lower_bound_v2",
                      "future:XDCE:QA2501", "1m", "1", "ordinary", "arrow-ipc-zstd", json::array(), "gen-1",
                      std::string(64, 'a'), "2025-06-30", json::array({"t"}), "profile", std::string(64, 'b'),
                      "cal-v1", "2025-07-01", "unadjusted"});
}

// An array may stop early once the required members are there: 18 elements read as a plan and 17
// do not. The 15 members after history_price_mode can therefore be left off the end.
TEST(DescriptorPlanRecordsTest, PositionalFormReadsTheRequiredMembers) {
  json plan = required_plan_array();
  ASSERT_EQ(plan.size(), 18u);
  EXPECT_EQ(read_message(plan.dump(), read_descriptor_plan), "");
  // Dropping the last element leaves 17, one below the required count.
  json shorter = plan;
  shorter.erase(shorter.end() - 1);
  // The message names the full count of 33, not the 18 that are required, so the expected number
  // changes whenever a member is added to the plan.
  EXPECT_NE(read_message(shorter.dump(), read_descriptor_plan).find("struct DescriptorPlan with 33 elements"),
            std::string::npos);
  EXPECT_NE(read_message(R"([1])", read_derivation_request).find("struct DerivationRequest with 3 elements"),
            std::string::npos);
  EXPECT_NE(read_message(R"([1,2])", read_derivation_request).find("struct DerivationRequest with 3 elements"),
            std::string::npos);
  // Three bare numbers are enough here: this read settles the number of elements and does not
  // refuse parts that are not objects.
  EXPECT_EQ(read_message(R"([1,2,3])", read_derivation_request), "");
  EXPECT_NE(read_message(R"(["k","u"])", read_object_descriptor).find("struct ObjectDescriptor with 10 elements"),
            std::string::npos);
}

// The members of each record as read, written out by hand (not through the
// reader's tables), so that two members of one type read into each other's
// places show in a comparison with the document.
json members_of(const ObjectDescriptor& d) {
  // Starting from an empty object makes a record without period counts compare as {} and not as
  // null.
  json by_period = json::object();
  for (const auto& [period, rows] : d.rows_by_period) by_period[period] = rows;
  // The three optional members become JSON null when unset, so an absent value and an explicit
  // null look the same in the comparison.
  return {{"kind", d.kind},
          {"key", d.key},
          {"url", d.url},
          {"sha256", d.sha256},
          {"bytes", d.bytes},
          {"rows", d.rows},
          {"requested_period", d.requested_period ? json(*d.requested_period) : json()},
          {"requested_period_rows", d.requested_period_rows ? json(*d.requested_period_rows) : json()},
          {"expected_latest", d.expected_latest ? json(*d.expected_latest) : json()},
          {"rows_by_period", by_period}};
}

// A new plan member has to be added here, in kPlanOrder and in full_plan_object. Left out of
// kPlanOrder, it would not be compared at all; left out of full_plan_object alone, positional
// would throw.
json members_of(const DescriptorPlan& p) {
  // Both start as arrays so that an empty list compares as [] and not as null.
  json packages = json::array(), points = json::array();
  for (const auto& d : p.packages) packages.push_back(members_of(d));
  for (const auto& pt : p.no_trade_expected_points) points.push_back({{"t", pt.t}, {"trading_date", pt.trading_date}});
  // These stay null unless the record holds the block, which is how an absent binding or
  // adjustment shows in the result.
  json binding, adjustment;
  if (p.history_product_binding) {
    const ProductBinding& b = *p.history_product_binding;
    binding = {{"canonical", b.canonical}, {"profile", b.profile}, {"effective_from", b.effective_from}};
  }
  if (p.back_adjustment) {
    // Created as an array for the same reason as above: a block without offsets must still give a
    // list.
    json offsets = json::array();
    for (const auto& o : p.back_adjustment->offsets)
      offsets.push_back({{"effective_trading_date", o.effective_trading_date}, {"offset", o.offset}});
    adjustment = {{"coverage_from_trading_date", p.back_adjustment->coverage_from_trading_date},
                  {"authority_sha256", p.back_adjustment->authority_sha256},
                  {"offsets", offsets}};
  }
  return {{"mode", p.mode},
          {"adapter_id", p.adapter_id},
          {"window_contract", p.window_contract},
          {"canonical_id", p.canonical_id},
          {"period", p.period},
          {"resolution", p.resolution},
          {"delivery", p.delivery},
          {"format", p.format},
          {"packages", packages},
          {"generation", p.generation},
          {"manifest_sha256", p.manifest_sha256},
          {"through_trading_date", p.through_trading_date},
          {"columns", p.columns},
          {"history_profile_id", p.history_profile_id},
          {"history_rule_sha256", p.history_rule_sha256},
          {"history_calendar_version", p.history_calendar_version},
          {"history_next_open_trading_date", p.history_next_open_trading_date},
          {"history_price_mode", p.history_price_mode},
          {"history_product_binding", binding},
          {"instrument_first_trading_date", p.instrument_first_trading_date},
          {"instrument_last_trading_date", p.instrument_last_trading_date},
          {"selected_first_trading_date", p.selected_first_trading_date},
          {"selected_last_trading_date", p.selected_last_trading_date},
          {"selection_empty_reason", p.selection_empty_reason},
          {"source_start_verified", p.source_start_verified},
          {"instrument_delisted", p.instrument_delisted},
          {"no_trade_fill_authorized", p.no_trade_fill_authorized},
          {"no_trade_fill_generation", p.no_trade_fill_generation},
          {"no_trade_fill_manifest_sha256", p.no_trade_fill_manifest_sha256},
          {"no_trade_fill_source_contract", p.no_trade_fill_source_contract},
          {"no_trade_fill_resolution", p.no_trade_fill_resolution},
          {"no_trade_expected_points", points},
          {"back_adjustment", adjustment}};
}

// Declaration order of each record (the positional form).
const std::vector<std::string> kPlanOrder = {
    "mode", "adapter_id", "window_contract", "canonical_id", "period", "resolution", "delivery", "format",
    "packages", "generation", "manifest_sha256", "through_trading_date", "columns", "history_profile_id",
    "history_rule_sha256", "history_calendar_version", "history_next_open_trading_date", "history_price_mode",
    "history_product_binding", "instrument_first_trading_date", "instrument_last_trading_date",
    "selected_first_trading_date", "selected_last_trading_date", "selection_empty_reason", "source_start_verified",
    "instrument_delisted", "no_trade_fill_authorized", "no_trade_fill_generation", "no_trade_fill_manifest_sha256",
    "no_trade_fill_source_contract", "no_trade_fill_resolution", "no_trade_expected_points", "back_adjustment"};
// Ten names, the same number the reader reports for ObjectDescriptor when an array is too short.
const std::vector<std::string> kObjectOrder = {"kind", "key", "url", "sha256", "bytes", "rows",
                                               "requested_period", "requested_period_rows", "expected_latest",
                                               "rows_by_period"};
const std::vector<std::string> kBindingOrder = {"canonical", "profile", "effective_from"};
const std::vector<std::string> kPointOrder = {"t", "trading_date"};
const std::vector<std::string> kAdjustmentOrder = {"coverage_from_trading_date", "authority_sha256", "offsets"};
// Offsets sit inside the adjustment, so this order is applied before kAdjustmentOrder in
// full_plan_array.
const std::vector<std::string> kOffsetOrder = {"effective_trading_date", "offset"};

// The order has to come from the list, because a json object keeps its members sorted by name and
// walking it would give alphabetical order. at() throws when a name is missing, so a gap in the
// sample document stops the test instead of passing as null.
json positional(const json& object, const std::vector<std::string>& order) {
  json out = json::array();
  for (const auto& name : order) out.push_back(object.at(name));
  return out;
}

// Every member of every record given, each value distinct from the others of
// its type.
json full_plan_object() {
  // The hundreds tell the numeric members apart and the last digits tell the objects apart:
  // object(1) has bytes 101, rows 201, requested_period_rows 301, expected_latest -401 and period
  // counts 501 and 601. The negative value also needs a signed member.
  auto object = [](int n) {
    return json{{"kind", "kind-" + std::to_string(n)}, {"key", "key-" + std::to_string(n)},
                {"url", "url-" + std::to_string(n)}, {"sha256", "sha-" + std::to_string(n)},
                {"bytes", 100 + n}, {"rows", 200 + n}, {"requested_period", "period-" + std::to_string(n)},
                {"requested_period_rows", 300 + n}, {"expected_latest", -400 - n},
                {"rows_by_period", {{"1m", 500 + n}, {"5m", 600 + n}}}};
  };
  // Most text values end in the member's position in kPlanOrder, such as generation-10, so a
  // misplaced value points to where it came from. The three flags cannot all differ, having two
  // possible values, and the test using this document sets them itself. The offsets 0.5 and -1.25
  // are exact in binary, so they compare equal after a trip through text.
  return {{"mode", "mode-1"},
          {"adapter_id", "adapter-2"},
          {"window_contract", "window-3"},
          {"canonical_id", "canonical-4"},
          {"period", "period-5"},
          {"resolution", "resolution-6"},
          {"delivery", "delivery-7"},
          {"format", "format-8"},
          {"packages", json::array({object(1), object(2)})},
          {"generation", "generation-10"},
          {"manifest_sha256", "manifest-11"},
          {"through_trading_date", "through-12"},
          {"columns", json::array({"column-a", "column-b"})},
          {"history_profile_id", "profile-14"},
          {"history_rule_sha256", "rule-15"},
          {"history_calendar_version", "calendar-16"},
          {"history_next_open_trading_date", "next-open-17"},
          {"history_price_mode", "price-mode-18"},
          {"history_product_binding", {{"canonical", "bound-a"}, {"profile", "bound-b"}, {"effective_from", "bound-c"}}},
          {"instrument_first_trading_date", 20},
          {"instrument_last_trading_date", 21},
          {"selected_first_trading_date", 22},
          {"selected_last_trading_date", 23},
          {"selection_empty_reason", "reason-24"},
          {"source_start_verified", true},
          {"instrument_delisted", false},
          {"no_trade_fill_authorized", false},
          {"no_trade_fill_generation", "fill-generation-28"},
          {"no_trade_fill_manifest_sha256", "fill-manifest-29"},
          {"no_trade_fill_source_contract", "fill-contract-30"},
          {"no_trade_fill_resolution", "fill-resolution-31"},
          {"no_trade_expected_points", json::array({{{"t", 32}, {"trading_date", 20240102}},
                                                    {{"t", 33}, {"trading_date", 20240103}}})},
          {"back_adjustment", {{"coverage_from_trading_date", 34},
                               {"authority_sha256", "authority-35"},
                               {"offsets", json::array({{{"effective_trading_date", 36}, {"offset", 0.5}},
                                                        {{"effective_trading_date", 37}, {"offset", -1.25}}})}}}};
}

// The same document with every record in its positional form.
json full_plan_array(const json& plan) {
  // Works on a copy, because the caller still needs the object form as the expected result.
  json p = plan;
  // Only the object itself turns into an array. Its rows_by_period is a map with free keys, not a
  // record, and stays an object in both forms.
  for (auto& d : p["packages"]) d = positional(d, kObjectOrder);
  for (auto& pt : p["no_trade_expected_points"]) pt = positional(pt, kPointOrder);
  p["history_product_binding"] = positional(p["history_product_binding"], kBindingOrder);
  // The offsets must be converted before the block that holds them: once back_adjustment is an
  // array, looking up "offsets" in it by name would throw.
  for (auto& o : p["back_adjustment"]["offsets"]) o = positional(o, kOffsetOrder);
  p["back_adjustment"] = positional(p["back_adjustment"], kAdjustmentOrder);
  // The plan goes last, since the steps above reach its members by name.
  return positional(p, kPlanOrder);
}

// Reads the same plan in both forms and compares all 33 members by name, for three settings of the
// flags. If two flags were swapped, the round where both are false would not show it, but a round
// where one of them is true would.
TEST(DescriptorPlanRecordsTest, EveryMemberReadsIntoItsOwnPlace) {
  // The three flags one at a time, so that no two of them agree.
  for (const char* flag : {"source_start_verified", "instrument_delisted", "no_trade_fill_authorized"}) {
    SCOPED_TRACE(flag);
    json plan = full_plan_object();
    for (const char* f : {"source_start_verified", "instrument_delisted", "no_trade_fill_authorized"})
      plan[f] = std::string_view(f) == flag;
    // Both forms carry the same values, so one expected object serves for the two reads.
    for (const json& form : {plan, full_plan_array(plan)}) {
      auto doc = cme::JsonDocument::parse(form.dump());
      // The asserts stop the test here, because the document and the record are dereferenced right
      // after.
      ASSERT_TRUE(doc);
      auto read = read_descriptor_plan(doc->root());
      ASSERT_TRUE(read) << read.error().detail;
      // The record is turned back into object form whatever form it was read from, which allows a
      // lookup by name below.
      const json got = members_of(*read);
      // Comparing member by member names the one that differs and the form it came from, where a
      // comparison of whole documents would print both in full.
      for (const auto& name : kPlanOrder) EXPECT_EQ(got[name], plan[name]) << name << " from " << form.type_name();
    }
  }
}

// Covers what the reader itself accepts in object form: types, nulls, missing, unknown and
// repeated members, and number ranges. The date 3000000000 is above 2147483647, the largest 32-bit
// signed value, while one like 20240102 fits.
TEST(DescriptorPlanRecordsTest, ObjectFormRules) {
  // These six members are the required ones. The kind is hot_pack with no requested period, and it
  // still reads: the rules tied to the kind belong to descriptor_object_check.
  json base = {{"kind", "hot_pack"}, {"key", "a/b"}, {"url", "https://cdn.test/x"}, {"sha256", std::string(64, 'a')},
               {"bytes", 10}, {"rows", 2}};
  struct Case {
    const char* name;
    // std::function lets lambdas of different types share one table; each one edits a fresh copy
    // of the base document.
    std::function<void(json&)> change;
    std::string fragment;  // empty: reads
  } cases[] = {
      {"minimal", [](json&) {}, ""},
      {"unknown members skipped", [](json& o) { o["t_min"] = 5; o["extra"] = {{"x", 1}}; }, ""},
      {"nullable optional members", [](json& o) {
         // An explicit null is taken for these three. The next case shows that rows_by_period
         // differs: it may be absent, as in the base document, but not null.
         o["requested_period"] = nullptr;
         o["requested_period_rows"] = nullptr;
         o["expected_latest"] = nullptr;
       }, ""},
      {"rows_by_period null", [](json& o) { o["rows_by_period"] = nullptr; }, "invalid type: null"},
      {"text member null", [](json& o) { o["key"] = nullptr; }, "invalid type: null"},
      {"missing url", [](json& o) { o.erase("url"); }, "missing field `url`"},
      {"fraction as integer", [](json& o) { o["rows"] = 2.5; }, "invalid type: floating point"},
      {"negative u64", [](json& o) { o["bytes"] = -1; }, "invalid"},
      {"i64 expected_latest", [](json& o) { o["expected_latest"] = -5; }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied for each case, so that a change made by one row does not carry over to the next.
    json o = base;
    c.change(o);
    std::string msg = read_message(o.dump(), read_object_descriptor);
    // An empty fragment asks for a successful read. It needs its own branch, because find("")
    // succeeds on any message and would hide a failure.
    if (c.fragment.empty()) {
      EXPECT_EQ(msg, "");
    } else {
      EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
    }
  }
  // Written as raw text, because a json object holds a name once and could not produce the repeat.
  // The duplicate is reported even though other required members, such as url, are absent as well.
  EXPECT_NE(read_message(R"({"kind":"a","kind":"b"})", read_object_descriptor).find("duplicate field `kind`"),
            std::string::npos);
  // A repeated member of the plan is named even when the record is lenient.
  EXPECT_NE(read_message(R"({"t":1,"trading_date":20240102,"t":2})", read_no_trade_expected_point)
                .find("duplicate field `t`"),
            std::string::npos);
  // i32 range.
  EXPECT_NE(read_message(R"({"t":1,"trading_date":3000000000})", read_no_trade_expected_point).find("invalid value"),
            std::string::npos);
  // An offset takes any number.
  EXPECT_EQ(read_message(R"({"effective_trading_date":20240102,"offset":5})", read_plan_back_adjustment_offset), "");
}

// Null is not treated alike across these records: it is refused for selection_empty_reason and
// accepted for terminal_no_trade_tail, though both may be left out.
TEST(DescriptorPlanRecordsTest, DerivationPartsNullRules) {
  // selection_empty_reason is absent here and the record reads, which sets the baseline for the
  // null case that follows.
  EXPECT_EQ(read_message(R"({"from":1,"through_trading_date":"2025-06-30","expected_first_trading_date":0,
                            "expected_last_trading_date":0})",
                         read_base_data_coverage),
            "");
  // The date text "x" is no date, yet the error is about the null: this reader takes the text as
  // it is.
  EXPECT_NE(read_message(R"({"from":1,"through_trading_date":"x","expected_first_trading_date":0,
                            "expected_last_trading_date":0,"selection_empty_reason":null})",
                         read_base_data_coverage)
                .find("invalid type: null"),
            std::string::npos);
  // A date number with a fraction is refused, not rounded or cut to 1.
  EXPECT_NE(read_message(R"({"from":1,"through_trading_date":"x","expected_first_trading_date":1.5,
                            "expected_last_trading_date":0})",
                         read_base_data_coverage)
                .find("invalid type"),
            std::string::npos);
  // The closing brace is left off on purpose, so that each case can append a further member before
  // ending the object.
  const std::string boundary =
      R"({"start_reason":"source_start","start_verified":true,"start_trading_date":"20240102",)"
      R"("start_coverage_sha256":"a","terminal_reason":"r","terminal_trading_date":"20250101",)"
      R"("terminal_coverage_sha256":"b")";
  EXPECT_EQ(read_message(boundary + "}", read_source_boundary), "");
  EXPECT_EQ(read_message(boundary + R"(,"terminal_no_trade_tail":null})", read_source_boundary), "");
  // A tail that is given must be complete: without its reason the whole boundary is refused, and
  // the message names the nested member.
  EXPECT_NE(read_message(boundary + R"(,"terminal_no_trade_tail":{"trading_date":"1","coverage_sha256":"c"}})",
                         read_source_boundary)
                .find("missing field `reason`"),
            std::string::npos);
  std::string text_verified = boundary;
  // The first "true" in the text is the value of start_verified, and 4 is its length. Putting it
  // in quotes turns the boolean into a string, which the reader does not convert.
  text_verified.replace(text_verified.find("true"), 4, "\"true\"");
  EXPECT_NE(read_message(text_verified + "}", read_source_boundary).find("invalid type"), std::string::npos);
}

// A hot pack that passes the check with period 5m and host cdn.test. The members depend on one
// another, so a case that edits one of them may have to edit its partner too.
ObjectDescriptor checked_hot_pack() {
  ObjectDescriptor d;
  d.kind = "hot_pack";
  d.key = "hot/QA2501.pack";
  // The path after /futures/history/v1/ repeats the key, and the query holds sign and t once each;
  // the URL cases break these one by one.
  d.url = "https://cdn.test/futures/history/v1/hot/QA2501.pack?sign=abc&t=1700000000";
  d.sha256 = std::string(64, 'a');
  d.bytes = 100;
  d.rows = 10;
  d.requested_period = "5m";
  // Must agree with the 5m entry in rows_by_period below; a case that sets that entry to 5 is
  // refused.
  d.requested_period_rows = 4;
  d.expected_latest = 1700000000;
  d.rows_by_period = {{"5m", 4}, {"1d", 6}};
  return d;
}

// Fixes the limits and the order of the checks. The size limit is 64 * 1024 * 1024 = 67108864
// bytes, which passes, while one more fails. The bad-key cases leave the URL with the old key and
// still expect descriptor_object_invalid, so the object's own members are judged before the URL
// path. The host is compared without its port, and the query must hold sign and t once each, in
// either order, with empty values allowed.
TEST(DescriptorChecksTest, ObjectAndUrlTable) {
  struct Case {
    const char* name;
    std::function<void(ObjectDescriptor&)> change;
    // The complete error code, or empty when the check passes. It is compared for equality, so a
    // failure for another reason does not satisfy the case.
    std::string error;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"64 MiB", [](auto& d) { d.bytes = 67108864; }, ""},
      {"upper-case sha", [](auto& d) { d.sha256 = std::string(64, 'A'); }, ""},
      {"port on the right host", [](auto& d) { d.url = "https://cdn.test:8443/futures/history/v1/" + d.key + "?t=1&sign=2"; }, ""},
      {"empty sign and t", [](auto& d) { d.url = "https://cdn.test/futures/history/v1/" + d.key + "?sign=&t="; }, ""},
      {"bytes 0", [](auto& d) { d.bytes = 0; }, "descriptor_object_invalid"},
      {"bytes over", [](auto& d) { d.bytes = 67108865; }, "descriptor_object_invalid"},
      {"rows 0", [](auto& d) { d.rows = 0; }, "descriptor_object_invalid"},
      {"sha 63", [](auto& d) { d.sha256.pop_back(); }, "descriptor_object_invalid"},
      {"key dot", [](auto& d) { d.key = "a/./b"; }, "descriptor_object_invalid"},
      {"key dot dot", [](auto& d) { d.key = "a/../b"; }, "descriptor_object_invalid"},
      {"key double slash", [](auto& d) { d.key = "a//b"; }, "descriptor_object_invalid"},
      {"key trailing slash", [](auto& d) { d.key = "a/"; }, "descriptor_object_invalid"},
      {"key leading slash", [](auto& d) { d.key = "/a"; }, "descriptor_object_invalid"},
      {"other requested period", [](auto& d) { d.requested_period = "1m"; }, "descriptor_hot_pack_period_invalid"},
      {"requested rows 0", [](auto& d) { d.requested_period_rows = 0; }, "descriptor_hot_pack_period_invalid"},
      {"latest 0", [](auto& d) { d.expected_latest = 0; }, "descriptor_hot_pack_period_invalid"},
      {"rows_by_period count", [](auto& d) { d.rows_by_period["5m"] = 5; }, "descriptor_hot_pack_period_invalid"},
      {"ordinary ignores hot fields", [](auto& d) {
         // With this kind, the period removed on the next line is not looked at, so the descriptor
         // passes without it.
         d.kind = "ordinary";
         d.requested_period.reset();
       }, ""},
      {"not a url", [](auto& d) { d.url = "cdn.test/x"; }, "descriptor_url_invalid"},
      {"http", [](auto& d) { d.url = "http://cdn.test/futures/history/v1/" + d.key + "?sign=a&t=1"; },
       "descriptor_url_scope_invalid"},
      {"user", [](auto& d) { d.url = "https://me@cdn.test/futures/history/v1/" + d.key + "?sign=a&t=1"; },
       "descriptor_url_scope_invalid"},
      {"fragment", [](auto& d) { d.url += "#x"; }, "descriptor_url_scope_invalid"},
      {"other host", [](auto& d) { d.url = "https://cdn.other/futures/history/v1/" + d.key + "?sign=a&t=1"; },
       "descriptor_url_scope_invalid"},
      {"path differs", [](auto& d) { d.url = "https://cdn.test/futures/history/v2/" + d.key + "?sign=a&t=1"; },
       "descriptor_url_scope_invalid"},
      {"third pair", [](auto& d) { d.url += "&x=1"; }, "descriptor_url_query_invalid"},
      {"t missing", [](auto& d) { d.url = "https://cdn.test/futures/history/v1/" + d.key + "?sign=a"; },
       "descriptor_url_query_invalid"},
      {"sign twice", [](auto& d) { d.url = "https://cdn.test/futures/history/v1/" + d.key + "?sign=a&sign=b"; },
       "descriptor_url_query_invalid"},
      {"no query", [](auto& d) { d.url = "https://cdn.test/futures/history/v1/" + d.key; },
       "descriptor_url_query_invalid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new valid descriptor, so the single change explains the result.
    ObjectDescriptor d = checked_hot_pack();
    c.change(d);
    // The period and host are fixed to those of checked_hot_pack; the cases vary the descriptor
    // against them.
    auto r = descriptor_object_check(d, "5m", "cdn.test");
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
}

// Covers the date parser, the pairing of price mode with an adjustment block, and the two list
// predicates. A back_adjusted plan needs the block and an unadjusted one must not have it. Faults
// of the block as a whole and faults of single offsets have separate codes.
TEST(DescriptorChecksTest, TradingDatesAndBackAdjustment) {
  EXPECT_EQ(parse_trading_date_number("2024-05-03"), 20240503);
  EXPECT_EQ(parse_trading_date_number("20240503"), 20240503);
  // Month 13 is accepted: the parser looks at the shape of the text, eight digits or the dashed
  // form, and not at the calendar.
  EXPECT_EQ(parse_trading_date_number("20241303"), 20241303);
  // One-digit month and day, six digits, a letter among the digits and empty text all give no
  // value.
  for (const char* bad : {"2024-5-3", "240503", "2024050a", ""}) EXPECT_FALSE(parse_trading_date_number(bad)) << bad;

  // Only the price mode and the block are set. The other members keep their defaults, and the
  // valid case still passes.
  auto plan = [] {
    DescriptorPlan p;
    p.history_price_mode = "back_adjusted";
    // The offset dates rise and lie after the coverage date 20240101. The cases break this by
    // repeating 20240201 or by going back to 20231231.
    p.back_adjustment = cme::BackAdjustmentPlan{20240101, std::string(64, 'c'), {{20240201, 1.5}, {20240301, -2.0}}};
    return p;
  };
  struct Case {
    const char* name;
    std::function<void(DescriptorPlan&)> change;
    std::string error;
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"empty offsets", [](auto& p) { p.back_adjustment->offsets.clear(); }, ""},
      {"unadjusted without block", [](auto& p) { p.history_price_mode = "unadjusted"; p.back_adjustment.reset(); }, ""},
      {"missing", [](auto& p) { p.back_adjustment.reset(); }, "descriptor_back_adjustment_missing"},
      {"unexpected", [](auto& p) { p.history_price_mode = "unadjusted"; }, "descriptor_back_adjustment_unexpected"},
      {"coverage not a date", [](auto& p) { p.back_adjustment->coverage_from_trading_date = 2024; },
       "descriptor_back_adjustment_invalid"},
      {"upper-case authority", [](auto& p) { p.back_adjustment->authority_sha256 = std::string(64, 'C'); },
       "descriptor_back_adjustment_invalid"},
      {"4097 offsets", [](auto& p) {
         p.back_adjustment->offsets.clear();
         // Running through 4096 inclusive gives 4097 entries. Adding i to the date soon leaves the
         // calendar, 20240132 for example, yet the expected code is the one for the block, so the
         // count is judged before the single offsets.
         for (int i = 0; i <= 4096; ++i) p.back_adjustment->offsets.push_back({20240102 + i, 0.0});
       }, "descriptor_back_adjustment_invalid"},
      {"same date twice", [](auto& p) { p.back_adjustment->offsets[1].effective_trading_date = 20240201; },
       "descriptor_back_adjustment_offsets_invalid"},
      {"before coverage", [](auto& p) { p.back_adjustment->offsets[0].effective_trading_date = 20231231; },
       "descriptor_back_adjustment_offsets_invalid"},
      {"not finite", [](auto& p) { p.back_adjustment->offsets[0].offset = std::numeric_limits<double>::infinity(); },
       "descriptor_back_adjustment_offsets_invalid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since several cases clear or reset the block.
    DescriptorPlan p = plan();
    c.change(p);
    auto r = check_back_adjustment_offsets(p);
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
  // The first number is t and the second the trading date.
  std::vector<NoTradeExpectedPoint> points = {{1, 20240102}};
  EXPECT_FALSE(any_invalid_trading_date(points));
  // The date is the same valid one as before, so it is the t of 0 that makes the predicate true,
  // whatever its name suggests.
  points.push_back({0, 20240102});
  EXPECT_TRUE(any_invalid_trading_date(points));
  std::vector<ObjectDescriptor> objects(2);
  // Both kinds are set, because the predicate is false only if no object has another kind.
  objects[0].kind = objects[1].kind = "ordinary";
  EXPECT_FALSE(any_non_ordinary_object(objects));
  // One object of another kind is enough, and it stands second, so a look at the first alone would
  // miss it.
  objects[1].kind = "hot_pack";
  EXPECT_TRUE(any_non_ordinary_object(objects));
}

}  // namespace
}  // namespace orv::remote
