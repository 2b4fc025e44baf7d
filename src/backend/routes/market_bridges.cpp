/*
 * Registers the market page's bridge routes and adapts them to two handler shapes. Handlers of the
 * first shape get only the path and query as text, which is enough for plain GET routes. Those of
 * the second get the whole request, as the wave and signal routes also accept POST and DELETE.
 * Both receive the default sidecar forwards. The sectors route fits neither shape, since it parses
 * its own query field.
 */
#include "backend/routes/market_bridges.hpp"

#include "backend/market/market_sectors.hpp"
#include "backend/market/sidecar_bridges.hpp"
#include "platform/http_extract.hpp"

namespace orv {
namespace {

using MarketUriBridge = Task<http::Response> (*)(AppState&, std::string, const market::SidecarForwards&);
using MarketWholeBridge = Task<http::Response> (*)(AppState&, http::Request&, const market::SidecarForwards&);

// Wraps a bridge as a route handler. The path and query are copied into a string that the bridge
// then owns.
http::Handler market_uri_bridge_route(const AppStateHandle& state, MarketUriBridge bridge) {
  return [state, bridge](http::Request& request) -> Task<http::Response> {
    co_return co_await bridge(*state, std::string(request.path_and_query()), market::default_sidecar_forwards());
  };
}

// Passes the request by reference; awaiting the bridge keeps this coroutine suspended until the
// bridge is done with it.
http::Handler market_whole_bridge_route(const AppStateHandle& state, MarketWholeBridge bridge) {
  return [state, bridge](http::Request& request) -> Task<http::Response> {
    co_return co_await bridge(*state, request, market::default_sidecar_forwards());
  };
}

}  // namespace

void mount_market_bridges(http::Router& router, const AppStateHandle& state) {
  router.route("/watchlist/quotes", {"GET"}, market_uri_bridge_route(state, &market::watchlist_quotes_handler));
  router.route("/futures_settlement", {"GET"}, market_uri_bridge_route(state, &market::futures_settlement_handler));
  router.route("/symbol_order_book", {"GET"}, market_uri_bridge_route(state, &market::futures_details_handler));
  // These four paths share one handler, which can tell them apart by the path in the text it
  // receives.
  for (std::string_view path : {"/f10_categories", "/f10_content", "/stock_actions", "/stock_adjustment"})
    router.route(path, {"GET"}, market_uri_bridge_route(state, &market::f10_bridge_handler));
  router.route("/symbol_pine_metadata", {"GET"},
               market_uri_bridge_route(state, &market::symbol_pine_metadata_handler));
  router.route("/symbol_fundamentals", {"GET"}, market_uri_bridge_route(state, &market::symbol_fundamentals_handler));

  // One handler object is registered for several paths, so the bridge must look at the request's
  // path and method itself.
  auto news = market_whole_bridge_route(state, &market::news_bridge_handler);
  router.route("/news/market", {"GET"}, news);
  router.route("/news/symbol", {"GET"}, news);
  auto waves = market_whole_bridge_route(state, &market::wave_bridge_handler);
  router.route("/waves/batches", {"GET", "POST"}, waves);
  router.route("/waves/batches/:batch_id", {"GET", "DELETE"}, waves);
  auto signals = market_whole_bridge_route(state, &market::strategy_bridge_handler);
  router.route("/signals/batches", {"GET", "POST"}, signals);
  router.route("/signals/batches/sync", {"GET", "POST"}, signals);
  router.route("/signals/batches/:batch_id", {"GET", "DELETE"}, signals);

  router.route("/market/sectors", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    static constexpr std::string_view kKeys[] = {"force"};
    auto fields = http::read_query_fields(request.query(), kKeys);
    if (!fields) co_return std::move(fields.error());
    // The force value is handed over as received, absent or not, so its meaning is decided in the
    // sectors handler.
    co_return co_await market::market_sectors_handler(*state, std::move((*fields)[0]));
  });
}

}  // namespace orv
