// The market router bridges of the chart page: symbol search over every
// market the router knows, the UDF symbol information of one instrument and
// the capabilities of one instrument. Each call carries the signed-in user's
// bearer token (never logged or echoed), runs within 3 s including the body,
// and reads at most 262,144 bytes of answer: a larger declared length is
// refused before any body byte, a longer body while reading. Answers are
// parsed once with the strict reader; the checked JSON text goes back as
// received. Failures are coded replies {"code":<code>,"s":"error"}.
//
// read_stream_ticket_reply is shared with the stream-ticket route, which hands
// it a ticket step run on a 2xx object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json_reader.hpp"
#include "platform/error.hpp"
#include "platform/http_extract.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

// Largest answer body read from the router (exactly this many bytes pass).
inline constexpr std::size_t kMarketBridgeBodyLimit = 262144;
// Time limit of one router call, reading of the body included.
inline constexpr std::chrono::seconds kMarketBridgeTimeLimit{3};

// The query of GET /api/market/search; every member optional.
struct MarketSearchQuery {
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit, start;
  std::optional<std::string> exchange, type, contract_group, new_products;
};

// Reads the raw query (form-decoded; other keys ignored). Refuses with the
// 400 query rejection a listed key given twice ("duplicate field `<key>`") and
// a `limit` or `start` that is not an unsigned decimal (optional "+").
http::Extracted<MarketSearchQuery> read_market_search_query(std::string_view raw);

// The one required text member `key` of a raw query; missing ("missing field
// `<key>`") or repeated, the 400 query rejection.
http::Extracted<std::string> read_market_instrument_query(std::string_view raw, std::string_view key);

// An instrument id: untrimmed-equal to its Unicode-trimmed form, 3..128 ASCII
// bytes, exactly two ":", no byte below 0x20, no 0x7F, "#", "/" or "?".
bool valid_instrument_id(std::string_view text);

// `base` without its trailing "/", then "/v1/market/udf/" and `name`, parsed
// as an absolute URL; else, or when the base may not carry the bearer token
// (market_router_base_allowed), the failure "market_data_endpoint_invalid".
Result<std::string> market_router_udf_url(std::string_view base, std::string_view name);

// `base` without its trailing "/", then "/v1/market/capabilities" and the id
// as one percent-encoded path segment (a blank as "%20", ":" kept); the
// failure "market_data_endpoint_invalid" when the base gives no absolute URL
// with an authority or may not carry the bearer token.
Result<std::string> market_capabilities_url(std::string_view base, std::string_view instrument_id);

// The query text of the router search: query (always), limit (30 when
// absent, 0 as 1, above 100 as 100), start (0 when absent, at most 100000),
// exchange, type, contract_group when not empty, new_products only as "1".
std::string market_search_router_query(const MarketSearchQuery& query);

// One router answer as read by fetch_market_bridge_answer.
struct MarketBridgeAnswer {
  bool completed = false;           // a reply head arrived (else: no answer at all)
  int status = 0;
  bool declared_too_large = false;  // Content-Length above the limit: body left unread
  bool body_complete = false;       // the whole body arrived within the limit and time
  std::string body;
};

// One outgoing call: `method` on `url` with "Authorization: Bearer <token>"
// and, when given, a JSON body (content type application/json).
struct MarketBridgeCall {
  std::string method = "GET";
  std::string url;
  std::string token;
  std::optional<std::string> json_body;
};

// Sends the call on the backend client within kMarketBridgeTimeLimit, reading
// at most kMarketBridgeBodyLimit bytes of answer.
Task<MarketBridgeAnswer> fetch_market_bridge_answer(AppState& state, MarketBridgeCall call);

// The router's status and its body parsed as one JSON value; fails (code
// "market_bridge_check_failed") on a status outside 100..999, a declared or
// real body over the limit, a broken read, or a body that is not JSON.
struct CheckedBridgeAnswer {
  int status = 0;
  cme::JsonDocument value;
};
Result<CheckedBridgeAnswer> check_market_bridge_response(MarketBridgeAnswer answer);

// The ticket step of the stream-ticket route: gets the 2xx reply object;
// never changes the reply.
using StreamTicketStep = std::function<void(cme::JsonRef object)>;

// The upstream status (502 outside 100..999) with the answer's JSON object,
// or 502 "market_bridge_response_too_large" (declared length over the limit),
// "market_bridge_response_read_failed" (broken read, time limit, body over
// the limit), "market_bridge_invalid_json" (not JSON, or not an object).
// With `ticket`, runs it on the object of a 2xx reply.
http::Response read_stream_ticket_reply(MarketBridgeAnswer answer, const StreamTicketStep* ticket = nullptr);

// {"code":<code>,"s":"error"} with `status`.
http::Response market_bridge_coded_reply(unsigned status, std::string_view code);

// GET /api/market/search, /api/market/symbols (`symbol`) and
// /api/market/capabilities (`instrument_id`) for their read queries; checks
// in the documented order: the query, then the token, then the endpoint (the
// capabilities route checks the endpoint before the token).
Task<http::Response> market_search_handler(AppState& state, MarketSearchQuery query);
Task<http::Response> market_symbols_handler(AppState& state, std::string symbol);
Task<http::Response> market_capabilities_handler(AppState& state, std::string instrument_id);

}  // namespace orv::market
