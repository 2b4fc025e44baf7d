#include "derive/calendar_projection.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "derive/derived_resolution.hpp"
#include "derive/realtime_derivation.hpp"
#include "derive/rule_assets.hpp"
#include "futures_handoff/futures_live_rows.hpp"
#include "realtime_wire_bar.hpp"
#include "trading_date.hpp"

namespace cme {
namespace {

// The last member of that name (an object's repeated member keeps its last
// value), or none for a missing member or a value that is not an object.
std::optional<JsonRef> calendar_projection_member(std::optional<JsonRef> object, std::string_view name) {
  if (!object || !object->is_object()) return std::nullopt;
  std::optional<JsonRef> found;
  for (auto m : object->members()) {
    if (m.key() == name) found = m.value;
  }
  return found;
}

std::optional<std::string_view> calendar_projection_text(std::optional<JsonRef> object, std::string_view name) {
  auto v = calendar_projection_member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->string_value();
}

bool calendar_projection_text_is(std::optional<JsonRef> object, std::string_view name, std::string_view expected) {
  auto t = calendar_projection_text(object, name);
  return t && *t == expected;
}

// The member as a JSON value; absent counts as null.
JsonValue calendar_projection_value(std::optional<JsonRef> object, std::string_view name) {
  auto v = calendar_projection_member(object, name);
  return v ? to_json_value(*v) : JsonValue();
}

// Element `index` of an array member when it is a JSON integer in the signed
// 64-bit range (a number with a fraction or exponent is not).
std::optional<std::int64_t> calendar_projection_integer_at(std::optional<JsonRef> column, std::size_t index) {
  if (!column || !column->is_array() || column->size() <= index) return std::nullopt;
  ElementCursor cursor(*column);
  for (std::size_t i = 0; i < index; ++i) cursor.next();
  JsonRef e = *cursor.next();
  if (e.type() == JsonType::kInt) return e.int_value();
  if (e.type() == JsonType::kUInt && e.uint_value() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(e.uint_value());
  }
  return std::nullopt;
}

std::optional<double> calendar_projection_number_at(std::optional<JsonRef> column, std::size_t index) {
  if (!column || !column->is_array() || column->size() <= index) return std::nullopt;
  ElementCursor cursor(*column);
  for (std::size_t i = 0; i < index; ++i) cursor.next();
  JsonRef e = *cursor.next();
  if (!e.is_number()) return std::nullopt;
  return e.number_value();
}

JsonValue calendar_projection_reply(JsonValue::Array bars) {
  JsonValue out = JsonValue::object();
  out.set("s", "ok");
  out.set("bars", JsonValue(std::move(bars)));
  return out;
}

JsonValue calendar_projection_projected(std::optional<RealtimeWireBar> bar, bool replace_last) {
  JsonValue::Array bars;
  if (bar) bars.push_back(write_realtime_wire_bar(*bar));
  JsonValue out = calendar_projection_reply(std::move(bars));
  out.set("replace_last", replace_last);
  return out;
}

// The daily row D merged into the last history bar H of the same period; the
// row keeps D's `t` and open interest.
RealtimeWireBar calendar_projection_merge(const RealtimeWireBar& h, RealtimeWireBar d) {
  const bool h_traded = h.volume > 0;
  const bool d_traded = d.volume > 0;
  if (h_traded && d_traded) {
    d.open = h.open;
    d.high = std::max(h.high, d.high);
    d.low = std::min(h.low, d.low);
    d.volume = h.volume + d.volume;
  } else if (h_traded) {
    d.open = h.open;
    d.high = h.high;
    d.low = h.low;
    d.close = h.close;
    d.volume = h.volume;
  } else if (!d_traded) {
    d.open = h.open;
    d.high = std::max(h.high, d.high);
    d.low = std::min(h.low, d.low);
    d.volume = 0;
  }
  return d;
}

}  // namespace

Result<JsonValue> project_calendar_bars(JsonRef history, JsonRef daily, std::string_view resolution) {
  auto parsed = parse_chart_resolution(resolution);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->base_resolution != "1D") return fail("calendar_resolution_invalid");

  std::optional<JsonRef> meta = calendar_projection_member(history, "ov_futures_history");
  if (meta && !meta->is_object()) meta.reset();
  const std::optional<JsonRef> day_value = daily;

  auto canonical = calendar_projection_text(meta, "canonical_id");
  if (!canonical) return fail("calendar_identity_missing");
  auto trading_day_text = calendar_projection_text(day_value, "trading_day");
  if (!trading_day_text) return fail("calendar_trading_day_missing");
  auto through_text = calendar_projection_text(meta, "through_trading_date");
  if (!through_text) return fail("calendar_history_day_missing");

  const bool same_source =
      calendar_projection_text_is(history, "s", "ok") && calendar_projection_text_is(meta, "resolution", resolution) &&
      calendar_projection_text_is(day_value, "symbol", *canonical) &&
      calendar_projection_text_is(day_value, "resolution", "1D") &&
      calendar_projection_text_is(day_value, "completeness", "complete") &&
      calendar_projection_value(day_value, "rule_sha256") == calendar_projection_value(meta, "rule_sha256");
  if (!same_source) return fail("calendar_source_identity_mismatch");

  auto trading_day = parse_iso_trading_date(*trading_day_text, "calendar_trading_day_invalid");
  if (!trading_day) return std::unexpected(trading_day.error());
  auto through = parse_iso_trading_date(*through_text, "calendar_history_day_invalid");
  if (!through) return std::unexpected(through.error());

  if (*trading_day < *through) return calendar_projection_reply({});
  const bool same_day = *trading_day == *through;
  if (!same_day && !calendar_projection_text_is(meta, "next_open_trading_date", *trading_day_text)) {
    JsonValue out = calendar_projection_reply({});
    out.set("refresh_history", true);
    return out;
  }

  // The daily row: exactly one valid wire row.
  auto bars_member = calendar_projection_member(day_value, "bars");
  if (!bars_member) return fail("calendar_daily_invalid");
  auto rows = read_realtime_wire_bars(*bars_member);
  if (!rows || rows->size() != 1) return fail("calendar_daily_invalid");
  RealtimeWireBar daily_row = std::move(rows->front());
  if (auto ok = validate_realtime_bar(daily_row, *canonical, *trading_day_text); !ok) {
    return std::unexpected(ok.error());
  }

  auto times = calendar_projection_member(history, "t");
  if (!times || !times->is_array()) return fail("calendar_history_invalid");
  if (times->size() == 0) {
    JsonValue out = calendar_projection_reply({});
    out.set("refresh_history", true);
    return out;
  }
  const std::size_t last = times->size() - 1;
  auto last_td = calendar_projection_integer_at(calendar_projection_member(history, "td"), last);
  if (!last_td) return fail("calendar_history_invalid");
  auto last_date = parse_yyyymmdd_date(static_cast<std::int32_t>(*last_td));
  if (!last_date) return std::unexpected(last_date.error());

  auto p1 = derived_period_start_date(resolution, date_to_yyyymmdd(*last_date));
  if (!p1) return std::unexpected(p1.error());
  auto p2 = derived_period_start_date(resolution, date_to_yyyymmdd(*trading_day));
  if (!p2) return std::unexpected(p2.error());
  const bool same_period = *p1 == *p2;

  auto last_t = calendar_projection_integer_at(times, last);
  if (!last_t) return fail("calendar_history_invalid");
  double cells[5];
  const char* columns[5] = {"o", "h", "l", "c", "v"};
  for (int i = 0; i < 5; ++i) {
    auto cell = read_calendar_history_cell(history, last, columns[i]);
    if (!cell) return std::unexpected(cell.error());
    cells[i] = *cell;
  }
  RealtimeWireBar last_bar;
  last_bar.t = *last_t;
  last_bar.open = cells[0];
  last_bar.high = cells[1];
  last_bar.low = cells[2];
  last_bar.close = cells[3];
  last_bar.volume = cells[4];
  last_bar.open_interest = calendar_projection_number_at(calendar_projection_member(history, "oi"), last);
  last_bar.trading_date = format_date_text(*last_date);
  last_bar.symbol = std::string(*canonical);
  if (auto ok = validate_realtime_bar(last_bar, *canonical, *last_bar.trading_date); !ok) {
    return std::unexpected(ok.error());
  }

  if (same_day) {
    if (same_period) return calendar_projection_projected(std::move(last_bar), true);
    return calendar_projection_projected(std::nullopt, false);
  }
  RealtimeWireBar row = same_period ? calendar_projection_merge(last_bar, std::move(daily_row)) : std::move(daily_row);
  row.trading_date = std::string(*trading_day_text);
  row.symbol = std::string(*canonical);
  return calendar_projection_projected(std::move(row), same_period);
}

}  // namespace cme
