/*
 * Parses ticket replies from raw text and puts relay authorizations into the shared table from
 * which the relay flow takes them. Storing depends on the session still being the one in the
 * context, and the lifetime is derived from the reply and counted from the start of the request.
 * The key function has to be used for both storing and lookup, or entries are not found.
 */
#include "backend/market_transport/stream_ticket_cache.hpp"

#include <algorithm>

#include "backend/account/account_session.hpp"
#include "backend/core/state.hpp"
#include "json_reader.hpp"

namespace orv::market_transport {

namespace {

// Accepts only values the parser typed as unsigned integers; anything else reads as absent.
std::optional<uint64_t> stream_ticket_cache_unsigned(const cme::JsonRef& root, std::string_view key) {
  auto v = root.find(key);
  if (!v || v->type() != cme::JsonType::kUInt) return std::nullopt;
  return v->uint_value();
}

std::optional<std::string> stream_ticket_cache_text(const cme::JsonRef& root, std::string_view key) {
  auto v = root.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->string_value());
}

}  // namespace

// Only text that fails to parse is an error; missing or mistyped members are left empty. The body
// is kept exactly as received.
Result<TicketDocument> read_ticket_document(std::string_view body) {
  auto doc = cme::JsonDocument::parse(body, cme::JsonSource::kDocument);
  if (!doc) return fail("json_invalid", doc.error().detail);
  const cme::JsonRef root = doc->root();
  TicketDocument out;
  out.ticket = stream_ticket_cache_text(root, "ticket");
  out.relay_reservation = stream_ticket_cache_text(root, "relay_reservation");
  auto permit = root.find("relay_permit_v1");
  out.relay_permit_v1 = permit && permit->type() == cme::JsonType::kBool && permit->bool_value();
  out.lease_seconds = stream_ticket_cache_unsigned(root, "lease_seconds");
  out.expires_in = stream_ticket_cache_unsigned(root, "expires_in");
  out.body = std::string(body);
  return out;
}

std::string relay_authorization_key(std::string_view service, std::string_view reservation) {
  std::string key(service);
  // The NUL separator keeps different pairs apart: "ab" with "c" and "a" with "bc" would otherwise
  // give the same key.
  key.push_back('\0');
  key.append(reservation);
  return key;
}

// Without the permit flag the lifetime is a fixed 15 s. With it, expires_in is shortened by 5 s
// and capped at 55 s: 30 gives 25, 120 gives 55. A missing expires_in gives 0, an entry that has
// expired from the start.
std::chrono::seconds relay_authorization_lifetime(const TicketDocument& reply) {
  if (!reply.relay_permit_v1) return std::chrono::seconds(15);
  if (!reply.expires_in) return std::chrono::seconds(0);
  const uint64_t e = *reply.expires_in;
  // Testing for 5 or less first keeps the unsigned subtraction from wrapping round to a huge
  // value.
  return std::chrono::seconds(e <= 5 ? 0 : std::min<uint64_t>(e - 5, 55));
}

Task<bool> store_relay_authorization(AppState& state, const StreamTicketContext& context,
                                     const TicketDocument& reply, std::chrono::steady_clock::time_point now) {
  // The session check runs before the table lock: the two are never held together.
  auto unchanged = account::account_session_unchanged(
      state, account::AccountSessionIdentity{context.account_id, context.generation}, context.access_token);
  // A failed check and a changed session are treated alike: nothing is stored and the caller gets
  // false.
  if (!unchanged || !*unchanged) co_return false;
  if (!reply.relay_reservation || reply.relay_reservation->size() != 43) co_return false;
  RelayAuthorizationTable& table = *state.relay_authorization_table;
  RelayAuthorization entry{context.account_id, context.generation, context.access_token,
                           context.request_start + relay_authorization_lifetime(reply), reply};
  auto guard = co_await table.lock.lock();
  // Expired entries go first, so that they do not count towards the limit. If the table is still
  // full, all entries are dropped, which costs their users a new request and keeps the size
  // bounded.
  std::erase_if(table.entries, [&](const auto& item) { return item.second.expires_at <= now; });
  if (table.entries.size() >= RelayAuthorizationTable::kMaxEntries) table.entries.clear();
  // A newer authorization for the same service and reservation replaces the older one.
  table.entries.insert_or_assign(relay_authorization_key(context.service_key, *reply.relay_reservation),
                                 std::move(entry));
  co_return true;
}

}  // namespace orv::market_transport
