// The symbol key: the one text form under which symbols are stored, compared
// and routed, and the watchlist item normaliser built on it.
//
// canonical_symbol_key recognises the markets outside the A-share catalog (HK
// index futures, foreign exchange pairs, US equities with their venue) and
// answers nothing for every other text. normalize_watchlist_item turns one
// list's item array into clean, de-duplicated items. Both are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orv::user_data {

// "future:HKEX:HSI0"/"MHI0" (also from HSIL8/MHIL8), "forex:OTC:" + six
// letters, "equity:<venue>:<ticker>" (venues XNAS, XNYS, ARCX, XASE, BATS and
// their aliases); nothing for every other text. One upper-cased working copy;
// only the result is allocated.
std::optional<std::string> canonical_symbol_key(std::string_view text);

// SHSE/XSHG/SSE/SH -> SH, SZSE/XSHE/SZ -> SZ, XBSE/BSE/BJ -> BJ, CSI/ZZ -> ZZ,
// CNI/GZ -> GZ (after upper-casing); anything else unchanged (upper-cased).
std::string fold_ashare_exchange(std::string_view exchange);
// CCFX, XSGE, XDCE, XZCE, XINE, XGFE exactly.
bool is_cn_futures_exchange(std::string_view exchange);
// The key of an exchange and a code: the bare six digits for a stock or fund of
// SH/SZ/BJ, else "<folded>.<code>"; empty when either part is malformed.
std::string ashare_symbol_key(std::string_view exchange, std::string_view code);

// At most 1000 {"name","symbol"} items, one per distinct key, in input order;
// unreadable elements are dropped.
nlohmann::json normalize_watchlist_item(const nlohmann::json& elements);

}  // namespace orv::user_data
