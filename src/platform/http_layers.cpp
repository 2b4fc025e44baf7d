#include "platform/http_layers.hpp"

#include <optional>

#include <memory>
#include <string>

namespace orv::http {

namespace {
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";
}

Layer body_limit_layer(std::size_t bytes) {
  return [bytes](Request& req, const Handler& next) -> Task<Response> {
    req.body_limit = bytes;
    return next(req);
  };
}

Layer cors_layer(std::function<bool(std::string_view origin)> allow_origin) {
  auto allow = std::make_shared<std::function<bool(std::string_view)>>(std::move(allow_origin));
  return [allow](Request& req, const Handler& next) -> Task<Response> {
    // A copy: a later layer may move the request's headers away (the storage
    // route guard hands the request to a task of its own).
    const std::string* origin_header = req.headers.find("origin");
    const std::optional<std::string> origin =
        origin_header ? std::optional<std::string>(*origin_header) : std::nullopt;
    const bool allowed = origin && (*allow)(*origin);
    const bool preflight =
        req.method == "OPTIONS" && req.headers.contains("access-control-request-method");
    Response res;
    if (preflight) {
      res = empty_response(200);
      if (allowed) {
        res.headers.add("access-control-allow-origin", *origin);
        res.headers.add("access-control-allow-methods", "*");
        res.headers.add("access-control-allow-headers", "*");
      }
    } else {
      res = co_await next(req);
      if (allowed) {
        res.headers.set("access-control-allow-origin", *origin);
        res.headers.set("access-control-expose-headers", "*");
      }
    }
    res.headers.add("vary", std::string(kVary));
    co_return res;
  };
}

}  // namespace orv::http
