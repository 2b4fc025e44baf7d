#include "backend/market_transport/compact_history.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include "json_reader.hpp"
#include "json_text_out.hpp"
#include "json_value.hpp"
#include "platform/utf8.hpp"

namespace orv::market_transport {

namespace {

using cme::JsonMember;
using cme::JsonRef;
using cme::JsonType;

std::unexpected<Error> compact_history_invalid() {
  return fail(std::string(kCompactInvalid), "the compact history member does not decode");
}

std::unexpected<Error> compact_history_canceled() {
  return fail(std::string(kCompactCanceled), "the expansion was ended by its caller");
}

// The work of one expansion, counted in units (a value, a member or a name
// visited), with the caller's stop asked every kCompactHistoryStopEvery units.
class CompactHistoryWork {
 public:
  explicit CompactHistoryWork(const CompactHistoryStop& stop) : stop_(stop) {}
  // Counts `units`; false once the stop has answered true.
  bool add(uint64_t units) {
    done_ += units;
    if (done_ < next_ask_) return !stopped_;
    next_ask_ = done_ + kCompactHistoryStopEvery;
    if (!stopped_ && stop_ && stop_(done_)) stopped_ = true;
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  const CompactHistoryStop& stop_;
  uint64_t done_ = 0;
  uint64_t next_ask_ = kCompactHistoryStopEvery;
  bool stopped_ = false;
};

// The bytes an expanded reply may take: as many as the reader accepts of a
// reply that arrives expanded.
constexpr size_t kCompactHistoryReplyRoom = cme::kJsonMaxInput;

// The bytes of the expanded reply counted while it is decoded, so that an
// expansion that would pass the room is refused before its text is made:
// the received members other than the compact one as received, then each
// generated member with its name.
class CompactHistoryRoom {
 public:
  explicit CompactHistoryRoom(size_t kept) : used_(kept) {}
  // Bytes still free.
  size_t left() const { return used_ < kCompactHistoryReplyRoom ? kCompactHistoryReplyRoom - used_ : 0; }
  size_t used() const { return used_; }
  // Takes the member `key` with the value `text`; false when it does not fit.
  bool take(std::string_view key, const std::string& text) {
    const size_t bytes = text.size() + key.size() + 4;  // ,"key":
    if (bytes > left()) return false;
    used_ += bytes;
    return true;
  }

 private:
  size_t used_;
};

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

// The value of the member named `key` of members sorted by name with one
// member a name (compact_history_sorted_members), or none.
std::optional<JsonRef> compact_history_sorted_find(const std::vector<JsonMember>& sorted, std::string_view key) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                             [](const JsonMember& m, std::string_view k) { return m.key() < k; });
  if (it == sorted.end() || it->key() != key) return std::nullopt;
  return it->value;
}

// The first member of a non-empty object in byte order of the names; of
// equal names the later one.
JsonMember compact_history_first_member(JsonRef object) {
  std::optional<JsonMember> first;
  for (JsonMember m : object.members())
    if (!first || m.key() <= first->key()) first = m;
  return *first;
}

// The later value of a member of an object, or none. A scan of the object:
// for the few fixed names only.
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

// A finite double as a JSON floating-point number: the shortest text that
// reads back to the same double, with ".0" added to a whole number.
void compact_history_append_price(std::string& out, double d) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  out += text;
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// The power p when `scale` is exactly 10^p (p at most 15), else -1.
int compact_history_decimal_scale(double scale) {
  double p10 = 1;
  for (int p = 0; p <= 15; ++p, p10 *= 10)
    if (scale == p10) return p;
  return -1;
}

// scaled ÷ scale written as a JSON floating-point number. With a scale of
// 10^p and fewer than 16 significant digits, the exact decimal is the
// shortest text that reads back to the quotient's double (a 15-digit decimal
// always round-trips), so it is written from the integer directly.
void compact_history_append_scaled(std::string& out, int64_t scaled, double scale, int decimal_power) {
  constexpr uint64_t kExactLimit = 1'000'000'000'000'000ULL;  // 10^15
  const uint64_t magnitude = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  if (decimal_power < 0 || magnitude >= kExactLimit) {
    compact_history_append_price(out, static_cast<double>(scaled) / scale);
    return;
  }
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, magnitude);
  size_t len = static_cast<size_t>(res.ptr - digits);
  if (scaled < 0) out += '-';
  const size_t point = decimal_power;
  if (len <= point) {
    out += "0.";
    out.append(point - len, '0');
  } else {
    out.append(digits, len - point);
    out += '.';
  }
  size_t frac_begin = len <= point ? 0 : len - point;
  size_t frac_end = len;
  while (frac_end > frac_begin && digits[frac_end - 1] == '0') --frac_end;
  if (frac_end == frac_begin) {
    if (len <= point) {
      // 0.000 -> the value is zero
      out.resize(out.size() - (point - len) - 2);
      out += "0.0";
    } else {
      out += '0';
    }
    return;
  }
  out.append(digits + frac_begin, frac_end - frac_begin);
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

Result<ExpandedHistoryReply> expand_compact_history_strict(std::string reply, const CompactHistoryStop& stop) {
  CompactHistoryWork work(stop);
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
  CompactHistoryRoom room(doc.text().size() - compact_history_raw(doc, *compact).size());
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
  const int decimal_power = compact_history_decimal_scale(scale);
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
      const int64_t fix = correction.empty() ? 0 : correction[i];
      auto d = compact_scaled_float((*column)[i], scale, fix);
      if (!d) return compact_history_invalid();
      if (i) text += ',';
      if (fix == 0)
        compact_history_append_scaled(text, (*column)[i], scale, decimal_power);
      else
        compact_history_append_price(text, *d);
      if (text.size() > room.left()) return compact_history_invalid();
    }
    text += ']';
    if (!work.add(n)) return compact_history_canceled();
    if (!room.take(key, text)) return compact_history_invalid();
    generated.push_back({key, std::move(text)});
  }
  {
    std::string text;
    text.reserve(n * 11 + 2);
    text += '[';
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      cme::append_i64(text, time[i]);
      if (text.size() > room.left()) return compact_history_invalid();
    }
    text += ']';
    if (!room.take("t", text)) return compact_history_invalid();
    generated.push_back({"t", std::move(text)});
  }

  // Extra columns into nested objects of the reply: one pass over each
  // column's runs; the reply's members are sorted once and looked up by name.
  const std::vector<JsonMember> root_members = compact_history_sorted_members(root);
  if (!work.add(root_members.size())) return compact_history_canceled();
  std::map<std::string_view, std::vector<CompactHistoryGenerated>> nested;
  if (auto columns = compact_history_member(*compact, "columns"); columns && columns->is_object()) {
    for (const JsonMember& target : compact_history_sorted_members(*columns)) {
      const std::string_view name = target.key();
      if (name == "ov_compact" || name == "t" || name == "o" || name == "h" || name == "l" || name == "c")
        return compact_history_invalid();
      auto holder = compact_history_sorted_find(root_members, name);
      if (!work.add(1 + target.value.size())) return compact_history_canceled();
      if (!holder || !holder->is_object() || !target.value.is_object()) return compact_history_invalid();
      // Names are unique here: the sorted members keep the later of a repeated one.
      auto& list = nested[name];
      for (const JsonMember& column : compact_history_sorted_members(target.value)) {
        if (!column.value.is_object() || column.value.size() == 0) return compact_history_invalid();
        if (!work.add(column.value.size())) return compact_history_canceled();
        const JsonMember encoding = compact_history_first_member(column.value);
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
          if (!work.add(count)) return compact_history_canceled();
          int64_t shift = 0;
          if (add_time && !compact_history_i64(value, shift)) return compact_history_invalid();
          const std::string_view raw = compact_history_raw(doc, value);
          // A copied value is as long every time: the whole run is measured first.
          const size_t free = room.left() > text.size() ? room.left() - text.size() : 0;
          if (!add_time && count > free / (raw.size() + 1)) return compact_history_invalid();
          for (size_t k = 0; k < count; ++k, ++p) {
            if (p) text += ',';
            if (add_time) {
              int64_t v = 0;
              if (__builtin_add_overflow(shift, time[p], &v)) return compact_history_invalid();
              cme::append_i64(text, v);
              if (text.size() > room.left()) return compact_history_invalid();
            } else {
              text += raw;
            }
          }
        }
        if (p != n) return compact_history_invalid();
        text += ']';
        if (!room.take(column.key(), text)) return compact_history_invalid();
        list.push_back({column.key(), std::move(text)});
      }
    }
  }

  std::vector<JsonMember> kept;
  kept.reserve(root_members.size());
  for (const JsonMember& m : root_members)
    if (m.key() != "ov_compact") kept.push_back(m);
  out.body.reserve(room.used() + 2);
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


namespace {

// The common case read without a token tree: an object whose "ov_compact"
// holds only the integer columns, "v" and "scale" (no "ulp", no "columns"),
// with plain member names and no repeats. Anything else, including every
// malformed text, is left to the general reader (none returned), which gives
// the same answer for the common case and the exact failure otherwise.
class CompactHistoryScan {
 public:
  explicit CompactHistoryScan(std::string_view text) : text_(text) {}

  void ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() {
    ws();
    return pos_ == text_.size();
  }
  bool eat(char c) {
    ws();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  size_t pos() const { return pos_; }

  // A string token; `raw` spans it with its quotes; `plain` when it has no escape.
  bool string(std::string_view& raw, bool& plain) {
    ws();
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    const size_t begin = pos_++;
    plain = true;
    bool high = false;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        raw = text_.substr(begin, pos_ - begin);
        return !high || is_valid_utf8(raw);
      }
      if (c < 0x20) return false;
      if (c >= 0x80) high = true;
      if (c == '\\') {
        plain = false;
        if (++pos_ >= text_.size()) return false;
        char e = text_[pos_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_]))) return false;
          }
          // Surrogate escapes are left to the general reader's rules.
          return false;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      }
      ++pos_;
    }
    return false;
  }

  // A number token by the JSON grammar; `integer` when it has no fraction or exponent.
  bool number(std::string_view& raw, bool& integer) {
    ws();
    const size_t begin = pos_;
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (!digit()) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    integer = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    raw = text_.substr(begin, pos_ - begin);
    return true;
  }

  // Any value, checked and skipped; `raw` spans it. `depth` is the value's
  // nesting level, the document's root being 1, as the strict reader counts.
  bool value(std::string_view& raw, int depth) {
    ws();
    if (pos_ >= text_.size() || depth > static_cast<int>(cme::kJsonMaxDepth)) return false;
    const size_t begin = pos_;
    const char c = text_[pos_];
    bool ok = true;
    std::string_view inner;
    bool flag = false;
    if (c == '{') {
      ++pos_;
      if (!eat('}')) {
        do {
          ok = string(inner, flag) && eat(':') && value(inner, depth + 1);
        } while (ok && eat(','));
        ok = ok && eat('}');
      }
    } else if (c == '[') {
      ++pos_;
      if (!eat(']')) {
        do {
          ok = value(inner, depth + 1);
        } while (ok && eat(','));
        ok = ok && eat(']');
      }
    } else if (c == '"') {
      ok = string(inner, flag);
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      ok = text_.substr(pos_, word.size()) == word;
      pos_ += word.size();
    } else {
      // Exponents and very long numbers may be out of the double range, which
      // the general reader refuses: they are left to it.
      ok = number(inner, flag) && inner.find_first_of("eE") == std::string_view::npos && inner.size() <= 300;
    }
    if (!ok) return false;
    raw = text_.substr(begin, pos_ - begin);
    return true;
  }

  // An array of integers read straight into `out` (JSON integers only).
  bool i64_array(std::vector<int64_t>& out) {
    out.clear();
    if (out.capacity() == 0) out.reserve(std::min<size_t>(text_.size() / 16, 1 << 20));
    if (!eat('[')) return false;
    if (eat(']')) return true;
    const char* p = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    for (;;) {
      while (p < end && blank(*p)) ++p;
      const bool negative = p < end && *p == '-';
      if (negative) ++p;
      if (p == end || static_cast<unsigned char>(*p - '0') > 9) return false;
      if (*p == '0' && p + 1 < end && static_cast<unsigned char>(p[1] - '0') <= 9) return false;
      uint64_t magnitude = 0;
      while (p < end && static_cast<unsigned char>(*p - '0') <= 9) {
        if (magnitude > (UINT64_MAX - 9) / 10) return false;
        magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
        ++p;
      }
      if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
      int64_t v = 0;
      if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        v = static_cast<int64_t>(0 - magnitude);
      } else {
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
        v = static_cast<int64_t>(magnitude);
      }
      out.push_back(v);
      while (p < end && blank(*p)) ++p;
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == ']') {
        pos_ = static_cast<size_t>(p + 1 - text_.data());
        return true;
      }
      return false;
    }
  }

  // The compact object's members at the current position (an object).
  template <class F>
  bool members(F&& on_member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string_view raw;
      bool plain = false;
      if (!string(raw, plain) || !plain || !eat(':')) return false;
      if (!on_member(raw.substr(1, raw.size() - 2))) return false;
    } while (eat(','));
    return eat('}');
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct CompactHistoryFastMember {
  std::string_view name;   // without quotes (plain)
  std::string_view raw_name;
  std::string_view raw_value;
};

// Decimal digits of `v`.
size_t compact_history_digit_count(uint64_t v) {
  size_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

uint64_t compact_history_magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// `v` as decimal text at `w`; returns the end.
char* compact_history_put_i64(char* w, int64_t v) { return std::to_chars(w, w + 20, v).ptr; }

// The text compact_history_append_scaled writes, put at `w`; returns the end.
// Needs room for the sign, max(digits, power + 1) digits and ".0"; 26 bytes
// when the power is not decimal or the magnitude reaches 10^15.
char* compact_history_put_scaled(char* w, int64_t scaled, double scale, int decimal_power) {
  constexpr uint64_t kExactLimit = 1'000'000'000'000'000ULL;  // 10^15
  static constexpr uint64_t kPow10[16] = {1,
                                          10,
                                          100,
                                          1'000,
                                          10'000,
                                          100'000,
                                          1'000'000,
                                          10'000'000,
                                          100'000'000,
                                          1'000'000'000,
                                          10'000'000'000,
                                          100'000'000'000,
                                          1'000'000'000'000,
                                          10'000'000'000'000,
                                          100'000'000'000'000,
                                          1'000'000'000'000'000};
  const uint64_t magnitude = compact_history_magnitude(scaled);
  if (decimal_power < 0 || magnitude >= kExactLimit) {
    const double d = static_cast<double>(scaled) / scale;
    char* end = std::to_chars(w, w + 24, d).ptr;
    if (std::find_if(w, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
      *end++ = '.';
      *end++ = '0';
    }
    return end;
  }
  // Whole part, '.', then the fraction without its trailing zeros (at least
  // "0"). The usual powers divide by constants.
  if (scaled < 0) *w++ = '-';
  int places = decimal_power;
  uint64_t whole = 0, fraction = 0;
  switch (places) {
    case 0: whole = magnitude; break;
    case 1: whole = magnitude / 10, fraction = magnitude % 10; break;
    case 2: whole = magnitude / 100, fraction = magnitude % 100; break;
    case 3: whole = magnitude / 1000, fraction = magnitude % 1000; break;
    case 4: whole = magnitude / 10000, fraction = magnitude % 10000; break;
    default: whole = magnitude / kPow10[places], fraction = magnitude % kPow10[places]; break;
  }
  w = std::to_chars(w, w + 20, whole).ptr;
  *w++ = '.';
  if (fraction == 0) {
    *w++ = '0';
    return w;
  }
  while (fraction % 10 == 0) {
    fraction /= 10;
    --places;
  }
  for (int i = places - 1; i >= 0; --i) {
    w[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return w + places;
}

// Bytes one price element of a column may take, its comma included.
size_t compact_history_price_room(const std::vector<int64_t>& column, int decimal_power) {
  uint64_t largest = 0;
  for (int64_t v : column) largest = std::max(largest, compact_history_magnitude(v));
  if (decimal_power < 0 || largest >= 1'000'000'000'000'000ULL) return 27;
  return 1 + std::max(compact_history_digit_count(largest), static_cast<size_t>(decimal_power) + 1) + 2 + 1;
}

std::optional<Result<ExpandedHistoryReply>> compact_history_fast(std::string_view text, CompactHistoryWork& work) {
  CompactHistoryScan scan(text);
  if (!scan.eat('{')) return std::nullopt;
  std::vector<CompactHistoryFastMember> members;
  std::optional<size_t> compact_at;
  std::vector<int64_t> time, close, open, high, low;
  bool have[5] = {false, false, false, false, false};
  bool version_ok = false;
  std::optional<double> scale;
  // The members this reader reads, each allowed once (a repeat goes to the
  // general reader); other members are skipped, repeated or not.
  static constexpr std::string_view kRead[] = {"v", "scale", "t", "c", "o", "h", "l"};
  bool seen[std::size(kRead)] = {};
  auto compact_member = [&](CompactHistoryScan& inner, std::string_view key) -> bool {
    if (!work.add(1)) return false;
    if (key == "ulp" || key == "columns") return false;
    if (auto at = std::find(std::begin(kRead), std::end(kRead), key); at != std::end(kRead)) {
      bool& once = seen[at - std::begin(kRead)];
      if (once) return false;
      once = true;
    }
    std::vector<int64_t>* column = key == "t"   ? &time
                                   : key == "c" ? &close
                                   : key == "o" ? &open
                                   : key == "h" ? &high
                                   : key == "l" ? &low
                                                : nullptr;
    if (column) {
      if (column != &time) column->reserve(time.size());
      if (!inner.i64_array(*column) || !work.add(column->size())) return false;
      have[column == &time ? 0 : column == &close ? 1 : column == &open ? 2 : column == &high ? 3 : 4] = true;
      return true;
    }
    std::string_view number;
    bool integer = false;
    if (key == "v") {
      version_ok = inner.number(number, integer) && number == "1";
      return version_ok;
    }
    if (key == "scale") {
      if (!inner.number(number, integer)) return false;
      double d = 0;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
      if (ec != std::errc() || end != number.data() + number.size()) return false;
      scale = d;
      return true;
    }
    std::string_view skipped;
    return inner.value(skipped, 3);  // root, the compact object, this member
  };
  if (!scan.eat('}')) {
    do {
      if (!work.add(1)) return std::nullopt;
      CompactHistoryFastMember m;
      bool plain = false;
      if (!scan.string(m.raw_name, plain) || !plain || !scan.eat(':')) return std::nullopt;
      m.name = m.raw_name.substr(1, m.raw_name.size() - 2);
      if (m.name == "ov_compact") {
        if (compact_at) return std::nullopt;
        compact_at = members.size();
        scan.ws();
        const size_t begin = scan.pos();
        if (!scan.members([&](std::string_view key) { return compact_member(scan, key); })) return std::nullopt;
        m.raw_value = text.substr(begin, scan.pos() - begin);
      } else if (!scan.value(m.raw_value, 2)) {
        return std::nullopt;
      }
      members.push_back(m);
    } while (scan.eat(','));
    if (!scan.eat('}')) return std::nullopt;
  }
  if (!scan.at_end() || !compact_at) return std::nullopt;

  if (!version_ok || !scale || !(*scale >= 1.0) || !std::all_of(std::begin(have), std::end(have), [](bool b) { return b; }))
    return std::nullopt;
  const size_t n = time.size();
  if (close.size() != n || open.size() != n || high.size() != n || low.size() != n) return std::nullopt;
  if (!undelta_compact_column(time) || !undelta_compact_column(close)) return std::nullopt;
  for (size_t i = 0; i < n; ++i) {
    int64_t o = 0, h = 0, l = 0;
    if (__builtin_add_overflow(close[i], open[i], &o) ||
        __builtin_add_overflow(std::max(o, close[i]), high[i], &h) ||
        __builtin_sub_overflow(std::min(o, close[i]), low[i], &l))
      return std::nullopt;
    open[i] = o;
    high[i] = h;
    low[i] = l;
  }
  for (const auto* column : {&open, &high, &low, &close})
    for (int64_t v : *column)
      if (!std::isfinite(static_cast<double>(v) / *scale)) return std::nullopt;

  ExpandedHistoryReply out;
  out.expanded = true;
  out.summary.rows = n;
  if (n) {
    out.summary.first = time.front();
    out.summary.last = time.back();
  }
  // Members in byte order of their names; the decoded columns replace any
  // member of the same name, and a repeated name is left to the general reader.
  const size_t compact_bytes = members[*compact_at].raw_value.size();
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(*compact_at));
  const std::string_view generated[] = {"c", "h", "l", "o", "t"};
  std::erase_if(members, [&](const CompactHistoryFastMember& m) {
    return std::find(std::begin(generated), std::end(generated), m.name) != std::end(generated);
  });
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 1; i < members.size(); ++i)
    if (members[i].name == members[i - 1].name) return std::nullopt;
  for (const auto& m : members) {
    if (m.name == "s" && m.raw_value.size() >= 2 && m.raw_value.front() == '"' &&
        m.raw_value.find('\\') == std::string_view::npos)
      out.summary.s = std::string(m.raw_value.substr(1, m.raw_value.size() - 2));
    if (m.name == "noData" && (m.raw_value == "true" || m.raw_value == "false")) out.summary.no_data = m.raw_value == "true";
    int64_t next = 0;
    if (m.name == "nextTime") {
      auto [end, ec] = std::from_chars(m.raw_value.data(), m.raw_value.data() + m.raw_value.size(), next);
      if (ec == std::errc() && end == m.raw_value.data() + m.raw_value.size()) out.summary.next_time = next;
    }
  }
  // The body is written once into room for its longest possible text; when
  // that could pass the room of a reply, the general reader measures it.
  const int power = compact_history_decimal_scale(*scale);
  const std::vector<int64_t>* price_columns[] = {&close, &high, &low, &open};  // byte order of "c", "h", "l", "o"
  size_t room = text.size() - compact_bytes + 64 + n * 21;
  for (const auto* column : price_columns) room += n * compact_history_price_room(*column, power);
  if (room > kCompactHistoryReplyRoom) return std::nullopt;
  out.body.resize_and_overwrite(room, [&](char* const begin, size_t) {
    char* w = begin;
    *w++ = '{';
    bool first = true;
    size_t g = 0;
    auto put = [&](std::string_view bytes) {
      std::memcpy(w, bytes.data(), bytes.size());
      w += bytes.size();
    };
    auto write_generated = [&](size_t which) {
      if (!first) *w++ = ',';
      first = false;
      *w++ = '"';
      put(generated[which]);
      *w++ = '"';
      *w++ = ':';
      *w++ = '[';
      if (which == 4) {
        for (size_t i = 0; i < n; ++i) {
          if (i) *w++ = ',';
          w = compact_history_put_i64(w, time[i]);
        }
      } else {
        const std::vector<int64_t>& column = *price_columns[which];
        for (size_t i = 0; i < n; ++i) {
          if (i) *w++ = ',';
          w = compact_history_put_scaled(w, column[i], *scale, power);
        }
      }
      *w++ = ']';
    };
    for (const auto& m : members) {
      while (g < 5 && generated[g] < m.name) write_generated(g++);
      if (!first) *w++ = ',';
      first = false;
      put(m.raw_name);
      *w++ = ':';
      put(m.raw_value);
    }
    while (g < 5) write_generated(g++);
    *w++ = '}';
    return static_cast<size_t>(w - begin);
  });
  return out;
}

}  // namespace

Result<ExpandedHistoryReply> expand_compact_history(std::string reply, const CompactHistoryStop& stop) {
  CompactHistoryWork work(stop);
  if (auto fast = compact_history_fast(reply, work)) return std::move(*fast);
  if (work.stopped()) return compact_history_canceled();
  return expand_compact_history_strict(std::move(reply), stop);
}

}  // namespace orv::market_transport
