// Canonical JSON text and content digests.
//
// Every content identity of the engine (signed documents, rules identities,
// window keys, archive and composite hashes) is `sha256_hex` over bytes,
// usually the canonical text of a JSON value:
// - no white space anywhere;
// - object members ordered by the bytes of the member name as written (the
//   escaped name with its closing quotation mark), unsigned byte order; for
//   plain names this is ascending byte order of the names;
// - arrays keep their order;
// - strings escape only `"`, `\` and U+0000..U+001F (\b \t \n \f \r, else
//   \u00xx with lower-case hex); all other characters as raw UTF-8;
// - integers in plain decimal over the whole 64-bit ranges;
// - doubles as ECMAScript Number::toString writes them (0 for either zero,
//   1.5, 100, 1e+21, 1.5e-7); non-finite doubles as null.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json_value.hpp"

namespace cme {

// The canonical text of `v`. It never fails.
std::string write_canonical_json(const JsonValue& v);
// The canonical text of one double ("null" when not finite).
std::string write_canonical_number(double d);
// Appends the canonical text of `v` to `out`.
void append_canonical_json(std::string& out, const JsonValue& v);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters. Never fails.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
// True when `s` is exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_sha256(std::string_view s);

}  // namespace cme
