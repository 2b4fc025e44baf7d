/*
 * Each handler reads its query, fetches the current catalog and passes a market function's text
 * through one reply helper that adds the route's engine header. A missing catalog becomes an error
 * reply through the same helper, so it carries the header too. Query errors return directly and do
 * not.
 */
#include "backend/routes/symbols.hpp"

#include "backend/market/symbol_resolve.hpp"
#include "backend/market/symbol_search.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "platform/http_extract.hpp"

namespace orv {
namespace {

// Refusals and successes share this path, so a 404 or 503 is tagged like a 200.
http::Response symbols_engine_reply(std::string_view header, market::SymbolReply reply) {
  http::Response out = market::market_json_response(reply.status, std::move(reply.body));
  out.headers.add(std::string(header), "inproc-catalog");
  return out;
}

// Called on each request and not once at mounting, so a catalog installed later is picked up
// without mounting again.
Result<market::MarketCatalogSlot::Handle> symbols_catalog(const AppState& state) {
  return market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
}

}  // namespace

void mount_symbols(http::Router& router, const AppStateHandle& state) {
  router.route("/symbols", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    static constexpr std::string_view kKeys[] = {"symbol"};
    constexpr std::string_view kHeader = "x-orvanta-symbols-engine";
    auto fields = http::read_query_fields(request.query(), kKeys);
    if (!fields) co_return std::move(fields.error());
    // The default stands in only for an absent key. "symbol=" stays an empty string and is looked
    // up as such.
    const std::string symbol = (*fields)[0].value_or("000001");
    auto catalog = symbols_catalog(*state);
    if (!catalog) co_return symbols_engine_reply(kHeader, market::catalog_unavailable_reply(catalog.error().message));
    co_return symbols_engine_reply(kHeader, market::resolve_symbol_reply(**catalog, symbol));
  });
  router.route("/symbol_info", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    constexpr std::string_view kHeader = "x-orvanta-symbol-info-engine";
    auto catalog = symbols_catalog(*state);
    if (!catalog) co_return symbols_engine_reply(kHeader, market::catalog_unavailable_reply(catalog.error().message));
    co_return symbols_engine_reply(kHeader, {200, market::symbol_info_text(**catalog)});
  });
  router.route("/search", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    constexpr std::string_view kHeader = "x-orvanta-search-engine";
    auto query = market::read_symbol_search_query(request.query());
    if (!query) co_return http::query_rejection(query.error());
    // Must come before the catalog fetch: a search with nothing to look for answers an empty list
    // even while no catalog can be loaded.
    if (!market::search_needs_catalog(*query)) co_return symbols_engine_reply(kHeader, {200, "[]"});
    auto catalog = symbols_catalog(*state);
    if (!catalog) co_return symbols_engine_reply(kHeader, market::catalog_unavailable_reply(catalog.error().message));
    // The index is requested for the same handle that is searched next. Fetching the catalog a
    // second time could pair the index with a different one.
    auto index = market::symbol_search_index(*catalog);
    co_return symbols_engine_reply(kHeader, {200, market::symbol_search_text(**catalog, *index, *query)});
  });
}

}  // namespace orv
