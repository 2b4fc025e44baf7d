#include "backend/market_transport/compact_history.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>

#include "json_reader.hpp"
#include "json_text_out.hpp"
#include "json_value.hpp"

namespace orv::market_transport {

namespace {

using cme::JsonMember;
using cme::JsonRef;
using cme::JsonType;

std::unexpected<Error> compact_history_invalid() {
  return fail(std::string(kCompactInvalid), "the compact history member does not decode");
}

// The members of an object in byte order of their names; a repeated name
// keeps its later value (the rule of the reply writer).
std::vector<JsonMember> compact_history_sorted_members(JsonRef object) {
  std::vector<JsonMember> all;
  all.reserve(object.size());
  for (JsonMember m : object.members()) all.push_back(m);
  std::stable_sort(all.begin(), all.end(), [](const JsonMember& a, const JsonMember& b) { return a.key() < b.key(); });
  std::vector<JsonMember> out;
  out.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (i + 1 < all.size() && all[i + 1].key() == all[i].key()) continue;
    out.push_back(all[i]);
  }
  return out;
}

// The later value of a member of an object, or none.
std::optional<JsonRef> compact_history_member(JsonRef object, std::string_view key) {
  std::optional<JsonRef> found;
  if (!object.is_object()) return found;
  for (JsonMember m : object.members())
    if (m.key() == key) found = m.value;
  return found;
}

bool compact_history_i64(JsonRef v, int64_t& out) {
  if (v.type() == JsonType::kUInt) {
    if (v.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v.uint_value());
    return true;
  }
  if (v.type() == JsonType::kInt) {
    out = v.int_value();
    return true;
  }
  return false;
}

// An array of signed 64-bit integers; false for anything else.
bool compact_history_i64_array(JsonRef v, std::vector<int64_t>& out) {
  if (!v.is_array()) return false;
  out.resize(v.size());
  size_t i = 0;
  for (JsonRef e : v.elements())
    if (!compact_history_i64(e, out[i++])) return false;
  return true;
}

// A required integer column of the compact object.
bool compact_history_i64_field(JsonRef compact, std::string_view key, std::vector<int64_t>& out) {
  auto v = compact_history_member(compact, key);
  return v && compact_history_i64_array(*v, out);
}

std::string_view compact_history_raw(const cme::JsonDocument& doc, JsonRef v) {
  return doc.text().substr(v.begin_offset(), v.end_offset() - v.begin_offset());
}

void compact_history_summarize(JsonRef root, HistoryReplySummary& summary, bool with_times) {
  if (!root.is_object()) return;
  if (auto s = compact_history_member(root, "s"); s && s->is_string()) summary.s = std::string(s->string_value());
  if (auto nd = compact_history_member(root, "noData"); nd && nd->type() == JsonType::kBool)
    summary.no_data = nd->bool_value();
  int64_t next = 0;
  if (auto nt = compact_history_member(root, "nextTime"); nt && compact_history_i64(*nt, next)) summary.next_time = next;
  if (!with_times) return;
  auto t = compact_history_member(root, "t");
  if (!t || !t->is_array()) return;
  summary.rows = t->size();
  int64_t value = 0;
  JsonRef last;
  bool first_seen = false;
  for (JsonRef e : t->elements()) {
    if (!first_seen) {
      if (compact_history_i64(e, value)) summary.first = value;
      first_seen = true;
    }
    last = e;
  }
  if (first_seen && compact_history_i64(last, value)) summary.last = value;
}

// One generated member: a name and its JSON text.
struct CompactHistoryGenerated {
  std::string_view key;
  std::string text;
};

// Writes an object: the kept members (raw bytes) and the generated ones, in
// byte order of their names; a generated member replaces a kept one.
void compact_history_write_object(std::string& out, const cme::JsonDocument& doc, const std::vector<JsonMember>& kept,
                                  std::vector<CompactHistoryGenerated>& generated,
                                  const std::map<std::string_view, std::vector<CompactHistoryGenerated>>* nested) {
  std::sort(generated.begin(), generated.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  out += '{';
  bool first = true;
  auto comma = [&] {
    if (!first) out += ',';
    first = false;
  };
  size_t g = 0;
  for (const JsonMember& m : kept) {
    while (g < generated.size() && generated[g].key < m.key()) {
      comma();
      cme::append_json_string(out, generated[g].key);
      out += ':';
      out += generated[g].text;
      ++g;
    }
    if (g < generated.size() && generated[g].key == m.key()) continue;  // replaced
    comma();
    out += compact_history_raw(doc, m.name);
    out += ':';
    if (nested) {
      auto it = nested->find(m.key());
      if (it != nested->end()) {
        std::vector<CompactHistoryGenerated> inner = it->second;
        compact_history_write_object(out, doc, compact_history_sorted_members(m.value), inner, nullptr);
        continue;
      }
    }
    out += compact_history_raw(doc, m.value);
  }
  for (; g < generated.size(); ++g) {
    comma();
    cme::append_json_string(out, generated[g].key);
    out += ':';
    out += generated[g].text;
  }
  out += '}';
}

}  // namespace

bool undelta_compact_column(std::span<int64_t> column) {
  int64_t sum = 0;
  for (int64_t& v : column) {
    if (__builtin_add_overflow(sum, v, &sum)) return false;
    v = sum;
  }
  return true;
}

std::optional<double> compact_scaled_float(int64_t scaled, double scale, int64_t correction) {
  const double q = static_cast<double>(scaled) / scale;
  int64_t bits = std::bit_cast<int64_t>(q);
  if (__builtin_add_overflow(bits, correction, &bits)) return std::nullopt;
  const double d = std::bit_cast<double>(bits);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

Result<ExpandedHistoryReply> expand_compact_history(std::string reply) {
  auto parsed = cme::JsonDocument::parse_owned(std::move(reply), cme::kJsonMaxInput, cme::kJsonMaxDepth);
  if (!parsed) return fail("overseas_history_json", "the gateway reply is not JSON");
  const cme::JsonDocument& doc = *parsed;
  const JsonRef root = doc.root();
  ExpandedHistoryReply out;
  std::optional<JsonRef> compact = compact_history_member(root, "ov_compact");
  if (!compact) {
    compact_history_summarize(root, out.summary, true);
    out.body = std::string(doc.text());
    return out;
  }
  if (!compact->is_object()) return compact_history_invalid();
  auto version = compact_history_member(*compact, "v");
  if (!version || version->type() != JsonType::kUInt || version->uint_value() != 1) return compact_history_invalid();

  std::vector<int64_t> time, close, open, high, low;
  if (!compact_history_i64_field(*compact, "t", time) || !undelta_compact_column(time)) return compact_history_invalid();
  const size_t n = time.size();
  auto scale_ref = compact_history_member(*compact, "scale");
  if (!scale_ref || !scale_ref->is_number()) return compact_history_invalid();
  const double scale = scale_ref->number_value();
  if (!(scale >= 1.0)) return compact_history_invalid();
  if (!compact_history_i64_field(*compact, "c", close) || !undelta_compact_column(close) ||
      !compact_history_i64_field(*compact, "o", open) || !compact_history_i64_field(*compact, "h", high) ||
      !compact_history_i64_field(*compact, "l", low))
    return compact_history_invalid();
  if (close.size() != n || open.size() != n || high.size() != n || low.size() != n) return compact_history_invalid();
  // Offsets become absolute scaled prices in place.
  for (size_t i = 0; i < n; ++i) {
    int64_t o = 0, h = 0, l = 0;
    if (__builtin_add_overflow(close[i], open[i], &o)) return compact_history_invalid();
    if (__builtin_add_overflow(std::max(o, close[i]), high[i], &h)) return compact_history_invalid();
    if (__builtin_sub_overflow(std::min(o, close[i]), low[i], &l)) return compact_history_invalid();
    open[i] = o;
    high[i] = h;
    low[i] = l;
  }

  std::optional<JsonRef> ulp = compact_history_member(*compact, "ulp");
  if (ulp && !ulp->is_object()) ulp.reset();
  std::vector<CompactHistoryGenerated> generated;
  generated.reserve(5);
  std::vector<int64_t> correction;
  const std::pair<const char*, const std::vector<int64_t>*> prices[] = {
      {"o", &open}, {"h", &high}, {"l", &low}, {"c", &close}};
  for (const auto& [key, column] : prices) {
    correction.clear();
    if (ulp) {
      if (auto member = compact_history_member(*ulp, key)) {
        if (!compact_history_i64_array(*member, correction) || correction.size() != n) return compact_history_invalid();
      }
    }
    std::string text;
    text.reserve(n * 10 + 2);
    text += '[';
    for (size_t i = 0; i < n; ++i) {
      auto d = compact_scaled_float((*column)[i], scale, correction.empty() ? 0 : correction[i]);
      if (!d) return compact_history_invalid();
      if (i) text += ',';
      cme::append_double(text, *d, cme::TextForm::kAnswer);
    }
    text += ']';
    generated.push_back({key, std::move(text)});
  }
  {
    std::string text;
    text.reserve(n * 11 + 2);
    text += '[';
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      cme::append_i64(text, time[i]);
    }
    text += ']';
    generated.push_back({"t", std::move(text)});
  }

  // Extra columns into nested objects of the reply.
  std::map<std::string_view, std::vector<CompactHistoryGenerated>> nested;
  if (auto columns = compact_history_member(*compact, "columns"); columns && columns->is_object()) {
    for (const JsonMember& target : compact_history_sorted_members(*columns)) {
      const std::string_view name = target.key();
      if (name == "ov_compact" || name == "t" || name == "o" || name == "h" || name == "l" || name == "c")
        return compact_history_invalid();
      auto holder = compact_history_member(root, name);
      if (!holder || !holder->is_object() || !target.value.is_object()) return compact_history_invalid();
      auto& list = nested[name];
      for (const JsonMember& column : compact_history_sorted_members(target.value)) {
        if (!column.value.is_object() || column.value.size() == 0) return compact_history_invalid();
        const JsonMember encoding = compact_history_sorted_members(column.value).front();
        const bool add_time = encoding.key() == "t";
        if ((!add_time && encoding.key() != "runs") || !encoding.value.is_array()) return compact_history_invalid();
        std::string text = "[";
        size_t p = 0;
        for (JsonRef run : encoding.value.elements()) {
          if (!run.is_array() || run.size() < 2) return compact_history_invalid();
          auto it = run.elements().begin();
          const JsonRef value = *it;
          ++it;
          const JsonRef count_ref = *it;
          if (count_ref.type() != JsonType::kUInt || count_ref.uint_value() < 1 || count_ref.uint_value() > n - p)
            return compact_history_invalid();
          const size_t count = static_cast<size_t>(count_ref.uint_value());
          int64_t shift = 0;
          if (add_time && !compact_history_i64(value, shift)) return compact_history_invalid();
          const std::string_view raw = compact_history_raw(doc, value);
          for (size_t k = 0; k < count; ++k, ++p) {
            if (p) text += ',';
            if (add_time) {
              int64_t v = 0;
              if (__builtin_add_overflow(shift, time[p], &v)) return compact_history_invalid();
              cme::append_i64(text, v);
            } else {
              text += raw;
            }
          }
        }
        if (p != n) return compact_history_invalid();
        text += ']';
        // A later spec of the same column replaces an earlier one.
        std::erase_if(list, [&](const auto& g) { return g.key == column.key(); });
        list.push_back({column.key(), std::move(text)});
      }
    }
  }

  std::vector<JsonMember> kept;
  for (const JsonMember& m : compact_history_sorted_members(root))
    if (m.key() != "ov_compact") kept.push_back(m);
  out.body.reserve(doc.text().size() * 2 + n * 40);
  compact_history_write_object(out.body, doc, kept, generated, &nested);
  out.expanded = true;
  compact_history_summarize(root, out.summary, false);
  out.summary.rows = n;
  if (n) {
    out.summary.first = time.front();
    out.summary.last = time.back();
  }
  return out;
}

}  // namespace orv::market_transport
