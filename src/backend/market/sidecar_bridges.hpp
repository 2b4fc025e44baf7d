// The sidecar bridges of the market page: watchlist quotes, order book,
// futures settlement, the four F10 paths, Pine metadata and fundamentals go
// to the Python sidecar as a GET of the page's own path and query under their
// admission class; HK index futures are asked from the market router instead;
// a watchlist that mixes both kinds is answered by merging the two `quotes`
// objects. The news, wave and strategy bridges pass the whole request (method,
// headers, body) on. Each bridge names the engine that answered in its header.
//
// No bridge keeps state or touches files. The forwarding itself is the router
// fallback's (backend/core/proxy.hpp) and hk_quote_fetch; every operation below
// returns a complete reply, errors included.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "backend/core/qos.hpp"
#include "backend/market/hk_quote_fetch.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

// Largest partial reply taken into the watchlist merge (4 MiB exactly passes).
inline constexpr std::size_t kWatchlistMergeBodyLimit = 4u * 1024 * 1024;

// Time limits handed to the whole-request forward: the strategy bridge's own;
// the news and wave bridges take the fallback's (fallback_forward_limit, 20 s).
inline constexpr std::chrono::milliseconds kStrategyBridgeLimit{35000};

// The forwarding operations the bridges call. default_sidecar_forwards() binds
// them to the router fallback's forwarding and to hk_quote_fetch; tests put
// recorders in their place.
struct SidecarForwards {
  // GET `target` on the sidecar with class `c`; `admit` false skips admission
  // and marks the reply `x-orvanta-pytdx-qos-state: futures-source`.
  std::function<Task<http::Response>(AppState&, std::string target, FallbackQosClass c, bool admit)> sidecar_get;
  // The whole request, page files first for GET/HEAD, else forwarded with
  // class 0 and `limit` counted from the request's arrival.
  std::function<Task<http::Response>(AppState&, http::Request&, std::chrono::milliseconds limit)> whole_request;
  // One GET on the market router (hk_quote_fetch).
  std::function<Task<http::Response>(AppState&, HkQuoteFetch)> market_router;
};
const SidecarForwards& default_sidecar_forwards();

// True when the last `key` pair of the query of `uri` (path and query), split
// at ",", has at least one non-blank part and every such part passes
// is_cn_futures_symbol. No such pair: false.
bool query_lists_only_cn_futures(std::string_view uri, std::string_view key);

// The sidecar target of a mixed watchlist: `path`, "?", every decoded pair of
// `query` whose key is not "symbols" form-encoded again in order, then
// "symbols" = `others` joined with ",".
std::string watchlist_sidecar_target(std::string_view path, std::string_view query,
                                     const std::vector<std::string>& others);

// The merged watchlist body {"quotes":{...},"s":"ok"}: the members of the
// `quotes` objects of `first` then `second` (a later key replaces an earlier
// one), keys in byte order. A reply whose body is over
// kWatchlistMergeBodyLimit, not JSON, not an object or without an object
// `quotes` adds nothing; statuses and headers are ignored.
std::string merge_watchlist_quotes(const http::Response& first, const http::Response& second);

// GET /watchlist/quotes for the request's path and query `uri`: only HK index
// futures: the router's reply as it came; none: the sidecar batch (class 4,
// without admission when every symbol is a mainland future) with
// `x-orvanta-watchlist-quotes-engine`; both: the two concurrently, merged (200,
// no engine header).
Task<http::Response> watchlist_quotes_handler(AppState& state, std::string uri,
                                              const SidecarForwards& fwd = default_sidecar_forwards());

// The sidecar leg of /watchlist/quotes for `uri` (class 4, engine header set).
Task<http::Response> forward_watchlist_quotes_batch(AppState& state, std::string uri,
                                                    const SidecarForwards& fwd = default_sidecar_forwards());

// GET /symbol_order_book: an HK index future `symbol` goes to the router's
// futures/details (reply as it came); else class 3 (without admission for
// mainland futures only) with `x-orvanta-order-book-engine`.
Task<http::Response> futures_details_handler(AppState& state, std::string uri,
                                             const SidecarForwards& fwd = default_sidecar_forwards());

// GET /futures_settlement: class 3 with admission, no engine header.
Task<http::Response> futures_settlement_handler(AppState& state, std::string uri,
                                                const SidecarForwards& fwd = default_sidecar_forwards());

// The four F10 paths, /symbol_pine_metadata and /symbol_fundamentals: class 2
// with admission and the engine header of each ("python-pytdx-sidecar"). An
// empty `uri` forwards the handler's own path.
Task<http::Response> f10_bridge_handler(AppState& state, std::string uri,
                                        const SidecarForwards& fwd = default_sidecar_forwards());
Task<http::Response> symbol_pine_metadata_handler(AppState& state, std::string uri,
                                                  const SidecarForwards& fwd = default_sidecar_forwards());
Task<http::Response> symbol_fundamentals_handler(AppState& state, std::string uri,
                                                 const SidecarForwards& fwd = default_sidecar_forwards());

// The whole-request bridges. Each reads the whole body first (its rejection,
// such as 413 over the route's body limit, is the reply: nothing forwarded, no
// engine header), then forwards the request and sets its engine header on
// whatever comes back. News and wave: the fallback's limit (20 s); strategy:
// kStrategyBridgeLimit.
Task<http::Response> news_bridge_handler(AppState& state, http::Request& request,
                                         const SidecarForwards& fwd = default_sidecar_forwards());
Task<http::Response> wave_bridge_handler(AppState& state, http::Request& request,
                                         const SidecarForwards& fwd = default_sidecar_forwards());
Task<http::Response> strategy_bridge_handler(AppState& state, http::Request& request,
                                             const SidecarForwards& fwd = default_sidecar_forwards());

}  // namespace orv::market
