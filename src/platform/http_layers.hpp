// Function layers of the HTTP/1 server framework that know nothing of the
// product: the router-wide body limit and CORS restricted to chosen origins.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "platform/http_router.hpp"

namespace orv::http {

// Gives every request `bytes` as its body limit; a route's own limit, applied
// further in, replaces it.
Layer body_limit_layer(std::size_t bytes);

// CORS that answers only origins for which `allow_origin` is true:
// - a pre-flight (OPTIONS with `access-control-request-method`) is answered
//   here with 200 and an empty body, and reaches nothing further in;
// - an allowed origin is echoed in `access-control-allow-origin`, pre-flights
//   get `access-control-allow-methods` and `-headers` "*", other answers
//   `access-control-expose-headers` "*";
// - no credentials and no max-age; every answer carries `vary`.
// Requests from other origins, or without one, get no allow headers.
Layer cors_layer(std::function<bool(std::string_view origin)> allow_origin);

}  // namespace orv::http
