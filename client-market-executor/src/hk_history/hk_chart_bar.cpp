/*
 * Reads HK chart bars from JSON into typed slots and writes them back as object text. One table of
 * known names serves both ways: reading finds a member by binary search and sets its slot, and
 * writing walks the table and merges in the extra members. What fits no slot goes to extra, so it
 * is written back too. The HkScalar functions keep the kind of each value, which decides how it is
 * written and compared.
 */
#include "hk_history/hk_chart_bar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "canonical_json.hpp"

namespace cme {
namespace {

// The values index kBarSlotNames, so both lists must keep the same order; a new slot goes into
// each at the same place, before kSlotCount.
enum BarSlot : int {
  kSlotClose, kSlotHigh, kSlotIsBarClosed, kSlotLow, kSlotOpen, kSlotOpenInterest, kSlotBarEnd, kSlotBarStart,
  kSlotCloseSpan, kSlotCoverageGap, kSlotTime, kSlotTradingDate, kSlotVolume, kSlotCount
};

// Must stay sorted by byte: the binary search can miss names in an unsorted table, and
// append_hk_bar writes members in this order.
constexpr std::string_view kBarSlotNames[kSlotCount] = {
    "close", "high", "isBarClosed", "low", "open", "open_interest", "orvanta_bar_end", "orvanta_bar_start",
    "orvanta_hk_archive_close_span", "orvanta_hk_coverage_gap", "time", "tradingDate", "volume"};

// The search gives the first name not less than the one asked for, so equality still has to be
// checked: "pen" lands on "time" and gives -1.
int bar_slot_of(std::string_view name) {
  auto it = std::lower_bound(std::begin(kBarSlotNames), std::end(kBarSlotNames), name);
  return it != std::end(kBarSlotNames) && *it == name ? static_cast<int>(it - std::begin(kBarSlotNames)) : -1;
}

// tradingDate gets a null pointer because it is held as a text with two flags, not as a scalar;
// callers deal with kSlotTradingDate before they dereference.
HkScalar* bar_scalar_slot(HkChartBar& bar, int slot) {
  switch (slot) {
    case kSlotClose: return &bar.close;
    case kSlotHigh: return &bar.high;
    case kSlotIsBarClosed: return &bar.is_bar_closed;
    case kSlotLow: return &bar.low;
    case kSlotOpen: return &bar.open;
    case kSlotOpenInterest: return &bar.open_interest;
    case kSlotBarEnd: return &bar.bar_end;
    case kSlotBarStart: return &bar.bar_start;
    case kSlotCloseSpan: return &bar.close_span;
    case kSlotCoverageGap: return &bar.coverage_gap;
    case kSlotTime: return &bar.time;
    case kSlotVolume: return &bar.volume;
    default: return nullptr;
  }
}

const HkScalar* bar_scalar_slot(const HkChartBar& bar, int slot) {
  // The cast only reuses the switch above; the pointer goes back out as const and nothing is
  // written through it.
  return bar_scalar_slot(const_cast<HkChartBar&>(bar), slot);
}

// The style matters for floats alone. An absent scalar would read as null here, so append_hk_bar
// leaves absent slots out before calling this.
void append_bar_scalar(std::string& out, const HkScalar& s, TextForm style) {
  switch (s.kind) {
    case HkScalar::Kind::kAbsent:
    case HkScalar::Kind::kNull: out += "null"; return;
    case HkScalar::Kind::kBool: out += s.b ? "true" : "false"; return;
    case HkScalar::Kind::kUInt: append_u64(out, s.u); return;
    case HkScalar::Kind::kInt: append_i64(out, s.i); return;
    case HkScalar::Kind::kFloat: append_double(out, s.f, style); return;
  }
}

}  // namespace

HkScalar HkScalar::integer(std::int64_t v) {
  HkScalar s;
  // Equality compares kinds first, so the sign alone picks the kind: 0 and 5 are kUInt, -5 is
  // kInt.
  if (v < 0) {
    s.kind = Kind::kInt;
    s.i = v;
  } else {
    s.kind = Kind::kUInt;
    s.u = static_cast<std::uint64_t>(v);
  }
  return s;
}

// JSON has no number for infinity or NaN, so such a value becomes null.
HkScalar HkScalar::finite_or_null(double v) { return std::isfinite(v) ? floating(v) : null(); }

std::optional<std::int64_t> HkScalar::as_i64() const {
  if (kind == Kind::kInt) return i;
  // An unsigned value above 9223372036854775807 has no signed form and gives nothing, as does a
  // float, even 1.0.
  if (kind == Kind::kUInt && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

double HkScalar::as_double() const {
  switch (kind) {
    case Kind::kUInt: return static_cast<double>(u);
    case Kind::kInt: return static_cast<double>(i);
    case Kind::kFloat: return f;
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

bool operator==(const HkScalar& a, const HkScalar& b) {
  // Kinds must match before values do: an unsigned 1 and a float 1.0 are unequal.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case HkScalar::Kind::kAbsent:
    case HkScalar::Kind::kNull: return true;
    case HkScalar::Kind::kBool: return a.b == b.b;
    case HkScalar::Kind::kUInt: return a.u == b.u;
    case HkScalar::Kind::kInt: return a.i == b.i;
    case HkScalar::Kind::kFloat: return a.f == b.f;
  }
  return false;
}

HkChartBar hk_bar_from_json(const JsonValue& row) {
  HkChartBar bar;
  if (!row.is_object()) return bar;
  for (const auto& [name, v] : row.as_object()) {
    int slot = bar_slot_of(name);
    // A string or a null has a place in the typed form; a tradingDate of another type falls
    // through to extra below.
    if (slot == kSlotTradingDate) {
      if (v.type() == JsonType::kString) {
        bar.set_trading_date(v.as_string());
        continue;
      }
      if (v.is_null()) {
        bar.has_trading_date = true;
        bar.trading_date_null = true;
        continue;
      }
    } else if (HkScalar* s = slot >= 0 ? bar_scalar_slot(bar, slot) : nullptr) {
      // Texts, arrays and objects break out to extra and leave the slot absent, so as_i64 on a
      // text time gives nothing.
      switch (v.type()) {
        case JsonType::kNull: *s = HkScalar::null(); continue;
        case JsonType::kBool: *s = HkScalar::boolean(v.as_bool()); continue;
        // Set by hand because integer() takes a signed value and could not carry the upper half of
        // the unsigned range.
        case JsonType::kUInt: s->kind = HkScalar::Kind::kUInt; s->u = v.as_u64(); continue;
        case JsonType::kInt: s->kind = HkScalar::Kind::kInt; s->i = v.as_i64(); continue;
        case JsonType::kFloat: *s = HkScalar::floating(v.as_double()); continue;
        default: break;
      }
    }
    bar.extra.emplace_back(name, v);  // the object's order is already name order
  }
  return bar;
}

HkChartBar hk_bar_from_ref(JsonRef row) { return hk_bar_from_json(to_json_value(row)); }

JsonValue hk_bar_to_json(const HkChartBar& bar) {
  // Goes through the text so that append_hk_bar alone decides which members appear; text that does
  // not parse gives a default JsonValue.
  std::string text;
  append_hk_bar(text, bar, TextForm::kAnswer);
  auto doc = JsonDocument::parse(text);
  return doc ? to_json_value(doc->root()) : JsonValue();
}

void append_hk_bar(std::string& out, const HkChartBar& bar, TextForm style) {
  out += '{';
  bool first = true;
  std::size_t e = 0;
  // Writes the pending extras that sort before name and moves e past them, which needs extra to be
  // sorted. The comparison is strict, so the flush after the last slot passes each name with a
  // zero byte added, and the name itself then sorts before it.
  auto emit_extra_before = [&](std::string_view name) {
    while (e < bar.extra.size() && bar.extra[e].first < name) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, bar.extra[e].first);
      out += ':';
      if (style == TextForm::kCanonical) {
        append_canonical_json(out, bar.extra[e].second);
      } else {
        out += write_json(bar.extra[e].second);
      }
      ++e;
    }
  };
  for (int slot = 0; slot < kSlotCount; ++slot) {
    std::string_view name = kBarSlotNames[slot];
    bool present;
    if (slot == kSlotTradingDate) {
      present = bar.has_trading_date;
    } else {
      present = bar_scalar_slot(bar, slot)->present();
    }
    // Skipping leaves e alone, so an extra under this name, such as a text time, is still written
    // at its sorted place.
    if (!present) continue;
    emit_extra_before(name);
    // A known slot wins over an extra member of the same name.
    if (e < bar.extra.size() && bar.extra[e].first == name) ++e;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
    if (slot == kSlotTradingDate) {
      if (bar.trading_date_null) {
        out += "null";
      } else {
        append_json_string(out, bar.trading_date);
      }
    } else {
      append_bar_scalar(out, *bar_scalar_slot(bar, slot), style);
    }
  }
  while (e < bar.extra.size()) emit_extra_before(bar.extra[e].first + '\0');
  out += '}';
}

void append_hk_bars(TextOut& out, const std::vector<HkChartBar>& bars, TextForm style) {
  out.buf() += '[';
  for (std::size_t i = 0; i < bars.size(); ++i) {
    if (i) out.buf() += ',';
    append_hk_bar(out.buf(), bars[i], style);
    out.spill();
  }
  out.buf() += ']';
}

bool is_plain_hk_bar_before(std::int64_t cutoff, const HkChartBar& bar) {
  auto t = bar.time.as_i64();
  // Whole seconds are compared: a time of 1700000000999 counts as 1700000000, so it is before a
  // cutoff of 1700000001 but not before 1700000000. A time that is missing or not an integer gives
  // false.
  if (!t || *t / 1000 >= cutoff) return false;
  if (bar.close_span.is_true()) return false;
  return !bar.coverage_gap.is_true();
}

}  // namespace cme
