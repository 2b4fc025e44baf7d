#include "derive/bar_columns.hpp"

#include <cmath>
#include <optional>

namespace cme {
namespace {

JsonValue cell(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? JsonValue(*v) : JsonValue(nullptr);
}
template <class T>
JsonValue cell(const T& v) {
  return JsonValue(v);
}

template <class Row>
JsonValue columns(std::span<const Row> rows, std::span<const std::size_t> indices) {
  JsonValue::Array t, td, o, h, l, c, v, oi;
  for (std::size_t i : indices) {
    const Row& r = rows[i];
    t.emplace_back(r.t);
    td.emplace_back(r.trading_date);
    o.push_back(cell(r.open));
    h.push_back(cell(r.high));
    l.push_back(cell(r.low));
    c.push_back(cell(r.close));
    v.push_back(cell(r.volume));
    oi.push_back(cell(r.open_interest));
  }
  JsonValue answer = JsonValue::object();
  answer.set("s", "ok");
  answer.set("t", std::move(t));
  answer.set("td", std::move(td));
  answer.set("o", std::move(o));
  answer.set("h", std::move(h));
  answer.set("l", std::move(l));
  answer.set("c", std::move(c));
  answer.set("v", std::move(v));
  answer.set("oi", std::move(oi));
  return answer;
}

}  // namespace

JsonValue bar_columns_answer(std::span<const DerivedBar> bars, std::span<const std::size_t> indices) {
  return columns(bars, indices);
}

JsonValue bar_columns_answer(std::span<const SourceRow> rows, std::span<const std::size_t> indices) {
  return columns(rows, indices);
}

}  // namespace cme
