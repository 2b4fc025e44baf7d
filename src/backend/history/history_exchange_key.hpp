// The canonical A-share instrument key, exchange ":" six-digit code (for
// example "SH:600000"), read from any of the ways the chart, the sidecar and
// the market data files write an instrument, and the text of a JSON cell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orv::history {

// "SH", "SZ" or "BJ" for SH/SSE, SZ/SZSE, BJ/BSE (after upper-casing); else none.
std::optional<std::string> exchange_alias(std::string_view word);

// The key of `symbol`: an exchange named by the text wins over `hint` (SH, SZ
// or BJ; anything else counts as none), the code's leading digits decide last.
// None without six digits or without a known exchange.
std::optional<std::string> ashare_exchange_code_key(std::string_view symbol,
                                                    const std::optional<std::string>& hint);

// "true"/"false", a number as JSON writes it, a string's own text; "" otherwise.
std::string json_value_text(const nlohmann::json& value);

}  // namespace orv::history
