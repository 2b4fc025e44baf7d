// The watchlist store: watchlist.json in the user-state folder, its backups,
// and the behaviour of /user/watchlist (read, strict sync read, save) and
// /user/watchlist/sync (import from the page's browser storage).
//
// A save that would leave fewer symbols than the file holds, or (given the
// state the page edited) drop a stored list/symbol pair, is refused unless the
// request allows it. Every save that replaces a file first copies it into
// watchlist_backups (written under a temporary name and flushed, then linked
// to a name of its own: whole or absent, never overwritten); the folder keeps
// the newest 50 backups and the newest of each UTC day of the last 30 days.
// All saves of the process pass one lock. The first save of a process removes
// the temporary files of crashed saves (watchlist.<pid>.<ns>.<n>.tmp) beside
// the store and in the backup folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/user_data/user_state_store.hpp"

namespace orv::user_data {

inline constexpr std::string_view kWatchlistEngineHeader = "x-orvanta-watchlist-engine";
inline constexpr std::size_t kWatchlistFileLimit = 33554432;

// The lists of a body, a stored document or {"lists": [...]}; or the refusal.
std::expected<Json, std::string> normalize_watchlist_lists(const Json& object);
// The `name` trimmed, "自选" when missing/blank; at most 80 characters.
std::string watchlist_list_name(const Json& list);
// A browser-storage value: a string parsed as JSON, an array or object as is.
std::optional<Json> legacy_storage_value(const Json& value);
Json default_watchlist_document();
Json watchlist_reply_from_store(const Json& stored);
// The sum of the lengths of the `symbols` arrays of the document's lists.
std::size_t watchlist_symbol_count(const Json& doc);
bool stored_matches_base(const Json& stored, const Json& base_lists);
bool removes_stored_pair(const Json& stored, const Json& doc);

struct WatchlistWriteResult {
  enum class Kind { Written, TooLarge, Refused, Failed };
  Kind kind = Kind::Written;
  std::size_t stored = 0, submitted = 0;
  std::string text;
};
// Guarded durable write of `doc` (base lists optional); `now_ns` names the
// temporary file, `backup_ms` the backup.
WatchlistWriteResult write_watchlist(const std::filesystem::path& path, const Json& doc, const Json* base,
                                     const AppState& state);

Task<http::Response> watchlist_get(AppStateHandle state, bool strict);
Task<http::Response> watchlist_save(AppStateHandle state, std::string body);
Task<http::Response> watchlist_import(AppStateHandle state, std::string body);

}  // namespace orv::user_data
