/*
 * Pins down which live minute bars a trading day admits, the digest returned for them and the
 * error code for each kind of bad input. `bar` builds a valid bar and `check` runs it against the
 * embedded rules and calendar, so a case changes one thing and the code it gets points at that
 * change. `code` turns the result into plain text for the comparisons.
 */
#include "futures_handoff/futures_live_rows.hpp"

#include <gtest/gtest.h>

#include "canonical_json.hpp"
#include "derive/calendar_date.hpp"
#include "derive/rule_assets.hpp"
#include "futures_handoff/handoff_test_fixture.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

using testing::kAu;

// Turns a wall clock time at UTC+8 (28800 seconds) into an instant in seconds. 09:01 adds 541 * 60
// = 32460 seconds to that day's local midnight. The date must parse, since the result is
// dereferenced unchecked.
std::int64_t china(const char* day, int hour, int minute) {
  return midnight_instant(*parse_date_text(day), 28800) + (hour * 60 + minute) * 60;
}

// Symbol and trading date agree with the defaults of `check`, so a changed `t` tests the segments
// alone. `open_interest` stays unset, which the digest test relies on for its null.
RealtimeWireBar bar(std::int64_t t, const char* day = "2025-11-05") {
  RealtimeWireBar b;
  b.t = t;
  b.open = 600;
  b.high = 602;
  b.low = 599;
  b.close = 601;
  b.volume = 3;
  b.symbol = kAu;
  b.trading_date = day;
  return b;
}

Result<std::string> check(std::vector<RealtimeWireBar> rows, const char* canonical = kAu,
                          const char* day = "2025-11-05") {
  return validate_futures_live_rows(canonical, day, embedded_rules_identity_current(), embedded_calendar_identity(),
                                    rows);
}

std::string code(const Result<std::string>& r) { return r ? "" : r.error().code; }

// A segment leaves out its start and takes in its end: 21:00 is refused, while 02:30 and 15:00
// pass. The night before belongs to this day, so 22:00 passes on 4 November and fails on 5
// November.
TEST(FuturesLiveRows, SegmentsAdmitBarsOfTheTradingDay) {
  struct Case {
    const char* what;
    std::int64_t t;
    const char* code;
  };
  const Case cases[] = {
      {"22:00 of the previous open day (night)", china("2025-11-04", 22, 0), ""},
      {"00:30 after midnight of the night", china("2025-11-05", 0, 30), ""},
      {"02:30, the night's end", china("2025-11-05", 2, 30), ""},
      {"21:00, the night's start", china("2025-11-04", 21, 0), "futures_live_row_outside_trading_day"},
      {"09:01 of the day", china("2025-11-05", 9, 1), ""},
      {"15:00, the day's end", china("2025-11-05", 15, 0), ""},
      {"22:00 of the trading day itself", china("2025-11-05", 22, 0), "futures_live_row_outside_trading_day"},
      {"12:00, the noon break", china("2025-11-05", 12, 0), "futures_live_row_outside_trading_day"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(check({bar(c.t)})), c.code) << c.what;
}

TEST(FuturesLiveRows, DigestOfTheCanonicalRowsText) {
  // No rows is a valid input with a digest of its own, that of an empty array.
  EXPECT_EQ(*check({}), sha256_hex("[]"));
  RealtimeWireBar b = bar(china("2025-11-05", 9, 1));
  b.open = 3500;
  b.high = 3510.5;
  b.low = 3500;
  b.close = 3505;
  EXPECT_EQ(write_live_rows_text({b}),
            "[{\"close\":3505,\"high\":3510.5,\"low\":3500,\"open\":3500,\"open_interest\":null,\"symbol\":"
            "\"future:XSGE:AU2512\",\"t\":" +
                std::to_string(b.t) + ",\"trading_date\":\"2025-11-05\",\"volume\":3}]");
  EXPECT_EQ(*check({b}), sha256_hex(write_live_rows_text({b})));
}

TEST(FuturesLiveRows, IdentityAndOrderFailures) {
  auto first = bar(china("2025-11-05", 9, 1));
  // The same bar twice repeats its `t`, which is refused even though each bar is valid alone.
  EXPECT_EQ(code(check({first, first})), "futures_live_row_identity_invalid");
  auto unnamed = first;
  unnamed.symbol.reset();
  EXPECT_EQ(code(check({unnamed})), "futures_live_row_identity_invalid");
  // With no rows at all, these failures can only come from the instrument, the day or the rule
  // identity.
  EXPECT_EQ(code(check({}, "future:XSGE")), "futures_live_canonical_invalid");
  EXPECT_EQ(code(check({}, "equity:XSGE:AU2512")), "futures_live_canonical_invalid");
  EXPECT_EQ(code(check({}, "future:XSGE:ZZ2512")), "futures_live_rule_assignment_invalid");
  EXPECT_EQ(code(check({}, kAu, "2025-13-05")), "futures_live_trading_day_invalid");
  EXPECT_EQ(code(validate_futures_live_rows(kAu, "2025-11-05", testing::kHex(1), embedded_calendar_identity(), {})),
            "futures_live_rule_identity_mismatch");
}

TEST(FuturesLiveRows, CalendarHistoryCell) {
  auto doc = *JsonDocument::parse("{\"c\":[1,2.5,-3,\"x\"]}");
  EXPECT_EQ(*read_calendar_history_cell(doc.root(), 1, "c"), 2.5);
  EXPECT_EQ(*read_calendar_history_cell(doc.root(), 2, "c"), -3);
  EXPECT_FALSE(read_calendar_history_cell(doc.root(), 3, "c"));
  // Index 4 is one past the last of the four elements, and the next case names a column the object
  // lacks.
  EXPECT_FALSE(read_calendar_history_cell(doc.root(), 4, "c"));
  EXPECT_FALSE(read_calendar_history_cell(doc.root(), 0, "o"));
}

}  // namespace
}  // namespace cme
