// The two ticket caches of the overseas transport in the application state:
// the one-slot history ticket cache (a multiplexed ticket for every instrument
// of the session) and the relay authorization table, which the page's
// stream-ticket route fills and the overseas history fetch reads.
//
// Relay key: the service key, one NUL character, and the relay reservation.
// Entries carry the session identity and access token they were obtained
// with; a reader uses one only while the session is unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_mutex.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
}

namespace orv::market_transport {

// The members of an account-service ticket reply that the transport reads,
// and the reply's own bytes.
struct TicketDocument {
  std::optional<std::string> ticket;             // a text "ticket"
  std::optional<std::string> relay_reservation;  // a text "relay_reservation"
  bool relay_permit_v1 = false;                  // "relay_permit_v1" is true
  std::optional<uint64_t> lease_seconds;         // a non-negative integer "lease_seconds"
  std::optional<uint64_t> expires_in;            // a non-negative integer "expires_in"
  std::string body;                              // the reply as received
};

// Reads the members above from a reply body; fails with `json_invalid` when
// the body is not one JSON value (any value: a non-object has no members).
Result<TicketDocument> read_ticket_document(std::string_view body);

struct HistoryTicketEntry {
  std::string account_id;
  uint64_t generation = 0;
  std::string access_token;  // never logged
  std::chrono::steady_clock::time_point expires_at;
  TicketDocument reply;
};

struct HistoryTicketCache {
  AsyncMutex lock;  // one permit, held across the ticket request
  std::optional<HistoryTicketEntry> entry;
};

struct RelayAuthorization {
  std::string account_id;
  uint64_t generation = 0;
  std::string access_token;  // never logged
  std::chrono::steady_clock::time_point expires_at;
  TicketDocument reply;
};

struct RelayAuthorizationTable {
  static constexpr std::size_t kMaxEntries = 64;
  AsyncMutex lock;
  std::map<std::string, RelayAuthorization> entries;
};

// service, NUL, reservation.
std::string relay_authorization_key(std::string_view service, std::string_view reservation);

// Lifetime of a stored relay authorization: with "relay_permit_v1" true,
// "expires_in" − 5 clamped to 0..55 s (0 when "expires_in" is not a
// non-negative integer); without the permit, 15 s.
std::chrono::seconds relay_authorization_lifetime(const TicketDocument& reply);

// What the page's stream-ticket route captured for the relay combination.
struct StreamTicketContext {
  std::string account_id;
  uint64_t generation = 0;
  std::string access_token;
  std::string service_key;  // "" when absent
  std::chrono::steady_clock::time_point request_start;
};

// The caching step after a 2xx ticket answer: only while the session is still
// the context's (identity and token) and the reply's "relay_reservation" is a
// text of exactly 43 bytes; expiry = request start + lifetime. Under the
// table's lock: prunes entries whose expiry is not after `now`, empties the
// table when 64 or more remain, then inserts (replacing the key). Returns true
// when an entry was stored. Never changes the page's reply.
Task<bool> store_relay_authorization(AppState& state, const StreamTicketContext& context,
                                     const TicketDocument& reply, std::chrono::steady_clock::time_point now);

}  // namespace orv::market_transport
