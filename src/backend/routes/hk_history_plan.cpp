/*
 * Hands the archive GET route over to the remote history handler, with the shared state, the
 * request headers and an owned copy of the query.
 */
#include "backend/routes/hk_history_plan.hpp"

#include "backend/remote_history/hk_history_plan.hpp"

namespace orv {

void mount_hk_history_plan(http::Router& router, const AppStateHandle& state) {
  router.route("/api/market/hk-history-plan", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await remote::hk_history_plan_handler(state, request.headers, std::string(request.query()));
  });
}

}  // namespace orv
