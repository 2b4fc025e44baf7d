/*
 * Handles two POST routes the same way: read the whole body, let a market function turn the bytes
 * into reply text, then add a header naming the engine. A body that cannot be read ends the
 * request with its own error response, before any reply text or log line is made.
 */
#include "backend/routes/symbol_cache.hpp"

#include "backend/market/symbol_cache_events.hpp"
#include "backend/market_data/feature_package.hpp"
#include "platform/http_extract.hpp"
#include "platform/time_format.hpp"

namespace orv {

void mount_symbol_cache(http::Router& router, const AppStateHandle& state) {
  router.route("/api/cache/watchlist", {"POST"}, [](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(request);
    if (!body) co_return std::move(body.error());
    http::Response reply = market::market_json_response(200, market::watchlist_cache_reply_text(*body));
    reply.headers.add("x-orvanta-watchlist-cache-engine", "inproc-history-cache-removed");
    co_return reply;
  });
  router.route("/client_symbol_unload", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(request);
    if (!body) co_return std::move(body.error());
    market::SymbolUnloadNotice notice = market::symbol_unload_notice(*body, rfc3339_utc_now(), state->runtime.local_history_token);
    (void)market::append_symbol_unload_event(state->runtime.log_dir, notice);  // a failed append changes nothing
    // Moves the text out of the notice, so this has to come after the append, which needs the
    // notice intact.
    http::Response reply = market::market_json_response(200, std::move(notice.reply));
    reply.headers.add("x-orvanta-symbol-unload-engine", "inproc-runtime-cache-noop");
    co_return reply;
  });
}

}  // namespace orv
