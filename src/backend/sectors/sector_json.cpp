/*
 * Builds compact JSON objects by appending to a caller's string, and orders optional metrics for
 * the rankings. The caller writes the opening brace, appends members that each leave a trailing
 * comma, and closes the object last.
 */
#include "backend/sectors/sector_json.hpp"

#include "backend/history/history_payload_text.hpp"
#include "json_value.hpp"

namespace orv::sectors {

void append_sector_key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void append_sector_text(std::string& out, std::string_view name, std::string_view text) {
  append_sector_key(out, name);
  cme::append_json_string(out, text);
  out += ',';
}

void append_sector_number(std::string& out, std::string_view name, const std::optional<double>& value) {
  append_sector_key(out, name);
  // JSON has no token for NaN or infinity, so such values take the null branch.
  if (auto v = finite_value(value)) history::append_json_double(out, *v);
  else out += "null";
  out += ',';
}

void append_sector_uint(std::string& out, std::string_view name, std::uint64_t value) {
  append_sector_key(out, name);
  out += std::to_string(value);
  out += ',';
}

void append_sector_bool(std::string& out, std::string_view name, bool value) {
  append_sector_key(out, name);
  out += value ? "true," : "false,";
}

void append_sector_raw(std::string& out, std::string_view name, std::string_view json) {
  append_sector_key(out, name);
  out += json;
  out += ',';
}

void close_sector_object(std::string& out) {
  // For example `{"a":1,` becomes `{"a":1}`.
  if (!out.empty() && out.back() == ',') out.back() = '}';
  else out += '}';
}

bool compare_by_metric(const std::optional<double>& a, const std::optional<double>& b, bool descending) {
  auto x = finite_value(a);
  auto y = finite_value(b);
  // The missing cases come before `descending` is looked at, so rows without a value go last in
  // both directions; two missing values give false.
  if (!y) return x.has_value();
  if (!x) return false;
  return descending ? *x > *y : *x < *y;
}

}  // namespace orv::sectors
