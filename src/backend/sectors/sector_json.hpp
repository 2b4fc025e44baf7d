// The reply writer of the sector views: compact JSON objects written straight
// from typed rows, members in the order the caller writes them (the callers
// write them in ascending byte order of the names). Each helper appends
// `"name":value,`; close_sector_object turns the last comma into "}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::sectors {

// `"name":` (the name is written as given: callers pass plain ASCII names).
void append_sector_key(std::string& out, std::string_view name);
// `"name":"text",` with the text escaped.
void append_sector_text(std::string& out, std::string_view name, std::string_view text);
// `"name":number,` in the shortest form that reads back, or null when the
// value is missing or not finite.
void append_sector_number(std::string& out, std::string_view name, const std::optional<double>& value);
void append_sector_uint(std::string& out, std::string_view name, std::uint64_t value);
void append_sector_bool(std::string& out, std::string_view name, bool value);
// `"name":<raw JSON>,` (the caller guarantees `json` is one JSON value).
void append_sector_raw(std::string& out, std::string_view name, std::string_view json);
// Replaces a trailing ',' by '}', or appends '}' after a bare '{'.
void close_sector_object(std::string& out);

// A value that is finite, else none: the one rule by which the sector views
// treat not-a-number and infinities as "no value" in sums, means and orders.
inline std::optional<double> finite_value(const std::optional<double>& v) {
  return v && *v == *v && *v - *v == 0 ? v : std::nullopt;
}

// The ordering predicate of every sector ranking: a value goes before no
// value; two values compare by size (greater first when `descending`); no
// value, equal values and values that do not compare are "not before". A
// strict weak order for stable sorts (non-finite values count as none).
bool compare_by_metric(const std::optional<double>& a, const std::optional<double>& b, bool descending);

}  // namespace orv::sectors
