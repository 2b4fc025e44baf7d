/*
 * Runs the intraday routes against a fake sidecar that supplies bars and a timeline, and checks
 * when a day built in process may replace the sidecar's answer. The fixture builds that day from
 * the same rows, so a test can make the sidecar agree exactly or differ in a single value. Other
 * tests take the sidecar down, cut its bodies short or stall them, and follow the status, headers
 * and error texts that result.
 */
#include "backend/routes/intraday.hpp"

#include <gtest/gtest.h>

#include "backend/market/quote_symbols.hpp"
#include "backend/indicators/indicator_route_test_fixture.hpp"
#include "backend/indicators/intraday_compare.hpp"
#include "backend/indicators/intraday_day.hpp"
#include "backend/indicators/indicator_http.hpp"
#include "backend/indicators/intraday_fetch.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "support/child_process.hpp"
#include "support/run_task.hpp"

namespace orv {
namespace {

using nlohmann::json;
using indicators::testing::fake_query;
using indicators::testing::json_fake_reply;

constexpr int64_t kPastDay = 19850;  // 2024-05-07; the routes' today is 2024-05-08

int64_t china(int hour, int minute, int64_t day = kPastDay) { return *indicators::china_wall_clock_ts(day, hour, minute); }

// Thirty one-minute bars from 9:30 to 9:59, each with the amount a = v * c, and a last row whose
// time is text. Both the route and native_day() have to skip that row, or their days would not
// match.
json minute_rows() {
  json rows = json::array();
  for (int i = 0; i < 30; ++i) {
    double c = 10.0 + 0.01 * i;
    rows.push_back({{"t", china(9, 30) + 60 * i}, {"o", c}, {"h", c + 0.02}, {"l", c - 0.02}, {"c", c},
                    {"v", 100.0 + i}, {"a", (100.0 + i) * c}});
  }
  rows.push_back({{"t", "bad"}, {"c", 1}});
  return rows;
}

// The bar of the day before, which closes at 9.95, and the bar of the day itself.
json daily_rows() {
  return json::array({{{"t", china(0, 0) - 86400}, {"o", 9.8}, {"c", 9.95}}, {{"t", china(0, 0)}, {"o", 9.9}, {"c", 10.3}}});
}

// The constructor only registers replies and leaves start() to the tests, since one of them starts
// with a dead port and others replace the replies first.
class IntradayRoutesTest : public indicators::testing::IndicatorRouteTest {
 protected:
  IntradayRoutesTest() {
    on("/history/shadow/source-capabilities", [](const test::FakeRequest& r) {
      auto q = fake_query(r);
      // Resolution 1 gets the minute rows and any other the daily ones, whatever range was asked
      // for.
      json rows = q["resolution"] == "1" ? minute_rows() : daily_rows();
      return json_fake_reply({{"s", "ok"}, {"detail", {{"native_history_bars", rows}}}});
    });
    // Reads timeline_ when a request arrives, so a test changes the next answer by assigning to
    // it.
    on("/intraday/timeline", [this](const test::FakeRequest&) { return json_fake_reply(timeline_); });
  }

  // The native day of 000001 on the past day, as the service builds it.
  json native_day() {
    auto catalog = market::current_market_catalog({data_.path(), data_.path()});
    // The name and exchange come from the catalog because they go into the day, which is later
    // compared byte for byte.
    auto instrument = market::classify_catalog_symbol(**catalog, "000001");
    std::vector<history::NativeBarRow> minutes, daily;
    for (auto& row : minute_rows())
      if (auto bar = history::next_native_bar(row)) minutes.push_back(*bar);
    // Dereferenced without a check, as both daily rows convert; the minute rows include one that
    // does not.
    for (auto& row : daily_rows()) daily.push_back(*history::next_native_bar(row));
    return indicators::build_native_intraday_day("000001", instrument->name, instrument->exchange, kPastDay, minutes,
                                                 daily);
  }

  // A sidecar reply whose body could not be read: the timeline fetch keeps
  // the head's `status` and engine header with the empty error payload, and
  // the bars call fails with a text that starts with `bars_error`.
  void expect_body_unread(int status, std::string_view bars_error) {
    auto fetched = test::run_task([&] {
      return indicators::fetch_sidecar_json(*state_, static_cast<uint16_t>(sidecar_.port()),
                                            "/intraday/timeline?date=2024-05-07");
    });
    EXPECT_EQ(fetched.status, status);
    // The head did arrive, so the fetch itself does not count as failed; only the payload tells of
    // the lost body.
    EXPECT_TRUE(fetched.error.is_null()) << fetched.error;
    EXPECT_EQ(fetched.payload, json({{"errmsg", ""}, {"s", "error"}}));
    EXPECT_EQ(fetched.headers["x-orvanta-intraday-engine"], "python-intraday-sidecar");
    // The same range and count as the route's own minute request: 9:00 to 15:30 and 360 bars.
    const indicators::SourceCapabilitiesQuery minutes{"000001", "1", china(9, 0), china(15, 30), 360};
    auto bars = test::run_task([&] { return indicators::fetch_source_capabilities(*state_, minutes); });
    ASSERT_FALSE(bars.has_value());
    EXPECT_TRUE(bars.error().starts_with(bars_error)) << bars.error();
  }

  json timeline_ = {{"s", "ok"}, {"from", "sidecar"}};
};

TEST_F(IntradayRoutesTest, NativeDayOnlyOnEqualCanonicalBytes) {
  start();
  json day = native_day();
  // Thirty bars go in and 240 points come out, as many as four trading hours have minutes.
  ASSERT_EQ(day["points"].size(), 240u);
  timeline_ = day;
  timeline_["request_id"] = "r-1";  // outside the canonical keys
  auto r = get("/intraday/timeline?date=2024-05-07&symbol=%20sz:000001%20");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "x-orvanta-intraday-engine"), "inproc-native-historical-day");
  EXPECT_EQ(header(r, "x-orvanta-intraday-baseline"), "python-verified");
  // The body lacks the sidecar's request_id, which shows that the in-process day was sent and not
  // the sidecar's text.
  EXPECT_EQ(r.body, indicators::stable_json_bytes(day));
  auto caps = sidecar_requests("/history/shadow/source-capabilities");
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0].target, "/history/shadow/source-capabilities?symbol=000001&detail=1&resolution=1"
                            "&include_latest_day=0&include_native_history=1&from=" +
                                std::to_string(china(9, 0)) + "&to=" + std::to_string(china(15, 30)) +
                                "&countback=360");
  EXPECT_EQ(fake_query(caps[1])["countback"], "700");
  EXPECT_EQ(fake_query(caps[1])["from"], std::to_string((kPastDay - 900) * 86400));

  // One avg_price off in the fourth decimal: the sidecar's answer is served (it is asked twice).
  timeline_["points"][5]["avg_price"] = timeline_["points"][5]["avg_price"].get<double>() + 0.0001;
  auto off = get("/intraday/timeline?date=2024-05-07&symbol=000001");
  EXPECT_EQ(header(off, "x-orvanta-intraday-engine"), "python-intraday-sidecar");
  EXPECT_EQ(json::parse(off.body)["request_id"], "r-1");
  // One request from the matching call and two from this one: the first for the comparison, the
  // second to answer the client.
  EXPECT_EQ(sidecar_requests("/intraday/timeline").size(), 3u);

  // The sidecar's own "error" is never replaced.
  timeline_ = day;
  // Only s changes, so the points still agree and the status alone decides.
  timeline_["s"] = "error";
  auto error = get("/intraday/timeline?date=2024-05-07&symbol=000001");
  EXPECT_EQ(header(error, "x-orvanta-intraday-engine"), "python-intraday-sidecar");
}

TEST_F(IntradayRoutesTest, TodayBadDatesAndUnknownSymbolsAreForwardedAtOnce) {
  start();
  // In order: no date, today, a wrong separator, a blank date, and a past day with a symbol
  // outside the catalog.
  for (const char* query : {"", "?date=2024-05-08", "?date=2024/05/07", "?date=%20", "?date=2024-05-07&symbol=999999"}) {
    auto r = get(std::string("/intraday/timeline") + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(json::parse(r.body)["from"], "sidecar") << query;
    EXPECT_EQ(header(r, "x-orvanta-intraday-engine"), "python-intraday-sidecar") << query;
  }
  // The decision to forward comes before the bars are requested, so these calls cost nothing
  // beyond the forwarded one.
  EXPECT_TRUE(sidecar_requests("/history/shadow/source-capabilities").empty());
}

// Nothing listens on the port, so no reply head ever arrives. The report itself still answers 200
// and describes the failure inside.
TEST_F(IntradayRoutesTest, ShadowReportWithTheSidecarDown) {
  start(static_cast<uint16_t>(test::free_loopback_port()));
  auto r = get("/intraday/timeline/shadow/compare?date=2024-05-07");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "x-orvanta-intraday-shadow-engine"), "inproc-shadow-compare");
  json report = json::parse(r.body);
  EXPECT_EQ(report["path"], "/intraday/timeline?date=2024-05-07");
  // Status 0 stands for a sidecar that sent no head. The shadow side below reports 502 for the
  // same failure, as its answer went through the forwarding path.
  EXPECT_EQ(report["python_baseline"]["status"], 0);
  EXPECT_TRUE(report["python_baseline"]["error"].is_string());
  EXPECT_EQ(report["python_baseline"]["payload_status"], "error");
  EXPECT_EQ(report["inproc_shadow"]["engine"], "python-intraday-sidecar");
  EXPECT_EQ(report["inproc_shadow"]["status"], 502);
  // Both canonical payloads hold only s "error": equal, whatever their messages.
  EXPECT_EQ(report["comparison"]["stable_payload_equal"], true);
  EXPECT_EQ(report["inproc_shadow"]["stable_hash"], report["python_baseline"]["stable_hash"]);
  const json& native = report["inproc_native_historical_day"];
  EXPECT_EQ(native["status"], "error");
  // The minute bars could not be fetched, so the native day ends with a reason of its own before
  // anything is compared.
  EXPECT_EQ(native["reason"], "minute_history_unavailable");
  EXPECT_EQ(native["eligible"], false);
  EXPECT_EQ(report["readiness"]["blockers"], json::array({"intraday_stateful_today_python_bridge"}));
}

TEST_F(IntradayRoutesTest, ShadowReportWithoutDateAndWithAMatchingDay) {
  start();
  // Without a query the reported path is the bare route, and the native day is skipped because it
  // needs an explicit date.
  auto skipped = json::parse(get("/intraday/timeline/shadow/compare").body);
  EXPECT_EQ(skipped["path"], "/intraday/timeline");
  EXPECT_EQ(skipped["inproc_native_historical_day"]["status"], "skipped");
  EXPECT_EQ(skipped["inproc_native_historical_day"]["reason"], "missing_explicit_historical_date");
  EXPECT_EQ(skipped["comparison"]["stable_payload_equal"], true);  // both peers gave the sidecar's answer

  // The sidecar now returns the very day that the service builds, so the report has no first
  // difference to name.
  timeline_ = native_day();
  auto match = json::parse(get("/intraday/timeline/shadow/compare?date=2024-05-07").body);
  const json& native = match["inproc_native_historical_day"];
  EXPECT_EQ(native["status"], "match");
  EXPECT_EQ(native["point_count"], 240);
  EXPECT_EQ(native["first_diff"], "");
  EXPECT_EQ(native["date"], "2024-05-07");
  EXPECT_EQ(match["inproc_shadow"]["engine"], "inproc-native-historical-day");
}

// A sidecar whose body breaks off after the head (sent in a write of its own):
// the head's status and headers stay with an empty body, and the bars call
// reads that as a body that does not decode.
TEST_F(IntradayRoutesTest, BodiesCutAfterTheHeadKeepTheHeadsStatus) {
  // Both handlers read this object by reference, so each round changes what the sidecar sends
  // without registering anew.
  test::FakeReply cut;
  on("/intraday/timeline", [&](const test::FakeRequest&) { return cut; });
  on("/history/shadow/source-capabilities", [&](const test::FakeRequest&) { return cut; });
  start();
  for (int status : {200, 502}) {
    // 0 bytes ends the reply right after the head; 5 bytes lets the body begin and breaks it off
    // in mid-JSON.
    for (size_t kept : {size_t{0}, size_t{5}}) {
      SCOPED_TRACE(std::to_string(status) + " after " + std::to_string(kept) + " bytes");
      // A complete body would be valid and hold an empty list of bars, so the cut alone accounts
      // for the failure.
      cut = json_fake_reply({{"s", "ok"}, {"detail", {{"native_history_bars", json::array()}}}}, status);
      cut.headers.push_back({"X-Orvanta-Intraday-Engine", "python-intraday-sidecar"});
      cut.truncate_body_at = kept;
      expect_body_unread(status, "source capabilities invalid json: recv_failed");
    }
  }
}

// A sidecar body that stalls past the body limit, or runs past the byte limit,
// is one that cannot be read: the head's status and headers stay.
TEST_F(IntradayRoutesTest, BodiesPastTheirTimeOrByteLimitCountAsUnread) {
  test::FakeReply reply;
  on("/intraday/timeline", [&](const test::FakeRequest&) { return reply; });
  on("/history/shadow/source-capabilities", [&](const test::FakeRequest&) { return reply; });
  start();
  // Lowered to keep the test short: the 700 ms stall exceeds the 200 ms limit, and 8192 bytes of
  // padding exceed the 4096 allowed.
  options_->loopback_body = std::chrono::milliseconds(200);
  options_->loopback_body_bytes = 4096;
  const json answer = {{"s", "ok"}, {"detail", {{"native_history_bars", json::array({{{"t", 60}, {"c", 1}}})}}}};
  struct Case {
    const char* name;
    size_t padding;  // bytes of the body past its rows
    std::chrono::milliseconds stall;
    const char* bars_error;
  };
  const Case cases[] = {
      {"stalled", 0, std::chrono::milliseconds(700), "source capabilities json timeout"},
      {"over the byte limit", 8192, std::chrono::milliseconds(0), "source capabilities invalid json: body_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body = answer;
    body["padding"] = std::string(c.padding, 'p');
    // With an uncommon status such as 203, finding it in the result shows that it came from the
    // sidecar's head and not from a default.
    reply = json_fake_reply(body, 203);
    reply.headers.push_back({"X-Orvanta-Intraday-Engine", "python-intraday-sidecar"});
    if (c.stall.count() > 0) {
      // Half the body's length puts the pause inside the body, when the head has already been
      // sent.
      reply.dribble_bytes = reply.body.size() / 2;
      reply.dribble_delay = c.stall;
    }
    expect_body_unread(203, c.bars_error);
  }
}

// Two of the six entries are kept, as t has to be an integer that fits a signed 64-bit value. That
// drops the text, the bare 5, 1.5 and 18446744073709551615, which is 2^64 - 1. A negative time is
// accepted, and a null or absent field becomes empty.
TEST(IntradayFetchTest, NativeHistoryBarRows) {
  json answer = json::parse(R"({"s":"ok","detail":{"native_history_bars":[{"t":60,"c":10},{"t":"x"},5,{"t":1.5},
      {"t":-60,"v":null},{"t":18446744073709551615}]}})");
  auto rows = indicators::read_native_history_bars(answer);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (history::NativeBarRow{60, std::nullopt, std::nullopt, std::nullopt, 10.0}));
  EXPECT_EQ(rows[1].t, -60);
  EXPECT_FALSE(rows[1].v);
  // An answer that is not an object gives no rows instead of an exception.
  EXPECT_TRUE(indicators::read_native_history_bars(json::array()).empty());
  // Form encoding differs from plain percent-encoding of a URL: a blank becomes a plus sign, the
  // star stays, and the tilde is written as %7E.
  EXPECT_EQ(market::form_encode_component("SH 600000"), "SH+600000");
  EXPECT_EQ(market::form_encode_component("a&b*~"), "a%26b*%7E");
}

}  // namespace
}  // namespace orv
