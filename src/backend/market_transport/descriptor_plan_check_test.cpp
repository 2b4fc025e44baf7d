/*
 * Tests the plan gate and the reader of client derivation plans, both by starting from a sound
 * input and spoiling one thing at a time. For the gate, `check_plan` builds a passing plan and
 * each table row edits a fresh copy before the check runs. For the reader, `reader_plan_text`
 * writes a JSON text with chosen members dropped or added, and `reader_read` parses and reads it.
 * Expected failures are compared as exact texts for the gate and as fragments of the detail for
 * the reader.
 */
#include "backend/market_transport/descriptor_plan_check.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "backend/market_transport/client_derivation_plan_reader.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "json_reader.hpp"

namespace orv::market_transport {
namespace {

remote::ObjectDescriptor check_object(std::string kind, std::string key) {
  remote::ObjectDescriptor d;
  d.kind = std::move(kind);
  d.key = std::move(key);
  // The host comes from the same function the gate calls, so the URL stays in scope whatever host
  // is configured.
  d.url = "https://" + remote::history_cdn_host() + "/futures/history/v1/" + d.key + "?sign=s&t=1";
  d.sha256 = std::string(64, 'b');
  d.bytes = 100;
  d.rows = 10;
  return d;
}

// A plan that passes for ("future:XSGE:RB0", "15").
remote::DescriptorPlan check_plan() {
  // The values mirror what the shape check demands for period "15m". A change to a literal there
  // has to be made here too, or the sound plan fails and the other rows may fail for the wrong
  // reason.
  remote::DescriptorPlan p;
  p.mode = "cdn_descriptors";
  p.adapter_id = "futures-cdn-history-v1";
  p.window_contract = "orv_countback_lower_bound_v2";
  p.canonical_id = "future:XSGE:RB0";
  p.period = "15m";
  p.resolution = "15";
  p.delivery = "ordinary";
  p.format = "arrow-ipc-zstd";
  // The shape check does not look at these two; they matter once `authorise_no_trade` copies them
  // into the authority.
  p.generation = "g1";
  p.manifest_sha256 = std::string(64, 'c');
  p.history_profile_id = "cn_night_2300";
  p.history_rule_sha256 = std::string(64, 'd');
  p.history_calendar_version = "cn-futures-2021-v1";
  // The zero padding counts: a row below shows "2024-1-3" being refused.
  p.history_next_open_trading_date = "2024-01-03";
  p.history_price_mode = "unadjusted";
  p.packages = {check_object("ordinary", "objects/a.arrow"), check_object("ordinary", "objects/b.arrow")};
  return p;
}

// Copies generation, digest and resolution from the plan as it stands, so edits to those fields
// must come before this call. The contract set here suits resolutions "5" to "60", not "1" or
// "1D".
void authorise_no_trade(remote::DescriptorPlan& p) {
  p.no_trade_fill_authorized = true;
  p.no_trade_fill_generation = p.generation;
  p.no_trade_fill_manifest_sha256 = p.manifest_sha256;
  p.no_trade_fill_source_contract = "tdx_lc5_sparse_vol0_placeholder_v1";
  p.no_trade_fill_resolution = p.resolution;
  p.no_trade_expected_points = {{100, 20240102}, {200, 20240102}};
}

// The requested instrument is the same in each row; the resolution and the edit vary. Because the
// gate stops at its first failure, a row must leave the earlier checks satisfied to reach the one
// it names.
TEST(DescriptorPlanCheckTest, TableOfPlans) {
  using Edit = std::function<void(remote::DescriptorPlan&)>;
  const struct {
    const char* name;
    std::string resolution;
    Edit edit;
    std::string error;  // empty: passes
  } cases[] = {
      {"the sound plan", "15", [](auto&) {}, ""},
      {"lower-case 1d", "1d", [](auto&) {}, "descriptor_resolution_unsupported"},
      {"240", "240", [](auto&) {}, "descriptor_resolution_unsupported"},
      {"period of another resolution", "5", [](auto&) {}, "descriptor_plan_invalid"},
      {"upper-case rule digest", "15", [](auto& p) { p.history_rule_sha256[10] = 'D'; }, "descriptor_plan_invalid"},
      {"another instrument", "15", [](auto& p) { p.canonical_id = "future:XSGE:HC0"; }, "descriptor_plan_invalid"},
      {"next open date unreadable", "15", [](auto& p) { p.history_next_open_trading_date = "2024-1-3"; },
       "descriptor_plan_invalid"},
      {"back adjusted without a block", "15", [](auto& p) { p.history_price_mode = "back_adjusted"; },
       "descriptor_plan_invalid"},
      {"unadjusted with a block", "15",
       [](auto& p) { p.back_adjustment = cme::BackAdjustmentPlan{20240101, std::string(64, 'e'), {}}; },
       "descriptor_plan_invalid"},
      {"back adjusted with a sound block", "15",
       [](auto& p) {
         // Mode and block have to change together; the two rows above change one without the other
         // and are refused.
         p.history_price_mode = "back_adjusted";
         p.back_adjustment = cme::BackAdjustmentPlan{20240101, std::string(64, 'e'), {{20240105, 1.5}}};
       },
       ""},
      {"hot pack of two objects", "15",
       [](auto& p) {
         p.delivery = "hot_pack";
         // Both objects become hot packs, so the count of two is the sole reason for the refusal.
         p.packages[0].kind = p.packages[1].kind = "hot_pack";
       },
       "descriptor_hot_pack_invalid"},
      {"65 objects", "15",
       [](auto& p) {
         p.delivery = "hot_pack";
         // One more than the limit of 64. The shape check counts before the hot-pack rule runs,
         // hence the general error instead of "descriptor_hot_pack_invalid".
         p.packages.assign(65, check_object("hot_pack", "objects/a.arrow"));
       },
       "descriptor_plan_invalid"},
      {"ordinary plan holding a hot pack", "15", [](auto& p) { p.packages[1].kind = "hot_pack"; },
       "descriptor_ordinary_invalid"},
      {"ordinary plan without objects", "15", [](auto& p) { p.packages.clear(); }, ""},
      {"points without authority", "15", [](auto& p) { p.no_trade_expected_points = {{100, 20240102}}; },
       "descriptor_no_trade_authority_missing"},
      {"authorised filling", "15", authorise_no_trade, ""},
      {"authorised for 1D", "1D",
       [](auto& p) {
         // Period and resolution follow the requested "1D", so the shape check passes and the
         // refusal comes from the daily resolution having no placeholder contract.
         p.period = "1d";
         p.resolution = "1D";
         authorise_no_trade(p);
         p.no_trade_fill_resolution = "1D";
       },
       "descriptor_no_trade_authority_invalid"},
      {"authorised with no points", "15",
       [](auto& p) {
         authorise_no_trade(p);
         p.no_trade_expected_points.clear();
       },
       "descriptor_no_trade_authority_invalid"},
      {"two points at one time", "15",
       [](auto& p) {
         authorise_no_trade(p);
         // Equals the first point's time, which breaks the strictly rising order.
         p.no_trade_expected_points[1].t = 100;
       },
       "descriptor_no_trade_authority_invalid"},
      {"minute contract for 15", "15",
       [](auto& p) {
         authorise_no_trade(p);
         // This contract belongs to resolution "1", so it does not match a "15" plan.
         p.no_trade_fill_source_contract = "tdx_lc1_sparse_vol0_placeholder_v1";
       },
       "descriptor_no_trade_authority_invalid"},
      {"object outside the CDN", "15",
       [](auto& p) { p.packages[1].url = "https://elsewhere.test/futures/history/v1/objects/b.arrow?sign=s&t=1"; },
       "descriptor_url_scope_invalid"},
      {"binding of another profile", "15",
       [](auto& p) { p.history_product_binding = remote::ProductBinding{p.canonical_id, "other", "2020-01-01"}; },
       "descriptor_product_binding_identity_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no edit leaks into the next.
    auto plan = check_plan();
    c.edit(plan);
    auto got = check_descriptor_plan(plan, "future:XSGE:RB0", c.resolution);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// A parse error is handed on in the same result type as a reading error, so a test sees either one
// as a failed read.
cme::Result<cme::ClientDerivationPlan> reader_read(const std::string& text) {
  auto doc = cme::JsonDocument::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_client_derivation_plan(doc->root());
}

// A readable plan text with `replace` applied to the member list.
std::string reader_plan_text(const std::string& drop = "", const std::string& add = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"mode", R"("client_derivation_v1")"},
      {"adapter_id", R"("a")"},
      {"canonical_id", R"("future:XSGE:RB0")"},
      {"resolution", R"("30")"},
      {"base_resolution", R"("15")"},
      {"kind", R"("minute")"},
      {"multiplier", "2"},
      {"profile_id", R"("p")"},
      {"rule_version", R"("r")"},
      {"rule_sha256", R"("s")"},
      {"rule_effective_from", R"("2020-01-01")"},
      {"calendar_version", R"("c")"},
      {"calendar_valid_from", R"("2020-01-01")"},
      {"calendar_valid_through", R"("2030-01-01")"},
      {"price_mode", R"("unadjusted")"},
      {"time_label", R"("end")"},
      {"request", R"({"from":1,"to":2,"countback":3})"},
      {"base_data_coverage",
       R"({"from":0,"through_trading_date":"2024-01-02","expected_first_trading_date":20240102,"expected_last_trading_date":20240102})"},
      {"base_identity",
       R"({"generation":"g","manifest_sha256":"m","columns":["t"],"row_semantics":"r","source_contract":"c","coverage_policy":"p","compatibility_proof_sha256":"x","note":1})"},
      {"source_boundary",
       R"({"start_reason":"a","start_verified":true,"start_trading_date":"1","start_coverage_sha256":"b","terminal_reason":"c","terminal_trading_date":"2","terminal_coverage_sha256":"d","terminal_no_trade_tail":null})"},
      {"base_plan", R"({"mode":"cdn_descriptors"})"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The bars delimit whole names: "|mode|" would not drop `price_mode`, and "|adapter_id|kind|"
    // drops both names because neighbours share a bar.
    if (drop.find("|" + k + "|") != std::string::npos) continue;
    // A size above 1 means a member already follows the opening brace, so the commas stay right
    // even when the first member is dropped.
    if (out.size() > 1) out += ',';
    out += "\"" + k + "\":" + v;
  }
  // Added as raw text without looking for the name, which lets a row repeat a member on purpose.
  // The leading comma needs at least one member to have been kept.
  if (!add.empty()) out += "," + add;
  return out + "}";
}

// Separates a missing member from a null one, and pins the range of `multiplier` and the refusal
// of a repeated name.
TEST(ClientDerivationPlanReaderTest, MembersPresenceAndRanges) {
  auto plan = reader_read(reader_plan_text());
  ASSERT_TRUE(plan) << plan.error().detail;
  EXPECT_EQ(plan->multiplier, 2);
  EXPECT_FALSE(plan->rule_effective_through);
  EXPECT_FALSE(plan->source_boundary.terminal_no_trade_tail);
  EXPECT_TRUE(plan->base_plan.is_object());
  // The base text has no such member; leaving it out reads as an empty text, whereas the explicit
  // null tried further down is refused.
  EXPECT_EQ(plan->base_data_coverage.selection_empty_reason, "");
  // `base_plan` may be null but not absent. With two members missing, the error names
  // `adapter_id`. A multiplier of 0 reads, while 5.0 is refused for its form and 65536 for being
  // one past the largest unsigned 16-bit value.
  const struct {
    std::string drop, add;
    std::string fragment;  // empty: reads
  } cases[] = {
      {"|base_plan|", "", "missing field `base_plan`"},
      {"|base_plan|", R"("base_plan":null)", ""},
      {"|adapter_id|kind|", "", "missing field `adapter_id`"},
      {"|multiplier|", R"("multiplier":5.0)", "invalid"},
      {"|multiplier|", R"("multiplier":65536)", "invalid"},
      {"|multiplier|", R"("multiplier":0)", ""},
      {"", R"("rule_effective_through":null)", ""},
      {"", R"("mode":"x")", "duplicate field `mode`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drop + c.add);
    auto got = reader_read(reader_plan_text(c.drop, c.add));
    if (c.fragment.empty()) {
      EXPECT_TRUE(got) << got.error().detail;
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().detail.find(c.fragment), std::string::npos) << got.error().detail;
    }
  }
  // A null selection reason is refused; a tail missing its digest fails.
  std::string text = reader_plan_text();
  auto null_reason = text;
  // 37 is the length of the searched text, quotes and date included. If the base text changes so
  // that the search finds nothing, `replace` throws instead of testing the wrong input.
  null_reason.replace(null_reason.find("\"expected_last_trading_date\":20240102"), 37,
                      "\"expected_last_trading_date\":20240102,\"selection_empty_reason\":null");
  EXPECT_FALSE(reader_read(null_reason));
  auto tail = text;
  // 29 is likewise the length of the searched member with its null.
  tail.replace(tail.find("\"terminal_no_trade_tail\":null"), 29,
               R"("terminal_no_trade_tail":{"trading_date":"1","reason":"r"})");
  auto bad_tail = reader_read(tail);
  ASSERT_FALSE(bad_tail);
  EXPECT_NE(bad_tail.error().detail.find("coverage_sha256"), std::string::npos);

  // The binding's back-adjustment plan keeps a repeat only in the text: the
  // plan reads, with the repeating plan held as null.
  const std::string adjustment =
      R"({"mode":"cdn_descriptors","back_adjustment":{"coverage_from_trading_date":20240102,"authority_sha256":"x",)";
  // `adjustment` stops after a comma with two objects open; the added text supplies `offsets` and
  // closes both.
  auto once = reader_read(reader_plan_text("|base_plan|", R"("base_plan":)" + adjustment + R"("offsets":[]}})"));
  ASSERT_TRUE(once) << once.error().detail;
  EXPECT_TRUE(once->base_plan.as_object().at("back_adjustment").is_object());
  auto twice =
      reader_read(reader_plan_text("|base_plan|", R"("base_plan":)" + adjustment + R"("offsets":[],"offsets":[]}})"));
  // A repeat inside this nested block does not fail the read, unlike the repeated top-level `mode`
  // in the table, so the null is the one sign of it.
  ASSERT_TRUE(twice) << twice.error().detail;
  EXPECT_TRUE(twice->base_plan.as_object().at("back_adjustment").is_null());
}

}  // namespace
}  // namespace orv::market_transport
