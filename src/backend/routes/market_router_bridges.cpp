/*
 * Connects the chart page's market lookups to their handlers. Each route reads its query first and
 * returns a read error as the reply; otherwise the parsed value is moved into the handler, which
 * produces the answer.
 */
#include "backend/routes/market_router_bridges.hpp"

#include "backend/market/market_router_bridges.hpp"

namespace orv {

void mount_market_router_bridges(http::Router& router, const AppStateHandle& state) {
  router.route("/api/market/search", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = market::read_market_search_query(request.query());
    if (!query) co_return std::move(query.error());
    co_return co_await market::market_search_handler(*state, std::move(*query));
  });
  router.route("/api/market/symbols", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    // Shares its reader with the capabilities route; only the parameter name differs, "symbol"
    // here and "instrument_id" there, so a change to the reader affects both.
    auto symbol = market::read_market_instrument_query(request.query(), "symbol");
    if (!symbol) co_return std::move(symbol.error());
    co_return co_await market::market_symbols_handler(*state, std::move(*symbol));
  });
  router.route("/api/market/capabilities", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto id = market::read_market_instrument_query(request.query(), "instrument_id");
    if (!id) co_return std::move(id.error());
    co_return co_await market::market_capabilities_handler(*state, std::move(*id));
  });
}

}  // namespace orv
