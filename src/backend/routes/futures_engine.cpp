/*
 * Binds four POST paths to the futures handlers through small coroutine lambdas that hold what
 * each handler needs. The plain mount supplies the default refresh and passes everything on to the
 * second one, so the paths are registered in one place.
 */
#include "backend/routes/futures_engine.hpp"

#include <utility>

namespace orv {

void mount_futures_engine(http::Router& router, const AppStateHandle& state) {
  mount_futures_engine_with(router, state, futures::futures_authority_bootstrap_refresh());
}

void mount_futures_engine_with(http::Router& router, const AppStateHandle& state,
                               futures::FuturesAuthorityRefresh refresh) {
  router.route("/api/market/futures/realtime-derive", {"POST"}, [](http::Request& request) -> Task<http::Response> {
    co_return co_await futures::futures_realtime_derive_handler(request);
  });
  router.route("/api/market/futures/handoff-merge", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await futures::futures_handoff_merge_handler(state, request);
  });
  router.route("/api/market/futures/handoff-validate", {"POST"},
               [state](http::Request& request) -> Task<http::Response> {
                 co_return co_await futures::futures_handoff_validate_handler(state, request);
               });
  // The closure owns the refresh and hands it over by name on each call, so it stays available for
  // later requests.
  router.route("/api/market/futures/authority-refresh", {"POST"},
               [state, refresh = std::move(refresh)](http::Request&) -> Task<http::Response> {
                 co_return co_await futures::futures_authority_refresh_handler(state, refresh);
               });
}

}  // namespace orv
