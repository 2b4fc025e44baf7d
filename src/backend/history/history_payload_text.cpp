#include "backend/history/history_payload_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

namespace orv::history {
namespace {

using nlohmann::json;

constexpr double kWholeLimit = 1e16;
// Below this a value of four decimals prints as its own decimal: the spacing
// of doubles stays far under 0.0001, so no shorter text reads back to it.
constexpr double kFourDecimalLimit = 1e13;  // in units of 0.0001

void append_i64(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}




void append_string(std::string& out, const std::string& text) {
  bool plain = true;
  for (unsigned char c : text) plain = plain && c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  if (plain) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  out.append(json(text).dump(-1, ' ', false, json::error_handler_t::replace));
}



constexpr double kExactIntLimit = 4503599627370496.0;  // 2^52: x - trunc(x) is exact below it

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

int decimal_digits(uint64_t v) {
  int n = 1;
  for (;;) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
    v /= 10000;
    n += 4;
  }
}

// Digits of `v` at `p`; returns the end.
char* put_u64(char* p, uint64_t v) {
  const int n = decimal_digits(v);
  char* end = p + n;
  char* q = end;
  while (v >= 100) {
    const auto pair = static_cast<size_t>(v % 100) * 2;
    v /= 100;
    *--q = kDigitPairs[pair + 1];
    *--q = kDigitPairs[pair];
  }
  if (v >= 10) {
    *--q = kDigitPairs[v * 2 + 1];
    *--q = kDigitPairs[v * 2];
  } else {
    *--q = static_cast<char>('0' + v);
  }
  return end;
}

char* put_i64(char* p, int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return put_u64(p, static_cast<uint64_t>(-(v + 1)) + 1);
  }
  return put_u64(p, static_cast<uint64_t>(v));
}

char* put_text(char* p, std::string_view text) {
  for (char c : text) *p++ = c;
  return p;
}

// The length of each four-digit fraction 0..9999 with its trailing zeros cut
// (1 for 0, which is written "0").
constexpr auto kFractionLengths = [] {
  std::array<unsigned char, 10000> lengths{};
  for (unsigned f = 0; f < 10000; ++f) {
    unsigned n = 4, v = f;
    if (f == 0) n = 1;
    else
      while (v % 10 == 0) v /= 10, --n;
    lengths[f] = static_cast<unsigned char>(n);
  }
  return lengths;
}();

// k / 10000 as a decimal: the whole part, ".", then one to four fraction
// digits with trailing zeros cut. All four digits are stored before the cut,
// so up to 15 bytes past `p` are written for |k| below 1e13.
char* put_fixed4(char* p, int64_t k, bool negative) {
  *p = '-';
  p += negative;
  const uint64_t mag = k < 0 ? static_cast<uint64_t>(-(k + 1)) + 1 : static_cast<uint64_t>(k);
  const uint64_t whole = mag / 10000;
  const auto frac = static_cast<unsigned>(mag % 10000);
  if (whole < 100) {
    // One or two digits: the pair, starting one late below 10.
    const unsigned one = whole < 10;
    std::memcpy(p, kDigitPairs + whole * 2 + one, 2);
    p += 2 - one;
  } else {
    p = put_u64(p, whole);
  }
  *p++ = '.';
  const unsigned hi = frac / 100, lo = frac % 100;
  std::memcpy(p, kDigitPairs + hi * 2, 2);
  std::memcpy(p + 2, kDigitPairs + lo * 2, 2);
  return p + kFractionLengths[frac];
}

// A finite double in the shortest form that reads back to it.
char* put_double(char* p, double v) {
  if (v == 0) return put_text(p, std::signbit(v) ? "-0.0" : "0.0");
  const double mag = std::fabs(v);
  if (mag < kWholeLimit && v == static_cast<double>(static_cast<int64_t>(v))) {
    p = put_i64(p, static_cast<int64_t>(v));
    return put_text(p, ".0");
  }
  if (mag < kFourDecimalLimit / 10000.0) {
    int64_t k = round_half_away(v * 10000.0);
    if (static_cast<double>(k) / 10000.0 == v) return put_fixed4(p, k, v < 0);
  }
  auto fmt = mag >= 1e-5 && mag < kWholeLimit ? std::chars_format::fixed : std::chars_format::scientific;
  return std::to_chars(p, p + 40, v, fmt).ptr;
}

char* put_price(char* p, const std::optional<double>& value) {
  if (!value) return put_text(p, "null");
  const double x = *value * 10000.0;
  if (!std::isfinite(x)) return put_text(p, "null");
  if (std::fabs(x) < kFourDecimalLimit) {
    // The sign of x is the sign of the text, "-0.0" included.
    return put_fixed4(p, round_half_away(x), std::signbit(x));
  }
  const double v = std::round(x) / 10000.0;
  return std::isfinite(v) ? put_double(p, v) : put_text(p, "null");
}

char* put_volume(char* p, const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return put_text(p, "null");
  const double x = *value;
  if (std::fabs(x) < kExactIntLimit) {
    int64_t k = round_half_away(x);
    if (k == 0) return put_text(p, std::signbit(x) ? "-0.0" : "0.0");
    p = put_i64(p, k);
    return put_text(p, ".0");
  }
  return put_double(p, std::round(x));
}

// Room for one element: the longest number text (24 bytes) and a separator.
constexpr size_t kElementRoom = 26;

}  // namespace

char* put_json_price(char* p, const std::optional<double>& value) { return put_price(p, value); }

char* put_json_price_array(char* p, std::span<const std::optional<double>> values) {
  *p++ = '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) *p++ = ',';
    p = put_price(p, values[i]);
  }
  *p++ = ']';
  return p;
}

void append_json_double(std::string& out, double v) {
  char buf[48];
  out.append(buf, put_double(buf, v));
}

void append_json_text(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out.append("null");
      return;
    case json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
      append_i64(out, value.get<int64_t>());
      return;
    case json::value_t::number_unsigned: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>());
      out.append(buf, end);
      return;
    }
    case json::value_t::number_float: {
      double v = value.get<double>();
      if (!std::isfinite(v)) return out.append("null"), void();
      append_json_double(out, v);
      return;
    }
    case json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& element : value) {
        if (!first) out.push_back(',');
        first = false;
        append_json_text(out, element);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key());
        out.push_back(':');
        append_json_text(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case json::value_t::binary:
      out.append(value.dump());
      return;
  }
}

std::string json_text(const json& value) {
  std::string out;
  append_json_text(out, value);
  return out;
}


namespace {

constexpr std::string_view kSpanNames[] = {"t", "o", "h", "l", "c", "v", "a", "turnover"};

// A value that a payload read back, written as it stands: the text it was
// read from (put_price and put_volume write the shortest text of the value
// they round to, which is the value read back).
char* put_read_back(char* p, const std::optional<double>& value) {
  return value && std::isfinite(*value) ? put_double(p, *value) : put_text(p, "null");
}

// The longest text of an element, separator included, from the largest
// magnitude of its values; `huge`: a value is written in the general form.
// `fixed_extra` is what the fixed form writes besides the whole part's
// digits; "null" (4 bytes) fits either form.
struct ElementBound {
  uint64_t largest = 0;  // whole part of the largest magnitude
  bool huge = false;
  size_t room(size_t fixed_extra) const {
    return huge ? kElementRoom : static_cast<size_t>(decimal_digits(largest + 1)) + fixed_extra + 1;
  }
};

// A price (four decimals): put_fixed4 below 1e13 in units of 0.0001 writes a
// sign, the whole part (at most that of |value| + 1), '.' and four digits.
inline void bound_price(ElementBound& b, const std::optional<double>& v) {
  if (!v) return;
  const double x = std::fabs(*v * 10000.0);
  if (!std::isfinite(x)) return;  // null
  if (x < kFourDecimalLimit)
    b.largest = std::max(b.largest, static_cast<uint64_t>(x / 10000.0));
  else
    b.huge = true;
}

// A volume: below 2^52 a sign, the digits of the rounded whole and ".0".
inline void bound_volume(ElementBound& b, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return;
  const double x = std::fabs(*v);
  if (x < kExactIntLimit)
    b.largest = std::max(b.largest, static_cast<uint64_t>(x));
  else
    b.huge = true;
}

// The arrays of a payload in the order of the text (names in byte order: a
// c h l nextTime o s t turnover v) and the span each array's value takes.
enum ArrayIndex { kA, kC, kH, kL, kO, kT, kTurnover, kV, kArrays };
constexpr size_t kSpanOf[kArrays] = {6, 4, 2, 3, 1, 0, 7, 5};

// Writes the arrays a block of bars at a time, each into a region of its own
// sized by the bound of its elements, then copies the regions end to end:
// the bars are swept once, where writing one array after the other would
// sweep them eight times (each bar is 120 bytes, the arrays want 8 of them).
template <PayloadValues kValues>
UdfPayloadText write_payload_text(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time,
                                  bool with_turnover) {
  UdfPayloadText out;
  if (bars.empty()) {
    out.text = "{";
    if (next_time) {
      out.text.append("\"nextTime\":");
      append_i64(out.text, *next_time);
      out.text.push_back(',');
    }
    out.text.append("\"s\":\"no_data\"}");
    return out;
  }
  constexpr bool kGiven = kValues == PayloadValues::given;
  const auto price = [](char* q, const std::optional<double>& v) { return kGiven ? put_price(q, v) : put_read_back(q, v); };
  const auto volume = [](char* q, const std::optional<double>& v) { return kGiven ? put_volume(q, v) : put_read_back(q, v); };

  // The head of each array's region: what precedes its first element.
  std::string next_head;
  if (next_time) {
    next_head = ",\"nextTime\":";
    append_i64(next_head, *next_time);
  }
  const std::string o_head = next_head + ",\"o\":[";
  const std::string_view heads[kArrays] = {"\"a\":[",  ",\"c\":[",         ",\"h\":[",          ",\"l\":[",
                                           o_head,     ",\"s\":\"ok\",\"t\":[", ",\"turnover\":[", ",\"v\":["};
  const bool present[kArrays] = {true, true, true, true, true, true, with_turnover, true};

  // Element rooms: a scan of the magnitudes where the values are rounded
  // as written; the general room for values written as they stand.
  size_t room[kArrays];
  if constexpr (kGiven) {
    ElementBound a, c, h, l, o, turnover, v;
    uint64_t t_largest = 0;
    for (const HistoryBar& b : bars) {
      bound_price(a, b.amount);
      bound_price(c, b.close);
      bound_price(h, b.high);
      bound_price(l, b.low);
      bound_price(o, b.open);
      bound_price(turnover, b.turnover);
      bound_volume(v, b.volume);
      t_largest = std::max(t_largest, b.t < 0 ? static_cast<uint64_t>(-(b.t + 1)) + 1 : static_cast<uint64_t>(b.t));
    }
    const ElementBound* prices[] = {&a, &c, &h, &l, &o};
    for (int k = kA; k <= kO; ++k) room[k] = prices[k]->room(6);
    room[kT] = static_cast<size_t>(decimal_digits(t_largest)) + 2;
    room[kTurnover] = turnover.room(6);
    room[kV] = v.room(3);
  } else {
    for (size_t& r : room) r = kElementRoom;
  }

  size_t region_at[kArrays];
  size_t total = 0;
  for (int k = 0; k < kArrays; ++k) {
    region_at[k] = total;
    if (present[k]) total += heads[k].size() + bars.size() * room[k] + 1;
  }
  // The regions are written into scratch room, then copied end to end into
  // a text of exactly their length: a reply text lives until it is sent.
  const auto scratch = std::make_unique_for_overwrite<char[]>(total);
  char* const base = scratch.get();
  char* cursor[kArrays];
  for (int k = 0; k < kArrays; ++k) cursor[k] = present[k] ? put_text(base + region_at[k], heads[k]) : nullptr;
  constexpr size_t kBlock = 256;
  for (size_t first = 0; first < bars.size(); first += kBlock) {
    const size_t last = std::min(bars.size(), first + kBlock);
    // One array over the block at a time: the block's bars stay in cache.
    auto sweep = [&](int k, auto&& element) {
      char* p = cursor[k];
      for (size_t i = first; i < last; ++i) {
        if (i) *p++ = ',';
        p = element(p, bars[i]);
      }
      cursor[k] = p;
    };
    sweep(kA, [&](char* q, const HistoryBar& b) { return price(q, b.amount); });
    sweep(kC, [&](char* q, const HistoryBar& b) { return price(q, b.close); });
    sweep(kH, [&](char* q, const HistoryBar& b) { return price(q, b.high); });
    sweep(kL, [&](char* q, const HistoryBar& b) { return price(q, b.low); });
    sweep(kO, [&](char* q, const HistoryBar& b) { return price(q, b.open); });
    sweep(kT, [](char* q, const HistoryBar& b) { return put_i64(q, b.t); });
    if (with_turnover) sweep(kTurnover, [&](char* q, const HistoryBar& b) { return price(q, b.turnover); });
    sweep(kV, [&](char* q, const HistoryBar& b) { return volume(q, b.volume); });
  }
  size_t length = 2;  // the braces
  for (int k = 0; k < kArrays; ++k)
    if (present[k]) {
      *cursor[k]++ = ']';
      length += static_cast<size_t>(cursor[k] - (base + region_at[k]));
    }
  out.text.resize_and_overwrite(length, [&](char* begin, size_t) {
    char* p = begin;
    *p++ = '{';
    for (int k = 0; k < kArrays; ++k) {
      if (!present[k]) continue;
      const char* from = base + region_at[k];
      const auto n = static_cast<size_t>(cursor[k] - from);
      std::memcpy(p, from, n);
      const size_t value_at = static_cast<size_t>(p - begin) + heads[k].size() - 1;  // the opening bracket
      out.spans[kSpanOf[k]] = {value_at, static_cast<size_t>(p - begin) + n - value_at};
      p += n;
    }
    *p++ = '}';
    return length;
  });
  return out;
}

}  // namespace

std::string_view UdfPayloadText::member(std::string_view name) const {
  for (size_t i = 0; i < std::size(kSpanNames); ++i)
    if (kSpanNames[i] == name) return std::string_view(text).substr(spans[i].first, spans[i].second);
  return {};
}

std::string udf_history_payload_text(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time,
                                     bool with_turnover) {
  return write_payload_text<PayloadValues::given>(bars, next_time, with_turnover).text;
}

UdfPayloadText udf_history_payload_text_members(const std::vector<HistoryBar>& bars,
                                                std::optional<int64_t> next_time, PayloadValues values) {
  return values == PayloadValues::given ? write_payload_text<PayloadValues::given>(bars, next_time, true)
                                        : write_payload_text<PayloadValues::read_back>(bars, next_time, true);
}

}  // namespace orv::history
