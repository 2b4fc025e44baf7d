// Symbol and exchange normalization: the small pure functions that bring the
// many written forms of an A-share symbol ("600000", "sh600000", "000300.SH",
// "csi:000300", "equity:SH:600000") to the forms the market catalog keeps, and
// the kind of a security that a TDX quote server lists.
//
// The text functions trim white space at both ends and fold ASCII letters only;
// every other character passes unchanged. The code tests take their arguments
// exactly as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ascii_text.hpp"

namespace orv::market {

// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// ASCII letters upper- or lower-cased; every other byte unchanged.
std::string ascii_upper(std::string_view text);
using orv::ascii_lower;

// An exchange or index-family name ("xshg", "CSI", "SZSE") to one of the
// catalog exchange codes SH, SZ, BJ, ZZ, GZ, TDX; nothing for anything else.
std::optional<std::string_view> normalize_exchange(std::string_view text);

// Any written form of an index symbol to exchange code, ".", code
// ("000300.sh" -> "SH.000300"); a text it cannot read comes back trimmed and
// ASCII upper-cased. Never fails.
std::string canonical_index_symbol(std::string_view text);

// Trimmed, ASCII upper-cased, then the part after the last ":" (the whole text
// when there is none), not trimmed again. Never fails.
std::string bare_symbol_code(std::string_view text);

// True when `code` (six ASCII digits) is an exchange-traded fund code of
// `exchange` (exactly "SZ" or "SH"); false otherwise.
bool is_exchange_fund_code(std::string_view exchange, std::string_view code);

// True when `code` begins with one of the stock-code prefixes of `market`
// (SH, SZ or BJ); false for any other market.
bool has_stock_code_prefix(std::string_view market, std::string_view code);

enum class TdxSecurityKind : std::uint8_t { stock = 0, index = 1, etf = 2, other = 3 };

// The kind of a security listed under `market` with `code`, by the first rule
// that applies: BJ index codes, stock prefixes, SH 000 / SZ 399 indices,
// exchange fund codes, else other.
TdxSecurityKind classify_tdx_security(std::string_view market, std::string_view code);

}  // namespace orv::market
