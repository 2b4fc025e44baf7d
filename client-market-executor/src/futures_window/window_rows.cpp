#include "futures_window/window_rows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "back_adjustment/back_adjustment.hpp"
#include "derive/derived_resolution.hpp"
#include "trading_date.hpp"

namespace cme {

namespace {

const JsonValue* window_rows_element(const JsonValue& answer, std::string_view name, std::size_t i) {
  const auto it = answer.as_object().find(name);
  if (it == answer.as_object().end() || !it->second.is_array() || i >= it->second.as_array().size()) return nullptr;
  return &it->second.as_array()[i];
}

std::optional<double> window_rows_number(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->type()) {
    case JsonType::kUInt: return static_cast<double>(v->as_u64());
    case JsonType::kInt: return static_cast<double>(v->as_i64());
    case JsonType::kFloat: return v->as_double();
    default: return std::nullopt;
  }
}

JsonValue window_rows_finite(double d) { return std::isfinite(d) ? JsonValue(d) : JsonValue(); }

}  // namespace

Result<RealtimeWireBar> read_compact_window_rows(const JsonValue& answer, std::size_t i) {
  const JsonValue* td = window_rows_element(answer, "td", i);
  if (td == nullptr || (td->type() != JsonType::kUInt && td->type() != JsonType::kInt)) {
    return fail("futures_window_history_invalid");
  }
  if (td->type() == JsonType::kInt || td->as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("futures_window_day_invalid");
  }
  const auto day = parse_yyyymmdd_date(static_cast<std::int32_t>(td->as_u64()));
  if (!day) return fail("futures_window_day_invalid");
  const JsonValue* t = window_rows_element(answer, "t", i);
  RealtimeWireBar bar;
  if (t != nullptr && t->type() == JsonType::kInt) {
    bar.t = t->as_i64();
  } else if (t != nullptr && t->type() == JsonType::kUInt &&
             t->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    bar.t = static_cast<std::int64_t>(t->as_u64());
  } else {
    return fail("futures_window_history_invalid");
  }
  double* targets[] = {&bar.open, &bar.high, &bar.low, &bar.close, &bar.volume};
  const std::string_view names[] = {"o", "h", "l", "c", "v"};
  for (std::size_t k = 0; k < 5; ++k) {
    const auto n = window_rows_number(window_rows_element(answer, names[k], i));
    if (!n || !std::isfinite(*n)) return fail("futures_window_history_invalid");
    *targets[k] = *n;
  }
  bar.open_interest = window_rows_number(window_rows_element(answer, "oi", i));
  bar.trading_date = format_date_text(*day);
  return bar;
}

Result<std::vector<RealtimeWireBar>> read_history_answer_rows(const JsonValue& answer) {
  if (!answer.is_object()) return fail("futures_window_history_invalid");
  const auto& members = answer.as_object();
  const auto s = members.find("s");
  if (s != members.end() && s->second.type() == JsonType::kString && s->second.as_string() == "no_data") {
    return std::vector<RealtimeWireBar>{};
  }
  const auto t = members.find("t");
  if (t == members.end() || !t->second.is_array()) return fail("futures_window_history_invalid");
  std::vector<RealtimeWireBar> rows;
  rows.reserve(t->second.as_array().size());
  for (std::size_t i = 0; i < t->second.as_array().size(); ++i) {
    auto row = read_compact_window_rows(answer, i);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

Result<void> write_window_arrays(JsonValue& answer, std::span<const RealtimeWireBar> rows) {
  JsonValue::Array t, o, h, l, c, v, oi, td;
  for (JsonValue::Array* column : {&t, &o, &h, &l, &c, &v, &oi, &td}) column->reserve(rows.size());
  for (const RealtimeWireBar& r : rows) {
    if (r.trading_date) {
      const auto day = parse_date_text(*r.trading_date);
      if (!day) return fail("futures_window_day_invalid");
      td.emplace_back(date_to_yyyymmdd(*day));
    } else {
      td.emplace_back(nullptr);
    }
    t.emplace_back(r.t);
    o.push_back(window_rows_finite(r.open));
    h.push_back(window_rows_finite(r.high));
    l.push_back(window_rows_finite(r.low));
    c.push_back(window_rows_finite(r.close));
    v.push_back(window_rows_finite(r.volume));
    oi.push_back(r.open_interest ? window_rows_finite(*r.open_interest) : JsonValue());
  }
  answer.set("t", JsonValue(std::move(t)));
  answer.set("o", JsonValue(std::move(o)));
  answer.set("h", JsonValue(std::move(h)));
  answer.set("l", JsonValue(std::move(l)));
  answer.set("c", JsonValue(std::move(c)));
  answer.set("v", JsonValue(std::move(v)));
  answer.set("oi", JsonValue(std::move(oi)));
  answer.set("td", JsonValue(std::move(td)));
  return {};
}

Result<bool> parse_history_through_date(std::vector<SourceRow>& rows, const std::optional<std::string>& adjustment_date) {
  if (!adjustment_date) return false;
  const auto day = parse_date_text(*adjustment_date);
  if (!day) return fail("web_history_through_invalid");
  const std::int32_t d = date_to_yyyymmdd(*day);
  const std::size_t before = rows.size();
  std::erase_if(rows, [&](const SourceRow& r) { return r.trading_date > d; });
  return rows.size() != before;
}

std::vector<std::int32_t> no_trade_dates_in_span(std::span<const std::int32_t> verified, std::span<const SourceRow> rows,
                                                 std::int32_t last_day) {
  if (rows.empty()) return {};
  std::set<std::int32_t> row_days;
  for (const SourceRow& r : rows) row_days.insert(r.trading_date);
  const std::int32_t first = *row_days.begin();
  std::set<std::int32_t> out;
  for (std::int32_t d : verified) {
    if (d >= first && d <= last_day && !row_days.contains(d)) out.insert(d);
  }
  return {out.begin(), out.end()};
}

Result<FuturesCalendarBasis> select_current_period_tail(std::string_view resolution, std::span<const SourceRow> rows,
                                                        std::span<const std::int32_t> no_trade_days) {
  FuturesCalendarBasis basis;
  if (rows.empty()) return basis;
  // A one-day period starts on the last row's own day; the derivation's
  // period rule knows only derived periods (two days and more).
  auto start = resolution == "1D" ? Result<std::int32_t>(rows.back().trading_date)
                                  : derived_period_start_date(resolution, rows.back().trading_date);
  if (!start) return std::unexpected(std::move(start.error()));
  for (const SourceRow& r : rows) {
    if (r.trading_date >= *start) basis.rows.push_back(r);
  }
  for (std::int32_t d : no_trade_days) {
    if (d >= *start) basis.no_trade_dates.push_back(d);
  }
  return basis;
}

JsonValue write_futures_calendar_basis(const std::optional<FuturesCalendarBasis>& basis) {
  if (!basis) return JsonValue();
  JsonValue out = JsonValue::object();
  out.set("rows", write_bar_rows(basis->rows));
  JsonValue::Array dates(basis->no_trade_dates.begin(), basis->no_trade_dates.end());
  out.set("no_trade_dates", JsonValue(std::move(dates)));
  out.set("forming_trading_day", basis->forming_trading_day ? JsonValue(*basis->forming_trading_day) : JsonValue());
  return out;
}

}  // namespace cme
