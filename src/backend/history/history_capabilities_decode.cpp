#include "backend/history/history_capabilities_decode.hpp"

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace orv::history {
namespace {

namespace sj = simdjson::ondemand;
using nlohmann::json;
using simdjson::error_code;

constexpr std::string_view kNativeHistoryMember = "native_history_bars";
constexpr std::string_view kLatestDayMember = "latest_day_bars";

// Every value is visited, so the decoder accepts exactly what a full parse
// accepts; a value that is not kept is still checked here.
error_code capdec_skip(sj::value value);

error_code capdec_skip_fields(sj::object object) {
  for (auto field_result : object) {
    sj::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    if (auto e = capdec_skip(field.value())) return e;
  }
  return simdjson::SUCCESS;
}

error_code capdec_skip(sj::value value) {
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  switch (type) {
    case sj::json_type::object: {
      sj::object object;
      if (auto e = value.get_object().get(object)) return e;
      return capdec_skip_fields(object);
    }
    case sj::json_type::array: {
      sj::array array;
      if (auto e = value.get_array().get(array)) return e;
      for (auto element_result : array) {
        sj::value element;
        if (auto e = std::move(element_result).get(element)) return e;
        if (auto e = capdec_skip(element)) return e;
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

// A number as the generic parser stores it: non-negative integers unsigned,
// negative ones signed, anything with a fraction or exponent a double.
error_code capdec_number(sj::value value, json& out) {
  sj::number number;
  if (auto e = value.get_number().get(number)) return e;
  switch (number.get_number_type()) {
    case sj::number_type::signed_integer: {
      const int64_t i = number.get_int64();
      if (i >= 0)
        out = static_cast<uint64_t>(i);
      else
        out = i;
      return simdjson::SUCCESS;
    }
    case sj::number_type::unsigned_integer:
      out = number.get_uint64();
      return simdjson::SUCCESS;
    case sj::number_type::floating_point_number:
      out = number.get_double();
      return simdjson::SUCCESS;
  }
  return simdjson::NUMBER_ERROR;
}

error_code capdec_value(sj::value value, json& out) {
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
        if (auto e = capdec_value(field.value(), out[std::string(key)])) return e;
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
        if (auto e = capdec_value(element, item)) return e;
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

// A row's `t`: a signed 64-bit integer, else none (the value is still checked).
error_code capdec_time(sj::value value, std::optional<int64_t>& out) {
  out.reset();
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != sj::json_type::number) return capdec_skip(value);
  sj::number number;
  if (auto e = value.get_number().get(number)) return e;
  if (number.get_number_type() == sj::number_type::signed_integer) out = number.get_int64();
  return simdjson::SUCCESS;
}

// A row's price or size: any number as a double, else absent.
error_code capdec_field(sj::value value, std::optional<double>& out) {
  out.reset();
  sj::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != sj::json_type::number) return capdec_skip(value);
  sj::number number;
  if (auto e = value.get_number().get(number)) return e;
  switch (number.get_number_type()) {
    case sj::number_type::signed_integer:
      out = static_cast<double>(number.get_int64());
      break;
    case sj::number_type::unsigned_integer:
      out = static_cast<double>(number.get_uint64());
      break;
    case sj::number_type::floating_point_number:
      out = number.get_double();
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
  std::optional<int64_t> t;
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
        case 't': e = capdec_time(field.value(), t); break;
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
  if (t) {
    row.t = *t;
    rows.push_back(row);
  }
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

std::expected<SourceCapabilitiesAnswer, std::string> decode_source_capabilities(std::string& body) {
  SourceCapabilitiesAnswer out;
  if (capdec_object_answer(body, out)) return out;
  return decode_source_capabilities_generic(body);
}

}  // namespace orv::history
