/*
 * Mounts GET /quotes as a thin shell: the query is parsed first, and a parse error is itself the
 * reply, so the handler only sees a query that parsed.
 */
#include "backend/routes/quotes.hpp"

#include "backend/market/quotes_route.hpp"

namespace orv {

void mount_quotes(http::Router& router, const AppStateHandle& state) {
  router.route("/quotes", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = market::read_quotes_query(request.query());
    if (!query) co_return std::move(query.error());
    co_return co_await market::quotes_route_handler(state, std::move(*query));
  });
}

}  // namespace orv
