// The page's symbol cache notices: the watchlist it would like cached ahead of
// need and the symbol it stops showing. The service keeps neither a watchlist
// history cache nor a runtime symbol cache, so both are acknowledged with a
// fixed "skipped" answer; the unload notice is also recorded as one JSON line
// in "symbol_cache_events.log".
//
// Bodies are read as JSON; anything that is not (an empty body included)
// counts as an empty object.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orv::market {

inline constexpr std::string_view kSymbolCacheLogFile = "symbol_cache_events.log";

// The watchlist answer: `symbols` holds the string elements of the body's
// `symbols` array in order (duplicates kept, other kinds skipped).
std::string watchlist_cache_reply_text(std::string_view body);

// The unload notice of one body: the event logged and the answer sent.
struct SymbolUnloadNotice {
  std::string event_line;  // one compact JSON object and a line feed
  std::string reply;       // the answer's JSON text
};

// Builds both from the body with `ts` (RFC 3339, UTC) as the event time. The
// symbol is `previous_symbol` when present (null included), else `symbol`;
// the event falls back to null where the answer falls back to "". The event
// carries the page's values through the log redaction (`run_token` masked too);
// the answer echoes them as sent.
SymbolUnloadNotice symbol_unload_notice(std::string_view body, std::string ts, std::string_view run_token);

// Appends the notice's event line to <log_dir>/symbol_cache_events.log through
// append_runtime_log_record (under the runtime-log lock, in the request).
Result<void> append_symbol_unload_event(const std::filesystem::path& log_dir, const SymbolUnloadNotice& notice);

}  // namespace orv::market
