// HK index futures quotes (HSI0, MHI0) through the maker's market router: one
// authenticated GET on <data_api>/v1/market/<path> whose JSON answer goes back
// unchanged, or a coded error reply when the call cannot be completed.
//
// Used by GET /quotes for "udf/quotes" and by the sidecar bridge routes for
// "futures/details" and "udf/watchlist/quotes". The bearer token comes from
// the account session and is never logged or echoed; diagnostics go to
// standard error as "hk_quote.transport_failed path=<path>" and
// "hk_quote.response_failed path=<path> status=<code> <reason>" lines only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

// Largest router body accepted: 2 MiB exactly passes, one byte more fails.
inline constexpr std::size_t kHkQuoteBodyLimit = 2u * 1024 * 1024;

// What to ask the router: GET <base>/v1/market/<path>?<query_key>=<query_value>.
struct HkQuoteFetch {
  std::string path;         // "udf/quotes"
  std::string query_key;    // "symbols"
  std::string query_value;  // the HK symbol texts as requested, joined with ","
};

// The router address: `data_api` with every trailing "/" removed, then
// "/v1/market/", the path, "?" and the form-encoded pair.
std::string hk_quote_url(std::string_view data_api, const HkQuoteFetch& fetch);

// Fetches within 3 s (body included). Success: the router's body (checked to
// be JSON, sent as received) with the router's status, whatever it is, and
// content type application/json. Failure: market_account_error_reply of the
// token error (no request made), or of "hk_quote_network_failed" (no answer,
// or a router base that may not carry the token: neither https nor loopback),
// "hk_quote_response_read_failed" (the body broke off or ran out of time),
// "hk_quote_response_too_large" (over kHkQuoteBodyLimit, stopped while
// reading), "hk_quote_response_invalid_json".
Task<http::Response> hk_quote_fetch(AppState& state, HkQuoteFetch fetch);

}  // namespace orv::market
