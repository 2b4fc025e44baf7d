#include "hk_history/hk_source_projection.hpp"

#include <gtest/gtest.h>

#include "futures_session/futures_source_session_store.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_server_history.hpp"
#include "hk_history/hk_test_payload.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::hk_context;
using testing::hk_time;

constexpr const char* kDay = "2024-05-03";

FuturesViewIdentity hk_identity(const char* canonical = testing::kHsi) {
  FuturesViewIdentity id;
  id.canonical = canonical;
  id.trading_day = kDay;
  id.rules = embedded_hk_rule_identity();
  id.catalog_revision = "catalog-1";
  id.source_contract = futures_source_profile(canonical)->minute_source_contract;
  id.symbol_revision = 1;
  return id;
}

FuturesMinute minute(std::int64_t end, double close = 25005) {
  return FuturesMinute{end, 25000, std::max(25010.0, close), 24990, close, 3, 1200};
}

// Stores a snapshot of minutes 09:16 .. 09:15+count for `owner`.
std::string apply(const std::string& owner, int count, std::optional<std::int64_t> completed_through = {},
                  const char* canonical = testing::kHsi) {
  FuturesSourceUpdate u;
  u.delivery = "source_session_v2";
  u.quote_changed = true;
  u.quote = JsonValue::object();
  u.minute.minute_revision = 1;
  u.minute.replace_minutes = true;
  for (int i = 1; i <= count; ++i) u.minute.minutes.push_back(minute(hk_time(kDay, 9, 15 + i)));
  u.minute.observed_through = hk_time(kDay, 9, 15 + count);
  u.minute.completed_through = completed_through;
  u.minute.source_sample_started_at_ns = "1714699000000000000";
  u.minute.snapshot_revision = 1;
  u.minute.snapshot_sample_started_at_ns = "1714699000000000000";
  auto r = apply_source_session(owner, hk_identity(canonical), std::move(u), std::nullopt);
  return r ? "" : r.error().code;
}

class HkSourceProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_source_session_store_for_testing(); }
  void TearDown() override { reset_source_session_store_for_testing(); }
};

TEST_F(HkSourceProjectionTest, MinutePathShowsObservedMinutes) {
  auto context = hk_context("1", hk_time(kDay, 9, 15), hk_time(kDay, 12, 0), 10);
  EXPECT_EQ(project_hk_source("owner-a", context, {}).error().code, "futures_source_snapshot_required");
  ASSERT_EQ(apply("owner-a", 7, hk_time(kDay, 9, 20)), "");
  auto p = project_hk_source("owner-a", context, {});
  ASSERT_TRUE(p) << p.error().code;
  ASSERT_EQ(p->bars.size(), 7u);
  EXPECT_EQ(p->bars[0].time.as_i64(), hk_time(kDay, 9, 15) * 1000);
  EXPECT_TRUE(p->bars[4].is_bar_closed.is_true());
  EXPECT_FALSE(p->bars[5].is_bar_closed.is_true());
  json answer = json::parse(write_hk_source_projection(*p));
  EXPECT_EQ(answer["source_identity"]["canonical"], testing::kHsi);
  EXPECT_EQ(answer["source_sample_started_at_ns"], "1714699000000000000");
  // At "5" the minutes are built into five-minute bars.
  context.target.resolution = "5";
  auto five = project_hk_source("owner-a", context, {});
  ASSERT_TRUE(five) << five.error().code;
  EXPECT_EQ(five->bars.size(), 2u);
  context.target.canonical = "future:HKEX:MHI0";
  EXPECT_EQ(project_hk_source("owner-a", context, {}).error().code, "hk_source_canonical_mismatch");
}

TEST_F(HkSourceProjectionTest, LiveMergeReplacesOnlyTheSameSpanLastBar) {
  auto context = hk_context("15", hk_time("2024-05-02", 9, 15), hk_time(kDay, 9, 30), 20);
  auto source = *validate_hk_history_context(context);
  auto payload = testing::hk_payload(source, testing::hk_rows("15", "2024-04-28", kDay));
  payload["ov_hk_futures"]["source_attempt_started_at_ns"] = "1714698000000000000";
  auto doc = *JsonDocument::parse(payload.dump());
  // No session for the owner: the answer is unchanged and names no live source.
  auto plain = serve_hk_server_history(context, doc.root(), std::string("owner-b"));
  ASSERT_TRUE(plain) << plain.error().code;
  EXPECT_FALSE(plain->live_source);
  ASSERT_EQ(apply("owner-b", 15), "");
  auto merged = serve_hk_server_history(context, doc.root(), std::string("owner-b"));
  ASSERT_TRUE(merged);
  ASSERT_TRUE(merged->live_source);
  const HkChartBar& last = merged->bars.back();
  EXPECT_EQ(last.bar_start.as_i64(), hk_time(kDay, 9, 15));
  EXPECT_EQ(last.close.as_double(), 25005);
  EXPECT_EQ(last.volume.as_double(), 45);  // fifteen live minutes of 3
  EXPECT_EQ(merged->bars.size(), plain->bars.size());
  // A live bar with another span replaces nothing, yet the live source is named.
  reset_source_session_store_for_testing();
  ASSERT_EQ(apply("owner-b", 7), "");
  auto partial = serve_hk_server_history(context, doc.root(), std::string("owner-b"));
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->live_source);
  EXPECT_EQ(partial->bars.back().close, plain->bars.back().close);
  EXPECT_EQ(partial->bars.back().volume, plain->bars.back().volume);
}

}  // namespace
}  // namespace cme
