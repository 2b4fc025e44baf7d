// The block source and member-code normalisations that the block catalogue and
// the sector views share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cme {
class JsonRef;
}

namespace orv::market {

// Trimmed and ASCII lower-cased: "custom", "ths" and "sw" stay, anything else
// (the empty text too) is "tdx". Total.
std::string normalize_block_source(std::string_view text);

// The member codes of a `members` value: for an array, each element's
// json_scalar_text reduced to ASCII letters, digits, "." and ":", trimmed and
// ASCII upper-cased; empty results and repeats dropped, order kept. Anything
// else (or nothing) gives an empty list. Total.
std::vector<std::string> normalize_symbol_list(const nlohmann::json* members);
std::vector<std::string> normalize_symbol_list(const cme::JsonRef* members);

}  // namespace orv::market
