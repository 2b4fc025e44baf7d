/*
 * Drives the executor end to end with plans built as JSON and fetchers that return fixed bars, so
 * no network is used. executor_plan gives an ordinary descriptor plan, and derivation_base_plan
 * reshapes it into the base of a sample derivation plan. The tests then change single members and
 * check the outcome, the error text and the fetch tally together, which also shows whether a
 * refusal came before or after the download. The last test covers the two JSON helpers directly.
 */
#include "backend/market_transport/descriptor_plan_executor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "backend/remote_history/history_cdn_client.hpp"
#include "derive/calendar_test_support.hpp"
#include "derive/derivation_test_plans.hpp"
#include "derive/realtime_derivation.hpp"
#include "support/run_task.hpp"

namespace orv::market_transport {
namespace {

using nlohmann::json;

// An ordinary plan for ("future:XSGE:RB0", "15") whose one object decodes to `times`.
json executor_plan(std::size_t objects) {
  // The plan leaves out source_start_verified and the contract dates, so bars from it don't count
  // as reaching the start of the series. Tests that need those members add them.
  json plan = {{"mode", "cdn_descriptors"},
               {"adapter_id", "futures-cdn-history-v1"},
               {"window_contract", "orv_countback_lower_bound_v2"},
               {"canonical_id", "future:XSGE:RB0"},
               {"period", "15m"},
               {"resolution", "15"},
               {"delivery", "ordinary"},
               {"format", "arrow-ipc-zstd"},
               {"packages", json::array()},
               {"generation", "g1"},
               {"manifest_sha256", std::string(64, 'c')},
               {"through_trading_date", "2024-01-02"},
               {"columns", json::array()},
               {"history_profile_id", "p1"},
               {"history_rule_sha256", std::string(64, 'd')},
               {"history_calendar_version", "v"},
               {"history_next_open_trading_date", "2024-01-03"},
               {"history_price_mode", "unadjusted"},
               {"selection_empty_reason", "not_empty"}};
  // With objects at 0 the package list is empty and nothing is fetched, which the no-package cases
  // rely on. The row count of 3 agrees with the three default times in executor_run.
  for (std::size_t i = 0; i < objects; ++i)
    plan["packages"].push_back({{"kind", "ordinary"},
                                {"key", "objects/o.arrow"},
                                {"url", "https://" + remote::history_cdn_host() + "/futures/history/v1/objects/o.arrow?sign=a&t=1"},
                                {"sha256", std::string(64, 'e')},
                                {"bytes", 10},
                                {"rows", 3}});
  return plan;
}

// The times are captured by value, so the fetcher can outlive the call that made it. It ignores
// which object is asked for and returns the tag unchanged with the outcome.
DescriptorFetcher executor_fetcher(std::vector<std::int64_t> times) {
  return [times](remote::ObjectDescriptor, std::uint64_t tag,
                 remote::FetchCancelFlag) -> Task<remote::DescriptorFetchOutcome> {
    auto decoded = std::make_shared<remote::DecodedDescriptorObject>();
    // The last value is the trading date, the same for every bar, so only the times tell these
    // bars apart.
    for (auto t : times) decoded->rows.push_back(remote::DescriptorRow{t, 1, 2, 0.5, 1.5, 4, 9, 20240102});
    co_return remote::DescriptorFetchOutcome{remote::SharedDecodedObject(decoded), tag, {1, 0, 1, 10, 0, 0, 0, 0}};
  };
}

// The instrument and resolution are fixed to those of executor_plan, so the plan check passes and
// the window is what varies. The document is a local that outlives the run, as the executor only
// holds a view of it.
DescriptorPlanExecution executor_run(const json& plan, std::int64_t from, std::int64_t to, std::int64_t countback,
                                     std::vector<std::int64_t> times = {100, 200, 300}) {
  auto doc = cme::JsonDocument::parse(plan.dump());
  EXPECT_TRUE(doc);
  DescriptorPlanRequest request{"future:XSGE:RB0", "15", from, to, countback};
  return test::run_task(
      [&] { return descriptor_plan_executor(std::nullopt, doc->root(), request, executor_fetcher(times)); });
}

// Covers the descriptor path and the entry checks: a window that reaches back for its countback,
// refusals before any fetch, and the difference between an exhausted source and missing coverage.
TEST(DescriptorPlanExecutorTest, RequestWindowAndExhaustion) {
  // Three bars, window [250, 400), countback 2: the bars at 200 and 300.
  auto run = executor_run(executor_plan(1), 250, 400, 2);
  ASSERT_TRUE(run.outcome) << run.outcome.error().message;
  // Only the bar at 300 lies inside the window. The one at 200 is added to reach the countback of
  // 2, and the one at 100 isn't needed.
  ASSERT_EQ(run.outcome->bars.size(), 2u);
  EXPECT_EQ(run.outcome->bars[0].t, 200);
  EXPECT_EQ(run.outcome->bars[1].t, 300);
  EXPECT_EQ(run.timings.object_count, 1u);
  const auto& meta = run.outcome->meta.as_object();
  EXPECT_EQ(meta.at("execution_mode").as_string(), "server_v1");
  // No session close is found for the profile and rule this plan names, so the time is written as
  // null and the reply still succeeds.
  EXPECT_TRUE(meta.at("published_through_ts").is_null());
  // Bars were found, but the plan doesn't verify its source start, so the reply can't claim that
  // nothing older exists.
  EXPECT_FALSE(meta.at("window_source_exhausted").as_bool());

  // Each row sets the window, the number of packages and the empty reason. An empty error stands
  // for a successful reply without bars.
  const struct {
    const char* name;
    std::int64_t from, to, countback;
    std::size_t objects;
    const char* reason;
    std::string error;  // empty: the no_data reply
  } cases[] = {
      {"countback 0", 0, 10, 0, 1, "not_empty", "descriptor_request_invalid"},
      {"from after to", 11, 10, 1, 1, "not_empty", "descriptor_request_invalid"},
      {"no packages before the source", 10, 10, 1, 0, "before_source_range", ""},
      {"no packages for another reason", 10, 10, 1, 0, "after_source_range",
       "descriptor_history_window:InsufficientCoverage"},
  };
  // The two rows without packages share the window 10 to 10 and countback 1 and differ only in the
  // reason. Lying before the source makes zero bars a full answer, while any other reason leaves
  // the countback unmet and is an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json plan = executor_plan(c.objects);
    plan["selection_empty_reason"] = c.reason;
    auto got = executor_run(plan, c.from, c.to, c.countback);
    if (c.error.empty()) {
      ASSERT_TRUE(got.outcome) << got.outcome.error().message;
      EXPECT_TRUE(got.outcome->bars.empty());
      EXPECT_TRUE(got.outcome->meta.as_object().at("window_source_exhausted").as_bool());
      // The written reply is checked as well, since a chart sees the status text and not the empty
      // bar list.
      EXPECT_EQ(write_futures_history_reply(*got.outcome).find(R"("s":"no_data")") != std::string::npos, true);
    } else {
      ASSERT_FALSE(got.outcome);
      EXPECT_EQ(got.outcome.error().message, c.error);
      // Nothing may be counted here: the bad requests stop before the plan is read, and the other
      // failing row has no packages.
      EXPECT_EQ(got.timings.object_count, 0u);
    }
  }
  // A derivation plan in the positional form is read as a descriptor plan.
  auto positional = executor_run(json::array({"client_derivation_v1", "a"}), 0, 10, 1);
  ASSERT_FALSE(positional.outcome);
  EXPECT_TRUE(positional.outcome.error().message.starts_with("descriptor_plan_json:")) << positional.outcome.error().message;
  // A derivation plan without its base plan.
  json derivation = {{"mode", "client_derivation_v1"}};
  auto unread = executor_run(derivation, 0, 10, 1);
  ASSERT_FALSE(unread.outcome);
  EXPECT_TRUE(unread.outcome.error().message.starts_with("derived_plan_json:")) << unread.outcome.error().message;
}

// --- Client derivation plans ---------------------------------------------

// The router's JSON of the derivation plan `p` with `base` as its base plan.
json derivation_plan_json(const cme::ClientDerivationPlan& p, const json& base) {
  // Nested groups are written under the names the reader expects. The base is passed separately,
  // so a case can make it disagree with what p says about it.
  const cme::BaseDataCoverage& c = p.base_data_coverage;
  const cme::BaseIdentity& id = p.base_identity;
  const cme::SourceBoundary& b = p.source_boundary;
  return {{"mode", p.mode},
          {"adapter_id", p.adapter_id},
          {"canonical_id", p.canonical_id},
          {"resolution", p.resolution},
          {"base_resolution", p.base_resolution},
          {"kind", p.kind},
          {"multiplier", p.multiplier},
          {"profile_id", p.profile_id},
          {"rule_version", p.rule_version},
          {"rule_sha256", p.rule_sha256},
          {"rule_effective_from", p.rule_effective_from},
          {"rule_effective_through", nullptr},
          {"calendar_version", p.calendar_version},
          {"calendar_valid_from", p.calendar_valid_from},
          {"calendar_valid_through", p.calendar_valid_through},
          {"price_mode", p.price_mode},
          {"time_label", p.time_label},
          {"request", {{"from", p.request.from}, {"to", p.request.to}, {"countback", p.request.countback}}},
          {"base_data_coverage",
           {{"through_trading_date", c.through_trading_date},
            {"from", c.from},
            {"expected_first_trading_date", c.expected_first_trading_date},
            {"expected_last_trading_date", c.expected_last_trading_date},
            {"selection_empty_reason", c.selection_empty_reason}}},
          {"base_identity",
           {{"generation", id.generation},
            {"manifest_sha256", id.manifest_sha256},
            {"columns", id.columns},
            {"row_semantics", id.row_semantics},
            {"source_contract", id.source_contract},
            {"coverage_policy", id.coverage_policy},
            {"compatibility_proof_sha256", id.compatibility_proof_sha256}}},
          {"source_boundary",
           {{"start_reason", b.start_reason},
            {"start_verified", b.start_verified},
            {"start_trading_date", b.start_trading_date},
            {"start_coverage_sha256", b.start_coverage_sha256},
            {"terminal_reason", b.terminal_reason},
            {"terminal_trading_date", b.terminal_trading_date},
            {"terminal_coverage_sha256", b.terminal_coverage_sha256},
            {"terminal_no_trade_tail", nullptr}}},
          {"base_plan", base}};
}

// The base plan that `p` names: its identity, one package, the instrument
// and the selection spanning the plan's expected trading dates.
json derivation_base_plan(const cme::ClientDerivationPlan& p) {
  // The base plan carries both a resolution and a period, and the two must name the same bar size.
  // The lookup uses at, which throws for a base resolution not listed here.
  static const std::map<std::string, std::string> periods = {{"1", "1m"}, {"5", "5m"}, {"15", "15m"}, {"1D", "1d"}};
  json base = executor_plan(1);
  base["canonical_id"] = p.canonical_id;
  base["period"] = periods.at(p.base_resolution);
  base["resolution"] = p.base_resolution;
  base["generation"] = p.base_identity.generation;
  base["manifest_sha256"] = p.base_identity.manifest_sha256;
  base["through_trading_date"] = p.base_data_coverage.through_trading_date;
  base["columns"] = p.base_identity.columns;
  base["history_profile_id"] = p.profile_id;
  base["history_rule_sha256"] = p.rule_sha256;
  base["history_calendar_version"] = p.calendar_version;
  base["history_next_open_trading_date"] = "2026-01-05";
  // These are the days of the first and last bar in the fixtures, so by default the bars cover the
  // whole contract and meet even the stricter rule for daily plans.
  base["instrument_first_trading_date"] = 20250917;
  base["instrument_last_trading_date"] = 20251231;
  // The selected dates are copied from p as it is now. A case that changes the coverage dates
  // later has to change these too, or the selection check refuses the plan.
  base["selected_first_trading_date"] = p.base_data_coverage.expected_first_trading_date;
  base["selected_last_trading_date"] = p.base_data_coverage.expected_last_trading_date;
  base["source_start_verified"] = true;
  return base;
}

// The positional form of a base plan object: every member in the reader's order.
json positional_base_plan(const json& base) {
  // Position carries the meaning here, so a member missing from base can't be left out: its
  // fallback fills the slot and keeps later values in place. The list has no slot for
  // back_adjustment_execution, so that mark doesn't survive the conversion.
  static const std::pair<const char*, json> order[] = {
      {"mode", ""}, {"adapter_id", ""}, {"window_contract", ""}, {"canonical_id", ""}, {"period", ""},
      {"resolution", ""}, {"delivery", ""}, {"format", ""}, {"packages", json::array()}, {"generation", ""},
      {"manifest_sha256", ""}, {"through_trading_date", ""}, {"columns", json::array()},
      {"history_profile_id", ""}, {"history_rule_sha256", ""}, {"history_calendar_version", ""},
      {"history_next_open_trading_date", ""}, {"history_price_mode", ""}, {"history_product_binding", nullptr},
      {"instrument_first_trading_date", 0}, {"instrument_last_trading_date", 0},
      {"selected_first_trading_date", 0}, {"selected_last_trading_date", 0}, {"selection_empty_reason", ""},
      {"source_start_verified", false}, {"instrument_delisted", false}, {"no_trade_fill_authorized", false},
      {"no_trade_fill_generation", ""}, {"no_trade_fill_manifest_sha256", ""},
      {"no_trade_fill_source_contract", ""}, {"no_trade_fill_resolution", ""},
      {"no_trade_expected_points", json::array()}, {"back_adjustment", nullptr}};
  json out = json::array();
  for (const auto& [name, fallback] : order) out.push_back(base.contains(name) ? base[name] : fallback);
  return out;
}

// Recomputes the plan's base identity proof for its (changed) coverage dates.
void derivation_reprove(cme::ClientDerivationPlan& p) {
  // The proof is a hash that takes in the expected dates, the generation, the manifest and the
  // columns. Without this step a case with new dates would still carry the proof of the old ones
  // and could be refused for that instead of for what it tests.
  cme::BaseIdentity& id = p.base_identity;
  id.compatibility_proof_sha256 = cme::compatibility_proof_sha256(
      id.row_semantics, id.source_contract, id.coverage_policy, p.base_data_coverage.expected_first_trading_date,
      p.base_data_coverage.expected_last_trading_date, id.generation, id.manifest_sha256, id.columns);
}

// Hands every package the same bars, and counts the fetches.
DescriptorFetcher derivation_fetcher(std::vector<remote::DescriptorRow> rows, int& fetches) {
  // The rows are copied, but the counter is a reference, so the caller's variable must outlive the
  // run.
  return [rows, &fetches](remote::ObjectDescriptor, std::uint64_t tag,
                          remote::FetchCancelFlag) -> Task<remote::DescriptorFetchOutcome> {
    ++fetches;
    auto decoded = std::make_shared<remote::DecodedDescriptorObject>();
    decoded->rows = rows;
    co_return remote::DescriptorFetchOutcome{remote::SharedDecodedObject(decoded), tag, {1, 0, 1, 10, 0, 0, 0, 0}};
  };
}

// Walks the derivation path check by check. A case is a valid plan with one change, and its
// expected error shows which check caught it, while the fetch flag shows whether that happened
// before the download.
TEST(DescriptorPlanExecutorTest, ClientDerivationFromProvenBaseBars) {
  // Two five-minute base bars: the first and the last expected trading day.
  const std::vector<remote::DescriptorRow> minute_rows = {
      {cme::testing::china_instant("2025-09-17", 9, 5), 100, 102, 99, 101, 5, 30, 20250917},
      {cme::testing::china_instant("2025-12-31", 9, 5), 110, 112, 109, 111, 6, 31, 20251231}};
  const std::vector<remote::DescriptorRow> daily_rows = {
      {cme::testing::china_instant("2025-09-17", 15, 0), 100, 102, 99, 101, 5, 30, 20250917},
      {cme::testing::china_instant("2025-12-31", 15, 0), 110, 112, 109, 111, 6, 31, 20251231}};
  const std::string rb0 = "future:XSGE:RB0";
  // The change runs on the plan and its base before they are written to JSON, so it can alter one
  // side alone. fetched defaults to true, and cases that stop earlier or select nothing turn it
  // off.
  struct Case {
    const char* name;
    std::string resolution;
    std::string canonical;
    std::function<void(cme::ClientDerivationPlan&, json&)> change;
    std::string error;    // empty: an answer
    std::string s;        // the answer's `s`
    bool fetched = true;  // whether the base objects were fetched
  };
  const std::vector<Case> cases = {
      {"minute plan", "15", "future:XSGE:RB2510", [](auto&, auto&) {}, "", "ok"},
      {"empty selection before the source", "15", "future:XSGE:RB2510",
       [](cme::ClientDerivationPlan& p, json& base) {
         // Zero for both dates is how an empty selection is written. The base has to say the same
         // with zero dates, no packages and the same reason, so all of these are changed together.
         p.base_data_coverage.expected_first_trading_date = p.base_data_coverage.expected_last_trading_date = 0;
         p.base_data_coverage.selection_empty_reason = "before_source_range";
         derivation_reprove(p);
         base["packages"] = json::array();
         base["selected_first_trading_date"] = base["selected_last_trading_date"] = 0;
         base["selection_empty_reason"] = "before_source_range";
       },
       "", "no_data", false},
      {"empty selection, the coverage naming no reason", "15", "future:XSGE:RB2510",
       [](cme::ClientDerivationPlan& p, json& base) {
         p.base_data_coverage.expected_first_trading_date = p.base_data_coverage.expected_last_trading_date = 0;
         // A blank reason skips the comparison, and the executor takes over the base plan's
         // "before_source_range". The answer is therefore the same as in the case above.
         p.base_data_coverage.selection_empty_reason = "";
         derivation_reprove(p);
         base["packages"] = json::array();
         base["selected_first_trading_date"] = base["selected_last_trading_date"] = 0;
         base["selection_empty_reason"] = "before_source_range";
       },
       "", "no_data", false},
      {"empty selection, the coverage naming another reason", "15", "future:XSGE:RB2510",
       [](cme::ClientDerivationPlan& p, json& base) {
         p.base_data_coverage.expected_first_trading_date = p.base_data_coverage.expected_last_trading_date = 0;
         // Each reason would be acceptable alone, but they name opposite sides of the source
         // range. Since the proof is recomputed, the selection check is the one that refuses.
         p.base_data_coverage.selection_empty_reason = "after_source_range";
         derivation_reprove(p);
         base["packages"] = json::array();
         base["selected_first_trading_date"] = base["selected_last_trading_date"] = 0;
         base["selection_empty_reason"] = "before_source_range";
       },
       "derived_base_selection_identity_mismatch", "", false},
      {"source start not verified", "15", "future:XSGE:RB2510",
       [](auto&, json& base) { base["source_start_verified"] = false; }, "derived_base_selection_identity_mismatch",
       "", false},
      {"another generation than the proof names", "15", "future:XSGE:RB2510",
       [](auto&, json& base) { base["generation"] = "g2"; }, "derived_base_identity_mismatch", "", false},
      {"no contract span", "15", "future:XSGE:RB2510",
       [](auto&, json& base) { base["instrument_first_trading_date"] = 0; },
       "derived_base_contract_coverage_invalid", "", false},
      {"bars ending before the selected last day", "15", "future:XSGE:RB2510",
       [](cme::ClientDerivationPlan& p, json& base) {
         // The coverage and the base both select up to 20251230, but the last bar is from
         // 20251231. The plans agree with each other, so only the check on the fetched bars can
         // notice, and that is why a fetch is expected.
         p.base_data_coverage.expected_last_trading_date = 20251230;
         derivation_reprove(p);
         base["selected_last_trading_date"] = 20251230;
       },
       "derived_base_selected_coverage_mismatch", ""},
      // The bars start a day after the contract's first day: a daily derivation
      // refuses them; a minute one passes on to the engine, which finds its
      // source boundary on another day.
      {"daily plan, bars after the contract's first day", "3D", "future:XSGE:RB2510",
       [](auto&, json& base) { base["instrument_first_trading_date"] = 20250916; },
       "derived_base_contract_coverage_mismatch", ""},
      {"minute plan, bars after the contract's first day", "15", "future:XSGE:RB2510",
       [](auto&, json& base) { base["instrument_first_trading_date"] = 20250916; },
       "derived_source_boundary_mismatch", ""},
      // Past the executor's checks the engine's own refusal comes back as it is.
      {"daily plan whose days leave gaps", "3D", "future:XSGE:RB2510", [](auto&, auto&) {},
       "derived_incomplete_daily_group", ""},
      // A back-adjusted minute base is served only with the verified mark,
      // which replaces whatever the router sent.
      {"back-adjusted base", "15", rb0,
       [](cme::ClientDerivationPlan& p, json& base) {
         // The price mode is changed on both sides so that the plan and its base still agree. The
         // offset takes effect on 20250110, before either bar's trading day.
         p.price_mode = "back_adjusted";
         base["history_price_mode"] = "back_adjusted";
         base["back_adjustment"] = {{"coverage_from_trading_date", 20250101},
                                    {"authority_sha256", std::string(64, 'b')},
                                    {"offsets", {{{"effective_trading_date", 20250110}, {"offset", 1.5}}}}};
         base["back_adjustment_execution"] = "router_own_value";
       },
       "", "ok"},
      {"back-adjusted base in the positional form", "15", rb0,
       [](cme::ClientDerivationPlan& p, json& base) {
         p.price_mode = "back_adjusted";
         base["history_price_mode"] = "back_adjusted";
         base["back_adjustment"] = {{"coverage_from_trading_date", 20250101},
                                    {"authority_sha256", std::string(64, 'b')},
                                    {"offsets", {{{"effective_trading_date", 20250110}, {"offset", 1.5}}}}};
         // The conversion must come last: once base is an array, its members can no longer be set
         // by name. The executor has to turn it back into an object before it can add the mark.
         base = positional_base_plan(base);
       },
       "", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sample per case keeps one case's changes from reaching the next.
    cme::ClientDerivationPlan plan = cme::testing::sample_plan(c.resolution, c.canonical);
    json base = derivation_base_plan(plan);
    c.change(plan, base);
    // The JSON is written after the change, so the executor sees only the altered plan. The
    // document stays alive for the whole loop body, as the run keeps a view into it.
    auto doc = cme::JsonDocument::parse(derivation_plan_json(plan, base).dump());
    ASSERT_TRUE(doc);
    int fetches = 0;
    // The request repeats the plan's own instrument, resolution and window, so a refusal comes
    // from the changed member and not from a mismatch with the request.
    const DescriptorPlanRequest request{plan.canonical_id, plan.resolution, plan.request.from, plan.request.to,
                                        plan.request.countback};
    // Minute plans get bars stamped 09:05 and other kinds get bars stamped 15:00, on the same two
    // trading days.
    DescriptorFetcher fetcher = derivation_fetcher(plan.kind == "minute" ? minute_rows : daily_rows, fetches);
    auto run = test::run_task([&] { return descriptor_plan_executor(std::nullopt, doc->root(), request, fetcher); });
    // The fetcher's own counter and the executor's tally are compared separately, so a fetch that
    // was made but not reported would show up. One package gives an object count of 1, also when a
    // later check fails.
    EXPECT_EQ(fetches > 0, c.fetched);
    EXPECT_EQ(run.timings.object_count, c.fetched ? 1u : 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(run.outcome);
      EXPECT_EQ(run.outcome.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(run.outcome) << run.outcome.error().message;
    ASSERT_TRUE(run.outcome->derived);
    const auto& answer = run.outcome->derived->as_object();
    EXPECT_EQ(answer.at("s").as_string(), c.s);
    const auto& meta = answer.at("ov_futures_history").as_object();
    if (c.s == "ok") {
      // The two base bars are months apart, so they can't merge into one 15-minute bar and two
      // bars come out.
      EXPECT_EQ(answer.at("t").as_array().size(), 2u);
      EXPECT_EQ(summarize_futures_history_reply(*run.outcome).rows, 2u);
    } else {
      // An answer without bars still carries its meta, which tells that the window lies before the
      // source began.
      EXPECT_EQ(meta.at("source_boundary").as_string(), "before_source_start");
    }
    if (plan.kind != "minute") {
      EXPECT_FALSE(meta.contains("realtime_derivation_ref"));
      continue;
    }
    // Minute plans are registered for realtime derivation, and the reply says so.
    ASSERT_EQ(meta.at("realtime_derivation_ref").type(), cme::JsonType::kString);
    // The reference must be known to the realtime registry, not just be present as text.
    EXPECT_TRUE(cme::realtime_plan_registered(meta.at("realtime_derivation_ref").as_string()));
    // The 15-minute sample is derived from five-minute bars, so the base resolution differs from
    // the requested one.
    EXPECT_EQ(meta.at("realtime_base_resolution").as_string(), "5");
    EXPECT_EQ(meta.at("realtime_engine_abi").as_string(), "market-executor-v1");
    EXPECT_EQ(meta.at("realtime_profile_id").as_string(), plan.profile_id);
    EXPECT_EQ(meta.at("window_contract").as_string(), "orv_countback_lower_bound_v2");
  }
}

// Checks which t_min counts as the verified start and which plan members void it, then the ways
// two JSON values can agree on a named member.
TEST(DescriptorPlanExecutorTest, SourceStartAndMemberEquality) {
  // 300 wins over 500. The zero, the package without t_min and the fraction 250.5 are passed over,
  // although 250.5 is smaller than 300.
  json plan = {{"delivery", "ordinary"},
               {"source_start_verified", true},
               {"selected_first_trading_date", 20240102},
               {"packages", json::array({{{"t_min", 500}}, {{"t_min", 300}}, {{"t_min", 0}}, json::object(),
                                         {{"t_min", 250.5}}})}};
  auto start = [](const json& v) {
    auto doc = cme::JsonDocument::parse(v.dump());
    return verified_source_start_time(doc->root());
  };
  EXPECT_EQ(start(plan), 300);
  // One condition is broken at a time while the packages stay the same, so an empty result can
  // only come from that member.
  for (auto [key, value] : {std::pair<const char*, json>{"delivery", "hot_pack"},
                            {"source_start_verified", false},
                            {"selected_first_trading_date", 0}}) {
    json changed = plan;
    changed[key] = value;
    EXPECT_FALSE(start(changed)) << key;
  }

  // Both documents are locals that live until the comparison is done, since the function reads
  // them through views.
  auto equal = [](const json& a, const json& b) {
    auto da = cme::JsonDocument::parse(a.dump());
    auto db = cme::JsonDocument::parse(b.dump());
    static constexpr std::string_view names[] = {"generation"};
    return json_members_equal(names, da->root(), db->root());
  };
  EXPECT_FALSE(equal({{"generation", "g"}}, json::object()));
  // Neither side has the member: the empty object lacks it, and a text value counts as lacking it
  // too.
  EXPECT_TRUE(equal(json::object(), "text"));
  EXPECT_FALSE(equal({{"generation", 1}}, {{"generation", 1.0}}));
  EXPECT_TRUE(equal({{"generation", "g"}}, {{"generation", "g"}}));
  // With the sides swapped the result is false, because the first value must be an object.
  EXPECT_FALSE(equal("text", json::object()));
}

}  // namespace
}  // namespace orv::market_transport
