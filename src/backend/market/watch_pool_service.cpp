/*
 * Answers the watch pool requests: change a pool or member, list the pools, rank a pool's members
 * on local quotes, and hand out or replace the whole store for sync. Each handler works on the
 * stored document, leaves the pool logic to the cme functions and turns the result into a JSON
 * reply. The two writing handlers append a collection event only after the document is written. A
 * damaged file is treated by purpose: a listing goes on with a substitute and says so, the sync
 * read refuses, and a restore sets the file aside first.
 */
#include "backend/market/watch_pool_service.hpp"

#include <cstdio>

#include "backend/core/state.hpp"
#include "backend/market/watch_pool_store.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/quote_snapshot.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "json_reader.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "watch_pool_members.hpp"
#include "watch_pools.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWatchPoolSyncReadFailed = "watch_pool_sync_read_failed";
constexpr std::string_view kWatchPoolSyncReadMessage = "观察池保存态无法读取，已跳过该桶云同步";
constexpr std::string_view kWatchPoolSyncStateInvalid = "观察池保存态无效";

// For refused requests. There is no code member here, unlike in watch_pool_store_failure, so a
// client has only the status and the text to go by.
http::Response watch_pool_error_reply(unsigned status, std::string_view message) {
  cme::JsonValue body = cme::JsonValue::object();
  body.set("error", message);
  body.set("s", "error");
  return market_json_response(status, cme::write_json(body));
}

// A storage failure with its code beside the text: 413 for a store too large
// to be read back (with `message` in place of its text), else 500.
http::Response watch_pool_store_failure(const Error& error, std::string_view too_large_message = {}) {
  // The error code decides, not the text, so messages can be reworded without changing the status.
  // The replacement text is used for a too large store only; other failures keep their own
  // message.
  const bool too_large = error.code == kWatchPoolStoreTooLarge;
  cme::JsonValue body = cme::JsonValue::object();
  body.set("code", error.code);
  body.set("error", too_large && !too_large_message.empty() ? too_large_message : std::string_view(error.message));
  body.set("s", "error");
  return market_json_response(too_large ? 413 : 500, cme::write_json(body));
}

constexpr std::string_view kWatchPoolStoreUnreadable = "观察池保存态无法读取，未作修改";

// The member `key` of an object, or null.
cme::JsonValue watch_pool_reply_member(const cme::JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.as_object().find(key);
  return it == v.as_object().end() ? cme::JsonValue(nullptr) : it->second;
}

// Moves the member `key` out of an object; null when absent.
cme::JsonValue watch_pool_take_member(cme::JsonValue& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.as_object().find(key);
  return it == v.as_object().end() ? cme::JsonValue(nullptr) : std::move(it->second);
}

// The collection event of one change, from the engine's reply (and, for a
// create, from the input's name).
cme::JsonValue watch_pool_change_event(std::string_view action, const cme::JsonValue& response,
                                       const cme::JsonValue& input) {
  cme::JsonValue event = cme::JsonValue::object();
  const cme::JsonValue pool = watch_pool_reply_member(response, "pool");
  if (action == "create") {
    event.set("event", "watch_pool_create");
    event.set("pool_id", watch_pool_reply_member(pool, "id"));
    const cme::JsonValue name = watch_pool_reply_member(input, "name");
    // A name that is missing or not a string is logged as an empty text, because as_string is
    // called only after the type check.
    event.set("name", name.type() == cme::JsonType::kString ? trim_white_space(name.as_string()) : "");
  } else if (action == "update") {
    event.set("event", "watch_pool_update");
    event.set("pool_id", watch_pool_reply_member(pool, "id"));
    event.set("name", watch_pool_reply_member(pool, "name"));
  } else if (action == "delete") {
    event.set("event", "watch_pool_delete");
    event.set("pool_id", watch_pool_reply_member(response, "pool_id"));
  } else {
    event.set("event", action == "add_member" ? "watch_member_add" : "watch_member_remove");
    event.set("pool_id", watch_pool_reply_member(response, "pool_id"));
    event.set("symbol", watch_pool_reply_member(response, "symbol"));
  }
  return event;
}

// Sets a damaged file aside (when there is one), then writes the document.
Result<void> watch_pool_replace_store(const fs::path& data_dir, bool damaged, const cme::JsonValue& store,
                                      std::int64_t now_ms) {
  if (damaged) {
    // Stops before the write when the damaged file cannot be set aside; going on would overwrite
    // the only copy of it.
    if (auto kept = set_aside_damaged_watch_pool_store(data_dir, now_ms); !kept) return kept;
  }
  return write_watch_pool_store(data_dir, store, now_ms);
}

}  // namespace

// Unparsable input and JSON that is not an object both become an empty object, so callers see
// missing members instead of a parse error. restore_watch_pools, for example, then finds no store
// and answers 400.
cme::JsonValue watch_pool_body_object(std::string_view body) {
  auto doc = cme::JsonDocument::parse(body);
  if (!doc || !doc->root().is_object()) return cme::JsonValue::object();
  return cme::to_json_value(doc->root());
}

// Opens the store, applies one action, commits, then logs the event. One clock reading supplies
// both the text stamp and the milliseconds, so the two agree within a change.
http::Response mutate_watch_pools(AppState& state, std::string_view action, std::string_view pool_id,
                                  std::string_view symbol, const cme::JsonValue& input) {
  const auto now = market_data_now(state);
  const std::string stamp = local_rfc3339(now);
  const std::int64_t now_ms = watch_pool_unix_ms(now);
  const fs::path& data_dir = state.runtime.app_data_dir;
  // The document kept from this process's last write when the file is still
  // that write; only the pools the action touches are rendered again.
  WatchPoolStoreChange change = WatchPoolStoreChange::open(data_dir, state.runtime.resource_dir, now);
  auto response = change.apply(action, pool_id, symbol, input, stamp, now_ms);
  if (!response) {
    // The pool may well be in the file that could not be read: a store error, not "not found".
    if (change.damaged()) {
      return watch_pool_store_failure(Error{"watch_pool_store_unreadable", std::string(kWatchPoolStoreUnreadable)});
    }
    return watch_pool_error_reply(400, response.error().message);
  }
  // The reply of apply is held back until the commit succeeds, so the client is not told of a
  // change that did not reach the store.
  if (auto written = change.commit(now_ms); !written) return watch_pool_store_failure(written.error());
  // Runs only after the commit, so a refused or unwritten change leaves no event. The event takes
  // a new clock reading and may be slightly later than the stamp in the store.
  append_collection_event(data_dir, watch_pool_change_event(action, *response, input), local_rfc3339(market_data_now(state)));
  return market_json_response(200, cme::write_json(*response));
}

http::Response list_watch_pools(AppState& state) {
  const auto now = market_data_now(state);
  WatchPoolStoreLoad loaded = load_watch_pool_document(state.runtime.app_data_dir, state.runtime.resource_dir, now);
  // The engine takes over the store here, so after this call only the damaged flag of loaded may
  // be used.
  auto applied = cme::apply_watch_pool_action(std::move(loaded.store), "list", "", "", cme::JsonValue::object(),
                                              local_rfc3339(now), watch_pool_unix_ms(now));
  if (!applied) return watch_pool_error_reply(400, applied.error().code);
  cme::JsonValue reply = watch_pool_take_member(*applied, "response");
  if (loaded.damaged && reply.is_object()) {
    // The page gets the default pool, and is told the stored pools could not be read.
    cme::JsonValue notice = cme::JsonValue::object();
    notice.set("code", "watch_pool_store_unreadable");
    notice.set("message", user_data::kDamagedStoreLeft);
    reply.set(user_data::kStorageErrorMember, std::move(notice));
  }
  return market_json_response(200, cme::write_json(reply));
}

// An empty result means the table could not be made from local data: no quotes, an unknown pool,
// or a failed parse or table step. It is not an error reply, so the caller decides what to answer.
std::optional<http::Response> watch_pool_members_local(AppState& state, std::string_view pool_id,
                                                       std::string_view metric, std::string_view order) {
  const auto now = market_data_now(state);
  WatchPoolStoreLoad loaded = load_watch_pool_document(state.runtime.app_data_dir, state.runtime.resource_dir, now);
  auto quotes = load_snapshot_quotes(state.runtime, now);
  if (!quotes) return std::nullopt;
  // Points into loaded.store, so the store must not be moved or changed while pool is in use. That
  // is why it is written out as text below and not handed over.
  const cme::JsonValue* pool = cme::find_watch_pool(loaded.store, pool_id);
  if (pool == nullptr) return std::nullopt;

  // One request text: the store, the quote rows of the pool's codes and the
  // snapshot members the table reads, parsed once by the engine's reader.
  std::string text = "{\"metrics\":{";
  const cme::JsonValue entries = watch_pool_reply_member(*pool, "entries");
  bool first = true;
  if (entries.is_array()) {
    for (const auto& entry : entries.as_array()) {
      const cme::JsonValue sym = watch_pool_reply_member(entry, "symbol");
      if (sym.type() != cme::JsonType::kString) continue;
      const std::string code = cme::normalize_watch_symbol(sym.as_string());
      auto it = (*quotes)->quotes.find(code);
      // An entry without a quote is left out of metrics only; it is still in the store that goes
      // to the engine.
      if (code.empty() || it == (*quotes)->quotes.end()) continue;
      // The comma goes before each item but the first one written. The loop index could not decide
      // this, because entries may be skipped.
      if (!first) text += ',';
      first = false;
      cme::append_json_string(text, code);
      text += ':';
      append_snapshot_quote_json(text, it->second);
    }
  }
  text += "},\"snapshot\":{";
  const QuoteSnapshotDocument& snap = *(*quotes)->snapshot;
  bool any = false;
  const std::pair<std::string_view, const SnapshotMember*> snapshot_members[] = {{"error", &snap.error},
                                                                                 {"quote_ts", &snap.quote_ts}};
  for (const auto& [name, member] : snapshot_members) {
    // Absent members are left out instead of being written as null, which keeps absent and null
    // apart for the reader.
    if (!member->present) continue;
    if (any) text += ',';
    any = true;
    cme::append_json_string(text, name);
    text += ':';
    // The member is already JSON text and goes in as it is; quoting it would turn it into a
    // string.
    text += member->json;
  }
  text += "},\"store\":";
  text += cme::write_json(loaded.store);
  text += '}';
  // The document takes over the text, and root and the members found below refer to the document,
  // so doc must live until the table is built.
  auto doc = cme::JsonDocument::parse_owned(std::move(text), cme::kJsonMaxOffsetInput, 512);
  if (!doc) return std::nullopt;
  const cme::JsonRef root = doc->root();
  // Lowers ASCII letters only, on a copy, so the order word matches in any case and does not
  // depend on the locale.
  std::string lowered(order);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The three lookups are dereferenced without a check because the text built above contains
  // metrics, snapshot and store in every case. Renaming one there means renaming it here.
  auto table = cme::list_watch_pool_members(*root.find("store"), pool_id, *root.find("metrics"),
                                            *root.find("snapshot"), normalize_member_metric(metric),
                                            cme::watch_order_descending(lowered));
  if (!table) return std::nullopt;
  return market_json_response(200, std::move(*table));
}

// Gives 200 with a status of missing or present, or 500 when the file exists but cannot be used.
// Keeping these apart matters for sync: a damaged store reported as missing would pass a fresh
// default off as the user's saved state.
http::Response read_watch_pools_for_sync(AppState& state) {
  const fs::path& data_dir = state.runtime.app_data_dir;
  // Must come before the read, or a user who has only the legacy store would be reported as having
  // none.
  copy_legacy_watch_pool_store(data_dir, state.runtime.resource_dir);
  cme::JsonValue reply = cme::JsonValue::object();
  reply.set("s", "ok");
  std::string reason;
  auto text = read_data_file(watch_pool_store_path(data_dir));
  // Only this code counts as missing. Any other read error falls through to the 500 reply.
  if (!text && text.error().code == "not_found") {
    reply.set("storage_status", "missing");
    // The new store goes into the reply only; this function does not write it to disk.
    reply.set("store", cme::new_watch_pool_store(local_rfc3339(market_data_now(state))));
    return market_json_response(200, cme::write_json(reply));
  }
  if (!text) {
    reason = text.error().message;
  } else if (!is_valid_utf8(*text)) {
    reason = "stream did not contain valid UTF-8";
  } else {
    auto doc = cme::JsonDocument::parse_owned(std::move(*text), cme::kJsonMaxOffsetInput, 512);
    if (!doc) {
      // Falls back to the error code when the parser gives no detail, so the log line still names
      // a reason.
      reason = doc.error().detail.empty() ? doc.error().code : doc.error().detail;
    } else {
      auto items = doc->root().find("items");
      if (!doc->root().is_object() || !items || !items->is_array()) {
        reason = kWatchPoolSyncStateInvalid;
      } else {
        cme::JsonValue store = cme::to_json_value(doc->root());
        // Adds the default pool to the copy being sent; the file keeps its content.
        ensure_default_watch_pool(store, local_rfc3339(market_data_now(state)));
        reply.set("storage_status", "present");
        reply.set("store", std::move(store));
        return market_json_response(200, cme::write_json(reply));
      }
    }
  }
  // The exact reason goes to stderr only. The reply carries a fixed code and message, so clients
  // do not depend on parser or file system texts.
  std::fprintf(stderr, "[watch_pools] 云同步读取失败: %s\n", reason.c_str());
  cme::JsonValue body = cme::JsonValue::object();
  body.set("code", kWatchPoolSyncReadFailed);
  body.set("error", kWatchPoolSyncReadFailed);
  body.set("message", kWatchPoolSyncReadMessage);
  body.set("s", "error");
  return market_json_response(500, cme::write_json(body));
}

// Replaces the whole stored document with the one sent; nothing is merged with the pools already
// there.
http::Response restore_watch_pools(AppState& state, std::string_view body) {
  cme::JsonValue input = watch_pool_body_object(body);
  cme::JsonValue store = watch_pool_reply_member(input, "store");
  const cme::JsonValue items = watch_pool_reply_member(store, "items");
  // Checked before the disk is touched, so a bad body cannot cost the user the existing store. An
  // unparsable body also ends here, since its store member is null.
  if (!store.is_object() || !items.is_array()) return watch_pool_error_reply(400, cme::kWatchPoolStoreInvalid);
  const auto now = market_data_now(state);
  const std::int64_t now_ms = watch_pool_unix_ms(now);
  const fs::path& data_dir = state.runtime.app_data_dir;
  // Done before the write, so a sent store without the default pool gets one on disk too.
  ensure_default_watch_pool(store, local_rfc3339(now));
  // Only whether the file on disk is damaged matters here: it is kept aside.
  const bool damaged = load_watch_pool_document(data_dir, state.runtime.resource_dir, now).damaged;
  if (auto written = watch_pool_replace_store(data_dir, damaged, store, now_ms); !written) {
    // The second argument replaces the text of a too large store, so the client sees the same
    // message as for an invalid one, but with status 413.
    return watch_pool_store_failure(written.error(), cme::kWatchPoolStoreInvalid);
  }
  cme::JsonValue event = cme::JsonValue::object();
  event.set("event", "watch_pools_restore");
  // Logged only once the write has succeeded. The event names the restore but carries none of the
  // restored pools.
  append_collection_event(data_dir, std::move(event), local_rfc3339(market_data_now(state)));
  cme::JsonValue ok = cme::JsonValue::object();
  ok.set("s", "ok");
  return market_json_response(200, cme::write_json(ok));
}

}  // namespace orv::market
