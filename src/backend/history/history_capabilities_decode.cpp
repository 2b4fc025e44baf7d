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

// simdjson checks the token's grammar; a token longer than 17 characters (its
// long-mantissa path was seen to differ) is then read again from its text,
// correctly rounded. Out of range: an error, so the generic path decides.
error_code capdec_read_number(sj::value value, CapdecNumber& out) {
  std::string_view token = value.raw_json_token();
  sj::number number;
  if (auto e = value.get_number().get(number)) return e;
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
    token.remove_suffix(1);
  if (token.size() <= 17) {
    out.type = number.get_number_type();
    if (out.type == sj::number_type::signed_integer) out.i = number.get_int64();
    if (out.type == sj::number_type::unsigned_integer) out.u = number.get_uint64();
    if (out.type == sj::number_type::floating_point_number) out.d = number.get_double();
    return simdjson::SUCCESS;
  }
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
  switch (number.type) {
    case sj::number_type::signed_integer:
      out = static_cast<double>(number.i);
      break;
    case sj::number_type::unsigned_integer:
      out = static_cast<double>(number.u);
      break;
    case sj::number_type::floating_point_number:
      out = number.d;
      break;
  }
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

// A bar list member; a value that is not an array gives no rows.
error_code capdec_rows(sj::value value, std::vector<NativeBarRow>& rows) {
  rows.clear();
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != sj::json_type::array) return capdec_skip(value);
  sj::array array;
  if (auto e = value.get_array().get(array)) return e;
  for (auto element_result : array) {
    sj::value element;
    if (auto e = std::move(element_result).get(element)) return e;
    if (auto e = capdec_row(element, rows)) return e;
  }
  drop_trailing_flat_rows(rows);
  return simdjson::SUCCESS;
}

error_code capdec_detail(sj::value value, SourceCapabilitiesAnswer& out, json& detail) {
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
    if (key == kNativeHistoryMember)
      e = capdec_rows(field.value(), out.native_history_bars);
    else if (key == kLatestDayMember)
      e = capdec_rows(field.value(), out.latest_day_bars);
    else
      e = capdec_value(field.value(), detail[std::string(key)]);
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

// The fast decode of an object answer; false when the text is not one the
// decoder takes (not an object, or any error), for the generic path to judge.
bool capdec_object_answer(std::string& body, SourceCapabilitiesAnswer& out) {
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
    const error_code e = key == "detail" ? capdec_detail(field.value(), out, slot) : capdec_value(field.value(), slot);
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
  try {
    value = json::parse(body);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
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
  if (capdec_object_answer(body, out)) {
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
