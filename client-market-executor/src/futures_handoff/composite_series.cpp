#include "futures_handoff/composite_series.hpp"

#include <array>
#include <limits>
#include <map>

#include "futures_window/window_selection.hpp"
#include "json_text_out.hpp"

namespace cme {
namespace {

struct Row {
  std::array<JsonValue, 6> values;  // o, h, l, c, v, oi
};

const JsonValue* member(const JsonValue& v, std::string_view name) {
  auto it = v.as_object().find(name);
  return it == v.as_object().end() ? nullptr : &it->second;
}

std::optional<std::int64_t> as_i64(const JsonValue& v) {
  if (v.type() == JsonType::kInt) return v.as_i64();
  if (v.type() == JsonType::kUInt && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.as_u64());
  }
  return std::nullopt;
}

Status add_segment(std::map<std::int64_t, Row>& rows, const char* name, const JsonValue& seg, std::int64_t to) {
  const std::string shape = std::string("futures_") + name + "_history_shape_invalid";
  if (!seg.is_object()) return fail(shape);
  const JsonValue* s = member(seg, "s");
  if (s && s->type() == JsonType::kString && s->as_string() == "no_data") return {};
  const char* keys[6] = {"t", "o", "h", "l", "c", "v"};
  const JsonValue* cols[6];
  for (int i = 0; i < 6; ++i) {
    cols[i] = member(seg, keys[i]);
    if (!cols[i] || !cols[i]->is_array()) return fail(shape);
  }
  std::size_t n = cols[0]->as_array().size();
  for (int i = 1; i < 6; ++i) {
    if (cols[i]->as_array().size() != n) return fail(shape);
  }
  const JsonValue* oi = member(seg, "oi");
  const JsonValue::Array* oi_array = oi && oi->is_array() ? &oi->as_array() : nullptr;
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = as_i64(cols[0]->as_array()[i]);
    if (!t) return fail(shape);
    if (previous && *t <= *previous) return fail(std::string("futures_") + name + "_history_order_invalid");
    previous = t;
    if (*t >= to) continue;
    Row row;
    for (int k = 0; k < 5; ++k) row.values[k] = cols[k + 1]->as_array()[i];
    if (oi_array && i < oi_array->size()) row.values[5] = (*oi_array)[i];
    if (!rows.emplace(*t, std::move(row)).second) return fail("futures_composite_segment_overlap");
  }
  return {};
}

}  // namespace

Result<JsonValue> build_futures_composite(JsonValue eo, const std::optional<JsonValue>& handoff,
                                          const std::optional<JsonValue>& live, const WindowRequest& window,
                                          const OwnedCompositeGeneration& generation) {
  std::map<std::int64_t, Row> rows;
  if (auto st = add_segment(rows, "eo", eo, window.to); !st) return std::unexpected(st.error());
  if (handoff) {
    if (auto st = add_segment(rows, "handoff", *handoff, window.to); !st) return std::unexpected(st.error());
  }
  if (live) {
    if (auto st = add_segment(rows, "live", *live, window.to); !st) return std::unexpected(st.error());
  }
  std::vector<std::int64_t> times;
  std::vector<Row*> ordered;
  times.reserve(rows.size());
  ordered.reserve(rows.size());
  for (auto& [t, row] : rows) {
    times.push_back(t);
    ordered.push_back(&row);
  }
  if (window.countback < 0) return fail("futures_history_countback_invalid");
  auto selection = select_window_indices(times, window.from, window.to, static_cast<std::uint64_t>(window.countback),
                                         window.window_source_exhausted);
  if (!selection) {
    return fail("futures_composite_history_window:" + std::string(window_selection_error_name(selection.error())));
  }
  const char* keys[6] = {"o", "h", "l", "c", "v", "oi"};
  JsonValue t = JsonValue::array();
  std::array<JsonValue, 6> cols;
  for (auto& c : cols) c = JsonValue::array();
  for (std::size_t i : selection->indices) {
    t.push_back(times[i]);
    for (int k = 0; k < 6; ++k) cols[k].push_back(std::move(ordered[i]->values[k]));
  }
  const bool any = !selection->indices.empty();
  eo.set("s", any ? "ok" : "no_data");
  eo.set("t", std::move(t));
  for (int k = 0; k < 6; ++k) eo.set(keys[k], std::move(cols[k]));
  JsonValue record = composite_generation_value(generation.record);
  record.set("content_sha256", generation.generation_id);
  eo.set("ov_futures_composite_generation", std::move(record));
  eo.as_object().erase("ov_futures_base_1d_rows");
  eo.as_object().erase("ov_futures_composite_result_sha256");
  if (any) eo.as_object().erase("nextTime");
  TextOut digest(true);
  append_canonical_value(digest, eo);
  eo.set("ov_futures_composite_result_sha256", digest.finish_hex());
  return eo;
}

}  // namespace cme
