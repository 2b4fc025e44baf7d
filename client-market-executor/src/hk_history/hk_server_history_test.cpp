/*
 * Runs the server history operation on generated payloads and reads back the written answer. The
 * tests share one path: build a chart context, let `validate_hk_history_context` derive the source
 * context from it, generate a payload for that source, then serve it against the chart context.
 * The payload must come from the derived source, since a "30" chart is fed "15" rows. Refusals are
 * compared by error code; served answers by their JSON, by a digest of their text, or by the heap
 * they needed. Two tests take the payload from the archive builder instead, so that its output is
 * served as well.
 */
#include "hk_history/hk_server_history.hpp"

#include <gtest/gtest.h>

#include "embedded_assets.hpp"
#include "hk_history/hk_archive_payload.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_test_payload.hpp"
#include "support/allocation_hooks.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::hk_context;
using testing::hk_payload;
using testing::hk_rows;
using testing::hk_time;

// `code` is empty when the payload was served, and only then is `answer` filled; on a refusal
// `answer` stays null. Tests therefore check `code` before they look into `answer`.
struct Served {
  std::string code;
  json answer;
};

Served serve(const FuturesReadContext& context, const std::string& payload_text,
             std::optional<std::string> owner = std::nullopt) {
  auto doc = JsonDocument::parse(payload_text);
  // "parse" is this helper's own code, which keeps text that is not JSON apart from a refusal by
  // the operation.
  if (!doc) return {"parse"};
  auto answer = serve_hk_server_history(context, doc->root(), owner);
  if (!answer) return {answer.error().code};
  // The answer is written while `doc` is still alive, because it holds a reference into the
  // payload document for `meta.ovHkFutures`. Returning the answer itself from here would leave
  // that reference dangling.
  return {"", json::parse(write_hk_chart_answer(*answer))};
}

// The payload under the embedded rules with a calendar widened to
// 2015-01-01 .. 2034-12-31 (twenty years), carried under its own hash.
json with_twenty_year_rules(json payload) {
  json rules = json::parse(embedded::hk_index_futures_rules());
  // The members go before the hash is taken, so `sha` covers exactly the rules that are put into
  // the payload.
  for (const char* unread : {"instruments", "sources", "source"}) rules.erase(unread);
  rules["calendar"]["valid_from"] = "2015-01-01";
  // The date before the calendar's start has to move along with `valid_from`: the day before
  // 2015-01-01 is 2014-12-31. The first night session rule begins on that same date.
  rules["calendar"]["previous_open_before_valid_from"] = "2014-12-31";
  rules["calendar"]["valid_through"] = "2034-12-31";
  rules["night_sessions"][0]["effective_from"] = "2014-12-31";
  const std::string sha = testing::hk_sha(rules);
  payload["ov_hk_futures"]["history_rules"] = std::move(rules);
  // The rules hash stands in two places, the window's identity and the payload's own, and both are
  // set to the new value. `hk_rehash` comes last because it recomputes the payload's key and
  // content hash, which must follow the changes to the rules.
  payload["ov_hk_futures"]["history_window"]["rules_identity"]["calendar_sha256"] = sha;
  payload["ov_hk_futures"]["rules_identity"]["calendar_sha256"] = sha;
  testing::hk_rehash(payload);
  return payload;
}

// A "15" chart window ending at the 2024-05-03 close.
FuturesReadContext chart(std::string resolution, std::uint64_t countback = 40) {
  // Only the resolution and the countback vary between callers, so two charts made here differ in
  // nothing else. That is what lets a test put a changed hash down to the countback.
  return hk_context(std::move(resolution), hk_time("2024-05-03", 9, 15), hk_time("2024-05-03", 16, 30), countback);
}

// At the source's own resolution nothing is built: the answer has one bar per payload row, in the
// same order, and `ov_hk_futures` comes back whole with its hash untouched.
TEST(HkServerHistory, NativeResolutionAnswersThePayloadRowsUnchanged) {
  auto context = chart("15");
  auto source = *validate_hk_history_context(context);
  json payload = hk_payload(source, hk_rows("15", "2024-04-25", "2024-05-03"));
  auto served = serve(context, payload.dump());
  ASSERT_EQ(served.code, "");
  const json& a = served.answer;
  ASSERT_EQ(a["bars"].size(), payload["t"].size());
  EXPECT_FALSE(a.contains("daily_basis"));
  for (std::size_t i = 0; i < a["bars"].size(); ++i) {
    const json& bar = a["bars"][i];
    // The payload's `t` counts seconds and the answer's `time` milliseconds, so 1714699800 becomes
    // 1714699800000.
    EXPECT_EQ(bar["time"], payload["t"][i].get<std::int64_t>() * 1000);
    EXPECT_EQ(bar["open"].get<double>(), payload["o"][i].get<double>());
    // Prices are written in floating form even when whole: 25000 in the payload must not come back
    // as an integer. The comparison by value above would not notice that difference.
    EXPECT_TRUE(bar["open"].is_number_float());
    EXPECT_EQ(bar["volume"], payload["v"][i]);
    EXPECT_EQ(bar["orvanta_bar_end"], payload["ov_hk_futures"]["bar_end"][i]);
    EXPECT_EQ(bar["tradingDate"], payload["ov_hk_futures"]["trading_day"][i]);
  }
  EXPECT_EQ(a["meta"]["ovHkFutures"], payload["ov_hk_futures"]);
  EXPECT_EQ(a["meta"]["ovRequestContext"]["target"]["resolution"], "15");
  EXPECT_EQ(a["meta"]["noData"], false);
  // No source owner was passed, so there is no live merge and the member is left out rather than
  // written as null.
  EXPECT_FALSE(a["meta"].contains("ovHkLiveSource"));
}

// A "30" chart is built from "15" rows, so the source's content hash no longer describes the bars.
// It moves to `history_base_content_hash`, and a hash over the built bars and the window takes its
// place.
TEST(HkServerHistory, BuiltResolutionHashesBarsAndIgnoresTheNumberFormOfPrices) {
  auto context = chart("30", 20);
  auto source = *validate_hk_history_context(context);
  EXPECT_EQ(source.target.resolution, "15");
  json payload = hk_payload(source, hk_rows("15", "2024-04-20", "2024-05-03"));
  auto served = serve(context, payload.dump());
  ASSERT_EQ(served.code, "");
  const json& ov = served.answer["meta"]["ovHkFutures"];
  EXPECT_EQ(ov["history_base_content_hash"], payload["ov_hk_futures"]["history_content_hash"]);
  std::string derived = ov["history_content_hash"];
  EXPECT_EQ(derived.rfind("hk-derived-content-v1:", 0), 0u);
  // The tag "hk-derived-content-v1:" is 22 characters long and a SHA-256 in hex is 64, which makes
  // 86 in all.
  EXPECT_EQ(derived.size(), 22u + 64u);
  const json& bars = served.answer["bars"];
  // The countback is a lower bound here: the answer may hold more than 20 bars, but not fewer.
  ASSERT_GE(bars.size(), 20u);
  for (std::size_t i = 1; i < bars.size(); ++i) {
    EXPECT_GT(bars[i]["time"], bars[i - 1]["time"]);
    EXPECT_FALSE(bars[i].contains("orvanta_hk_coverage_gap")) << i;
  }
  // The same payload with every price written with a zero fraction.
  json floats = payload;
  // Reading an integer such as 25000 as a double and storing it back changes its written form to
  // 25000.0 and leaves its value alone.
  for (const char* k : {"o", "h", "l", "c"}) {
    for (auto& v : floats[k]) v = v.get<double>();
  }
  std::string float_text = floats.dump();
  // Makes sure the text really differs from the first payload; otherwise the equal hash below
  // would prove nothing.
  ASSERT_NE(float_text.find("25000.0"), std::string::npos);
  auto again = serve(context, float_text);
  ASSERT_EQ(again.code, "");
  EXPECT_EQ(again.answer["meta"]["ovHkFutures"]["history_content_hash"], derived);
  // A different countback gives another hash.
  auto other_context = chart("30", 21);
  // The source context is derived again because the payload has to fit the chart it is served for.
  // The hash covers the countback itself, so 21 instead of 20 changes it even where the bars
  // agree.
  auto other_source = *validate_hk_history_context(other_context);
  auto other = serve(other_context, hk_payload(other_source, hk_rows("15", "2024-04-20", "2024-05-03")).dump());
  ASSERT_EQ(other.code, "");
  EXPECT_NE(other.answer["meta"]["ovHkFutures"]["history_content_hash"], derived);
}

// A "1W" chart is built from "1D" rows, and the answer also carries the daily rows behind its last
// bar. The window ends at 2024-05-04, so the last week is the one starting on Monday 2024-04-29,
// although rows are generated up to 2024-05-10.
TEST(HkServerHistory, WeekChartKeepsTheDailyRowsOfTheLastWeek) {
  auto context = hk_context("1W", hk_time("2024-04-08", 0, 0), hk_time("2024-05-04", 0, 0), 2);
  auto source = *validate_hk_history_context(context);
  EXPECT_EQ(source.target.resolution, "1D");
  auto served = serve(context, hk_payload(source, hk_rows("1D", "2024-01-01", "2024-05-10")).dump());
  ASSERT_EQ(served.code, "");
  ASSERT_TRUE(served.answer.contains("daily_basis"));
  for (const auto& row : served.answer["daily_basis"]) {
    EXPECT_GE(row["tradingDate"].get<std::string>(), "2024-04-29");
  }
  // A week bar is timed at the midnight of its Monday: the day number times the 86,400,000
  // milliseconds of a day.
  EXPECT_EQ(served.answer["bars"].back()["time"], day_number(*parse_date_text("2024-04-29")) * 86400000);
}

TEST(HkServerHistory, ExhaustedSourceServesAShortWindow) {
  auto context = chart("30", 200);
  auto source = *validate_hk_history_context(context);
  // The rows begin with the night session before 2024-05-02, before the source
  // window's start (a day before the chart's).
  json payload = hk_payload(source, hk_rows("15", "2024-05-02", "2024-05-03"), true);
  // Confirms the setup: without a row that starts before the source window, the check on the kept
  // leading bar would test nothing.
  ASSERT_LT(payload["ov_hk_futures"]["bar_start"][0].get<std::int64_t>(), source.from);
  auto served = serve(context, payload.dump());
  ASSERT_EQ(served.code, "");
  // Two trading days cannot fill a countback of 200. An exhausted source has no older rows to
  // give, so the short window is served instead of refused.
  EXPECT_LT(served.answer["bars"].size(), 200u);
  // The leading bar before the source start is kept when the source is exhausted.
  ASSERT_FALSE(served.answer["bars"].empty());
  EXPECT_EQ(served.answer["bars"][0]["orvanta_bar_start"], payload["ov_hk_futures"]["bar_start"][0]);
  // The same rows without the flag are refused, since older rows could then still be fetched. The
  // hash is not renewed after the flip, yet the code that comes back is the one for coverage.
  payload["ov_hk_futures"]["source_exhausted"] = false;
  EXPECT_EQ(serve(context, payload.dump()).code, "hk_history_coverage_invalid");
}

// Built answers, each written whole and hashed: they must not change when the
// way the bars are built changes.
TEST(HkServerHistory, BuiltAnswersStayTheSame) {
  // `digest` is the SHA-256 of the complete answer text, so member order and number form count as
  // well as values. A deliberate change to the answer's format therefore needs new digests, while
  // a change to how bars are built must leave them alone.
  struct Case {
    const char* what;
    FuturesReadContext context;
    const char* first;  // the source rows' days
    const char* last;
    bool twenty_years;  // twenty-year rules, and the source exhausted
    const char* digest;
  };
  const Case cases[] = {
      {"30 from 15", chart("30", 20), "2024-04-20", "2024-05-03", false,
       "644a2850476474d062c75765c94f9c4c00cf8e6c6460c86ca2c2965cb85e3571"},
      {"60 from 15", chart("60", 8), "2024-04-20", "2024-05-03", false,
       "b51cdd482c70463690b0d426cdfa611a73da7877d39e1c4842f4522482c941a4"},
      {"2D", hk_context("2D", hk_time("2024-04-08", 0, 0), hk_time("2024-05-04", 0, 0), 3), "2024-03-01",
       "2024-05-10", false, "3ace4359edc75d39b5e332d5bcc6cf4b018fc6574f822c1d765c6a250a678f6c"},
      {"1W", hk_context("1W", hk_time("2024-04-08", 0, 0), hk_time("2024-05-04", 0, 0), 2), "2024-01-01",
       "2024-05-10", false, "ad2437a4bc04d2619ef36f4260dcbe097d8a5c87637dcd3f476beb0aa4c9de15"},
      {"1M", hk_context("1M", hk_time("2024-04-01", 0, 0), hk_time("2024-05-04", 0, 0), 1), "2024-01-01",
       "2024-05-10", false, "fb22f81de9ac2e85fa629801b2ecd22dd53cd78d2fb95d6275ee249871e73093"},
      {"120M", hk_context("120M", hk_time("2024-04-29", 0, 0), hk_time("2024-05-04", 0, 0), 1), "2024-04-29",
       "2024-05-03", true, "15ec44e5c6840b7341cace13fbd5285bd4527d96c91da5e00bf1e313cfe6b0a2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = validate_hk_history_context(c.context);
    ASSERT_TRUE(source) << source.error().code;
    // One flag drives both settings: it marks the source as exhausted here and swaps in the
    // widened rules below. The "120M" case needs both, having a few days of rows for a period of
    // ten years.
    json payload = hk_payload(*source, hk_rows(source->target.resolution, c.first, c.last), c.twenty_years);
    // The rules are swapped after the payload is generated; the helper renews the hashes, so the
    // payload still passes the gate.
    if (c.twenty_years) payload = with_twenty_year_rules(std::move(payload));
    auto doc = JsonDocument::parse(payload.dump());
    ASSERT_TRUE(doc);
    auto answer = serve_hk_server_history(c.context, doc->root(), std::nullopt);
    ASSERT_TRUE(answer) << answer.error().code;
    ASSERT_FALSE(answer->bars.empty());
    EXPECT_EQ(sha256_hex(write_hk_chart_answer(*answer)), c.digest);
  }
}

// One daily row makes one bar at "1W" and at "120M"; the ten-year period may
// not cost memory by its length (every day's session held at once).
TEST(HkServerHistory, PeriodBarsHoldMemoryByTheOutputNotThePeriodLength) {
  // Without the hooks there is no peak to read, so the test is skipped rather than passed on
  // meaningless numbers.
  if (!orv::test::AllocationHooks::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  using orv::test::AllocationHooks;
  // Serves the same single daily row at the given resolution and returns the peak heap use in
  // bytes. Both calls use the widened rules, so the size of the calendar does not explain a
  // difference between them.
  const auto peak_of = [](const char* resolution) -> std::int64_t {
    auto context = hk_context(resolution, hk_time("2024-05-03", 0, 0), hk_time("2024-05-04", 0, 0), 1);
    auto source = *validate_hk_history_context(context);
    json payload = with_twenty_year_rules(hk_payload(source, hk_rows("1D", "2024-05-03", "2024-05-03"), true));
    auto doc = *JsonDocument::parse(payload.dump());
    // Tracking starts after the payload is built and parsed and stops right after the call, so the
    // figure leaves out the test's own JSON work.
    AllocationHooks::track_heap();
    auto answer = serve_hk_server_history(context, doc.root(), std::nullopt);
    const std::int64_t peak = AllocationHooks::stop_tracking_heap();
    // The streamed message is evaluated only when the check fails, so `error()` is not called on
    // an answer that holds a value.
    EXPECT_TRUE(answer) << resolution << ": " << answer.error().code;
    if (answer) EXPECT_EQ(answer->bars.size(), 1u) << resolution;
    return peak;
  };
  const std::int64_t week = peak_of("1W");
  const std::int64_t decade = peak_of("120M");
  // The decade spans about 3,650 days against 7 for the week. Holding every day's session at once
  // would exceed a factor of two by far, while ordinary differences between the two builds stay
  // within it.
  EXPECT_LT(decade, 2 * week) << "1W " << week << " bytes, 120M " << decade << " bytes";
}

// The source countback is capped at 50,000 rows: a "2" chart of 30,000 bars
// gets 50,000 one-minute rows, which build about 25,000 bars. (The payload is
// built by the archive builder from typed rows: 50,000 rows through the test's
// JSON generator would take seconds.)
TEST(HkServerHistory, BuiltWindowShortOfTheCountbackIsRefused) {
  auto context = hk_context("2", hk_time("2024-04-01", 9, 15), hk_time("2024-04-01", 16, 30), 30000);
  auto source = *validate_hk_history_context(context);
  ASSERT_EQ(source.target.resolution, "1");
  // 30,000 two-minute bars would need 60,000 one-minute rows, which is over the limit, so the
  // source asks for 50,000.
  ASSERT_EQ(source.countback, kHkCountbackLimit);
  std::vector<HkArchiveRow> object;
  for (const auto& r : hk_rows("1", "2024-01-02", "2024-04-01")) {
    // The rows come in time order, so the first one at or past the end of the source window ends
    // the loop.
    if (r.t >= source.to) break;
    HkArchiveRow a;
    a.t = HkCell{HkScalar::integer(r.t)};
    a.o = HkCell{HkScalar::integer(r.open)};
    a.h = HkCell{HkScalar::integer(r.high)};
    a.l = HkCell{HkScalar::integer(r.low)};
    a.c = HkCell{HkScalar::integer(r.close)};
    a.v = HkCell{HkScalar::integer(r.volume)};
    a.bar_start = HkCell{HkScalar::integer(r.start)};
    a.bar_end = HkCell{HkScalar::integer(r.end)};
    // The trading day is text, so it goes into the cell's second member and the scalar stays null.
    a.trading_day = HkCell{HkScalar::null(), r.day};
    a.open_interest = HkCell{HkScalar::integer(r.oi)};
    object.push_back(std::move(a));
  }
  // The object must hold more rows than the limit, so that the builder has to cut it down and the
  // size check below means something.
  ASSERT_GT(object.size(), kHkCountbackLimit);
  const std::string rules = embedded_hk_rule_identity().rules_sha256;
  // The plan describes its object by row count and first and last `t`. These are read here, before
  // `object` is moved into `objects`.
  json plan = {{"revision", std::string(64, 'a')}, {"observed_ms", 1714700000000}, {"calendar_sha256", rules},
               {"schema", "hk-history-cdn-plan-v1"}, {"symbol", testing::kHsi}, {"resolution", "1"},
               {"from", source.from}, {"to", source.to}, {"countback", source.countback}, {"rules_sha256", rules},
               {"objects", {{{"rows", object.size()}, {"first", object.front().t.scalar.as_i64().value()},
                             {"last", object.back().t.scalar.as_i64().value()}}}}};
  auto plan_doc = *JsonDocument::parse(plan.dump());
  std::vector<std::vector<HkArchiveRow>> objects;
  objects.push_back(std::move(object));
  auto built = build_hk_archive_payload(context, plan_doc.root(), std::move(objects));
  ASSERT_TRUE(built) << built.error().code;
  ASSERT_EQ(built->rows.size(), kHkCountbackLimit);
  // The payload itself is full and valid at 50,000 rows. The refusal comes after building, when
  // about 25,000 bars fall short of the 30,000 asked for.
  EXPECT_EQ(serve(context, write_hk_archive_payload(*built)).code, "hk_history_derived_coverage_invalid");
}

// Closes the loop between the archive builder and the server: what `build_hk_archive_payload`
// writes must pass the gate both unchanged ("15") and as the source of built bars ("30"). The
// archive rows are "15" in both runs.
TEST(HkServerHistory, ArchivePayloadIsAcceptedAtNativeAndBuiltResolutions) {
  for (std::string resolution : {"15", "30"}) {
    SCOPED_TRACE(resolution);
    auto context = chart(resolution, 20);
    auto source = *validate_hk_history_context(context);
    auto rows = hk_rows("15", "2024-04-20", "2024-05-06");
    json objects = json::array({json::array(), json::array()});
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // The first half of the rows goes to object 0 and the rest to object 1, so the builder has
      // to join two objects into one run of rows.
      objects[i < rows.size() / 2 ? 0 : 1].push_back({{"t", r.t}, {"o", r.open}, {"h", r.high}, {"l", r.low},
                                                      {"c", r.close}, {"v", r.volume}, {"bar_start", r.start},
                                                      {"bar_end", r.end}, {"trading_day", r.day}, {"open_interest", r.oi}});
    }
    std::string rules = embedded_hk_rule_identity().rules_sha256;
    json plan = {{"revision", std::string(64, 'a')}, {"observed_ms", 1714700000000}, {"calendar_sha256", rules},
                 {"schema", "hk-history-cdn-plan-v1"}, {"symbol", testing::kHsi},
                 {"resolution", source.target.resolution}, {"from", source.from}, {"to", source.to},
                 {"countback", source.countback}, {"rules_sha256", rules}, {"objects", json::array()}};
    // Object entries are added once the objects are full, since each one states its count and its
    // first and last `t`.
    for (const auto& o : objects) plan["objects"].push_back({{"rows", o.size()}, {"first", o.front()["t"]}, {"last", o.back()["t"]}});
    auto plan_doc = *JsonDocument::parse(plan.dump());
    auto objects_doc = *JsonDocument::parse(objects.dump());
    std::vector<std::vector<HkArchiveRow>> fetched;
    for (JsonRef o : objects_doc.root().elements()) {
      fetched.emplace_back();
      for (JsonRef r : o.elements()) fetched.back().push_back(read_hk_archive_row(r));
    }
    auto built = build_hk_archive_payload(context, plan_doc.root(), std::move(fetched));
    ASSERT_TRUE(built) << built.error().code;
    std::string text = write_hk_archive_payload(*built);
    json payload = json::parse(text);
    // Same key and hash as the independent generator computes.
    json check = payload;
    // The copy is hashed again by the test's generator, while `payload` keeps the builder's
    // values. Equal results mean two separate computations agree.
    testing::hk_rehash(check);
    EXPECT_EQ(check["ov_hk_futures"]["history_key"], payload["ov_hk_futures"]["history_key"]);
    EXPECT_EQ(check["ov_hk_futures"]["history_content_hash"], payload["ov_hk_futures"]["history_content_hash"]);
    // The plan's `observed_ms` of 1714700000000 times 1,000,000 gives the nanoseconds. They are
    // carried as text, being larger than a double can hold exactly.
    EXPECT_EQ(payload["ov_hk_futures"]["source_attempt_started_at_ns"], "1714700000000000000");
    auto served = serve(context, text);
    EXPECT_EQ(served.code, "");
  }
}

// The view's `payload` points into `doc`, so `doc` stays in scope until the answer is made. An
// explicit null owner has to read as absent, not as a wrong type.
TEST(HkServerHistory, RequestViewReadsThePayloadInPlace) {
  auto context = chart("15");
  auto source = *validate_hk_history_context(context);
  json payload = hk_payload(source, hk_rows("15", "2024-04-25", "2024-05-03"));
  json request = {{"operation", "hk_server_history"}, {"context", json::parse(write_json(write_futures_read_context(context)))},
                  {"payload", payload}, {"source_owner", nullptr}};
  auto doc = *JsonDocument::parse(request.dump());
  auto view = read_hk_server_history_request_view(doc.root());
  ASSERT_TRUE(view) << view.error().detail;
  EXPECT_FALSE(view->source_owner);
  EXPECT_TRUE(view->payload.is_object());
  auto answer = serve_hk_server_history(view->context, view->payload, view->source_owner);
  ASSERT_TRUE(answer);
  // The positional form with the owner left off.
  json positional = json::array({"hk_server_history", request["context"], payload});
  auto pdoc = *JsonDocument::parse(positional.dump());
  // Skipping one element steps over the operation name at the front, so the context is read first
  // and the payload second.
  EXPECT_TRUE(read_hk_server_history_request_view(pdoc.root(), 1));
  json bad = request;
  // Only text, null or absence is accepted for the owner; a number fails the whole request instead
  // of being ignored.
  bad["source_owner"] = 5;
  auto bdoc = *JsonDocument::parse(bad.dump());
  EXPECT_FALSE(read_hk_server_history_request_view(bdoc.root()));
}

}  // namespace
}  // namespace cme
