#include "backend/market_transport/descriptor_plan_executor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/remote_history/history_cdn_client.hpp"
#include "support/run_task.hpp"

namespace orv::market_transport {
namespace {

using nlohmann::json;

// An ordinary plan for ("future:XSGE:RB0", "15") whose one object decodes to `times`.
json executor_plan(std::size_t objects) {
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
  for (std::size_t i = 0; i < objects; ++i)
    plan["packages"].push_back({{"kind", "ordinary"},
                                {"key", "objects/o.arrow"},
                                {"url", "https://" + remote::history_cdn_host() + "/futures/history/v1/objects/o.arrow?sign=a&t=1"},
                                {"sha256", std::string(64, 'e')},
                                {"bytes", 10},
                                {"rows", 3}});
  return plan;
}

DescriptorFetcher executor_fetcher(std::vector<std::int64_t> times) {
  return [times](remote::ObjectDescriptor, std::uint64_t tag,
                 remote::FetchCancelFlag) -> Task<remote::DescriptorFetchOutcome> {
    auto decoded = std::make_shared<remote::DecodedDescriptorObject>();
    for (auto t : times) decoded->rows.push_back(remote::DescriptorRow{t, 1, 2, 0.5, 1.5, 4, 9, 20240102});
    co_return remote::DescriptorFetchOutcome{remote::SharedDecodedObject(decoded), tag, {1, 0, 1, 10, 0, 0, 0, 0}};
  };
}

DescriptorPlanExecution executor_run(const json& plan, std::int64_t from, std::int64_t to, std::int64_t countback,
                                     std::vector<std::int64_t> times = {100, 200, 300}) {
  auto doc = cme::JsonDocument::parse(plan.dump());
  EXPECT_TRUE(doc);
  DescriptorPlanRequest request{"future:XSGE:RB0", "15", from, to, countback};
  return test::run_task(
      [&] { return descriptor_plan_executor(std::nullopt, doc->root(), request, executor_fetcher(times)); });
}

TEST(DescriptorPlanExecutorTest, RequestWindowAndExhaustion) {
  // Three bars, window [250, 400), countback 2: the bars at 200 and 300.
  auto run = executor_run(executor_plan(1), 250, 400, 2);
  ASSERT_TRUE(run.outcome) << run.outcome.error().message;
  ASSERT_EQ(run.outcome->bars.size(), 2u);
  EXPECT_EQ(run.outcome->bars[0].t, 200);
  EXPECT_EQ(run.outcome->bars[1].t, 300);
  EXPECT_EQ(run.timings.object_count, 1u);
  const auto& meta = run.outcome->meta.as_object();
  EXPECT_EQ(meta.at("execution_mode").as_string(), "server_v1");
  EXPECT_TRUE(meta.at("published_through_ts").is_null());
  EXPECT_FALSE(meta.at("window_source_exhausted").as_bool());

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json plan = executor_plan(c.objects);
    plan["selection_empty_reason"] = c.reason;
    auto got = executor_run(plan, c.from, c.to, c.countback);
    if (c.error.empty()) {
      ASSERT_TRUE(got.outcome) << got.outcome.error().message;
      EXPECT_TRUE(got.outcome->bars.empty());
      EXPECT_TRUE(got.outcome->meta.as_object().at("window_source_exhausted").as_bool());
      EXPECT_EQ(write_futures_history_reply(*got.outcome).find(R"("s":"no_data")") != std::string::npos, true);
    } else {
      ASSERT_FALSE(got.outcome);
      EXPECT_EQ(got.outcome.error().message, c.error);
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

TEST(DescriptorPlanExecutorTest, SourceStartAndMemberEquality) {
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
  for (auto [key, value] : {std::pair<const char*, json>{"delivery", "hot_pack"},
                            {"source_start_verified", false},
                            {"selected_first_trading_date", 0}}) {
    json changed = plan;
    changed[key] = value;
    EXPECT_FALSE(start(changed)) << key;
  }

  auto equal = [](const json& a, const json& b) {
    auto da = cme::JsonDocument::parse(a.dump());
    auto db = cme::JsonDocument::parse(b.dump());
    static constexpr std::string_view names[] = {"generation"};
    return json_members_equal(names, da->root(), db->root());
  };
  EXPECT_FALSE(equal({{"generation", "g"}}, json::object()));
  EXPECT_TRUE(equal(json::object(), "text"));
  EXPECT_FALSE(equal({{"generation", 1}}, {{"generation", 1.0}}));
  EXPECT_TRUE(equal({{"generation", "g"}}, {{"generation", "g"}}));
  EXPECT_FALSE(equal("text", json::object()));
}

}  // namespace
}  // namespace orv::market_transport
