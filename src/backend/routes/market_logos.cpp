#include "backend/routes/market_logos.hpp"

#include "backend/market_data/market_logos.hpp"

namespace orv {

void mount_market_logos(http::Router& router, const AppStateHandle& state) {
  router.route("/market/exchange-logos/:exchange", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    const std::string* exchange = request.param("exchange");
    co_return co_await market::exchange_logo_handler(*state, exchange ? *exchange : std::string());
  });
  router.route("/market/logos/:symbol", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = market::read_stock_logo_query(request.query());
    if (!query) co_return std::move(query.error());
    const std::string* symbol = request.param("symbol");
    co_return co_await market::stock_logo_handler(*state, symbol ? *symbol : std::string(), *query);
  });
}

}  // namespace orv
