// Small lookups over parsed values and built values, shared by the record
// handlers that read loosely shaped documents (history payloads, plans,
// snapshots, composite segments).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// The last member of that name of an object (a repeated name keeps its later
// value), or none; none for non-objects.
std::optional<JsonRef> last_member(JsonRef object, std::string_view name);
// The same, with a shared null value for an absent member.
JsonRef member_or_null(JsonRef object, std::string_view name);
// The member of a built object, or null when absent or not an object.
const JsonValue* value_member(const JsonValue& object, std::string_view name);

// An integer value inside the signed 64-bit range (no fraction or exponent).
std::optional<std::int64_t> json_i64(JsonRef v);
std::optional<std::int64_t> json_i64(const JsonValue& v);
// Any number as a double when finite; none otherwise (also for null).
std::optional<double> finite_json_number(const JsonValue* v);

}  // namespace cme
