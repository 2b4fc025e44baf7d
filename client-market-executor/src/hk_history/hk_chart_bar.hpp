// `HkChartBar`: one HK index futures chart bar or source row, held typed.
//
// The JSON form is an object whose members render in byte order of their
// names: `close`, `high`, `isBarClosed`, `low`, `open`, `open_interest`,
// `orvanta_bar_end`, `orvanta_bar_start`, `orvanta_hk_archive_close_span`,
// `orvanta_hk_coverage_gap`, `time` (Unix milliseconds), `tradingDate`,
// `volume`. Each known member is a small scalar that remembers whether it was
// absent, null, a boolean, an integer or a float, so a row read from a caller
// writes back as it came. Members of any other name, and known members whose
// value is not a scalar of their slot (a text `time`, an array `volume`), are
// carried in `extra` with their JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_reader.hpp"
#include "json_text_out.hpp"
#include "json_value.hpp"

namespace cme {

struct HkScalar {
  enum class Kind : std::uint8_t { kAbsent, kNull, kBool, kUInt, kInt, kFloat };
  Kind kind = Kind::kAbsent;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  };
  HkScalar() : u(0) {}
  static HkScalar null() { HkScalar s; s.kind = Kind::kNull; return s; }
  static HkScalar boolean(bool v) { HkScalar s; s.kind = Kind::kBool; s.b = v; return s; }
  static HkScalar integer(std::int64_t v);
  static HkScalar floating(double v) { HkScalar s; s.kind = Kind::kFloat; s.f = v; return s; }
  // A float when finite, else null (the writers' rule for built values).
  static HkScalar finite_or_null(double v);

  bool present() const { return kind != Kind::kAbsent; }
  bool is_null_or_absent() const { return kind == Kind::kAbsent || kind == Kind::kNull; }
  bool is_number() const { return kind == Kind::kUInt || kind == Kind::kInt || kind == Kind::kFloat; }
  bool is_true() const { return kind == Kind::kBool && b; }
  // The value when it is an integer inside the signed 64-bit range.
  std::optional<std::int64_t> as_i64() const;
  // Any number as a double; NaN for everything else.
  double as_double() const;
  // JSON value equality (absent and null differ here; callers fold them first).
  friend bool operator==(const HkScalar& a, const HkScalar& b);
};

struct HkChartBar {
  HkScalar close, high, is_bar_closed, low, open, open_interest, bar_end, bar_start, close_span, coverage_gap, time,
      volume;
  // `tradingDate`: present when `has_trading_date`; null when `trading_date_null`.
  bool has_trading_date = false;
  bool trading_date_null = false;
  std::string trading_date;
  std::vector<std::pair<std::string, JsonValue>> extra;  // ordered by name

  // The trading day text when `tradingDate` is a string.
  const std::string* trading_day() const {
    return has_trading_date && !trading_date_null ? &trading_date : nullptr;
  }
  void set_trading_date(std::string day) {
    has_trading_date = true;
    trading_date_null = false;
    trading_date = std::move(day);
  }
};

// Reads a row object into the typed form (any JSON value: a non-object gives
// a bar with nothing present, which every check then refuses).
HkChartBar hk_bar_from_json(const JsonValue& row);
HkChartBar hk_bar_from_ref(JsonRef row);
// The JSON value of a bar (for tests and small callers).
JsonValue hk_bar_to_json(const HkChartBar& bar);

// Appends the bar's object text in the given style.
void append_hk_bar(std::string& out, const HkChartBar& bar, TextForm style);
// Appends "[bar,bar,...]", spilling a digest stream between bars.
void append_hk_bars(TextOut& out, const std::vector<HkChartBar>& bars, TextForm style);

// True when time / 1000 < cutoff, the bar is not an archive close span and
// not marked as a coverage gap.
bool is_plain_hk_bar_before(std::int64_t cutoff, const HkChartBar& bar);

}  // namespace cme
