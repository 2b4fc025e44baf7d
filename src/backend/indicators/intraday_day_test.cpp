#include "backend/indicators/intraday_day.hpp"

#include <gtest/gtest.h>

#include "backend/indicators/intraday_compare.hpp"

namespace orv::indicators {
namespace {

using history::NativeBarRow;
using nlohmann::json;

constexpr int64_t kDate = 19850;  // 2024-05-07

int64_t at(int hour, int minute, int64_t date = kDate) { return *china_wall_clock_ts(date, hour, minute); }

NativeBarRow bar(int64_t t, double c, double v, double a) { return {t, c - 0.1, c + 0.2, c - 0.2, c, v, a}; }

TEST(IntradayDayTest, DatesAndWindows) {
  EXPECT_EQ(parse_trade_date("2024-05-07"), kDate);
  EXPECT_EQ(parse_trade_date("2024-5-7"), kDate);
  for (const char* bad : {"2024/05/06", "2024-02-30", "24-05-07", "2024-05-07x", "", "2024-13-01"})
    EXPECT_FALSE(parse_trade_date(bad)) << bad;
  EXPECT_EQ(format_trade_date(kDate), "2024-05-07");
  EXPECT_EQ(at(9, 30), 1715045400);  // 2024-05-07 01:30 UTC
  EXPECT_EQ(china_local_day(at(0, 0) - 1), kDate - 1);
}

TEST(IntradayDayTest, GoldenDay) {
  std::vector<NativeBarRow> minutes = {
      bar(at(9, 25), 10.0, 500, 5000),    // auction: no slot, but the first bar
      bar(at(9, 31), 10.5, 100, 1060),    // later in the input than 09:30
      bar(at(9, 30), 10.4, 200, 2080),
      bar(at(9, 32), 0.0, 50, 0),         // zero close: keeps the previous price; no amount: no average
      bar(at(11, 30), 11.0, 999, 9990),   // 11:30 and 15:00 are not slots
      bar(at(14, 58), 10.8, 300, 3240),   // closing auction
      bar(at(15, 0), 11.0, 999, 9990),
      bar(at(0, 30, kDate + 1), 9.0, 1, 9),  // 16:30 UTC on the day: the next day at +08:00
  };
  std::vector<NativeBarRow> daily = {
      {at(0, 0) - 86400 * 2, 9.0, 9.0, 9.0, 9.1, 1, 1},
      {at(0, 0) - 86400, 9.5, 9.5, 9.5, 9.9, 1, 1},
      {at(0, 0), 9.9, 9.9, 9.9, 10.8, 1, 1},
      {at(0, 0) + 86400, 9.9, 9.9, 9.9, 12.0, 1, 1},
  };
  json day = build_native_intraday_day("000001", "", "SZ", kDate, minutes, daily);
  ASSERT_EQ(day["points"].size(), 240u);
  const json& p = day["points"];
  EXPECT_EQ(p[0]["time"], "09:30");
  EXPECT_EQ(p[0]["ts"], at(9, 30));
  EXPECT_EQ(p[0]["price"], 10.4);
  EXPECT_EQ(p[0]["avg_price"], 10.4);
  EXPECT_EQ(p[1]["avg_price"], 10.4667);  // 3140 / 300
  EXPECT_EQ(p[2]["price"], 10.5);         // zero close shows the previous price
  EXPECT_EQ(p[2]["has_data"], true);
  EXPECT_EQ(p[2]["volume"], 50.0);
  EXPECT_EQ(p[2]["avg_price"], 10.4667);
  EXPECT_EQ(p[3]["has_data"], false);
  EXPECT_EQ(p[3]["open"], nullptr);
  EXPECT_EQ(p[119]["time"], "11:29");
  EXPECT_EQ(p[120]["time"], "13:00");
  EXPECT_EQ(p[236]["phase"], "trading");
  EXPECT_EQ(p[237]["time"], "14:57");
  EXPECT_EQ(p[237]["phase"], "closing_auction");
  EXPECT_EQ(p[238]["price"], 10.8);
  EXPECT_EQ(p[239]["time"], "14:59");

  EXPECT_EQ(day["name"], "000001");
  EXPECT_EQ(day["prev_close"], 9.9);  // the last daily bar before the day
  EXPECT_EQ(day["open"], 9.9);        // the 09:25 bar's open
  EXPECT_EQ(day["latest_price"], 10.8);
  EXPECT_EQ(day["high"], 10.8);
  EXPECT_EQ(day["low"], 10.4);
  EXPECT_EQ(day["closing_auction_volume"], 300.0);
  EXPECT_EQ(day["closing_auction_amount"], 3240.0);

  // Number kinds: floats written with a fraction, ts as an integer.
  std::string bytes = stable_json_bytes(day);
  EXPECT_NE(bytes.find(R"("auction_amount":0.0,"auction_volume":0.0)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("has_data":false,"high":null,"low":null,"open":null,"phase":"trading","price":10.5,"time":"09:33","ts":1715045580,"volume":0.0})"),
            std::string::npos)
      << bytes.substr(0, 900);
  EXPECT_EQ(canonical_intraday_payload(day), day);  // the native day is its own canonical form
}

TEST(IntradayDayTest, EmptyInputsStillGiveTheDay) {
  json day = build_native_intraday_day("600000", "Bank", "SH", kDate, {}, {});
  EXPECT_EQ(day["s"], "ok");
  EXPECT_EQ(day["name"], "Bank");
  EXPECT_EQ(day["prev_close"], nullptr);
  EXPECT_EQ(day["open"], nullptr);
  EXPECT_EQ(day["avg_price"], nullptr);
  for (const auto& point : day["points"]) {
    EXPECT_EQ(point["has_data"], false);
    EXPECT_EQ(point["price"], nullptr);
    EXPECT_EQ(point["amount"], 0.0);
  }
  // The only daily bar on or before the day is the day itself: its close is the previous close.
  std::vector<NativeBarRow> daily = {{at(0, 0), 1, 1, 1, 7.5, 1, 1}};
  EXPECT_EQ(build_native_intraday_day("600000", "", "SH", kDate, {}, daily)["prev_close"], 7.5);
  // No previous close: both take the first bar's open.
  std::vector<NativeBarRow> minutes = {bar(at(9, 30), 10.0, 1, 10)};
  json no_prev = build_native_intraday_day("600000", "", "SH", kDate, minutes, {});
  EXPECT_EQ(no_prev["prev_close"], 9.9);
  EXPECT_EQ(no_prev["open"], 9.9);
  // A bar at 01:00 +08:00 (17:00 UTC the day before) belongs to the day.
  std::vector<NativeBarRow> early = {bar(at(1, 0), 10.0, 1, 10)};
  EXPECT_EQ(build_native_intraday_day("600000", "", "SH", kDate, early, {})["open"], 9.9);
}

TEST(IntradayCompareTest, FirstJsonDiff) {
  struct Case {
    const char* left;
    const char* right;
    std::optional<std::string> diff;
  } cases[] = {
      {R"({"a":1})", R"([1])", R"($:value {"a":1}!=[1])"},
      {R"({"points":[1,2]})", R"({"points":[1]})", "$.points:len 2!=1"},
      {R"({"points":[{},{},{},{"price":10.5}]})", R"({"points":[{},{},{},{"price":10.51}]})",
       "$.points[3].price:value 10.5!=10.51"},
      {R"({"s":"ok"})", R"({"latest_price":1,"s":"ok"})", "$:key latest_price"},
      {R"({"avg_price":1,"s":"ok"})", R"({"avg_price":2,"latest_price":1,"s":"ok"})", "$.avg_price:value 1!=2"},
      {R"({"a":null})", R"({})", "$:key a"},
      {R"({"auction_volume":0})", R"({"auction_volume":0.0})", "$.auction_volume:value 0!=0.0"},
      {R"([])", R"([])", std::nullopt},
      {R"({"a":"x"})", R"({"a":"x"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(first_json_diff(json::parse(c.left), json::parse(c.right), "$"), c.diff) << c.left;
}

TEST(IntradayCompareTest, CanonicalFormAndHash) {
  json sidecar = json::parse(R"({"s":"ok","request_id":"r1","points":[{"ts":1,"x":2},3]})");
  EXPECT_EQ(canonical_intraday_payload(sidecar), json::parse(R"({"s":"ok","points":[{"ts":1}]})"));
  EXPECT_EQ(canonical_intraday_payload(json::array()), json::object());
  EXPECT_EQ(canonical_intraday_payload(json::parse(R"({"points":{}})")), json::object());
  EXPECT_EQ(stable_hash(""), "cbf29ce484222325");
  EXPECT_EQ(stable_hash("a"), "af63dc4c8601ec8c");
  // Number kinds decide equality of bytes.
  EXPECT_NE(stable_json_bytes(json::parse(R"({"v":0})")), stable_json_bytes(json::parse(R"({"v":0.0})")));
}

}  // namespace
}  // namespace orv::indicators
