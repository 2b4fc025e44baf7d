#include "futures_window/window_rows.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace cme {
namespace {

// An answer of two rows on 2025-09-22 and 2025-09-23.
JsonValue window_rows_answer() {
  JsonValue a = JsonValue::object();
  a.set("s", "ok");
  a.set("t", JsonValue::Array{1758524400, 1758610800});
  a.set("td", JsonValue::Array{20250922, 20250923});
  a.set("o", JsonValue::Array{10, 11.5});
  a.set("h", JsonValue::Array{12, 12.5});
  a.set("l", JsonValue::Array{9, 10.5});
  a.set("c", JsonValue::Array{11, 12});
  a.set("v", JsonValue::Array{100, 200});
  a.set("oi", JsonValue::Array{5000, "x"});
  return a;
}

TEST(WindowRows, ReadsHistoryAnswersRowByRow) {
  auto rows = read_history_answer_rows(window_rows_answer());
  ASSERT_TRUE(rows) << rows.error().code;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].t, 1758524400);
  EXPECT_EQ((*rows)[0].trading_date, "2025-09-22");
  EXPECT_EQ((*rows)[0].open_interest, 5000.0);
  EXPECT_EQ((*rows)[1].open_interest, std::nullopt);  // not a number: no open interest
  EXPECT_DOUBLE_EQ((*rows)[1].open, 11.5);
  EXPECT_EQ((*rows)[1].symbol, std::nullopt);

  using Spoil = std::function<void(JsonValue&)>;
  struct Case {
    const char* name;
    Spoil spoil;
    const char* code;  // empty: no rows
  };
  const Case cases[] = {
      {"no_data with arrays", [](JsonValue& a) { a.set("s", "no_data"); }, ""},
      {"empty t", [](JsonValue& a) { a.set("t", JsonValue::array()); }, ""},
      {"ok without t", [](JsonValue& a) { a.as_object().erase("t"); }, "futures_window_history_invalid"},
      {"not an object", [](JsonValue& a) { a = JsonValue::array(); }, "futures_window_history_invalid"},
      {"td 30 February", [](JsonValue& a) { a["td"].as_array()[1] = 20250230; }, "futures_window_day_invalid"},
      {"td negative", [](JsonValue& a) { a["td"].as_array()[1] = -20250923; }, "futures_window_day_invalid"},
      {"td as a float", [](JsonValue& a) { a["td"].as_array()[1] = 20250923.0; }, "futures_window_history_invalid"},
      {"td missing", [](JsonValue& a) { a["td"].as_array().pop_back(); }, "futures_window_history_invalid"},
      {"t fractional", [](JsonValue& a) { a["t"].as_array()[0] = 1.5; }, "futures_window_history_invalid"},
      {"v missing", [](JsonValue& a) { a["v"].as_array().pop_back(); }, "futures_window_history_invalid"},
      {"v not a number", [](JsonValue& a) { a["v"].as_array()[0] = "100"; }, "futures_window_history_invalid"},
      {"o not finite", [](JsonValue& a) { a["o"].as_array()[0] = std::nan(""); }, "futures_window_history_invalid"},
  };
  for (const Case& c : cases) {
    JsonValue a = window_rows_answer();
    c.spoil(a);
    const auto got = read_history_answer_rows(a);
    if (*c.code == '\0') {
      ASSERT_TRUE(got) << c.name;
      EXPECT_TRUE(got->empty()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().code, c.code) << c.name;
    }
  }
  // Without `oi` a row is valid.
  JsonValue no_oi = window_rows_answer();
  no_oi.as_object().erase("oi");
  EXPECT_TRUE(read_history_answer_rows(no_oi));
}

TEST(WindowRows, WritesArraysBackWithNullsForMissingValues) {
  auto rows = *read_history_answer_rows(window_rows_answer());
  rows[1].high = std::nan("");
  rows.push_back(RealtimeWireBar{1758697200, 1, 1, 1, 1, 1, std::nullopt, std::nullopt, "XSGE"});
  JsonValue out = JsonValue::object();
  ASSERT_TRUE(write_window_arrays(out, rows));
  EXPECT_EQ(write_json(out),
            "{\"c\":[11.0,12.0,1.0],\"h\":[12.0,null,1.0],\"l\":[9.0,10.5,1.0],\"o\":[10.0,11.5,1.0],"
            "\"oi\":[5000.0,null,null],\"t\":[1758524400,1758610800,1758697200],\"td\":[20250922,20250923,null],"
            "\"v\":[100.0,200.0,1.0]}");
  rows[0].trading_date = "2025-02-30";
  EXPECT_EQ(write_window_arrays(out, rows).error().code, "futures_window_day_invalid");
}

SourceRow window_rows_source(std::int32_t trading_date) {
  SourceRow r;
  r.t = trading_date;
  r.trading_date = trading_date;
  return r;
}

TEST(WindowRows, ThroughDateSpanAndCurrentPeriodTail) {
  std::vector<SourceRow> rows{window_rows_source(20250922), window_rows_source(20250923), window_rows_source(20250925)};
  auto kept = rows;
  EXPECT_EQ(parse_history_through_date(kept, std::nullopt), false);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(parse_history_through_date(kept, "2025-09-23"), true);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(parse_history_through_date(kept, "2025-09-31").error().code, "web_history_through_invalid");

  const std::vector<std::int32_t> verified{20250919, 20250922, 20250924, 20250926, 20250929};
  EXPECT_EQ(no_trade_dates_in_span(verified, rows, 20250926), (std::vector<std::int32_t>{20250924, 20250926}));
  EXPECT_TRUE(no_trade_dates_in_span(verified, {}, 20250926).empty());

  // 2025-09-29 starts a new week: only its row and the days from its start stay.
  std::vector<SourceRow> week = rows;
  week.push_back(window_rows_source(20250929));
  auto tail = select_current_period_tail("1W", week, verified);
  ASSERT_TRUE(tail) << tail.error().code;
  ASSERT_EQ(tail->rows.size(), 1u);
  EXPECT_EQ(tail->rows[0].trading_date, 20250929);
  EXPECT_EQ(tail->no_trade_dates, std::vector<std::int32_t>{20250929});
  EXPECT_EQ(tail->forming_trading_day, std::nullopt);
  auto day = select_current_period_tail("1D", rows, verified);
  ASSERT_TRUE(day);
  EXPECT_EQ(day->rows.size(), 1u);
  EXPECT_TRUE(select_current_period_tail("1W", {}, verified)->rows.empty());

  EXPECT_EQ(write_json(write_futures_calendar_basis(std::nullopt)), "null");
  EXPECT_EQ(write_json(write_futures_calendar_basis(FuturesCalendarBasis{})),
            "{\"forming_trading_day\":null,\"no_trade_dates\":[],\"rows\":[]}");
}

}  // namespace
}  // namespace cme
