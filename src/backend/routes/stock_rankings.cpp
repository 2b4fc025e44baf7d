/*
 * Ranks stocks off the request coroutine and turns the outcome into either a local 200 response or
 * a sidecar call.
 */
#include "backend/routes/stock_rankings.hpp"

#include "backend/core/proxy.hpp"
#include "backend/market/snapshot_demand.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/sectors/stock_rankings.hpp"
#include "platform/async_runtime.hpp"

namespace orv {

void mount_stock_rankings(http::Router& router, const AppStateHandle& state) {
  router.route("/market/rankings", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = sectors::read_rankings_query(request.query());
    if (!query) co_return std::move(query.error());
    market::request_snapshot_start(state, market::kSnapshotReasonRankings);
    // Runtime settings and time are fixed before the blocking job starts, so the job does not read
    // the app state. Its by-reference captures stay valid because the coroutine frame waits for
    // it.
    const RuntimeEnv env = state->runtime;
    const market::WallTime now = market::market_data_now(*state);
    std::optional<Result<std::string>> ranked;
    co_await run_blocking([&] {
      try {
        ranked = sectors::rank_stocks_by_board(env, *query, now);
      } catch (...) {
        ranked.reset();  // a task failure: the sidecar answers
      }
    });
    // The outer optional is empty after an exception, and the inner result holds an ordinary
    // ranking error; both must pass.
    if (ranked && *ranked) co_return market::market_json_response(200, std::move(**ranked));
    co_return co_await proxy_sidecar_get(*state, "/market/rankings");
  });
}

}  // namespace orv
