/*
 * Checks the source-capabilities call at two levels. The query, countback, sequence and reader
 * tests call the plain functions with fixed clock values and compare the text, numbers or JSON
 * they give. The fixture tests run the whole coroutine on a real runtime against a fake sidecar: a
 * test sets how the fake behaves, runs a call to its end, then looks at the answer, the requests
 * the fake saw and the cancel notices it got. Notices are posted detached from the call and may
 * arrive after the answer, so tests wait for them. The fake's records grow within a test, so later
 * steps count from there.
 */
#include "backend/history/history_sources.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/history/history_capabilities_decode.hpp"
#include "support/deep_json.hpp"
#include "support/fake_history_sidecar.hpp"
#include "support/test_paths.hpp"

namespace orv::history {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;

constexpr int64_t kSourcesNow = 1797386520;  // 2026-12-16 10:02 Beijing time

// The raw text and the parsed fields are set independently, and the query builder reads both:
// resolution and countback come from the fields, request_id or qfq_as_of from the raw text. A raw
// text naming resolution=30 therefore leaves q.resolution at "5".
HistoryQuery make_query(std::string raw, std::string resolution = "5", int64_t to = kSourcesNow) {
  HistoryQuery q;
  q.symbol = "600000";
  q.resolution = std::move(resolution);
  q.raw_query = std::move(raw);
  q.from = 0;
  q.to = to;
  q.countback = 100;
  return q;
}

// The value of member `name` in a query text, or "<absent>".
std::string member(std::string_view text, std::string_view name) {
  auto v = raw_query_param(text, name);
  return v ? *v : "<absent>";
}

// Comparing the whole text pins the member order as well as the defaults. An empty request_id
// still yields a usable id, "-sidecar-7" for sequence 7, and chart_scope leaves as main%20chart
// just as it came, so it is not encoded twice.
TEST(SourceCapabilitiesQuery, MembersInOrderWithDefaults) {
  HistoryQuery q = make_query("symbol=600000&chart_scope=main%20chart", "15", 0);
  std::string text = source_capabilities_query(q, kPytdxSidecarSource, false, {}, 7, kSourcesNow);
  EXPECT_EQ(text,
            "symbol=600000&detail=1&resolution=15&include_qfq_events=0&include_outstanding_shares=1"
            "&include_latest_day=1&include_native_history=1&include_daily_turnover=0&from=0&to=0"
            "&countback=100&request_id=&sidecar_request_id=-sidecar-7&request_class=unspecified_visible"
            "&chart_generation=&scope_generation=&chart_scope=main%20chart&parent_context=");
}

TEST(SourceCapabilitiesQuery, FlagsAndOptionalMembers) {
  // Eight hours are 28800 seconds, so this `to` lies one second further back than that from the
  // clock and is expected to count as historical.
  const int64_t historical = kSourcesNow - 28801;
  struct Case {
    const char* name;
    HistoryQuery query;
    std::string source;
    bool legacy;
    SourceSymbolFacts facts;
    std::vector<std::pair<std::string, std::string>> expect;
  } cases[] = {
      {"weekly from the package source is asked as daily", make_query("", "1W"), "server_package", false, {},
       {{"resolution", "1D"}, {"include_native_history", "0"}, {"include_latest_day", "1"}}},
      {"weekly from the sidecar source stays weekly", make_query("", "1W"), "pytdx_sidecar", false, {},
       {{"resolution", "1W"}, {"include_native_history", "1"}}},
      {"bare D is no high period, no 1D and not digits", make_query("", "D"), "pytdx_sidecar", false, {},
       {{"resolution", "D"}, {"include_latest_day", "0"}}},
      {"historical: no latest day, no countback increment", make_query("", "5", historical), "pytdx_sidecar",
       false, {}, {{"include_latest_day", "0"}, {"countback", "100"}}},
      {"extended index: no latest day", make_query("", "5"), "pytdx_sidecar", false, {false, true, false},
       {{"include_latest_day", "0"}}},
      {"visible non-stock leaves out outstanding shares", make_query("request_class=main_visible"),
       "pytdx_sidecar", false, {}, {{"include_outstanding_shares", "0"}, {"request_class", "main_visible"}}},
      {"visible stock keeps them", make_query("request_class=main_visible"), "pytdx_sidecar", false,
       {true, false, false}, {{"include_outstanding_shares", "1"}}},
      {"legacy keeps them and asks daily turnover", make_query("request_class=main_visible", "1D"), "primary",
       true, {}, {{"include_outstanding_shares", "1"}, {"include_daily_turnover", "1"}, {"legacy", "1"}}},
      {"forward-adjusted with a pin is strict",
       [] {
         // The price mode is a parsed field that make_query does not take, so it is set here,
         // while the pin qfq_as_of is found in the raw text. Both are needed for
         // strict_qfq_events.
         auto q = make_query("qfq_as_of=1700000000&request_id=r-1");
         q.price_mode = "qfq";
         return q;
       }(),
       "pytdx_sidecar", false, {},
       {{"include_qfq_events", "1"}, {"strict_qfq_events", "1"}, {"sidecar_request_id", "r-1-sidecar-3"}}},
      {"forward-adjusted without a pin", [] {
         // The same price mode without qfq_as_of: the events are still asked for, but the strict
         // member must be missing altogether, not sent as 0.
         auto q = make_query("");
         q.price_mode = "qfq";
         return q;
       }(), "pytdx_sidecar", false, {}, {{"include_qfq_events", "1"}, {"strict_qfq_events", "<absent>"}}},
      {"sector index, current interval, countback 2",
       make_query("orv_request_mode=interval_current&resolution=5&countback=2"), "pytdx_sidecar", false,
       {false, false, true}, {{"sector_current_resolution", "5"}, {"sector_current_countback", "2"}}},
      {"sector index, countback 3 adds nothing", make_query("orv_request_mode=interval_current&resolution=5&countback=3"),
       "pytdx_sidecar", false, {false, false, true}, {{"sector_current_resolution", "<absent>"}}},
      {"not a sector index adds nothing", make_query("orv_request_mode=interval_current&resolution=5&countback=2"),
       "pytdx_sidecar", false, {}, {{"sector_current_resolution", "<absent>"}}},
      {"plus sign accepted", make_query("orv_request_mode=interval_current&resolution=%2B30&countback=1"),
       "pytdx_sidecar", false, {false, false, true},
       {{"sector_current_resolution", "30"}, {"sector_current_countback", "1"}}},
      {"leading zeros beyond ten digits", make_query("orv_request_mode=interval_current&resolution=000000000030&countback=00000000001"),
       "pytdx_sidecar", false, {false, false, true},
       {{"sector_current_resolution", "30"}, {"sector_current_countback", "1"}}},
  };
  // Sequence number 3 is fixed for every case, which is why the pinned case can expect
  // "r-1-sidecar-3" exactly.
  for (const Case& c : cases) {
    std::string text = source_capabilities_query(c.query, c.source, c.legacy, c.facts, 3, kSourcesNow);
    // Only the listed members are compared, so a case states just what its flag changes. An
    // expected "<absent>" means the member must not be in the text at all, which differs from
    // being there with an empty value.
    for (const auto& [name, value] : c.expect) EXPECT_EQ(member(text, name), value) << c.name << ": " << name;
  }
}

// The base countback is 100, so 101 means the extra bar was added. The two rows at the bar end
// differ in the clock alone: with `to` at 10:05:00, a clock of 10:05:05 gives 101, but a clock of
// 10:04:30, with `to` still ahead of it, gives 100.
TEST(SourceCapabilitiesQuery, CountbackOfALiveUnfinishedMinuteBar) {
  const int64_t bar_end = 1797386700;  // 10:05 Beijing, the end of the 5-minute bar holding 10:02
  struct Case {
    const char* name;
    HistoryQuery query;
    std::string source;
    std::optional<int64_t> now;
    int64_t expect;
  } cases[] = {
      {"to inside the bar", make_query("", "5", kSourcesNow), "pytdx_sidecar", kSourcesNow + 10, 101},
      {"to at the bar end, already past", make_query("", "5", bar_end), "pytdx_sidecar", bar_end + 5, 101},
      {"to at the bar end, still ahead", make_query("", "5", bar_end), "pytdx_sidecar", bar_end - 30, 100},
      {"only for the sidecar source", make_query("", "5", kSourcesNow), "server_package", kSourcesNow + 10, 100},
      {"not for days", make_query("", "1D", kSourcesNow), "pytdx_sidecar", kSourcesNow + 10, 100},
      {"not historical", make_query("", "5", kSourcesNow), "pytdx_sidecar", kSourcesNow + 28801, 100},
      {"no clock counts as live", make_query("", "5", kSourcesNow), "pytdx_sidecar", std::nullopt, 101},
      {"to absent", make_query("", "5", 0), "pytdx_sidecar", kSourcesNow, 100},
  };
  for (const Case& c : cases)
    EXPECT_EQ(source_capabilities_countback(c.query, c.source, c.now), c.expect) << c.name;
  // The source, resolution, `to` and clock equal those of the first row above, which gave 101, so
  // the symbol alone accounts for the 100 here.
  HistoryQuery other = make_query("", "5", kSourcesNow);
  other.symbol = "TDX:88012";  // not a six-digit code
  EXPECT_EQ(source_capabilities_countback(other, kPytdxSidecarSource, kSourcesNow + 10), 100);
}

// The sequence is shared by the whole process and earlier tests may have drawn from it, so the
// first number is only bounded from below. The step of one holds as long as nothing else draws a
// number between the two calls.
TEST(SourceCapabilitiesQuery, SequenceGrowsByOne) {
  uint64_t a = next_sidecar_request_sequence();
  uint64_t b = next_sidecar_request_sequence();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

TEST(SourceCapabilitiesReader, ThirtyMembersFromTheAnswer) {
  EXPECT_TRUE(source_capabilities_reader(nullptr).is_null());
  for (const json& not_object : {json::array({1}), json(3), json("x")}) {
    json t = source_capabilities_reader(not_object);
    ASSERT_EQ(t.size(), 30u);
    for (const auto& [k, v] : t.items()) EXPECT_TRUE(v.is_null()) << k;
  }
  // A failure object is an object, yet neither its `s` nor its `errmsg` may show up in the
  // projection: the members stay null as for a non-object.
  json failure = {{"s", "error"}, {"errmsg", "source capabilities unavailable: unhealthy"}};
  json of_failure = source_capabilities_reader(failure);
  for (const auto& [k, v] : of_failure.items()) EXPECT_TRUE(v.is_null()) << k;

  // With no `pytdx` member the timings come from the top level of the answer, where `_elapsed_ms`
  // is renamed to source_capabilities_elapsed_ms. Members the answer lacks are null.
  json without_pytdx = {{"_elapsed_ms", 4.5}, {"request_id", "r"}, {"chart_generation", 9}};
  json t = source_capabilities_reader(without_pytdx);
  EXPECT_EQ(t["source_capabilities_elapsed_ms"], 4.5);
  EXPECT_EQ(t["request_id"], "r");
  EXPECT_EQ(t["chart_generation"], 9);
  EXPECT_TRUE(t["request_class"].is_null());
  EXPECT_TRUE(t["latest_day_rows"].is_null());

  // The details sit under `pytdx` here. The long host name loses its source_capabilities_ prefix
  // on the way out, and an object given where a number would be usual is passed through unchanged.
  json with_pytdx = {{"_inproc_sidecar_elapsed_ms", 1.25},
                     {"pytdx",
                      {{"source_capabilities_history_host_before", "h1"},
                       {"latest_day_rows", 240},
                       {"native_history_error", nullptr},
                       {"daily_turnover_elapsed_ms", {{"nested", true}}}}}};
  t = source_capabilities_reader(with_pytdx);
  // The size is checked before the subscripts below because operator[] on a non-const json object
  // inserts a missing key as null, which would change the count.
  EXPECT_EQ(t.size(), 30u);
  EXPECT_EQ(t["inproc_sidecar_elapsed_ms"], 1.25);
  EXPECT_EQ(t["history_host_before"], "h1");
  EXPECT_EQ(t["latest_day_rows"], 240);
  EXPECT_EQ(t["daily_turnover_elapsed_ms"], json({{"nested", true}}));
  EXPECT_TRUE(t["history_host_after"].is_null());
}

// The service's state in front of a fake history sidecar, on a real runtime
// with scripted clocks (each monotonic reading is 12.5 ms after the last).
class SourceCapabilitiesCall : public ::testing::Test {
 protected:
  SourceCapabilitiesCall() {
    AppStateInputs in;
    in.runtime.app_data_dir = data_.path();
    in.runtime.resource_dir = data_.path();
    in.runtime.log_dir = data_.path();
    // This port leads the call to the fake sidecar, so the fake must already be listening when the
    // state is made. It is, since members are constructed before the constructor body runs.
    in.runtime.python_fallback_port = static_cast<uint16_t>(sidecar_.port());
    in.backend_client = *HttpClientHolder::create(fresh_client_builder);
    in.transport_client = in.backend_client;
    state_ = make_app_state(std::move(in));
    runtime_ = std::move(*AsyncRuntime::create(2, 2));
    options_.clock.wall_secs = [] { return std::optional<int64_t>(kSourcesNow); };
    // The count starts at 0 and grows with each reading, so the readings are 0, 12.5, 25 ms and so
    // on. A call that reads the clock once at its start and once at its end measures exactly 12.5
    // ms, however long it really took.
    options_.clock.monotonic = [this] {
      return std::chrono::steady_clock::time_point() + std::chrono::microseconds(12500) * ticks_++;
    };
  }

  json call(const HistoryQuery& q) {
    json out;
    // The runtime runs a task of Result<void>, so the answer leaves through the captured `out`.
    // The lambda is kept in a named local because the coroutine reaches its captures through the
    // closure object, which must outlive the run.
    auto task = [&]() -> Task<Result<void>> {
      out = co_await source_capabilities_request(*state_, q, "pytdx_sidecar", false, options_);
      co_return Result<void>{};
    };
    EXPECT_TRUE(runtime_->block_on(task()).has_value());
    return out;
  }

  // Members are destroyed in reverse order, so the runtime goes before the state, the fake sidecar
  // and the directory that its work may still use. Keep runtime_ declared after those three.
  test::TempDir data_;
  test::FakeHistorySidecar sidecar_;
  AppStateHandle state_;
  std::unique_ptr<AsyncRuntime> runtime_;
  SourceCapabilitiesOptions options_;
  int ticks_ = 0;
};

TEST_F(SourceCapabilitiesCall, AnswersComeBackWhateverTheStatus) {
  sidecar_.set_capabilities({500, "", {{"Content-Type", "application/json"}}, R"({"detail":{"qfq_events":[]},"s":"ok"})"});
  json answer = call(make_query("request_id=r-9"));
  EXPECT_EQ(answer["s"], "ok");
  // Two clock readings of the fixture lie 12.5 ms apart. A call that took a third reading between
  // them would report 25 here.
  EXPECT_EQ(answer["_inproc_sidecar_elapsed_ms"], 12.5);
  auto sent = sidecar_.capability_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].target.starts_with("/history/shadow/source-capabilities?symbol=600000&detail=1&resolution=5&"));
  // The number after "-sidecar-" comes from the process-wide sequence and depends on the tests run
  // before, so only the text in front of it is compared.
  EXPECT_NE(sent[0].target.find("&sidecar_request_id=r-9-sidecar-"), std::string::npos);

  // The elapsed time can only be added to an object, so an array and a null must come back exactly
  // as sent.
  sidecar_.set_capabilities_json("[1,2]");
  EXPECT_EQ(call(make_query("")), json::array({1, 2}));
  sidecar_.set_capabilities_json("null");
  EXPECT_TRUE(call(make_query("")).is_null());
  // A notice would be posted detached and could arrive after the answer, so the list is given a
  // moment before it is expected to be empty.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sidecar_.cancelled_ids().empty());
}

// The health probe comes first and its failure ends the call. As no capabilities request was sent,
// there is nothing for the sidecar to stop and no notice is due.
TEST_F(SourceCapabilitiesCall, UnhealthySidecarIsNotAsked) {
  sidecar_.set_health(503);
  json answer = call(make_query(""));
  EXPECT_EQ(answer, json({{"errmsg", "source capabilities unavailable: unhealthy"}, {"s", "error"}}));
  EXPECT_TRUE(sidecar_.capability_requests().empty());
  EXPECT_TRUE(sidecar_.cancelled_ids().empty());
}

TEST_F(SourceCapabilitiesCall, FailuresBecomeFailureObjectsAndPostTheCancel) {
  // Both limits are cut from 20 seconds to 150 ms so that the delays below overrun them: the head
  // is held for 400 ms.
  options_.limits.head = 150ms;
  options_.limits.body = 150ms;
  struct Case {
    const char* name;
    FakeReply reply;
    std::string errmsg_prefix;
  } cases[] = {
      {"bad json", {200, "", {}, "not json"}, "source capabilities invalid json: "},
      {"no head in time", [] {
         FakeReply r{200, "", {}, "{}"};
         r.head_delay = 400ms;
         return r;
       }(), "source capabilities unavailable: Timeout"},
      {"body too slow", [] {
         FakeReply r{200, "", {}, R"({"s":"ok","padding":"xxxxxxxx"})"};
         // The body has 31 bytes, so pieces of 4 bytes at 60 ms intervals need over 400 ms in all.
         // No single gap reaches 150 ms, so this case passes only if the limit covers the body as
         // a whole, not each read.
         r.dribble_bytes = 4;
         r.dribble_delay = 60ms;
         return r;
       }(), "source capabilities response timeout"},
      {"connection cut", [] {
         FakeReply r{200, "", {}, R"({"s":"ok","padding":"xxxxxxxx"})"};
         // Three of the 31 bytes arrive before the cut. The expected text is that of a failed
         // transfer, not the invalid-JSON one, although the fragment would not parse either.
         r.truncate_body_at = 3;
         return r;
       }(), "source capabilities unavailable: Request("},
  };
  // The fake keeps the notices of earlier cases, so the count awaited rises by one per case, from
  // 1 to 4, and the newest is at the back.
  size_t expected_cancels = 0;
  for (const Case& c : cases) {
    sidecar_.set_capabilities(c.reply);
    json answer = call(make_query("request_id=fail"));
    ASSERT_TRUE(answer.is_object()) << c.name;
    EXPECT_EQ(answer.size(), 2u) << c.name;
    EXPECT_EQ(answer["s"], "error") << c.name;
    EXPECT_TRUE(answer["errmsg"].get<std::string>().starts_with(c.errmsg_prefix)) << c.name << ": " << answer;
    auto posted = sidecar_.wait_for_cancels(++expected_cancels);
    ASSERT_EQ(posted.size(), expected_cancels) << c.name;
    EXPECT_TRUE(posted.back().starts_with("fail-sidecar-")) << posted.back();
  }
}

// The answer is written on, which recurses once per level: one nested past the
// cap is an invalid-JSON failure on both readings, one at the cap is read as before.
TEST_F(SourceCapabilitiesCall, AnswersNestedPastTheCapAreInvalidJson) {
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    std::string text = test::object_nesting(depth, "deep");
    // The text past the cap is never given to json::parse, and its place is taken by a null that
    // the refused branches do not read.
    const json expected = refused ? json() : json::parse(text);
    const std::string invalid = "source capabilities invalid json: " + json_nesting_error(text);
    sidecar_.set_capabilities_json(text);
    json answer = call(make_query(""));
    if (refused) {
      EXPECT_EQ(answer, json({{"errmsg", invalid}, {"s", "error"}}));
    } else {
      // Only this member is compared because the call adds `_inproc_sidecar_elapsed_ms` to an
      // object. The decoder called directly below adds nothing, so there the whole value can be
      // compared.
      EXPECT_EQ(answer["deep"], expected["deep"]);
    }
    auto decoded = decode_source_capabilities(text);
    if (refused) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), json_nesting_error(text));
    } else {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(decoded->members, expected);
    }
  }
}

TEST_F(SourceCapabilitiesCall, AbandonedCallPostsTheCancel) {
  FakeReply slow{200, "", {}, "{}"};
  slow.head_delay = 600ms;
  sidecar_.set_capabilities(slow);

  // By the caller's flag.
  options_.cancel = std::make_shared<std::atomic<bool>>(false);
  // The flag flips after 80 ms, well within the 600 ms for which the head is held, so the call is
  // still waiting then. The thread holds its own shared_ptr to the flag.
  std::thread canceller([flag = options_.cancel] {
    std::this_thread::sleep_for(80ms);
    flag->store(true);
  });
  json answer = call(make_query("request_id=gone"));
  canceller.join();
  EXPECT_EQ(answer["s"], "error");
  auto posted = sidecar_.wait_for_cancels(1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].starts_with("gone-sidecar-")) << posted[0];

  // By cancelling the awaiting coroutine (a race the caller's side wins once
  // the request is with the sidecar, which holds its head for 600 ms).
  options_.cancel.reset();
  using namespace boost::asio::experimental::awaitable_operators;
  HistoryQuery q = make_query("request_id=raced");
  // Index 0 stands for the call and 1 for the watcher; 99 is neither and would show that the race
  // never finished.
  size_t winner = 99;
  // The request of the first half is already on record, so the watcher waits for the count to
  // change, not for a first entry.
  const size_t seen_before = sidecar_.capability_requests().size();
  auto request_arrived = [&]() -> Task<void> {
    // Polls every 5 ms and gives up after 2000 rounds, about ten seconds, so a request that never
    // arrives cannot hang the test.
    for (int i = 0; i < 2000 && sidecar_.capability_requests().size() == seen_before; ++i) co_await sleep_for_ms(5);
  };
  auto task = [&]() -> Task<Result<void>> {
    auto call = source_capabilities_request(*state_, q, "pytdx_sidecar", false, options_);
    auto timer = request_arrived();
    // The operator runs both, cancels the one still going when the other finishes, and resumes
    // after both have ended. The call has therefore handled its cancellation before `winner` is
    // set.
    auto result = co_await (std::move(call) || std::move(timer));
    winner = result.index();
    co_return Result<void>{};
  };
  EXPECT_TRUE(runtime_->block_on(task()).has_value());
  EXPECT_EQ(winner, 1u);
  // The notice of the first half is still in the list, so two are awaited and the raced one is the
  // second.
  posted = sidecar_.wait_for_cancels(2);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_TRUE(posted[1].starts_with("raced-sidecar-")) << posted[1];
}

}  // namespace
}  // namespace orv::history
