// Writers of object members for replies written straight into a text buffer.
#pragma once

#include <string>
#include <string_view>

#include "json_value.hpp"

namespace orv::market_data {

// Appends `"name":<value as a JSON string>,`; `name` is written as given
// (a literal member name that needs no escaping).
inline void append_text_member(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  cme::append_json_string(out, value);
  out += ',';
}

}  // namespace orv::market_data
