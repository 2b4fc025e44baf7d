/*
 * Binds two GET paths to one shared coroutine for the native indicator handler, and a POST path
 * whose body is read and passed to the shadow compare.
 */
#include "backend/routes/indicators.hpp"

#include <utility>

#include "backend/indicators/indicator_shadow.hpp"
#include "backend/indicators/native_indicators.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_indicators(http::Router& router, const AppStateHandle& state) {
  auto native = [state](http::Request& req) -> Task<http::Response> {
    co_return co_await indicators::native_indicator_handler(state, req);
  };
  router.route("/relative_strength", {"GET"}, native);
  router.route("/ma750_resonance", {"GET"}, native);
  router.route("/indicators/shadow/compare", {"POST"}, [](http::Request& req) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(req);
    // A body that cannot be read is answered with the reader's own error response.
    if (!body) co_return std::move(body.error());
    co_return indicators::indicator_shadow_compare(*body);
  });
}

}  // namespace orv
