// The work behind the watch-pool routes: every change loads the stored
// document, lets the engine's watch-pool operation compute the new document
// and the reply, sets a damaged file aside, writes the document durably and
// appends one collection event; the reads answer the list, a pool's members
// joined with the disk quote snapshot, and the whole stored document for the
// cloud sync, which the restore replaces.
//
// Every function here is blocking file work for the blocking pool; none takes
// a lock (the routes run under the storage route guard's key of the store).
// Replies are finished HTTP responses: failures are {"error":..,"s":"error"}
// with 400 (the engine's refusal, a bad restore body) or 500 (the store cannot
// be written or its damaged file cannot be set aside).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json_value.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

// The body as a JSON object: an empty body, invalid JSON or any other value
// gives an empty object (the engine then reports what it misses).
cme::JsonValue watch_pool_body_object(std::string_view body);

// One change: `action` is the engine's ("create", "update", "delete",
// "add_member", "delete_member"); 200 with the engine's reply, 400 with its
// refusal (nothing written), 500 with the write's text (no event).
http::Response mutate_watch_pools(AppState& state, std::string_view action, std::string_view pool_id,
                                  std::string_view symbol, const cme::JsonValue& input);

// The engine's "list" of the stored document; writes nothing.
http::Response list_watch_pools(AppState& state);

// The members of a pool joined with the fresh disk snapshot, ordered by the
// normalised metric (descending unless `order` lower-cases to "asc"). None
// when there is no fresh snapshot or no such pool: the caller asks the sidecar.
std::optional<http::Response> watch_pool_members_local(AppState& state, std::string_view pool_id,
                                                       std::string_view metric, std::string_view order);

// The storage read: 200 {"s":"ok","storage_status":"present"|"missing",
// "store":..}; for an unreadable or invalid file one standard-error line and
// 500 with the code "watch_pool_sync_read_failed". Never substitutes defaults
// for a broken file.
http::Response read_watch_pools_for_sync(AppState& state);

// The restore: the body's `store` (an object with an `items` array) with the
// default pool ensured becomes the stored document; 400 "观察池资料无效" for
// any other body.
http::Response restore_watch_pools(AppState& state, std::string_view body);

}  // namespace orv::market
