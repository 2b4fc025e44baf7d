// The compact JSON writer that both text forms of the engine share: the
// generic answer text (write_json) and the canonical text of content
// identities (write_canonical_json) differ only in how a double is written
// and in the order of object members.
#pragma once

#include <string>

#include "json_value.hpp"

namespace cme {

// How the digits of a number are laid out: plainly while the point lies in
// (fraction_floor, plain_limit], else as d[.ddd]e[+|-]X.
struct DecimalLayout {
  int plain_limit;          // largest point written without an exponent
  int fraction_floor;       // points above this and at most 0 are written 0.000ddd
  bool integer_point_zero;  // integers gain ".0"
  bool exponent_plus;       // exponents of 0 or more carry "+"
};
// Appends `dd` (the digits of a finite non-zero number, no sign) laid out by `layout`.
void append_decimal(std::string& out, const DecimalDigits& dd, const DecimalLayout& layout);

// How append_json writes: doubles through `number`; object members in map
// order, or with `escaped_name_order` by the bytes of their escaped names.
struct JsonStyle {
  std::string (*number)(double);
  bool escaped_name_order = false;
};
// Appends the compact text of `v` in `style` to `out`.
void append_json(std::string& out, const JsonValue& v, const JsonStyle& style);

}  // namespace cme
