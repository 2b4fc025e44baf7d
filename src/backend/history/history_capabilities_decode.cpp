#include "backend/history/history_capabilities_decode.hpp"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "platform/json_document.hpp"
#include "platform/json_text.hpp"

namespace orv::history {
namespace {

namespace sj = simdjson::ondemand;
using nlohmann::json;
using simdjson::error_code;

constexpr std::string_view kNativeHistoryMember = "native_history_bars";
constexpr std::string_view kLatestDayMember = "latest_day_bars";

// Nesting deeper than this is left to the generic path (whose reader keeps no
// recursion on the stack); answers nest four or five levels.
constexpr int kCapdecMaxDepth = 64;

static_assert(kSourceCapabilitiesPadding >= simdjson::SIMDJSON_PADDING);

// Every value is visited, so the decoder accepts exactly what a full parse
// accepts; a value that is not kept is still checked here.
error_code capdec_skip(sj::value value, int depth = 0);

error_code capdec_skip_fields(sj::object object, int depth) {
  for (auto field_result : object) {
    sj::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    if (auto e = capdec_skip(field.value(), depth + 1)) return e;
  }
  return simdjson::SUCCESS;
}

error_code capdec_skip(sj::value value, int depth) {
  if (depth > kCapdecMaxDepth) return simdjson::DEPTH_ERROR;
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case sj::json_type::object: {
      sj::object object;
      if (auto e = value.get_object().get(object)) return e;
      return capdec_skip_fields(object, depth);
    }
    case sj::json_type::array: {
      sj::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto element_result : array) {
        sj::value element;
        if (auto e = std::move(element_result).get(element)) return e;
        if (auto e = capdec_skip(element, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case sj::json_type::number: {
      sj::number number;
      return value.get_number().get(number);
    }
    case sj::json_type::string: {
      std::string_view text;
      return value.get_string().get(text);
    }
    case sj::json_type::boolean: {
      bool flag = false;
      return value.get_bool().get(flag);
    }
    case sj::json_type::null: {
      bool null = false;
      if (auto e = value.is_null().get(null)) return e;
      return null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// A number read as the generic parser reads it: an integer without fraction
// or exponent when it fits 64 bits (signed when negative), else a double.
struct CapdecNumber {
  sj::number_type type = sj::number_type::signed_integer;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// The number as a row field holds it.
double capdec_double(const CapdecNumber& n) {
  switch (n.type) {
    case sj::number_type::signed_integer: return static_cast<double>(n.i);
    case sj::number_type::unsigned_integer: return static_cast<double>(n.u);
    default: return n.d;
  }
}

// JSON's white space.
bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number token read from its text as the generic parser reads it: integers
// without fraction or exponent that fit 64 bits, else a correctly rounded
// double. Out of range: an error, so the generic path decides.
error_code capdec_number_of_token(std::string_view token, CapdecNumber& out) {
  const char* first = token.data();
  const char* last = token.data() + token.size();
  if (token.find_first_of(".eE") == std::string_view::npos) {
    if (token.front() == '-') {
      auto [end, ec] = std::from_chars(first, last, out.i);
      if (ec == std::errc() && end == last) {
        out.type = sj::number_type::signed_integer;
        return simdjson::SUCCESS;
      }
    } else {
      auto [end, ec] = std::from_chars(first, last, out.u);
      if (ec == std::errc() && end == last) {
        out.type = out.u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                       ? sj::number_type::signed_integer
                       : sj::number_type::unsigned_integer;
        out.i = static_cast<int64_t>(out.u);
        return simdjson::SUCCESS;
      }
    }
  }
  auto [end, ec] = std::from_chars(first, last, out.d);
  if (ec != std::errc() || end != last || !std::isfinite(out.d)) return simdjson::NUMBER_ERROR;
  out.type = sj::number_type::floating_point_number;
  return simdjson::SUCCESS;
}

// simdjson checks the token's grammar; a token longer than 17 characters (its
// long-mantissa path was seen to differ) is then read again from its text,
// correctly rounded. Out of range: an error, so the generic path decides.
error_code capdec_read_number(sj::value value, CapdecNumber& out) {
  std::string_view token = value.raw_json_token();
  sj::number number;
  if (auto e = value.get_number().get(number)) return e;
  while (!token.empty() && is_json_ws(token.back())) token.remove_suffix(1);
  if (token.size() <= 17) {
    out.type = number.get_number_type();
    if (out.type == sj::number_type::signed_integer) out.i = number.get_int64();
    if (out.type == sj::number_type::unsigned_integer) out.u = number.get_uint64();
    if (out.type == sj::number_type::floating_point_number) out.d = number.get_double();
    return simdjson::SUCCESS;
  }
  return capdec_number_of_token(token, out);
}

// A number as the generic parser stores it: non-negative integers unsigned,
// negative ones signed, anything with a fraction or exponent a double.
error_code capdec_number(sj::value value, json& out) {
  CapdecNumber number;
  if (auto e = capdec_read_number(value, number)) return e;
  switch (number.type) {
    case sj::number_type::signed_integer:
      if (number.i >= 0)
        out = static_cast<uint64_t>(number.i);
      else
        out = number.i;
      return simdjson::SUCCESS;
    case sj::number_type::unsigned_integer:
      out = number.u;
      return simdjson::SUCCESS;
    case sj::number_type::floating_point_number:
      out = number.d;
      return simdjson::SUCCESS;
  }
  return simdjson::NUMBER_ERROR;
}

error_code capdec_value(sj::value value, json& out, int depth = 0) {
  if (depth > kCapdecMaxDepth) return simdjson::DEPTH_ERROR;
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case sj::json_type::object: {
      sj::object object;
      if (auto e = value.get_object().get(object)) return e;
      out = json::object();
      for (auto field_result : object) {
        sj::field field;
        if (auto e = std::move(field_result).get(field)) return e;
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return e;
        // A repeated name keeps its last value, as the generic parser does.
        if (auto e = capdec_value(field.value(), out[std::string(key)], depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case sj::json_type::array: {
      sj::array array;
      if (auto e = value.get_array().get(array)) return e;
      out = json::array();
      for (auto element_result : array) {
        sj::value element;
        if (auto e = std::move(element_result).get(element)) return e;
        json item;
        if (auto e = capdec_value(element, item, depth + 1)) return e;
        out.push_back(std::move(item));
      }
      return simdjson::SUCCESS;
    }
    case sj::json_type::number:
      return capdec_number(value, out);
    case sj::json_type::string: {
      std::string_view text;
      if (auto e = value.get_string().get(text)) return e;
      out = std::string(text);
      return simdjson::SUCCESS;
    }
    case sj::json_type::boolean: {
      bool flag = false;
      if (auto e = value.get_bool().get(flag)) return e;
      out = flag;
      return simdjson::SUCCESS;
    }
    case sj::json_type::null: {
      bool null = false;
      if (auto e = value.is_null().get(null)) return e;
      if (!null) return simdjson::INCORRECT_TYPE;
      out = nullptr;
      return simdjson::SUCCESS;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// A row's `t`: present when a signed 64-bit integer (the value is still checked).
error_code capdec_time(sj::value value, bool& present, int64_t& out) {
  present = false;
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != sj::json_type::number) return capdec_skip(value);
  CapdecNumber number;
  if (auto e = capdec_read_number(value, number)) return e;
  present = number.type == sj::number_type::signed_integer;
  out = number.i;
  return simdjson::SUCCESS;
}

// A row's price or size: any number as a double, else absent.
error_code capdec_field(sj::value value, std::optional<double>& out) {
  out.reset();
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != sj::json_type::number) return capdec_skip(value);
  CapdecNumber number;
  if (auto e = capdec_read_number(value, number)) return e;
  out = capdec_double(number);
  return simdjson::SUCCESS;
}

// One list element: a row when it is an object with an integer `t`.
error_code capdec_row(sj::value value, std::vector<NativeBarRow>& rows) {
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != sj::json_type::object) return capdec_skip(value);
  sj::object object;
  if (auto e = value.get_object().get(object)) return e;
  NativeBarRow row;
  bool has_time = false;
  for (auto field_result : object) {
    sj::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    error_code e = simdjson::SUCCESS;
    if (key.size() != 1) {
      e = capdec_skip(field.value());
    } else {
      switch (key[0]) {
        case 't': e = capdec_time(field.value(), has_time, row.t); break;
        case 'o': e = capdec_field(field.value(), row.o); break;
        case 'h': e = capdec_field(field.value(), row.h); break;
        case 'l': e = capdec_field(field.value(), row.l); break;
        case 'c': e = capdec_field(field.value(), row.c); break;
        case 'v': e = capdec_field(field.value(), row.v); break;
        case 'a': e = capdec_field(field.value(), row.a); break;
        default: e = capdec_skip(field.value()); break;
      }
    }
    if (e) return e;
  }
  if (has_time) rows.push_back(row);
  return simdjson::SUCCESS;
}

// Rows of a bar list read straight from the list's text, for the plain form
// the sidecar writes: an array of objects whose member names hold no escape
// and whose values are numbers, strings without escapes (ASCII), true, false
// or null. It reads them exactly as capdec_row does; any other text (nesting,
// escapes, other bytes, a grammar fault) makes it give up, and the list is
// then read by the on-demand path, which judges it.
class PlainRowsReader {
  // Rows read, the list growing as usual, before their length is taken as that
  // of the rest.
  static constexpr size_t kRowsBeforeEstimate = 64;

 public:
  explicit PlainRowsReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The whole text is one list (white space around it allowed).
  bool read(std::vector<NativeBarRow>& rows) {
    skip_ws();
    return read_list(rows) && at_end();
  }

  // A list from `p_` on, which must be its '['; `p_` ends past its ']'.
  bool read_list(std::vector<NativeBarRow>& rows) {
    if (!eat('[')) return false;
    skip_ws();
    if (eat(']')) return true;
    const char* const first_row = p_;
    for (;;) {
      // The length of the rows read so far tells about how many follow: room
      // for them at once, instead of doubling the list (which can leave twice
      // the room it needs) each time an estimate falls short.
      if (rows.size() >= kRowsBeforeEstimate && rows.size() == rows.capacity()) {
        const size_t row_bytes = std::max<size_t>(static_cast<size_t>(p_ - first_row) / rows.size(), 1);
        const auto more = static_cast<size_t>(end_ - p_) / row_bytes;
        rows.reserve(rows.size() + more + more / 32 + 16);  // about 3 % to spare
      }
      if (!row(rows)) return false;
      skip_ws();
      if (eat(',')) {
        skip_ws();
        continue;
      }
      if (!eat(']')) return false;
      // Rows that grew shorter than the first ones left room unused.
      if (rows.capacity() - rows.size() > rows.size() / 8 + kRowsBeforeEstimate) rows.shrink_to_fit();
      return true;
    }
  }

  // Bytes read so far.
  size_t consumed(const char* start) const { return static_cast<size_t>(p_ - start); }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_ws() {
    while (p_ < end_ && is_json_ws(*p_)) ++p_;
  }
  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_ws();
    return p_ == end_;
  }

  // A string without escapes, control or non-ASCII bytes; `p_` on its quote.
  bool plain_string(std::string_view& out) {
    if (!eat('"')) return false;
    const char* first = p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(first, static_cast<size_t>(p_ - first));
        ++p_;
        return true;
      }
      if (c < 0x20 || c == '\\' || c >= 0x80) return false;
      ++p_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // A JSON number token, checked and read; `p_` on its first byte. Works on
  // a local pointer: the digit loops are the decoder's hottest code.
  bool number(CapdecNumber& out) {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = p_;
    const char* const end = end_;
    const char* const first = p;
    const bool negative = p < end && *p == '-';
    p += negative;
    if (p >= end) return false;
    // Digits accumulate unchecked; more than 18 significant ones take the
    // token path below, so a wrapped `mantissa` is never used.
    uint64_t mantissa = 0;
    long digits = 0;  // significant digits in `mantissa`
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      const char* d = p;
      while (p < end && is_digit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
      digits = p - d;
    } else {
      return false;
    }
    bool integer = true;
    long fraction_digits = 0;
    if (p < end && *p == '.') {
      integer = false;
      const char* f = ++p;
      if (digits == 0)
        while (p < end && *p == '0') ++p;  // leading zeros of 0.00x are not significant
      const char* d = p;
      while (p < end && is_digit(*p)) mantissa = mantissa * 10 + static_cast<uint64_t>(*p++ - '0');
      digits += p - d;
      fraction_digits = p - f;
      if (fraction_digits == 0) return false;
    }
    long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      bool exponent_negative = false;
      if (p < end && (*p == '-' || *p == '+')) exponent_negative = *p++ == '-';
      if (p >= end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        ++p;
      }
      if (exponent_negative) exponent = -exponent;
    }
    p_ = p;
    if (integer && digits <= 18) {
      out.type = sj::number_type::signed_integer;
      out.i = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
      return true;
    }
    // Exact mantissa and power of ten: one correctly rounded operation.
    const long scale = exponent - fraction_digits;
    if (!integer && digits <= 15 && scale >= -22 && scale <= 22) {
      double d = static_cast<double>(mantissa);
      d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
      out.type = sj::number_type::floating_point_number;
      out.d = negative ? -d : d;
      return true;
    }
    return capdec_number_of_token(std::string_view(first, static_cast<size_t>(p - first)), out) ==
           simdjson::SUCCESS;
  }

  // A member value that is not kept: checked only.
  bool skip_value() {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '"': {
        std::string_view ignored;
        return plain_string(ignored);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        CapdecNumber ignored;
        return number(ignored);
      }
    }
  }

  bool number_or_skip(std::optional<double>& out) {
    out.reset();
    if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) {
      CapdecNumber n;
      if (!number(n)) return false;
      out = capdec_double(n);
      return true;
    }
    return skip_value();
  }

  bool time_or_skip(bool& present, int64_t& out) {
    present = false;
    if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) {
      CapdecNumber n;
      if (!number(n)) return false;
      present = n.type == sj::number_type::signed_integer;
      out = n.i;
      return true;
    }
    return skip_value();
  }

  bool row(std::vector<NativeBarRow>& rows) {
    if (!eat('{')) return false;
    // Read in place: a row built aside and copied in stalls the loop (its
    // optionals are written in parts and read whole). A row without its time
    // is taken back; after a failure the caller drops the list.
    NativeBarRow& r = rows.emplace_back();
    bool has_time = false;
    skip_ws();
    if (!eat('}')) {
      for (;;) {
        std::string_view key;
        if (end_ - p_ >= 4 && p_[0] == '"' && p_[2] == '"' && p_[3] == ':' && p_[1] >= 0x20 && p_[1] != '"' &&
            p_[1] != '\\' && static_cast<unsigned char>(p_[1]) < 0x80) {
          key = std::string_view(p_ + 1, 1);  // the usual `"t":`
          p_ += 4;
        } else {
          if (!plain_string(key)) return false;
          skip_ws();
          if (!eat(':')) return false;
        }
        skip_ws();
        bool ok = false;
        switch (key.size() == 1 ? key[0] : '\0') {
          case 't': ok = time_or_skip(has_time, r.t); break;
          case 'o': ok = number_or_skip(r.o); break;
          case 'h': ok = number_or_skip(r.h); break;
          case 'l': ok = number_or_skip(r.l); break;
          case 'c': ok = number_or_skip(r.c); break;
          case 'v': ok = number_or_skip(r.v); break;
          case 'a': ok = number_or_skip(r.a); break;
          default: ok = skip_value(); break;
        }
        if (!ok) return false;
        skip_ws();
        if (eat(',')) {
          skip_ws();
          continue;
        }
        if (eat('}')) break;
        return false;
      }
    }
    if (!has_time) rows.pop_back();
    return true;
  }

  const char* p_;
  const char* end_;
};

struct CutList;
// How the pass reads bar lists: with the plain reader (`plain_rows_refused`
// set when a list was not in the plain form; the answer is then decoded again
// without it), and with the list cut out beforehand, if any.
struct CapdecMode {
  bool plain_rows = true;
  bool plain_rows_refused = false;
  CutList* cut = nullptr;
};

// The answer with its first plain `"native_history_bars"` list cut down to
// "[]" and that list's rows, read beforehand: the on-demand pass then neither
// indexes nor skips the list's bytes. The rows count only when the pass meets
// the "[]" at `at` as the member of `detail` (`used`); otherwise the answer
// is decoded again whole, so a match inside a string or elsewhere changes
// nothing.
struct CutList {
  std::string text;
  size_t at = 0;
  std::vector<NativeBarRow> rows;
  bool used = false;
};

bool cut_plain_list(std::string_view body, CutList& cut) {
  static constexpr std::string_view kKey = "\"native_history_bars\"";
  const void* hit = ::memmem(body.data(), body.size(), kKey.data(), kKey.size());
  if (!hit) return false;
  size_t p = static_cast<size_t>(static_cast<const char*>(hit) - body.data()) + kKey.size();
  while (p < body.size() && is_json_ws(body[p])) ++p;
  if (p >= body.size() || body[p] != ':') return false;
  ++p;
  while (p < body.size() && is_json_ws(body[p])) ++p;
  if (p >= body.size() || body[p] != '[') return false;
  const std::string_view list = body.substr(p);
  PlainRowsReader reader(list);
  if (!reader.read_list(cut.rows)) return false;
  drop_trailing_flat_rows(cut.rows);
  const size_t end = p + reader.consumed(list.data());
  cut.text.reserve(p + 2 + (body.size() - end) + kSourceCapabilitiesPadding);
  cut.text.assign(body.substr(0, p));
  cut.text += "[]";
  cut.text.append(body.substr(end));
  cut.at = p;
  return true;
}

// A bar list member; a value that is not an array gives no rows.
error_code capdec_rows(sj::value value, std::vector<NativeBarRow>& rows, CapdecMode& mode) {
  rows.clear();
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != sj::json_type::array) return capdec_skip(value);
  sj::array array;
  if (auto e = value.get_array().get(array)) return e;
  if (mode.plain_rows) {
    std::string_view text;
    if (auto e = array.raw_json().get(text)) return e;
    if (!PlainRowsReader(text).read(rows)) {
      mode.plain_rows_refused = true;
      return simdjson::INCORRECT_TYPE;
    }
    drop_trailing_flat_rows(rows);
    return simdjson::SUCCESS;
  }
  for (auto element_result : array) {
    sj::value element;
    if (auto e = std::move(element_result).get(element)) return e;
    if (auto e = capdec_row(element, rows)) return e;
  }
  drop_trailing_flat_rows(rows);
  return simdjson::SUCCESS;
}

error_code capdec_detail(sj::value value, SourceCapabilitiesAnswer& out, json& detail, CapdecMode& mode) {
  out.native_history_bars.clear();
  out.latest_day_bars.clear();
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != sj::json_type::object) return capdec_value(value, detail);
  sj::object object;
  if (auto e = value.get_object().get(object)) return e;
  detail = json::object();
  for (auto field_result : object) {
    sj::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    error_code e;
    if (key == kNativeHistoryMember) {
      sj::value list = field.value();
      const bool at_cut = mode.cut && !mode.cut->used &&
                          static_cast<size_t>(list.raw_json_token().data() - mode.cut->text.data()) == mode.cut->at;
      e = capdec_rows(list, out.native_history_bars, mode);
      if (!e && at_cut) {
        out.native_history_bars = std::move(mode.cut->rows);
        mode.cut->used = true;
      }
    } else if (key == kLatestDayMember)
      e = capdec_rows(field.value(), out.latest_day_bars, mode);
    else
      e = capdec_value(field.value(), detail[std::string(key)]);
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

// The fast decode of an object answer; false when the text is not one the
// decoder takes (not an object, or any error), for the generic path to judge.
bool capdec_object_answer(std::string& body, SourceCapabilitiesAnswer& out, CapdecMode& mode) {
  thread_local sj::parser parser;
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::padded_string_view view(body.data(), body.size(), body.capacity());
  sj::document doc;
  if (parser.iterate(view).get(doc)) return false;
  sj::json_type type;
  if (doc.type().get(type) || type != sj::json_type::object) return false;
  sj::object top;
  if (doc.get_object().get(top)) return false;
  out.members = json::object();
  for (auto field_result : top) {
    sj::field field;
    if (std::move(field_result).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    json& slot = out.members[std::string(key)];
    const error_code e = key == "detail" ? capdec_detail(field.value(), out, slot, mode) : capdec_value(field.value(), slot);
    if (e) return false;
  }
  // Nothing may follow the answer: at the end the location is out of bounds.
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

void take_out_bar_lists(json& value) {
  if (!value.is_object()) return;
  auto detail = value.find("detail");
  if (detail == value.end() || !detail->is_object()) return;
  detail->erase(std::string(kNativeHistoryMember));
  detail->erase(std::string(kLatestDayMember));
}

}  // namespace

namespace {

std::optional<double> capdec_number_member(const json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::optional<NativeBarRow> next_native_bar(const json& element) {
  if (!element.is_object()) return std::nullopt;
  auto t = element.find("t");
  if (t == element.end()) return std::nullopt;
  auto time = json_i64(*t);
  if (!time) return std::nullopt;
  NativeBarRow row;
  row.t = *time;
  row.o = capdec_number_member(element, "o");
  row.h = capdec_number_member(element, "h");
  row.l = capdec_number_member(element, "l");
  row.c = capdec_number_member(element, "c");
  row.v = capdec_number_member(element, "v");
  row.a = capdec_number_member(element, "a");
  return row;
}

void drop_trailing_flat_rows(std::vector<NativeBarRow>& rows) {
  while (!rows.empty()) {
    const NativeBarRow& r = rows.back();
    bool flat = r.o && r.h && r.l && r.c && *r.o == *r.h && *r.h == *r.l && *r.l == *r.c && r.v && *r.v == 0 &&
                (!r.a || std::fabs(*r.a) < 1);
    if (!flat) break;
    rows.pop_back();
  }
}

std::vector<NativeBarRow> capability_native_bars(const json& reply, std::string_view member) {
  std::vector<NativeBarRow> rows;
  if (!reply.is_object()) return rows;
  auto detail = reply.find("detail");
  if (detail == reply.end() || !detail->is_object()) return rows;
  auto list = detail->find(member);
  if (list == detail->end() || !list->is_array()) return rows;
  rows.reserve(list->size());
  for (const auto& element : *list)
    if (auto row = next_native_bar(element)) rows.push_back(*row);
  drop_trailing_flat_rows(rows);
  return rows;
}

SourceCapabilitiesAnswer source_capabilities_answer_of(json value) {
  SourceCapabilitiesAnswer out;
  out.native_history_bars = capability_native_bars(value, kNativeHistoryMember);
  out.latest_day_bars = capability_native_bars(value, kLatestDayMember);
  take_out_bar_lists(value);
  out.members = std::move(value);
  return out;
}

std::expected<SourceCapabilitiesAnswer, std::string> decode_source_capabilities_generic(std::string_view body) {
  json value;
  // One whole text: no byte-order mark, nothing after a NUL, the depth cap.
  if (orv::JsonParse read = orv::parse_json_text(body, value); !read.ok) return std::unexpected(std::move(read.error));
  return source_capabilities_answer_of(std::move(value));
}

bool same_native_rows(const std::vector<NativeBarRow>& a, const std::vector<NativeBarRow>& b) {
  auto same = [](const std::optional<double>& x, const std::optional<double>& y) {
    return x.has_value() == y.has_value() && (!x || std::memcmp(&*x, &*y, sizeof(double)) == 0);
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const NativeBarRow &x = a[i], &y = b[i];
    if (x.t != y.t || !same(x.o, y.o) || !same(x.h, y.h) || !same(x.l, y.l) || !same(x.c, y.c) ||
        !same(x.v, y.v) || !same(x.a, y.a))
      return false;
  }
  return true;
}

bool same_answer(const SourceCapabilitiesAnswer& a, const SourceCapabilitiesAnswer& b) {
  return a.members == b.members && a.members.dump() == b.members.dump() &&
         same_native_rows(a.native_history_bars, b.native_history_bars) &&
         same_native_rows(a.latest_day_bars, b.latest_day_bars);
}

std::expected<SourceCapabilitiesAnswer, std::string> decode_source_capabilities(std::string& body) {
  SourceCapabilitiesAnswer out;
  CapdecMode mode;
  bool decoded = false;
  if (CutList cut; cut_plain_list(body, cut)) {
    mode.cut = &cut;
    decoded = capdec_object_answer(cut.text, out, mode) && cut.used;
    if (!decoded) out = SourceCapabilitiesAnswer{};
    // A list the cut pass found not plain is not tried with the plain reader again.
    mode = CapdecMode{.plain_rows = !mode.plain_rows_refused};
  }
  if (!decoded) decoded = capdec_object_answer(body, out, mode);
  if (!decoded && mode.plain_rows_refused) {
    out = SourceCapabilitiesAnswer{};
    mode = CapdecMode{.plain_rows = false};
    decoded = capdec_object_answer(body, out, mode);
  }
  if (decoded) {
#ifndef NDEBUG
    // Debug builds (the tests) check every fast decode against the generic path.
    auto reference = decode_source_capabilities_generic(body);
    if (!reference || !same_answer(out, *reference)) std::abort();
#endif
    return out;
  }
  return decode_source_capabilities_generic(body);
}

}  // namespace orv::history
