/*
 * Checks the indicator routes end to end against a fake sidecar, then the shadow compare and the
 * query parsers by direct calls. The route tests share a fixture that scripts the sidecar's
 * replies and records its requests. A test reads the answer's engine header to learn whether it
 * was computed in process or bridged, and the recorded requests to learn which histories were
 * fetched on the way. Registering a reply again for a path changes what later requests get, which
 * some tests use to alter the sidecar midway.
 */
#include "backend/routes/indicators.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/core/background_logging_test_fixture.hpp"
#include "backend/indicators/indicator_route_test_fixture.hpp"
#include "backend/indicators/indicator_shadow.hpp"
#include "backend/indicators/native_indicators.hpp"
#include "support/deep_json.hpp"

namespace orv {
namespace {

using nlohmann::json;
using indicators::testing::fake_query;
using indicators::testing::json_fake_reply;

// A whole multiple of 86400 (19844 days), so the daily bars counted back from it fall on UTC
// midnights.
constexpr int64_t kEnd = 1714521600;  // 2024-05-01 00:00 UTC

// Seconds between two bars. Any text other than the three minute codes, 1D included, counts as
// daily.
int64_t resolution_step(const std::string& r) {
  if (r == "15") return 900;
  if (r == "30") return 1800;
  if (r == "60") return 3600;
  return 86400;
}

// The fake sidecar's /history: `countback` bars ending at kEnd, rising closes
// for stocks, a flat benchmark; 60-minute requests above 1600 bars refused.
test::FakeReply fake_history(const test::FakeRequest& r) {
  auto q = fake_query(r);
  const std::string symbol = q["symbol"], resolution = q["resolution"];
  // stoll throws on an empty or non-numeric text, so a history request that reaches this fake has
  // to carry a countback.
  const int64_t n = std::stoll(q["countback"]);
  if (symbol == "SH.BROKEN") return json_fake_reply({{"s", "error"}, {"errmsg", "down"}});
  if (resolution == "60" && n > 1600) return json_fake_reply({{"s", "error"}, {"errmsg", "too many"}});
  const int64_t step = resolution_step(resolution);
  json t = json::array(), c = json::array();
  for (int64_t i = 0; i < n; ++i) {
    // Oldest bar first: three daily bars lie at kEnd - 172800, kEnd - 86400 and kEnd. The
    // request's from and to are not read, so even a request with an early to gets bars up to kEnd.
    t.push_back(kEnd - (n - 1 - i) * step);
    // rfind with position 0 matches at the start alone, so symbols that begin with SH. get the
    // flat 3000. The others climb from 10.00 to 10.96 over 97 bars and then start again at 10.00.
    c.push_back(symbol.rfind("SH.", 0) == 0 ? 3000.0 : 10.0 + 0.01 * static_cast<double>(i % 97));
  }
  return json_fake_reply({{"s", "ok"}, {"t", t}, {"o", c}, {"h", c}, {"l", c}, {"c", c}, {"v", c}});
}

// Registers both default replies before start(), so a test can send requests at once. A test that
// needs another reply, or one for a further path, calls on() itself.
class IndicatorRoutesTest : public indicators::testing::IndicatorRouteTest {
 protected:
  IndicatorRoutesTest() {
    on("/history", fake_history);
    // The from field marks a forwarded answer: a test that finds it in the body knows that the
    // sidecar's reply was served.
    on("/relative_strength", [](const test::FakeRequest&) { return json_fake_reply({{"s", "ok"}, {"from", "sidecar"}}); });
    start();
  }
  // Decoded queries of the recorded history requests. Their order is kept, and tests that index
  // the result depend on it.
  std::vector<std::map<std::string, std::string>> history_queries() const {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& r : sidecar_requests("/history")) out.push_back(fake_query(r));
    return out;
  }
};

// Separates two outcomes that involve no history request: a bad window is refused with 400, while
// a symbol or resolution that the native engine does not handle goes to the sidecar.
TEST_F(IndicatorRoutesTest, WindowRefusalsAndForwards) {
  // Two kinds of refusal: a number that parses but lies outside 2 to 500, and text that yields no
  // usable number. 70000, past the 16-bit range, is reported like text, and so is %2B, a plus sign
  // without digits.
  struct Case {
    std::string query;
    std::string message;
  } refusals[] = {
      {"window=1", "relative strength window must be between 2 and 500"},
      {"window=501", "relative strength window must be between 2 and 500"},
      {"rs_window=abc", "invalid relative strength window"},
      {"window=%2B", "invalid relative strength window"},
      {"window=-5", "invalid relative strength window"},
      {"window=70000", "invalid relative strength window"},
  };
  for (const auto& c : refusals) {
    auto r = get("/relative_strength?symbol=600000&" + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    // nlohmann objects keep their keys sorted, so dump() puts errmsg before s, and the route has
    // to send the same bytes.
    EXPECT_EQ(r.body, json({{"s", "error"}, {"errmsg", c.message}}).dump()) << c.query;
    EXPECT_EQ(header(r, "x-orvanta-indicator-engine"), "inproc-indicator-candidate");
  }
  // The window is checked before any fetch, so none of the refusals has cost a history request.
  EXPECT_TRUE(sidecar_requests("/history").empty());

  // Not a catalog instrument, and an MA750 resolution not served here: the sidecar answers.
  auto unknown = get("/relative_strength?symbol=999999");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(json::parse(unknown.body)["from"], "sidecar");
  EXPECT_EQ(header(unknown, "x-orvanta-indicator-engine"), "python-indicator-bridge");
  // The fixture registers nothing for this path, so the reply has to be in place before the
  // request is sent.
  on("/ma750_resonance", [](const test::FakeRequest&) { return json_fake_reply({{"s", "no_data"}}); });
  auto hourly4 = get("/ma750_resonance?symbol=600000&resolution=240");
  EXPECT_EQ(header(hourly4, "x-orvanta-indicator-engine"), "python-indicator-bridge");
  // An ASSERT, since the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(sidecar_requests("/ma750_resonance").size(), 1u);
  EXPECT_EQ(sidecar_requests("/ma750_resonance")[0].target, "/ma750_resonance?symbol=600000&resolution=240");
  // Still empty: symbol and resolution are judged before the first history request as well.
  EXPECT_TRUE(sidecar_requests("/history").empty());
}

// Sends a prefixed symbol and a window with a plus sign (%2B52) and follows them down to the
// sidecar's history requests. The sz: prefix is gone there, and the signed window is accepted.
TEST_F(IndicatorRoutesTest, DefaultQueryThroughTheRealHistoryRoute) {
  auto r = get("/relative_strength?symbol=sz:600000&window=%2B52");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-indicator-engine"), "inproc-relative-strength");
  json body = json::parse(r.body);
  EXPECT_EQ(body["s"], "ok");
  EXPECT_EQ(body["t"].size(), 300u);  // the default countback cut
  EXPECT_EQ(body["t"].back(), kEnd);
  // Without a sw1 code the sw1_rs series still has one entry for each time, so a client can index
  // it like the others.
  EXPECT_EQ(body["sw1_rs"].size(), 300u);
  EXPECT_EQ(body["sw1_code"], "");
  EXPECT_TRUE(body["stock_rs"].back().is_number());

  auto queries = history_queries();
  ASSERT_EQ(queries.size(), 2u);
  // The stock is fetched first and the benchmark second, and the index checks below rely on that
  // order.
  EXPECT_EQ(queries[0]["symbol"], "600000");
  // More bars are asked for than the 300 returned. The 150 extra ones give the first point kept
  // its 51 earlier closes, which a window of 52 needs.
  EXPECT_EQ(queries[0]["countback"], "450");
  EXPECT_EQ(queries[0]["resolution"], "1D");
  // The client sent no to, so a value far in the future leaves the range open at its end.
  EXPECT_EQ(queries[0]["to"], "9999999999");
  EXPECT_EQ(queries[1]["symbol"], "SH.000001");
  EXPECT_EQ(queries[1]["price_mode"], "unadjusted");
  // The token rides in the header only: never in a forwarded query or the history log.
  for (auto& req : sidecar_requests("/history")) EXPECT_EQ(req.target.find(indicators::testing::kRouteToken), std::string::npos);
  // The history log is written in the background. Read too early, it could lack the very lines in
  // which the token would show.
  ASSERT_TRUE(orv::testing::wait_for_log_writers());
  std::ifstream log(logs_.path() / "history_request_events.log");
  std::stringstream text;
  text << log.rdbuf();
  // Without this the token check below would also pass on an empty log.
  EXPECT_NE(text.str().find("\"symbol\""), std::string::npos) << "the history log has the route's requests";
  EXPECT_EQ(text.str().find(indicators::testing::kRouteToken), std::string::npos);
}

// The stock's history is served but the benchmark's comes back with s error. No partial result is
// built from the stock alone; the whole request goes to the sidecar.
TEST_F(IndicatorRoutesTest, FailedBenchmarkIsForwarded) {
  auto r = get("/relative_strength?symbol=600000&benchmark=SH.BROKEN&countback=10");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["from"], "sidecar");
  EXPECT_EQ(header(r, "x-orvanta-indicator-engine"), "python-indicator-bridge");
  ASSERT_EQ(sidecar_requests("/relative_strength").size(), 1u);
  // One request for the stock and one for the benchmark: at this small count the failed one is not
  // tried again.
  EXPECT_EQ(history_queries().size(), 2u);
}

// 300 bars are wanted, but the averages need a longer history, so 2020 bars are requested for each
// resolution. The fake refuses more than 1600 at 60 minutes, so the route has to step down for
// that series and still return its 300 points.
TEST_F(IndicatorRoutesTest, Ma750LadderAtSixtyMinutes) {
  auto r = get("/ma750_resonance?symbol=600000&resolution=60&countback=300");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(header(r, "x-orvanta-indicator-engine"), "inproc-ma750-60m");
  EXPECT_EQ(header(r, "x-orvanta-indicator-baseline"), "inproc-takeover");
  json body = json::parse(r.body);
  EXPECT_EQ(body["t"].size(), 300u);
  // A number at the last bar shows that the shorter 60-minute history was still enough for the
  // average.
  EXPECT_TRUE(body["ma60"].back().is_number());
  EXPECT_TRUE(body["spread_bg_pct"].back().is_number());

  // Grouped by resolution, so the checks do not depend on the order in which the three series are
  // fetched, while the order of tries within one series is kept.
  std::map<std::string, std::vector<std::string>> countbacks;
  for (auto& q : history_queries()) countbacks[q["resolution"]].push_back(q["countback"]);
  EXPECT_EQ(countbacks["15"], std::vector<std::string>{"2020"});
  EXPECT_EQ(countbacks["30"], std::vector<std::string>{"2020"});
  EXPECT_EQ(countbacks["60"], (std::vector<std::string>{"2020", "1600"}));  // 2020 refused, 1600 served
}

// The fake ignores to=1000 and sends its usual bars, so it is the route's own cut that leaves no
// point. Such an empty result is not served: the sidecar answers, and headers record how the two
// differ.
TEST_F(IndicatorRoutesTest, EmptyCandidateIsAnsweredByTheSidecar) {
  const std::string query = "/ma750_resonance?symbol=600000&resolution=1D&to=1000";  // before every bar
  on("/ma750_resonance", [](const test::FakeRequest&) {
    return json_fake_reply({{"s", "ok"}, {"t", {1}}, {"ma15", {1.0}}, {"ma30", {1.0}}, {"ma60", {1.0}},
                            {"spread_bg_pct", {0.0}}});
  });
  auto r = get(query);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["t"], json::array({1}));
  EXPECT_EQ(header(r, "x-orvanta-indicator-engine"), "python-indicator-bridge");
  EXPECT_EQ(header(r, "x-orvanta-indicator-baseline"), "baseline_mismatch");
  EXPECT_EQ(header(r, "x-orvanta-indicator-candidate-engine"), "inproc-ma750-1d");
  // The sidecar reports ok and the empty candidate does not, so the comparison ends at the status
  // and names no point.
  EXPECT_EQ(header(r, "x-orvanta-indicator-mismatch-kind"), "status_mismatch");
  EXPECT_EQ(header(r, "x-orvanta-indicator-mismatch-index"), "<none>");

  // Now the sidecar has no data either. The two sides agree, so no mismatch is noted, yet the
  // sidecar's answer is still the one served.
  on("/ma750_resonance", [](const test::FakeRequest&) { return json_fake_reply({{"s", "no_data"}}, 200); });
  auto none = get(query);
  EXPECT_EQ(none.body, R"({"s":"no_data"})");
  EXPECT_EQ(header(none, "x-orvanta-indicator-engine"), "python-indicator-bridge");
  EXPECT_EQ(header(none, "x-orvanta-indicator-baseline"), "<none>");
  // Any other status of the sidecar is passed on with its body.
  on("/ma750_resonance", [](const test::FakeRequest&) { return json_fake_reply({{"s", "error"}, {"errmsg", "busy"}}, 503); });
  auto busy = get(query);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, R"({"errmsg":"busy","s":"error"})");
  EXPECT_EQ(header(busy, "x-orvanta-indicator-engine"), "python-indicator-bridge");
  // The sidecar is asked with the request's own target, without the token.
  for (auto& req : sidecar_requests("/ma750_resonance")) EXPECT_EQ(req.target, query);
}

// Pins the limit from both sides: a body of exactly 4194304 bytes (4 MiB) is compared, and one
// byte more is refused with 400.
TEST_F(IndicatorRoutesTest, ShadowCompareBodyLimit) {
  json body = {{"kind", " rs "}, {"python_payload", {{"s", "no_data"}}}, {"inproc_payload", {{"s", "no_data"}}},
               {"pad", ""}};
  // Measured with an empty pad. The letters added next need no escaping, so a pad of 4194304 -
  // base characters brings the dump to exactly the limit.
  const std::size_t base = body.dump().size();
  body["pad"] = std::string(4194304 - base, 'x');
  std::string text = body.dump();
  ASSERT_EQ(text.size(), 4194304u);
  auto ok = request("POST", "/indicators/shadow/compare", text, {{"content-type", "application/json"}});
  ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  json reply = json::parse(ok.body);
  // The blanks around rs are trimmed, and the reply gives the full name for the short one.
  EXPECT_EQ(reply["kind"], "relative_strength");
  // Two equal non-ok statuses count as agreement, so takeover is allowed without any series to
  // compare. The official replacement flag stays false all the same.
  EXPECT_EQ(reply["takeover_allowed"], true);
  EXPECT_EQ(reply["comparison"]["reason"], "non-ok statuses match");
  EXPECT_EQ(reply["official_replacement_allowed"], false);
  EXPECT_EQ(header(ok, "x-orvanta-indicator-engine"), "inproc-indicator-candidate");

  // A trailing blank is valid JSON whitespace, so the size alone is what gets this body refused.
  auto big = request("POST", "/indicators/shadow/compare", text + " ", {{"content-type", "application/json"}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"({"errmsg":"request body too large","s":"error"})");
}

// A body or a sidecar answer nested past the cap takes the path of any text
// that is not JSON (both are compared or written on, which recurses once per
// level): the compare refuses the body, MA750 hands the request to the sidecar,
// the intraday report counts the sidecar's answer as an error.
TEST_F(IndicatorRoutesTest, NestingPastTheCapTakesTheNotJsonPaths) {
  const std::string ma750 = "/ma750_resonance?symbol=600000&resolution=1D&to=1000";  // before every bar
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    // One level less, because the object put around these arrays, here and in the timeline below,
    // is a level of its own.
    const std::string inner = test::nested_arrays(depth - 1);
    const std::string body = R"({"kind":"rs","python_payload":)" + inner + R"(,"inproc_payload":)" + inner + "}";
    auto compared = request("POST", "/indicators/shadow/compare", body, {{"content-type", "application/json"}});
    if (refused) {
      EXPECT_EQ(compared.status, 400);
      EXPECT_EQ(compared.body, R"({"errmsg":"request body must be JSON","s":"error"})");
    } else {
      ASSERT_EQ(compared.status, 200) << compared.body.substr(0, 200);
      EXPECT_EQ(json::parse(compared.body)["kind"], "relative_strength");
    }

    // The arrays are the whole answer this time, so they have the full depth themselves.
    const std::string answer = test::nested_arrays(depth);
    // Captured by copy: the handler stays registered after this round's strings are gone.
    on("/ma750_resonance", [answer](const test::FakeRequest&) {
      return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, answer};
    });
    // Earlier rounds have left requests for the same path, so only the difference counts.
    const std::size_t before = sidecar_requests("/ma750_resonance").size();
    auto r = get(ma750);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
    EXPECT_EQ(header(r, "x-orvanta-indicator-engine"), "python-indicator-bridge");
    // Within the cap the first answer is passed on. Past it that answer counts as not JSON, and
    // the request is then forwarded, which makes a second one. The client gets the same bytes both
    // ways.
    EXPECT_EQ(sidecar_requests("/ma750_resonance").size() - before, refused ? 2u : 1u);

    const std::string timeline = R"({"s":"ok","rows":)" + inner + "}";
    on("/intraday/timeline", [timeline](const test::FakeRequest&) {
      return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, timeline};
    });
    auto shadow = get("/intraday/timeline/shadow/compare?date=2024-05-07");
    ASSERT_EQ(shadow.status, 200);
    EXPECT_EQ(json::parse(shadow.body)["python_baseline"]["payload_status"], refused ? "error" : "ok");
  }
  // Would catch a server that the nested bodies had brought down.
  EXPECT_EQ(get("/health").status, 200);
}

// The refusals show the order of the checks: the kind, then the Python payload, then the inputs of
// that kind. The ma750 rows supply one more field each time and so reach the next message. An
// entry with 0 shares does not count, which leaves float_shares empty.
TEST(IndicatorShadowCompareTest, RefusalsAndComputedCandidates) {
  // Kinds are matched by case, so RS is refused. The indicator field stands in for an absent kind,
  // but not for one that is present and of the wrong type, such as 5.
  struct Case {
    std::string body;
    std::string errmsg;
  } cases[] = {
      {"not json", "request body must be JSON"},
      {R"([1])", "unsupported indicator"},
      {R"({"kind":"RS","python":{}})", "unsupported indicator"},
      {R"({"kind":5,"indicator":"rs","python":{}})", "unsupported indicator"},
      {R"({"indicator":"ma750"})", "missing python_payload"},
      {R"({"kind":"ma750","python":{}})", "missing timeline"},
      {R"({"kind":"ma750","python":{},"timeline":[1]})", "missing ma15_payload"},
      {R"({"kind":"ma750","python":{},"timeline":[1],"ma15_payload":{}})", "missing ma30_payload"},
      {R"({"kind":"ma750","python":{},"timeline":[1],"ma15_payload":{},"ma30_payload":{}})", "missing ma60_payload"},
      {R"({"kind":"/relative_strength","python":{}})", "missing main_history_payload"},
      {R"({"kind":"rs","python":{},"main":{}})", "missing benchmark_history_payload"},
      {R"({"kind":"turnover","python":{}})", "missing history_payload"},
      {R"({"kind":"turnover","python":{},"history_payload":{}})", "missing float_shares"},
      {R"({"kind":"turnover","python":{},"history_payload":{},"shares":[{"date_days":1,"shares":0}]})",
       "empty float_shares"},
  };
  for (const auto& c : cases) {
    auto r = indicators::indicator_shadow_compare(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json::parse(r.body)["errmsg"], c.errmsg) << c.body;
  }

  // Turnover: before every float-share entry and a null volume give 0.
  json turnover = json::parse(R"({"kind":"turnover","history_payload":{"t":[86400,172800,259200],"v":[5,null,30]},
      "float_shares":[{"date_ts":172800.0,"shares":7},{"date_ts":172800,"shares":1000}],
      "python_payload":{"s":"ok","t":[86400,172800,259200],"v":[0,0,3]}})");
  json reply = json::parse(indicators::indicator_shadow_compare(turnover.dump()).body);
  // Both share entries have the date 172800 and the later one wins: 30 / 1000 * 100 = 3.0. With
  // the 7 shares of the first it would be about 428.6.
  EXPECT_EQ(reply["inproc_payload"]["v"], json::parse("[0,0,3.0]"));
  EXPECT_EQ(reply["takeover_allowed"], true);

  // MA750 from ready averages: only alignment and spread.
  json ma = json::parse(R"({"kind":"ma750","timeline":[10,20],"python":{"s":"ok","t":[10,20]},
      "ma15_payload":{"t":[10],"ma15":[10]},"ma30_payload":{"t":[10],"v":[11]},"ma60_payload":{"t":[15],"ma60":[12]}})");
  reply = json::parse(indicators::indicator_shadow_compare(ma.dump()).body);
  // Each average carries its last value forward. At 10 only 10 and 11 are known, so the spread is
  // (11 - 10) / 10 = 10 %. At 20 the 12 from time 15 has joined: (12 - 10) / 10 = 20 %.
  EXPECT_EQ(reply["inproc_payload"]["spread_bg_pct"], json::parse("[10.0,20.0]"));
  // The Python payload has no series besides t, and a field missing there blocks the takeover.
  EXPECT_EQ(reply["comparison"]["issue_kind"], "missing_field");
  EXPECT_EQ(reply["takeover_allowed"], false);

  // Relative strength: a window that is not a positive integer is 52; the
  // membership texts are copied, anything but a string becoming "".
  json closes = json::array(), times = json::array(), ones = json::array();
  // Sixty bars are more than the default window of 52, so the result has both leading nulls and
  // numbers.
  for (int i = 0; i < 60; ++i) {
    times.push_back(86400 * (i + 1));
    closes.push_back(i + 1);
    ones.push_back(1);
  }
  // A null pointer leaves the window out of the body, while a pointer to a JSON null sends it
  // explicitly. The two are different inputs that have to end at the same default.
  auto rs_payload = [&](const json* window) {
    json body = {{"kind", "rs"},
                 {"python", {{"s", "ok"}}},
                 {"main", {{"t", times}, {"c", closes}}},
                 {"benchmark", {{"t", times}, {"c", ones}}},
                 {"membership", {{"sw1_code", "801"}, {"sw1_name", 5}, {"sw2_name", "银行"}}}};
    if (window) body["window"] = *window;
    auto r = indicators::indicator_shadow_compare(body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["inproc_payload"];
  };
  // Counts the points before the first full window. The size check ends the loop on a series of
  // nothing but nulls.
  auto leading_nulls = [](const json& payload) {
    std::size_t n = 0;
    while (n < payload["stock_rs"].size() && payload["stock_rs"][n].is_null()) ++n;
    return n;
  };
  const json fallback = rs_payload(nullptr);
  // A window of w bars has its first value at index w - 1: 51 nulls for the default of 52, and 1
  // for the window of 2 below.
  EXPECT_EQ(leading_nulls(fallback), 51u);
  EXPECT_EQ(fallback["sw1_code"], "801");
  EXPECT_EQ(fallback["sw1_name"], "");
  EXPECT_EQ(fallback["sw2_code"], "");
  EXPECT_EQ(fallback["sw2_name"], "银行");
  // Even "20" falls back, as digits in a string are not a JSON integer. Whole payloads are
  // compared, so a window that slipped through would show in the series.
  for (const json& window : {json(0), json(-3), json(2.5), json("20"), json(nullptr)})
    EXPECT_EQ(rs_payload(&window), fallback) << window.dump();
  const json two = 2;
  EXPECT_EQ(leading_nulls(rs_payload(&two)), 1u);
}

TEST(IndicatorQueryTest, Parsing) {
  // D becomes 1D once the blanks are trimmed. A countback of 0 is kept as given, a to that is not
  // a number reads as 0, and the absent symbol takes its default.
  auto q = indicators::relative_strength_params("resolution=%20D%20&countback=0&from=-5&to=x&benchmark=sz:399001", "1D");
  EXPECT_EQ(q.resolution, "1D");
  EXPECT_EQ(q.countback, 0u);
  EXPECT_EQ(q.from, -5);
  EXPECT_EQ(q.to, 0);
  EXPECT_EQ(q.benchmark, "399001");
  EXPECT_EQ(q.symbol, "000001");
  // A lowercase d is not rewritten. Of two symbol fields the first counts even though it is empty,
  // and a negative countback falls back to 300.
  auto kept = indicators::relative_strength_params("resolution=d&symbol=&symbol=600000&countback=-1", "15");
  EXPECT_EQ(kept.resolution, "d");
  EXPECT_EQ(kept.symbol, "");
  EXPECT_EQ(kept.countback, 300u);
  EXPECT_EQ(indicators::relative_strength_params("", "15").resolution, "15");
  // The count wanted is raised to what the averages need, here from 300 to the 2020 that the
  // ladder test sees on the wire, and a huge one is cut to a ceiling.
  EXPECT_EQ(indicators::ma750_countback("60", "60", 300), 2020u);
  EXPECT_EQ(indicators::ma750_countback("15", "15", 100000), 16000u);
  EXPECT_EQ(indicators::history_countback_cap("1M", 5), 600u);
  // The ladder starts at the count wanted and goes on with the fixed steps below it, down to 900.
  // A count equal to a step is not repeated, so 900 gives a single try.
  EXPECT_EQ(indicators::history_ladder_steps(5000), (std::vector<uint64_t>{5000, 3000, 1600, 1000, 900}));
  EXPECT_EQ(indicators::history_ladder_steps(950), (std::vector<uint64_t>{950, 900}));
  EXPECT_EQ(indicators::history_ladder_steps(900), (std::vector<uint64_t>{900}));
}

// Pages may pad values with Unicode blanks (NBSP, ideographic space); they are
// trimmed like ASCII ones, and a value that is only blanks takes the default.
TEST(IndicatorQueryTest, UnicodeBlanksAroundResolutionAndWindowAreTrimmed) {
  // The percent codes are UTF-8: %E2%80%83 is the em space, %E2%80%A8 the line separator,
  // %E2%80%AF the narrow no-break space and %C2%85 the next-line control. Trimming comes before
  // the sign is read, so a blank followed by +40 gives 40.
  struct Case {
    std::string query;
    std::string resolution;
    uint16_t window;
  } cases[] = {
      {"resolution=%C2%A0D%C2%A0", "1D", 52},
      {"resolution=%E3%80%8060%E2%80%83", "60", 52},
      {"resolution=%E2%80%A8", "15", 52},
      {"window=%C2%A030", "15", 30},
      {"rs_window=%E3%80%80%2B40%E2%80%AF", "15", 40},
      {"window=%C2%85", "15", 52},
  };
  for (const auto& c : cases) {
    const auto q = indicators::relative_strength_params(c.query, "15");
    EXPECT_EQ(q.resolution, c.resolution) << c.query;
    EXPECT_EQ(q.window, c.window) << c.query;
    // A window of blanks counts as absent and must leave no error, unlike the bare plus sign that
    // the route refuses.
    EXPECT_FALSE(q.window_error) << c.query << ": " << q.window_error.value_or("");
  }
}

}  // namespace
}  // namespace orv
