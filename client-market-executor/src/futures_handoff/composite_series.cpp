/*
 * Merges the history, handoff and live segments into one map keyed by bar time, selects the
 * requested window from it and writes the result over the history document. Rows carry references
 * or pointers to the segments' values, so the parsed document and the built segments have to live
 * as long as the answer. One writer serves both the hash and the final text: the build runs it in
 * canonical form without the hash member, and `write_futures_composite` runs it again in answer
 * form with it.
 */
#include "futures_handoff/composite_series.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "futures_window/window_selection.hpp"
#include "json_writer.hpp"
#include "json_lookup.hpp"

namespace cme {
namespace {

using CompositeRow = std::array<CompositeValue, 6>;

// Order matters: index 0 is the time and index 6 the optional open interest. A row drops the time,
// so `row[k]` holds column k + 1: open is row[0] and `oi` is row[5].
constexpr const char* kCompositeKeys[7] = {"t", "o", "h", "l", "c", "v", "oi"};

// The history document, read where it was parsed.
Status add_history_segment(std::map<std::int64_t, CompositeRow>& rows, JsonRef seg, std::int64_t to) {
  const std::string shape = "futures_eo_history_shape_invalid";
  if (!seg.is_object()) return fail(shape);
  auto s = last_member(seg, "s");
  // Returns before any column is looked at, so a document with just `s` and `nextTime` passes.
  if (s && s->is_string() && s->string_value() == "no_data") return {};
  std::optional<JsonRef> cols[7];
  for (int i = 0; i < 7; ++i) cols[i] = last_member(seg, kCompositeKeys[i]);
  for (int i = 0; i < 6; ++i) {
    if (!cols[i] || !cols[i]->is_array() || cols[i]->size() != cols[0]->size()) return fail(shape);
  }
  const std::uint32_t n = cols[0]->size();
  const bool has_oi = cols[6] && cols[6]->is_array();
  const std::uint32_t oi_n = has_oi ? cols[6]->size() : 0;
  // The seventh cursor needs something to start on even without `oi`; it then stands on `t` and is
  // never advanced.
  ElementCursor cursor[7] = {ElementCursor(*cols[0]), ElementCursor(*cols[1]), ElementCursor(*cols[2]),
                             ElementCursor(*cols[3]), ElementCursor(*cols[4]), ElementCursor(*cols[5]),
                             ElementCursor(has_oi ? *cols[6] : *cols[0])};
  std::optional<std::int64_t> previous;
  for (std::uint32_t i = 0; i < n; ++i) {
    JsonRef e[7];
    // Step every column before any `continue`, or the values of a skipped bar would be read as
    // those of the next.
    for (int k = 0; k < 6; ++k) e[k] = *cursor[k].next();
    // A short `oi` is allowed: with 2 values for 3 bars the third bar gets null.
    bool oi_here = has_oi && i < oi_n;
    if (oi_here) e[6] = *cursor[6].next();
    auto t = json_i64(e[0]);
    if (!t) return fail(shape);
    // Checked ahead of the `to` cut, so bars past the window must be in order too.
    if (previous && *t <= *previous) return fail("futures_eo_history_order_invalid");
    previous = t;
    // `to` is exclusive: with to = 40 the bar at 40 is left out and cannot clash with another
    // segment.
    if (*t >= to) continue;
    CompositeRow row{};
    for (int k = 0; k < 5; ++k) row[k] = CompositeValue{e[k + 1], nullptr, true};
    if (oi_here) row[5] = CompositeValue{e[6], nullptr, true};
    // Times rise strictly within a segment, so a refused insert means an earlier segment already
    // has this bar time.
    if (!rows.emplace(*t, row).second) return fail("futures_composite_segment_overlap");
  }
  return {};
}

// A built segment (compact rows object).
Status add_built_segment(std::map<std::int64_t, CompositeRow>& rows, const char* name, const JsonValue& seg, std::int64_t to) {
  const std::string shape = std::string("futures_") + name + "_history_shape_invalid";
  if (!seg.is_object()) return fail(shape);
  const auto& obj = seg.as_object();
  auto member = [&](const char* k) -> const JsonValue* {
    auto it = obj.find(k);
    return it == obj.end() ? nullptr : &it->second;
  };
  const JsonValue* s = member("s");
  if (s && s->type() == JsonType::kString && s->as_string() == "no_data") return {};
  const JsonValue* cols[6];
  for (int i = 0; i < 6; ++i) {
    cols[i] = member(kCompositeKeys[i]);
    if (!cols[i] || !cols[i]->is_array() || cols[i]->as_array().size() != cols[0]->as_array().size()) {
      return fail(shape);
    }
  }
  std::size_t n = cols[0]->as_array().size();
  const JsonValue* oi = member("oi");
  const JsonValue::Array* oi_array = oi && oi->is_array() ? &oi->as_array() : nullptr;
  std::optional<std::int64_t> previous;
  for (std::size_t i = 0; i < n; ++i) {
    auto t = json_i64(cols[0]->as_array()[i]);
    if (!t) return fail(shape);
    if (previous && *t <= *previous) return fail(std::string("futures_") + name + "_history_order_invalid");
    previous = t;
    if (*t >= to) continue;
    CompositeRow row{};
    // Stores the address of the element, not a copy; `seg` must neither change nor go away while
    // the row is in use.
    for (int k = 0; k < 5; ++k) row[k] = CompositeValue{{}, &cols[k + 1]->as_array()[i], false};
    if (oi_array && i < oi_array->size()) row[5] = CompositeValue{{}, &(*oi_array)[i], false};
    if (!rows.emplace(*t, row).second) return fail("futures_composite_segment_overlap");
  }
  return {};
}

void append_segment_value(TextOut& out, const JsonValue& v, TextForm style) {
  switch (v.type()) {
    case JsonType::kNull: out.buf() += "null"; return;
    case JsonType::kBool: out.buf() += v.as_bool() ? "true" : "false"; return;
    case JsonType::kUInt: append_u64(out.buf(), v.as_u64()); return;
    case JsonType::kInt: append_i64(out.buf(), v.as_i64()); return;
    case JsonType::kFloat: append_double(out.buf(), v.as_double(), style); return;
    case JsonType::kString: append_json_string(out.buf(), v.as_string()); return;
    default:
      if (style == TextForm::kCanonical) {
        append_canonical_value(out, v);
      } else {
        append_json(out.buf(), v, JsonStyle{write_json_number});
      }
  }
}

void append_composite_value(TextOut& out, const CompositeValue& v, TextForm style) {
  if (v.is_ref) {
    append_json_ref(out.buf(), v.ref, style);
  } else if (v.value) {
    append_segment_value(out, *v.value, style);
  } else {
    out.buf() += "null";
  }
}

// The members the composite writes over the history document's own.
enum CompositeOwn : int {
  kOwnC, kOwnGeneration, kOwnH, kOwnL, kOwnO, kOwnOi, kOwnResult, kOwnS, kOwnT, kOwnV, kOwnCount
};
// Indexed by `CompositeOwn`, so both lists must keep the same order. The names also serve to
// filter the document's own members.
constexpr std::string_view kOwnNames[kOwnCount] = {
    "c", "ov_futures_composite_generation", "h", "l", "o", "oi", "ov_futures_composite_result_sha256", "s", "t", "v"};

void append_composite_own(TextOut& out, const FuturesCompositeAnswer& a, int own, TextForm style) {
  std::string& s = out.buf();
  auto column = [&](int k) {
    s += '[';
    for (std::size_t i = 0; i < a.values.size(); ++i) {
      if (i) out.buf() += ',';
      append_composite_value(out, a.values[i][k], style);
      out.spill();
    }
    out.buf() += ']';
  };
  switch (own) {
    // Reflects the selection, not the segments: bars that were read but not selected still give
    // "no_data".
    case kOwnS: append_json_string(s, a.times.empty() ? "no_data" : "ok"); return;
    case kOwnT:
      s += '[';
      for (std::size_t i = 0; i < a.times.size(); ++i) {
        if (i) s += ',';
        append_i64(s, a.times[i]);
      }
      s += ']';
      return;
    case kOwnO: return column(0);
    case kOwnH: return column(1);
    case kOwnL: return column(2);
    case kOwnC: return column(3);
    case kOwnV: return column(4);
    case kOwnOi: return column(5);
    case kOwnGeneration: return append_segment_value(out, a.generation, style);
    case kOwnResult: append_json_string(s, a.result_sha256); return;
  }
}

void append_composite_answer(TextOut& out, const FuturesCompositeAnswer& a, TextForm style, bool with_result) {
  struct Entry {
    std::string_view name;
    int own;  // -1: a member of the history document
    JsonRef value;
  };
  std::vector<Entry> entries;
  std::vector<JsonMember> members;
  for (auto m : a.eo.members()) members.push_back(m);
  // Stable, so repeated names keep their document order and the check below keeps the last: a
  // document with `x` as 1 and then 2 yields 2.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& x, const JsonMember& y) { return x.key() < y.key(); });
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::string_view key = members[i].key();
    if (i + 1 < members.size() && members[i + 1].key() == key) continue;
    if (key == "ov_futures_base_1d_rows" || (key == "nextTime" && !a.times.empty())) continue;
    // Skips members the composite writes itself, which would otherwise appear twice. This includes
    // a result hash already in the document, so it does not enter the new one.
    if (std::find(std::begin(kOwnNames), std::end(kOwnNames), key) != std::end(kOwnNames)) continue;
    entries.push_back({key, -1, members[i].value});
  }
  for (int own = 0; own < kOwnCount; ++own) {
    if (own == kOwnResult && !with_result) continue;
    entries.push_back({kOwnNames[own], own, {}});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  out.buf() += '{';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out.buf() += ',';
    append_json_string(out.buf(), entries[i].name);
    out.buf() += ':';
    if (entries[i].own < 0) {
      append_json_ref(out.buf(), entries[i].value, style);
    } else {
      append_composite_own(out, a, entries[i].own, style);
    }
    out.spill();
  }
  out.buf() += '}';
}

}  // namespace

Result<FuturesCompositeAnswer> build_futures_composite(JsonRef eo, std::optional<JsonValue> handoff,
                                                       std::optional<JsonValue> live, const WindowRequest& window,
                                                       const OwnedCompositeGeneration& generation) {
  FuturesCompositeAnswer a;
  a.eo = eo;
  // On the heap, so the rows' pointers into a segment stay valid when the answer is moved to the
  // caller.
  if (handoff) a.handoff = std::make_unique<const JsonValue>(std::move(*handoff));
  if (live) a.live = std::make_unique<const JsonValue>(std::move(*live));
  std::map<std::int64_t, CompositeRow> rows;
  if (auto st = add_history_segment(rows, eo, window.to); !st) return std::unexpected(st.error());
  if (a.handoff) {
    if (auto st = add_built_segment(rows, "handoff", *a.handoff, window.to); !st) return std::unexpected(st.error());
  }
  if (a.live) {
    if (auto st = add_built_segment(rows, "live", *a.live, window.to); !st) return std::unexpected(st.error());
  }
  std::vector<std::int64_t> times;
  std::vector<const CompositeRow*> ordered;
  times.reserve(rows.size());
  ordered.reserve(rows.size());
  for (const auto& [t, row] : rows) {
    times.push_back(t);
    // Map nodes do not move, so the pointer holds while `rows` lives; `times[i]` and `ordered[i]`
    // describe the same bar.
    ordered.push_back(&row);
  }
  // Tested before the cast below, which would turn -1 into 18446744073709551615.
  if (window.countback < 0) return fail("futures_history_countback_invalid");
  auto selection = select_window_indices(times, window.from, window.to, static_cast<std::uint64_t>(window.countback),
                                         window.window_source_exhausted);
  if (!selection) {
    return fail("futures_composite_history_window:" + std::string(window_selection_error_name(selection.error())));
  }
  a.times.reserve(selection->indices.size());
  a.values.reserve(selection->indices.size());
  for (std::size_t i : selection->indices) {
    a.times.push_back(times[i]);
    // Copies the row out of the map, which ends with this function; the values still point into
    // the segments.
    a.values.push_back(*ordered[i]);
  }
  a.generation = composite_generation_value(generation.record);
  a.generation.set("content_sha256", generation.generation_id);
  TextOut digest(true);
  // The hash cannot cover itself, so its member is left out here. The generation with its
  // `content_sha256` must be in place already, as it is part of the hashed text.
  append_composite_answer(digest, a, TextForm::kCanonical, false);
  a.result_sha256 = digest.finish_hex();
  return a;
}

// This form can differ from the hashed one, so to check the hash, parse this text, remove the hash
// member and write the rest in canonical form.
std::string write_futures_composite(const FuturesCompositeAnswer& answer) {
  TextOut out(false);
  out.buf().reserve(64 + answer.times.size() * 64);
  append_composite_answer(out, answer, TextForm::kAnswer, true);
  return out.take_text();
}

}  // namespace cme
