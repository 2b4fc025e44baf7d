// The watch-pool store document: the user's named lists of stocks, kept by the
// application in one JSON file and changed only through the engine.
//
// The engine keeps no copy of the document: `apply_watch_pool_action` takes
// the whole store and answers {"response":...,"store":...}, the changed store
// for the caller to save; `edit_watch_pool_store` changes a caller's store in
// place and says which pools it touched. A failure is one message text meant for the user
// (in `Error::code`); no store comes back then, so a caller that saves only
// returned stores never saves a half-done change. The engine reads no clock:
// every time it writes is the caller's `now`, and `millis` only makes new
// pool ids unique. Members the engine does not name stay untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "json_value.hpp"

namespace cme {

// The failure messages of the watch-pool operations.
inline constexpr std::string_view kWatchPoolActionInvalid = "观察池操作无效";
inline constexpr std::string_view kWatchPoolStoreInvalid = "观察池资料无效";
inline constexpr std::string_view kWatchPoolNameMissing = "缺少观察池名称";
inline constexpr std::string_view kWatchPoolDefaultUndeletable = "默认观察池不能删除";
inline constexpr std::string_view kWatchPoolNotFound = "未找到观察池";
inline constexpr std::string_view kWatchPoolSymbolMissing = "缺少股票代码";

// The default store: `schema_version` 1, `workspace_id` "default" and one pool
// {"id":"default","name":"今日观察","entries":[],"created_at":now,"updated_at":now}.
JsonValue new_watch_pool_store(std::string_view now);

// What a successful action did to the store's `items`: nothing, changed the
// pool at one position, appended one pool, or removed the pools at some
// positions (their old positions, ascending). Members outside `items` are
// never changed.
enum class WatchPoolItemsChange { kNone, kChanged, kAppended, kRemoved };
struct WatchPoolEdit {
  JsonValue response;                  // the action's answer, "s":"ok" included
  WatchPoolItemsChange change = WatchPoolItemsChange::kNone;
  std::vector<std::size_t> positions;  // kChanged, kAppended: one; kRemoved: one or more
};

// The action of apply_watch_pool_action on `store` where it stands, so a
// caller keeping the store (and its text per pool) redoes only what changed.
// On failure the store is as it was, except that a null store has become
// new_watch_pool_store(now).
Result<WatchPoolEdit> edit_watch_pool_store(JsonValue& store, std::string_view action, std::string_view pool_id,
                                            std::string_view symbol, const JsonValue& input, std::string_view now,
                                            std::int64_t millis);

// One action on the store: "list", "create", "update", "delete",
// "add_member" or "delete_member" (exact bytes). A null store is first
// replaced by new_watch_pool_store(now). `input` is read only when an object.
Result<JsonValue> apply_watch_pool_action(JsonValue store, std::string_view action, std::string_view pool_id,
                                          std::string_view symbol, const JsonValue& input, std::string_view now,
                                          std::int64_t millis);

// The first object of the store's `items` whose string `id` equals the
// trimmed pool id ("default" when that is empty); null when none.
JsonValue* find_watch_pool(JsonValue& store, std::string_view pool_id);
const JsonValue* find_watch_pool(const JsonValue& store, std::string_view pool_id);

// The ASCII digits of `text` in order, the last six of them when there are
// more: "SH.000001" and "000001.SH" give "000001", "ST" gives "".
std::string normalize_watch_symbol(std::string_view text);

// {"entry_count","id","name","updated_at"} of a pool; members of the wrong
// type (and a pool that is not an object) give "" and 0.
JsonValue summarize_watch_pool(const JsonValue& pool);

// The first `n` characters (Unicode scalar values) of UTF-8 `text`.
std::string_view truncate_chars(std::string_view text, std::size_t n);

// The pool's `entries`, set to [] first when absent or not an array. The pool
// must be an object.
JsonValue::Array& ensure_pool_entries(JsonValue& pool);

// A pool id from a text: trimmed, A-Z lowered, [0-9a-z_-] kept, each run of
// other characters written as one "-", then "-" cut from both ends:
// "Pool #1!" gives "pool-1", "今日观察" gives "".
std::string slugify_pool_id(std::string_view text);

// The non-empty strings of an array, in order and untrimmed; [] for anything else.
JsonValue collect_watch_tags(const JsonValue& value);

}  // namespace cme
