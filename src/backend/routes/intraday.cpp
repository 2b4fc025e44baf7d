/*
 * Hands two GET paths to the intraday handlers; each lambda keeps its own copy of the state handle
 * and so does not depend on the caller's reference.
 */
#include "backend/routes/intraday.hpp"

#include "backend/indicators/intraday_routes.hpp"

namespace orv {

void mount_intraday(http::Router& router, const AppStateHandle& state) {
  router.route("/intraday/timeline", {"GET"}, [state](http::Request& req) -> Task<http::Response> {
    co_return co_await indicators::intraday_timeline_handler(state, req);
  });
  router.route("/intraday/timeline/shadow/compare", {"GET"}, [state](http::Request& req) -> Task<http::Response> {
    co_return co_await indicators::compare_intraday_shadow(state, req);
  });
}

}  // namespace orv
