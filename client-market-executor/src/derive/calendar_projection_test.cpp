#include "derive/calendar_projection.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace cme {
namespace {

using nlohmann::json;

constexpr const char* kAu = "future:XSGE:AU2512";

// A weekly history whose last bar lies on `td` (through that day), with the
// next open day given, and the daily value of `day` with one bar.
struct Projection {
  json history = {{"s", "ok"},
                  {"ov_futures_history",
                   {{"canonical_id", kAu},
                    {"resolution", "1W"},
                    {"through_trading_date", "2025-11-04"},
                    {"next_open_trading_date", "2025-11-05"},
                    {"rule_sha256", "r1"}}},
                  {"t", {1761955200, 1762214400}},
                  {"td", {20251031, 20251104}},
                  {"o", {500.0, 510.0}},
                  {"h", {520.0, 530.0}},
                  {"l", {490.0, 505.0}},
                  {"c", {515.0, 525.0}},
                  {"v", {100.0, 40.0}},
                  {"oi", {7000.0, 7100.0}}};
  json daily = {{"trading_day", "2025-11-05"},
                {"symbol", kAu},
                {"resolution", "1D"},
                {"completeness", "complete"},
                {"rule_sha256", "r1"},
                {"bars",
                 {{{"t", 1762300800}, {"open", 526.0}, {"high", 540.0}, {"low", 500.0}, {"close", 535.0},
                   {"volume", 30.0}, {"open_interest", 7200.0}}}}};
  std::string resolution = "1W";

  void dates(const char* through, const char* next, int td, const char* day) {
    history["ov_futures_history"]["through_trading_date"] = through;
    history["ov_futures_history"]["next_open_trading_date"] = next;
    history["td"][1] = td;
    daily["trading_day"] = day;
  }

  // The reply text, or "error:<code>".
  std::string run() const {
    const std::string h = history.dump(), d = daily.dump();
    auto hd = JsonDocument::parse(h);
    auto dd = JsonDocument::parse(d);
    auto r = project_calendar_bars(hd->root(), dd->root(), resolution);
    return r ? write_json(*r) : "error:" + r.error().code;
  }
  json reply() const { return json::parse(run()); }
};

TEST(CalendarProjection, RefusalsInStepOrder) {
  struct Case {
    const char* name;
    void (*edit)(Projection&);
    const char* code;
  };
  const Case cases[] = {
      {"1D is no derived resolution", [](Projection& p) { p.resolution = "1D"; }, "derived_edge_not_allowed"},
      {"minute base", [](Projection& p) { p.resolution = "5"; }, "calendar_resolution_invalid"},
      {"no identity, everything else missing too",
       [](Projection& p) {
         p.history = json::object();
         p.daily = json::object();
       },
       "calendar_identity_missing"},
      {"identity not an object", [](Projection& p) { p.history["ov_futures_history"] = "x"; },
       "calendar_identity_missing"},
      {"no trading day", [](Projection& p) { p.daily.erase("trading_day"); }, "calendar_trading_day_missing"},
      {"no through date", [](Projection& p) { p.history["ov_futures_history"].erase("through_trading_date"); },
       "calendar_history_day_missing"},
      {"history not ok", [](Projection& p) { p.history["s"] = "no_data"; }, "calendar_source_identity_mismatch"},
      {"other resolution", [](Projection& p) { p.history["ov_futures_history"]["resolution"] = "2W"; },
       "calendar_source_identity_mismatch"},
      {"other symbol", [](Projection& p) { p.daily["symbol"] = "future:XSGE:AU2602"; },
       "calendar_source_identity_mismatch"},
      {"daily not 1D", [](Projection& p) { p.daily["resolution"] = "1W"; }, "calendar_source_identity_mismatch"},
      {"incomplete day", [](Projection& p) { p.daily["completeness"] = "partial"; },
       "calendar_source_identity_mismatch"},
      {"rule only in the history", [](Projection& p) { p.daily.erase("rule_sha256"); },
       "calendar_source_identity_mismatch"},
      {"bad trading day", [](Projection& p) { p.daily["trading_day"] = "2025/11/05"; },
       "calendar_trading_day_invalid"},
      {"bad through date", [](Projection& p) { p.history["ov_futures_history"]["through_trading_date"] = "x"; },
       "calendar_history_day_invalid"},
      {"two daily rows", [](Projection& p) { p.daily["bars"].push_back(p.daily["bars"][0]); },
       "calendar_daily_invalid"},
      {"no daily row", [](Projection& p) { p.daily["bars"] = json::array(); }, "calendar_daily_invalid"},
      {"daily row of another day", [](Projection& p) { p.daily["bars"][0]["trading_date"] = "2025-11-04"; },
       "realtime_derived_bar_invalid"},
      {"invalid daily row before an empty history",
       [](Projection& p) {
         p.daily["bars"][0]["high"] = 1.0;
         p.history["t"] = json::array();
       },
       "realtime_derived_bar_invalid"},
      {"t not an array", [](Projection& p) { p.history["t"] = 5; }, "calendar_history_invalid"},
      {"td with a fraction", [](Projection& p) { p.history["td"][1] = 20251104.0; }, "calendar_history_invalid"},
      {"td too short", [](Projection& p) { p.history["td"] = {20251031}; }, "calendar_history_invalid"},
      {"td no date", [](Projection& p) { p.history["td"][1] = 20251341; }, "derived_trading_date_invalid"},
      {"t not an integer", [](Projection& p) { p.history["t"][1] = 1.5; }, "calendar_history_invalid"},
      {"close column short", [](Projection& p) { p.history["c"] = {1.0}; }, "calendar_history_invalid"},
      {"history bar at zero price", [](Projection& p) { p.history["l"][1] = 0.0; }, "realtime_derived_bar_invalid"},
      {"history high below close", [](Projection& p) { p.history["h"][1] = 520.0; },
       "realtime_derived_bar_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Projection p;
    c.edit(p);
    EXPECT_EQ(p.run(), std::string("error:") + c.code);
  }
}

TEST(CalendarProjection, EmptyRefreshAndProjectedForms) {
  struct Case {
    const char* name;
    void (*edit)(Projection&);
    json expected;
  };
  const json bar_h = {{"t", 1762214400}, {"open", 510.0},   {"high", 530.0},           {"low", 505.0},
                      {"close", 525.0},  {"volume", 40.0},  {"open_interest", 7100.0}, {"trading_date", "2025-11-04"},
                      {"symbol", kAu}};
  const Case cases[] = {
      {"day before the history's end", [](Projection& p) { p.daily["trading_day"] = "2025-11-03"; },
       {{"s", "ok"}, {"bars", json::array()}}},
      {"after the end, not the next open day", [](Projection& p) { p.daily["trading_day"] = "2025-11-06"; },
       {{"s", "ok"}, {"bars", json::array()}, {"refresh_history", true}}},
      {"no next open day", [](Projection& p) { p.history["ov_futures_history"].erase("next_open_trading_date"); },
       {{"s", "ok"}, {"bars", json::array()}, {"refresh_history", true}}},
      {"empty history", [](Projection& p) { p.history["t"] = json::array(); },
       {{"s", "ok"}, {"bars", json::array()}, {"refresh_history", true}}},
      {"same day, same period: the history's own last bar",
       [](Projection& p) {
         p.daily["trading_day"] = "2025-11-04";
         p.daily["bars"][0]["t"] = 1762214400;
       },
       {{"s", "ok"}, {"bars", {bar_h}}, {"replace_last", true}}},
      {"same day, another period",
       [](Projection& p) {
         p.dates("2025-11-10", "2025-11-11", 20251107, "2025-11-10");
         p.daily["bars"][0]["t"] = 1762732800;
       },
       {{"s", "ok"}, {"bars", json::array()}, {"replace_last", false}}},
      {"rule identity absent on both sides",
       [](Projection& p) {
         p.daily.erase("rule_sha256");
         p.history["ov_futures_history"].erase("rule_sha256");
         p.daily["trading_day"] = "2025-11-03";
       },
       {{"s", "ok"}, {"bars", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Projection p;
    c.edit(p);
    EXPECT_EQ(p.reply(), c.expected);
  }
}

TEST(CalendarProjection, NextDayMergesOnlyInsideThePeriod) {
  // Tuesday to Wednesday: one week, merged.
  Projection p;
  json merged = p.reply();
  EXPECT_EQ(merged["replace_last"], true);
  EXPECT_EQ(merged["bars"][0], json({{"t", 1762300800},
                                     {"open", 510.0},
                                     {"high", 540.0},
                                     {"low", 500.0},
                                     {"close", 535.0},
                                     {"volume", 70.0},
                                     {"open_interest", 7200.0},
                                     {"trading_date", "2025-11-05"},
                                     {"symbol", kAu}}));

  // Friday to Monday: another week, the daily row unmerged.
  Projection q;
  q.dates("2025-11-07", "2025-11-10", 20251107, "2025-11-10");
  q.daily["bars"][0]["t"] = 1762732800;
  json fresh = q.reply();
  EXPECT_EQ(fresh["replace_last"], false);
  EXPECT_EQ(fresh["bars"][0]["open"], 526.0);
  EXPECT_EQ(fresh["bars"][0]["volume"], 30.0);
  EXPECT_EQ(fresh["bars"][0]["symbol"], kAu);

  // "2D" and "1M" are derived day resolutions too.
  for (const char* res : {"2D", "1M"}) {
    Projection r;
    r.resolution = res;
    r.history["ov_futures_history"]["resolution"] = res;
    EXPECT_EQ(r.reply()["s"], "ok") << res;
  }
}

TEST(CalendarProjection, VolumeMergeTable) {
  struct Case {
    double h_volume, d_volume;
    double open, high, low, close, volume;
  };
  // H: 510/530/505/525; D: 526/540/500/535.
  const Case cases[] = {
      {40, 30, 510, 540, 500, 535, 70},
      {40, 0, 510, 530, 505, 525, 40},
      {0, 30, 526, 540, 500, 535, 30},
      {0, 0, 510, 540, 500, 535, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h_volume) + "/" + std::to_string(c.d_volume));
    Projection p;
    p.history["v"][1] = c.h_volume;
    p.daily["bars"][0]["volume"] = c.d_volume;
    json bar = p.reply()["bars"][0];
    EXPECT_EQ(bar["open"], c.open);
    EXPECT_EQ(bar["high"], c.high);
    EXPECT_EQ(bar["low"], c.low);
    EXPECT_EQ(bar["close"], c.close);
    EXPECT_EQ(bar["volume"], c.volume);
    EXPECT_EQ(bar["t"], 1762300800);  // the daily row's time
    EXPECT_EQ(bar["open_interest"], 7200.0);
  }
}

TEST(CalendarProjection, HistoryWithoutOpenInterestGivesNull) {
  Projection p;
  p.history.erase("oi");
  p.daily["trading_day"] = "2025-11-04";
  p.daily["bars"][0]["t"] = 1762214400;
  json bar = p.reply()["bars"][0];
  EXPECT_TRUE(bar["open_interest"].is_null());
  EXPECT_EQ(bar["trading_date"], "2025-11-04");
}

}  // namespace
}  // namespace cme
