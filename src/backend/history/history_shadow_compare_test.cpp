/*
 * Exercises the readiness verdict, the duplicate-free append and the two views cut from a
 * capability answer, with plain values and no running sidecar. The verdict is driven by a table of
 * comparison outcomes whose expected lists are compared in exact order, so reordering blockers or
 * gaps fails a row. The source proof starts from one accepted answer and spoils one member at a
 * time, so a refusal can be traced to a single rule.
 */
#include "backend/history/history_shadow_compare.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv {
namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// The inner braces of a row fill ShadowReadinessInputs by position, so a member inserted or moved
// there shifts the values here. A known gap depends on the source as well as on the kind: the
// sidecar label with primary mode and an amount mismatch expects a blocker but no gap.
TEST(ShadowReadiness, Table) {
  struct Case {
    const char* what;
    ShadowReadinessInputs in;
    // In the blocked rows the reason is the blockers joined by commas in list order; in the others
    // it repeats the level.
    std::string level, reason;
    // Gaps and missing capabilities are independent of blocking: the turnover row lists both yet
    // has no blocker. The qfq row passes the same kind through three inputs and still expects it
    // once among the blockers.
    Texts blockers, known_gaps, missing, required;
  } cases[] = {
      {"full match", {false, {}, "match", "ohlcva_match", std::nullopt, "server_package_arrow", "primary"},
       "full_match", "full_match", {}, {}, {}, {}},
      {"turnover only", {false, {}, "turnover_mismatch", "ohlcva_match", std::nullopt, "server_package_arrow",
                         "primary"},
       "ohlcva_match_only", "ohlcva_match_only", {}, {"turnover_mismatch"}, {"tdx_outstanding_share_time_series"},
       {"tdx_outstanding_share_time_series"}},
      {"outside window blocks a full match",
       {true, {"duplicate_timestamps", "invalid_ohlc"}, "match", "ohlcva_match", std::nullopt, "server_package_arrow",
        "primary"},
       "blocked", "python_outside_requested_window,python_validation:duplicate_timestamps,python_validation:invalid_ohlc",
       {"python_outside_requested_window", "python_validation:duplicate_timestamps", "python_validation:invalid_ohlc"},
       {}, {}, {}},
      {"latest-day price", {false, {}, "bar_c_mismatch", "ohlcva_c_mismatch", std::nullopt,
                            "server_package_arrow_pytdx_latest_day_overlay", "primary"},
       "blocked", "ohlcva_c_mismatch", {"ohlcva_c_mismatch"}, {"pytdx_latest_day_price_source_mismatch"},
       {"latest_day_price_source_alignment"}, {"official_history_price_baseline"}},
      {"latest-day volume and sidecar volume",
       {false, {}, "bar_v_mismatch", "ohlcva_v_mismatch", std::nullopt,
        "pytdx_sidecar_native_history_pytdx_latest_day_overlay", "pytdx_sidecar"},
       "blocked", "ohlcva_v_mismatch", {"ohlcva_v_mismatch"},
       {"pytdx_latest_day_volume_source_mismatch", "pytdx_sidecar_volume_source_mismatch"},
       {"latest_day_volume_source_alignment", "sidecar_volume_source_alignment"},
       {"official_history_volume_baseline"}},
      {"sidecar timeline", {false, {}, "bar_t_mismatch", "ohlcva_t_mismatch", std::nullopt,
                            "pytdx_sidecar_native_history", "pytdx_sidecar"},
       "blocked", "ohlcva_t_mismatch", {"ohlcva_t_mismatch"}, {"pytdx_sidecar_timeline_source_mismatch"},
       {"sidecar_timeline_source_alignment"}, {"official_history_timeline_baseline"}},
      {"sidecar label without the sidecar mode", {false, {}, "bar_a_mismatch", "ohlcva_a_mismatch", std::nullopt,
                                                  "pytdx_sidecar_native_history", "primary"},
       "blocked", "ohlcva_a_mismatch", {"ohlcva_a_mismatch"}, {}, {}, {}},
      {"row count", {false, {}, "row_count_mismatch", "row_count_mismatch", std::nullopt, "server_package_arrow",
                     "primary"},
       "blocked", "row_count_mismatch", {"row_count_mismatch"}, {}, {}, {}},
      {"qfq not implemented", {false, {"invalid_json"}, "qfq_adjustment_not_implemented_for_shadow",
                               "qfq_adjustment_not_implemented_for_shadow",
                               "qfq_adjustment_not_implemented_for_shadow", "server_package_arrow", "primary"},
       "blocked", "python_validation:invalid_json,qfq_adjustment_not_implemented_for_shadow",
       {"python_validation:invalid_json", "qfq_adjustment_not_implemented_for_shadow"}, {}, {"qfq_xdxr_factor_chain"},
       {"tdx_xdxr_info"}},
      {"python baseline label", {false, {}, "match", "ohlcva_match", std::nullopt,
                                 "python_baseline_native_history_x", "primary"},
       "full_match", "full_match", {}, {"pytdx_native_history_dual_request_not_independent"},
       {"stable_single_request_pytdx_native_history_shadow"}, {"pytdx_native_history_single_request"}},
  };
  for (const Case& c : cases) {
    // EXPECT failures do not stop the loop, so the trace is what tells which row a message belongs
    // to.
    SCOPED_TRACE(c.what);
    ShadowReadiness r = shadow_readiness(c.in);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.blockers, c.blockers);
    EXPECT_EQ(r.known_gaps, c.known_gaps);
    EXPECT_EQ(r.missing_capabilities, c.missing);
    EXPECT_EQ(r.required_sources, c.required);
    json j = shadow_readiness_json(r);
    // Stays false even for the full-match rows: the verdict reports, it does not grant the
    // replacement.
    EXPECT_EQ(j["official_replacement_allowed"], false);
    // The flag follows the primary comparison, not the level. The outside-window row is blocked
    // and still reports full_match as true.
    EXPECT_EQ(j["full_match"], c.in.primary_kind == "match");
    EXPECT_EQ(j["ohlcva_match"], c.in.ohlcva_kind == "ohlcva_match");
  }
}

TEST(ShadowReadiness, PushUniqueKeepsTheFirst) {
  Texts list;
  push_unique(list, "a");
  push_unique(list, "b");
  // The repeat must neither add an entry nor move "a" behind "b".
  push_unique(list, "a");
  EXPECT_EQ(list, (Texts{"a", "b"}));
}

TEST(ShadowCapabilityViews, SummaryAndSourceProof) {
  EXPECT_TRUE(source_capabilities_summary(nullptr).is_null());
  // An answer that is not an object still gives the full set of members, each null; only a null
  // answer gives null. Comparing text works because nlohmann's default object keeps its keys
  // sorted.
  EXPECT_EQ(source_capabilities_summary(json::array()).dump(),
            R"({"disk_cache_write":null,"mode":null,"official_history_unchanged":null,"pytdx":null,)"
            R"("readonly":null,"s":null})");
  // The `detail` member has no place in the summary and must vanish, while `pytdx` is carried over
  // whole.
  json answer = {{"s", "ok"}, {"mode", "m"}, {"readonly", true}, {"detail", {{"x", 1}}}, {"pytdx", {{"k", 1}}}};
  EXPECT_EQ(source_capabilities_summary(answer),
            json::parse(R"({"disk_cache_write":null,"mode":"m","official_history_unchanged":null,)"
                        R"("pytdx":{"k":1},"readonly":true,"s":"ok"})"));

  const std::string digest(64, 'a');
  auto with_source = [](json source) { return json{{"pytdx", {{"native_history_source", std::move(source)}}}}; };
  // The blanks around the provider show that trimmed values are returned. The source_id has to be
  // "tdx:" followed by this same source_instance.
  json good = {{"source_id", "tdx:a1"}, {"provider", " tdx "}, {"source_instance", "a1"},
               {"data_version", "bars-sha256:" + digest}};
  EXPECT_EQ(native_history_source_proof(with_source(good)),
            (json{{"data_version", "bars-sha256:" + digest}, {"provider", "tdx"}, {"source_id", "tdx:a1"},
                  {"source_instance", "a1"}}));
  // In order: upper-case hex, 65 digits instead of 64, an id naming another instance, a provider
  // in the wrong case, an instance that is blank after trimming, and a value that is not a string.
  struct Bad {
    const char* member;
    json value;
  } bad[] = {
      {"data_version", "bars-sha256:" + std::string(64, 'A')}, {"data_version", "bars-sha256:" + digest + "0"},
      {"source_id", "tdx:a2"},  {"provider", "TDX"}, {"source_instance", "  "}, {"provider", 1},
  };
  for (const Bad& b : bad) {
    // A fresh copy for each round keeps the other three members valid, so only the replaced one
    // can cause the null.
    json source = good;
    source[b.member] = b.value;
    EXPECT_TRUE(native_history_source_proof(with_source(source)).is_null()) << b.member << " " << b.value;
  }
  json missing = good;
  missing.erase("data_version");
  EXPECT_TRUE(native_history_source_proof(with_source(missing)).is_null());
  // A `pytdx` of the wrong type has to end in null too, not in a JSON type exception.
  EXPECT_TRUE(native_history_source_proof(json{{"pytdx", "text"}}).is_null());
  EXPECT_TRUE(native_history_source_proof(nullptr).is_null());
}

}  // namespace
}  // namespace orv
