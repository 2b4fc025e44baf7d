/*
 * Exercises the projection of an owner's stored session onto HK charts, and the merge of live
 * minutes into server history. A test first stores a session under an owner name, then asks for a
 * projection or a history answer with a context built for the same day. Minute charts are checked
 * for bar counts, closing state and an echoed daily basis; day charts for the merged basis and the
 * shapes answered without a merge. The session store outlives a single call, so the order of
 * storing and asking decides the result, and the fixture empties the store around each test.
 */
#include "hk_history/hk_source_projection.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "executor_api/executor_api.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_server_history.hpp"
#include "hk_history/hk_test_payload.hpp"
#include "support/allocation_hooks.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::hk_context;
using testing::hk_time;

// The nanosecond sample instants used with this day are literals that fall on it: 1714699000 s is
// 09:16:40 in Hong Kong on 2024-05-03. Moving the day means moving those literals too, or the
// comparisons of samples with bars lose their meaning.
constexpr const char* kProjectionDay = "2024-05-03";

// Builds the identity a session is stored under. The profile lookup is dereferenced unchecked, so
// `canonical` must be one that has a source profile.
FuturesViewIdentity hk_identity(const char* canonical = testing::kHsi) {
  FuturesViewIdentity id;
  id.canonical = canonical;
  id.trading_day = kProjectionDay;
  id.rules = embedded_hk_rule_identity();
  id.catalog_revision = "catalog-1";
  id.source_contract = futures_source_profile(canonical)->minute_source_contract;
  id.symbol_revision = 1;
  return id;
}

// A minute is labelled by its end, in Unix seconds. The high is raised to the close when that
// exceeds 25010, so a caller's higher close still gives an ordered bar; a close below the low of
// 24990 would not.
FuturesMinute minute(std::int64_t end, double close = 25005) {
  return FuturesMinute{end, 25000, std::max(25010.0, close), 24990, close, 3, 1200};
}

// Stores a snapshot of minutes 09:16 .. 09:15+count for `owner`, its minutes
// and its snapshot sampled from the given instants (09:16:40 by default).
std::string apply(const std::string& owner, int count, std::optional<std::int64_t> completed_through = {},
                  const char* canonical = testing::kHsi, const char* source_sample = "1714699000000000000",
                  const char* snapshot_sample = "1714699000000000000") {
  FuturesSourceUpdate u;
  u.delivery = "source_session_v2";
  u.quote_changed = true;
  u.quote = JsonValue::object();
  u.minute.minute_revision = 1;
  u.minute.replace_minutes = true;
  // The session opens at 09:15, so the first minute ends at 09:16: a count of 7 gives ends 09:16
  // to 09:22, and `observed_through` is then 09:22 as well.
  for (int i = 1; i <= count; ++i) u.minute.minutes.push_back(minute(hk_time(kProjectionDay, 9, 15 + i)));
  u.minute.observed_through = hk_time(kProjectionDay, 9, 15 + count);
  u.minute.completed_through = completed_through;
  u.minute.source_sample_started_at_ns = source_sample;
  u.minute.snapshot_revision = 1;
  u.minute.snapshot_sample_started_at_ns = snapshot_sample;
  auto r = apply_source_session(owner, hk_identity(canonical), std::move(u), std::nullopt);
  // Success is the empty text and failure the error code, so an assertion against "" prints the
  // code when storing fails.
  return r ? "" : r.error().code;
}

// The store is shared by the tests of the process. Resetting before and after keeps an owner's
// session from leaking into another test, which matters where the absence of a session is itself
// expected.
class HkSourceProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_source_session_store_for_testing(); }
  void TearDown() override { reset_source_session_store_for_testing(); }
};

TEST_F(HkSourceProjectionTest, MinutePathShowsObservedMinutes) {
  auto context = hk_context("1", hk_time(kProjectionDay, 9, 15), hk_time(kProjectionDay, 12, 0), 10);
  EXPECT_EQ(project_hk_source("owner-a", context, {}).error().code, "futures_source_snapshot_required");
  // Stored only after the first call, which needs the owner to have no session. Completion reaches
  // 09:20 while observation reaches 09:22, leaving two minutes observed but not complete.
  ASSERT_EQ(apply("owner-a", 7, hk_time(kProjectionDay, 9, 20)), "");
  auto p = project_hk_source("owner-a", context, {});
  ASSERT_TRUE(p) << p.error().code;
  ASSERT_EQ(p->bars.size(), 7u);
  // Bar time is the start of the bar in milliseconds, while the stored minute carries its end in
  // seconds: the minute ending 09:16 appears at 09:15, as 1714698900000.
  EXPECT_EQ(p->bars[0].time.as_i64(), hk_time(kProjectionDay, 9, 15) * 1000);
  // Index 4 is the minute ending 09:20, exactly at the completed mark, so the mark is inclusive;
  // index 5 ends 09:21 and stays open.
  EXPECT_TRUE(p->bars[4].is_bar_closed.is_true());
  EXPECT_FALSE(p->bars[5].is_bar_closed.is_true());
  json answer = json::parse(write_hk_source_projection(*p, {}));
  EXPECT_EQ(answer["source_identity"]["canonical"], testing::kHsi);
  EXPECT_EQ(answer["source_sample_started_at_ns"], "1714699000000000000");
  // At "5" the minutes are built into five-minute bars.
  context.target.resolution = "5";
  auto five = project_hk_source("owner-a", context, {});
  ASSERT_TRUE(five) << five.error().code;
  // Of the seven minutes, five fill the bar ending 09:20 and the two ending 09:21 and 09:22 start
  // the next, so the unfinished bar is shown too.
  EXPECT_EQ(five->bars.size(), 2u);
  // The owner still holds the HSI0 session, so only the requested canonical differs and the
  // refusal comes from that comparison.
  context.target.canonical = "future:HKEX:MHI0";
  EXPECT_EQ(project_hk_source("owner-a", context, {}).error().code, "hk_source_canonical_mismatch");
}

TEST_F(HkSourceProjectionTest, MinutePathEchoesTheDailyBasisAsSent) {
  ASSERT_EQ(apply("owner-e", 3), "");
  const std::string context =
      write_json(write_futures_read_context(hk_context("1", hk_time(kProjectionDay, 9, 15), hk_time(kProjectionDay, 12, 0), 10)));
  // Rows of any JSON kind, none of them a valid day row: the minute path reads none of them.
  const char* bases[] = {
      R"([])",
      R"([null,7,"x",[1,{"a":2}],true])",
      R"([{"time":"soon","tradingDate":20240503,"note":{"k":[1]}},{}])",
      R"([{"close":25000.5,"isBarClosed":false,"open":25000,"time":1714694400000,"tradingDate":"2024-05-03","volume":null},5])",
  };
  for (const char* basis : bases) {
    const std::string reply = execute_request_json(R"({"operation":"hk_source_projection","owner":"owner-e","context":)" +
                                                   context + R"(,"daily_basis":)" + basis + "}");
    json answer = json::parse(reply);
    ASSERT_EQ(answer["ok"], true) << reply;
    // Compared as parsed JSON, so member order and spacing do not matter but each value and its
    // kind do, including the string time and the bare numbers that a typed row could not carry.
    EXPECT_EQ(answer["value"]["daily_basis"], json::parse(basis)) << basis;
    EXPECT_EQ(answer["value"]["bars"].size(), 3u);
  }
}

// Guards the order of work as well as memory: the session is looked up before the basis is typed,
// so an unknown owner gets the snapshot error even though the zeros in the basis are not valid
// rows.
TEST_F(HkSourceProjectionTest, EntryTypesTheDailyBasisOnlyOnTheDayPath) {
  if (!orv::test::AllocationHooks::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  ASSERT_EQ(apply("owner-g", 3), "");
  constexpr std::size_t kRows = 200000;
  std::string basis = "[0";
  for (std::size_t i = 1; i < kRows; ++i) basis += ",0";
  basis += "]";
  auto context_of = [](const char* resolution) {
    return write_json(write_futures_read_context(
        hk_context(resolution, hk_time(kProjectionDay, 9, 15), hk_time(kProjectionDay, 12, 0), 10)));
  };
  // The same oversized basis goes with each case; only the owner and the resolution decide whether
  // it is left unread, echoed or refused.
  struct Case {
    const char* owner;
    const char* resolution;
    const char* error;  // none: answered
  } cases[] = {
      {"nobody", "1", "futures_source_snapshot_required"},
      {"nobody", "1W", "futures_source_snapshot_required"},
      {"owner-g", "1", nullptr},
      // The day path types the rows one by one and stops at the first refused one.
      {"owner-g", "1W", "hk_daily_basis_invalid"},
  };
  using orv::test::AllocationHooks;
  for (const Case& c : cases) {
    std::string request = std::string(R"({"operation":"hk_source_projection","owner":")") + c.owner +
                          R"(","context":)" + context_of(c.resolution) + R"(,"daily_basis":)" + basis + "}";
    // The peak is cleared per case and counting covers the engine call alone, so building the
    // request and parsing the reply with nlohmann do not add to it. The limit checked below is
    // 200000 * 48 = 9600000 bytes for a single allocation.
    AllocationHooks::largest_here = 0;
    AllocationHooks::counting_here = true;
    std::string reply = execute_request_json(request);
    AllocationHooks::counting_here = false;
    json answer = json::parse(reply);
    if (c.error) {
      EXPECT_EQ(answer["error"], c.error) << c.owner << " " << c.resolution;
    } else {
      // The reply echoes 200000 values, so only its first 200 characters are printed on failure.
      ASSERT_EQ(answer["ok"], true) << reply.substr(0, 200);
      EXPECT_EQ(answer["value"]["daily_basis"].size(), kRows);
    }
    // Nothing larger than the parsed document is made: no list of all rows typed.
    EXPECT_LT(AllocationHooks::largest_here, kRows * 48) << c.owner << " " << c.resolution;
  }
}

TEST_F(HkSourceProjectionTest, LiveMergeReplacesOnlyTheSameSpanLastBar) {
  auto context = hk_context("15", hk_time("2024-05-02", 9, 15), hk_time(kProjectionDay, 9, 30), 20);
  auto source = *validate_hk_history_context(context);
  auto payload = testing::hk_payload(source, testing::hk_rows("15", "2024-04-28", kProjectionDay));
  // The generator's default attempt, 09:33:20, is later than the live sample of 09:16:40 and would
  // keep the merge from running, so it is set back to 09:00:00. The content hash covers the window
  // and the bar columns but not this member, so no rehash is needed.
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
  EXPECT_EQ(last.bar_start.as_i64(), hk_time(kProjectionDay, 9, 15));
  EXPECT_EQ(last.close.as_double(), 25005);
  // Generated server bars have volumes of 10 to 12, so 45 can only come from the live minutes. The
  // close of 25005 alone would not tell, as a generated bar may have it too.
  EXPECT_EQ(last.volume.as_double(), 45);  // fifteen live minutes of 3
  EXPECT_EQ(merged->bars.size(), plain->bars.size());
  // A live bar with another span replaces nothing, yet the live source is named.
  reset_source_session_store_for_testing();
  // Seven minutes reach only 09:22, so the live bar's end differs from the server bar's 09:30.
  ASSERT_EQ(apply("owner-b", 7), "");
  auto partial = serve_hk_server_history(context, doc.root(), std::string("owner-b"));
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->live_source);
  EXPECT_EQ(partial->bars.back().close, plain->bars.back().close);
  EXPECT_EQ(partial->bars.back().volume, plain->bars.back().volume);
}

// The merge runs only when the live minutes were sampled after the server's
// source attempt; when the live snapshot itself is older than the attempt,
// only bars starting from the attempt's first whole minute may be refreshed.
TEST_F(HkSourceProjectionTest, LiveMergeWaitsForALaterSampleAndGatesOlderSnapshots) {
  auto context = hk_context("15", hk_time("2024-05-02", 9, 15), hk_time(kProjectionDay, 9, 30), 20);
  auto source = *validate_hk_history_context(context);
  const json base = testing::hk_payload(source, testing::hk_rows("15", "2024-04-28", kProjectionDay));
  auto plain_doc = *JsonDocument::parse(base.dump());
  // Served without an owner, this is the baseline of pure server bars that the unrefreshed cases
  // must equal.
  auto plain = serve_hk_server_history(context, plain_doc.root(), std::nullopt);
  ASSERT_TRUE(plain) << plain.error().code;
  constexpr const char* kLive = "1714699000000000000";     // 09:16:40, the live minutes' sample
  constexpr const char* kBefore = "1714698000000000000";   // 09:00:00
  constexpr const char* kAt0916 = "1714698961000000000";   // 09:16:01: first whole minute 09:17
  // `merged` and `replaced` are separate because a live source can be named while the last bar
  // stays the server's, as when an older snapshot meets a bar starting before the gate.
  struct Case {
    const char* what;
    std::optional<const char*> attempt;  // none: the payload names none
    const char* snapshot_sample;
    bool merged;    // ovHkLiveSource named
    bool replaced;  // the last bar (09:15-09:30) refreshed
  };
  const Case cases[] = {
      {"attempt before the live sample", kBefore, kLive, true, true},
      {"no attempt", std::nullopt, kLive, false, false},
      {"attempt at the live sample", kLive, kLive, false, false},
      {"attempt after the live sample", "1714699001000000000", kLive, false, false},
      {"negative attempt", "-5", kLive, false, false},
      {"snapshot not older than the attempt", kAt0916, kLive, true, true},
      {"older snapshot: the 09:15 bar starts before 09:17", kAt0916, kBefore, true, false},
      {"older snapshot, attempt before the bar", kBefore, "1714690000000000000", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_source_session_store_for_testing();
    // The minutes' sample stays at 09:16:40 throughout; only the snapshot's sample varies, so the
    // two conditions are tested apart.
    ASSERT_EQ(apply("owner-m", 15, std::nullopt, testing::kHsi, kLive, c.snapshot_sample), "");
    json payload = base;
    if (c.attempt) {
      payload["ov_hk_futures"]["source_attempt_started_at_ns"] = *c.attempt;
    } else {
      payload["ov_hk_futures"].erase("source_attempt_started_at_ns");
    }
    auto doc = *JsonDocument::parse(payload.dump());
    auto answer = serve_hk_server_history(context, doc.root(), std::string("owner-m"));
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(answer->live_source.has_value(), c.merged);
    ASSERT_EQ(answer->bars.size(), plain->bars.size());
    const HkChartBar& last = answer->bars.back();
    EXPECT_EQ(last.bar_start.as_i64(), hk_time(kProjectionDay, 9, 15));
    // Refreshed: fifteen live minutes of volume 3; else the server's bar.
    EXPECT_EQ(last.volume, c.replaced ? HkScalar::floating(45) : plain->bars.back().volume);
  }
}

}  // namespace
}  // namespace cme

namespace cme {
namespace {

// A Thursday, so the same week has closed days before it to merge with and a Friday after it for
// the later-row check.
constexpr const char* kThu = "2024-05-09";

// Stores a session of Thursday 2024-05-09 holding its native daily bar (not yet complete).
std::string apply_daily(const std::string& owner, bool with_daily = true) {
  // The shared identity names the other trading day, so the day is overwritten before storing.
  FuturesViewIdentity id = hk_identity();
  id.trading_day = kThu;
  auto session = *resolve_hk_trading_session(testing::kHsi, kThu);
  FuturesSourceUpdate u;
  u.delivery = "source_session_v2";
  u.quote_changed = true;
  u.quote = JsonValue::object();
  u.minute.minute_revision = 1;
  u.minute.replace_minutes = true;
  if (with_daily) {
    FuturesNativeDaily d;
    d.revision = 1;
    d.source_contract = futures_source_profile(testing::kHsi)->daily_source_contract;
    d.source_record_sha256 = std::string(64, 'a');
    // Sampled ten minutes before the session's last minute ends, which agrees with the bar being
    // marked not completed.
    d.sample_started_at_ns = std::to_string((session.minute_ends.back() - 600) * 1'000'000'000LL);
    d.completed = false;
    d.bar = FuturesMinute{session.minute_ends.back(), 25000, 25100, 24900, 25050, 900, 1500};
    u.native_daily = d;
    u.native_daily_changed = true;
  }
  auto r = apply_source_session(owner, id, std::move(u), std::nullopt);
  return r ? "" : r.error().code;
}

// Builds a row that passes validation: midnight UTC in milliseconds (1714953600000 for
// 2024-05-06), null volume, and the session's own open and close. The session is dereferenced
// unchecked, so `day` must be an HK trading day.
HkChartBar day_row(const char* day, bool closed = true, double close = 25010) {
  auto s = *resolve_hk_trading_session(testing::kHsi, day);
  HkChartBar r;
  r.time = HkScalar::integer(day_number(*parse_date_text(day)) * 86400000);
  r.open = HkScalar::floating(25000);
  r.high = HkScalar::floating(25100);
  r.low = HkScalar::floating(24900);
  r.close = HkScalar::floating(close);
  r.volume = HkScalar::null();
  r.open_interest = HkScalar::integer(1400);
  r.set_trading_date(day);
  r.is_bar_closed = HkScalar::boolean(closed);
  r.bar_start = HkScalar::integer(s.minute_ends.front() - 60);
  r.bar_end = HkScalar::integer(s.minute_ends.back());
  return r;
}

FuturesReadContext day_context(const char* resolution) {
  return hk_context(resolution, hk_time("2024-05-06", 0, 0), hk_time("2024-05-10", 0, 0), 1);
}

TEST_F(HkSourceProjectionTest, DayPathMergesTheLiveDailyBar) {
  ASSERT_EQ(apply_daily("owner-d"), "");
  std::vector<HkChartBar> week{day_row("2024-05-06"), day_row("2024-05-07"), day_row("2024-05-08")};
  // The three closed rows and the live Thursday make a basis of four, all in one week, hence a
  // single weekly bar that takes Thursday's close of 25050 and stays open with it.
  auto p = project_hk_source("owner-d", day_context("1W"), week);
  ASSERT_TRUE(p) << p.error().code;
  EXPECT_EQ(p->shape, HkSourceProjection::Shape::kFull);
  ASSERT_EQ(p->daily_basis.size(), 4u);
  EXPECT_EQ(*p->daily_basis.back().trading_day(), kThu);
  EXPECT_FALSE(p->daily_basis.back().is_bar_closed.is_true());
  ASSERT_EQ(p->bars.size(), 1u);
  EXPECT_EQ(p->bars[0].close.as_double(), 25050);
  EXPECT_FALSE(p->bars[0].is_bar_closed.is_true());
  // The caller's own row for the live day is replaced.
  week.push_back(day_row(kThu, true, 25001));
  auto replaced = project_hk_source("owner-d", day_context("1W"), week);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->daily_basis.size(), 4u);
  EXPECT_EQ(replaced->daily_basis.back().close.as_double(), 25050);
  // An unclosed earlier day asks for a history confirmation and changes nothing.
  std::vector<HkChartBar> open_tuesday{day_row("2024-05-06"), day_row("2024-05-07", false)};
  auto confirm = project_hk_source("owner-d", day_context("1W"), open_tuesday);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->shape, HkSourceProjection::Shape::kConfirmationNeeded);
  EXPECT_TRUE(confirm->bars.empty());
  EXPECT_EQ(confirm->daily_basis.size(), 2u);
  EXPECT_NE(write_hk_source_projection(*confirm, {}).find("\"history_confirmation_needed\":true"), std::string::npos);
  // A closed row of a later day stays last and decides the kept period.
  auto later = project_hk_source("owner-d", day_context("1D"), {day_row("2024-05-10")});
  ASSERT_TRUE(later) << later.error().code;
  ASSERT_EQ(later->daily_basis.size(), 1u);
  EXPECT_EQ(*later->daily_basis[0].trading_day(), "2024-05-10");
}

TEST_F(HkSourceProjectionTest, DayPathWithoutANativeDailyBar) {
  ASSERT_EQ(apply_daily("owner-e", false), "");
  auto p = project_hk_source("owner-e", day_context("1W"), {day_row("2024-05-06")});
  // A missing native bar is a successful answer with its own shape, not an error; the identity is
  // then left out of the text altogether.
  ASSERT_TRUE(p) << p.error().code;
  EXPECT_EQ(p->shape, HkSourceProjection::Shape::kNoNativeDaily);
  EXPECT_EQ(write_hk_source_projection(*p, {}).find("source_identity"), std::string::npos);
}

TEST_F(HkSourceProjectionTest, DailyBasisRowsAreChecked) {
  ASSERT_EQ(apply_daily("owner-f"), "");
  struct Case {
    const char* what;
    std::function<void(std::vector<HkChartBar>&)> mutate;
  };
  // Each change breaks one rule of an otherwise valid pair. The Saturday case starts from a Monday
  // row and alters only the date, because no session could be resolved to build a Saturday row.
  const Case cases[] = {
      {"volume", [](auto& rows) { rows[0].volume = HkScalar::integer(5); }},
      {"time off midnight", [](auto& rows) { rows[0].time = HkScalar::integer(rows[0].time.as_i64().value() + 1000); }},
      {"price 0", [](auto& rows) { rows[0].open = HkScalar::floating(0); }},
      {"price 1.5", [](auto& rows) { rows[0].open = HkScalar::floating(25000.5); }},
      {"high below close", [](auto& rows) { rows[0].close = HkScalar::floating(25200); }},
      {"saturday", [](auto& rows) { rows[0] = day_row("2024-05-06"); rows[0].set_trading_date("2024-05-11"); }},
      {"same time twice", [](auto& rows) { rows[1] = rows[0]; }},
  };
  for (const auto& c : cases) {
    // Fresh rows per case keep one mutation from carrying over and causing the next refusal.
    std::vector<HkChartBar> rows{day_row("2024-05-06"), day_row("2024-05-07")};
    c.mutate(rows);
    auto p = project_hk_source("owner-f", day_context("1W"), rows);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().code, "hk_daily_basis_invalid") << c.what;
  }
}

}  // namespace
}  // namespace cme
