/*
 * Ties the two logo URLs to their handlers, with a missing path parameter passed on as an empty
 * string. The stock logo route also reads a query, and an error in it becomes the reply.
 */
#include "backend/routes/market_logos.hpp"

#include "backend/market_data/market_logos.hpp"

namespace orv {

void mount_market_logos(http::Router& router, const AppStateHandle& state) {
  router.route("/market/exchange-logos/:exchange", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    // A named local: the coroutine keeps referring to it while it runs.
    std::string exchange;
    if (const std::string* p = request.param("exchange")) exchange = *p;
    co_return co_await market::exchange_logo_handler(*state, exchange);
  });
  router.route("/market/logos/:symbol", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    // Read before the symbol, so a bad query such as cache_only=true is refused even when the logo
    // is cached.
    auto query = market::read_stock_logo_query(request.query());
    if (!query) co_return std::move(query.error());
    std::string symbol;
    if (const std::string* p = request.param("symbol")) symbol = *p;
    co_return co_await market::stock_logo_handler(*state, symbol, *query);
  });
}

}  // namespace orv
