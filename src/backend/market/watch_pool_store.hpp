// The user's watch-pool store file, user_workspace/default/watch_pools.json
// under the application data folder: its load (a one-time seed copy from the
// resources' runtime folder, defaults filled in, the default pool ensured),
// its durable write, the setting aside of a damaged file, and the collection
// event log beside it. The pool logic itself is the engine's; this module only
// keeps its document. No function here takes a lock: the watch-pool routes run
// under the storage route guard's key of the store file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_value.hpp"
#include "platform/error.hpp"

namespace orv::market {

// <app data>/user_workspace/default/watch_pools.json.
std::filesystem::path watch_pool_store_path(const std::filesystem::path& app_data_dir);
// <resources>/runtime/user_workspace/default/watch_pools.json (read only).
std::filesystem::path legacy_watch_pool_store_path(const std::filesystem::path& resource_dir);
// <app data>/user_workspace/collection_events.jsonl.
std::filesystem::path collection_event_log_path(const std::filesystem::path& app_data_dir);

// When the store file is missing and the seed copy exists, copies the seed to
// the store place (a new 0600 file; folders 0700). Failures are ignored.
void copy_legacy_watch_pool_store(const std::filesystem::path& app_data_dir,
                                  const std::filesystem::path& resource_dir);

// The host's local time as RFC 3339 with a numeric offset (never "Z") and 0,
// 3, 6 or 9 fractional digits, as few as needed.
std::string local_rfc3339(std::chrono::system_clock::time_point t);
// Milliseconds since the Unix epoch; 0 before it.
std::int64_t watch_pool_unix_ms(std::chrono::system_clock::time_point t);

// Adds the default pool (id "default", name "今日观察", no entries, both times
// `now`) as the first item unless an object item has the id "default". Does
// nothing when the store is not an object with an `items` array.
void ensure_default_watch_pool(cme::JsonValue& store, std::string_view now);
void ensure_default_watch_pool(nlohmann::json& store, const std::string& now);

// One load of the store for the routes. `damaged` is set when something is
// there that cannot be read (read_data_file's refusals), or is not UTF-8, not
// JSON, not an object or has a non-array `items`: the next change must set it
// aside before it writes.
struct WatchPoolStoreLoad {
  cme::JsonValue store;
  bool damaged = false;
};

// The store document; never fails. A missing or unreadable file gives the
// engine's new store; invalid JSON or a non-object gives an empty object; then
// `schema_version` (1), `workspace_id` ("default") and `items` ([]) are filled
// in when missing (`items` also when not an array) and the default pool is
// ensured, stamped `now`. Writes only the seed copy.
WatchPoolStoreLoad load_watch_pool_document(const std::filesystem::path& app_data_dir,
                                            const std::filesystem::path& resource_dir,
                                            std::chrono::system_clock::time_point now);
// The same document as a generic value (the block catalogue's reading).
nlohmann::json load_watch_pool_store(const std::filesystem::path& app_data_dir,
                                     const std::filesystem::path& resource_dir,
                                     std::chrono::system_clock::time_point now);

// The file text of a document: two-space indentation, members in ascending
// byte order, no final line break.
std::string watch_pool_store_text(const cme::JsonValue& store);

// The file text of a document in pieces: `head` up to the first pool, the
// text of each element of `items` as it stands in the file, and `tail` from
// the end of the last one. views() joins them with their separators into
// watch_pool_store_text(store), byte for byte. A document that is not an
// object with a non-empty `items` array is all head.
struct WatchPoolStorePieces {
  std::string head;
  std::vector<std::string> pools;
  std::string tail;
  // The pieces in file order, separators included; they point into this value.
  std::vector<std::string_view> views() const;
};
WatchPoolStorePieces watch_pool_store_pieces(const cme::JsonValue& store);
// The text of one element of `items` inside the file (its own indentation).
std::string watch_pool_item_text(const cme::JsonValue& pool);

// Renames a damaged store file to watch_pools.corrupt-<ms>.json beside it (the
// next free name when that exists). Fails with the system's error text.
Result<void> set_aside_damaged_watch_pool_store(const std::filesystem::path& app_data_dir, std::int64_t now_ms);

// Code of a write refused because the text is larger than the load reads.
inline constexpr std::string_view kWatchPoolStoreTooLarge = "watch_pool_store_too_large";

// Writes the document: creates the store folder (0700), writes the text into
// the new 0600 temporary watch_pools.<pid>.<ms>.tmp beside the store, flushes it and
// replaces the store with durable_replace. Fails with "观察池路径异常" for a
// store path without a parent, with kWatchPoolStoreTooLarge (nothing written)
// for a text over the load's cap, else the system's (or durable_replace's) text;
// the old file then stays and the temporary is removed. The first write of a
// process removes the temporaries crashed writes left: those of a process that
// is gone, and any over an hour old (also the older watch_pools.<ms>.tmp).
Result<void> write_watch_pool_store(const std::filesystem::path& app_data_dir, const cme::JsonValue& store,
                                    std::int64_t now_ms);

// One change of the store as the change routes make it, in three steps.
// open() takes the document this process kept after its own last write when
// the file is still that write (same device, inode, size and modification
// time; a write whose time the clock had not yet passed is compared by
// content), and otherwise loads the file as load_watch_pool_document does.
// apply() runs the engine's action on the document where it stands and
// renders again only the pools the action touched. commit() sets a damaged
// file aside, writes the text as write_watch_pool_store does (same bytes,
// same temporary, same failures) and keeps the document for the next change.
// Dropped without a commit, an untouched kept document stays kept; any other
// is forgotten. The routes' storage lock keeps changes of one store one at a
// time; a change running without it finds nothing kept and loads the file.
class WatchPoolStoreChange {
 public:
  static WatchPoolStoreChange open(const std::filesystem::path& app_data_dir,
                                   const std::filesystem::path& resource_dir,
                                   std::chrono::system_clock::time_point now);
  WatchPoolStoreChange(WatchPoolStoreChange&&) noexcept;
  WatchPoolStoreChange& operator=(WatchPoolStoreChange&&) = delete;
  ~WatchPoolStoreChange();

  // The engine's action (apply_watch_pool_action's arguments); returns its
  // response. A refusal carries the engine's text as `message` and leaves the
  // document as it was.
  Result<cme::JsonValue> apply(std::string_view action, std::string_view pool_id, std::string_view symbol,
                               const cme::JsonValue& input, std::string_view now, std::int64_t millis);
  // Writes the document (see above). Call once.
  Result<void> commit(std::int64_t now_ms);

  const cme::JsonValue& store() const;
  // The file text in pieces (see WatchPoolStorePieces::views).
  std::vector<std::string_view> text() const;
  // Whether the loaded file was damaged (it is set aside by commit).
  bool damaged() const;
  // Whether open() took the kept document rather than reading the file.
  bool from_memory() const;

 private:
  struct State;
  explicit WatchPoolStoreChange(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Appends `event` (an object; its `ts` set to `now` first) as one compact
// line to the collection event log, creating its folder and file (0600).
// Every failure is ignored.
void append_collection_event(const std::filesystem::path& app_data_dir, cme::JsonValue event,
                             std::string_view now);

}  // namespace orv::market
