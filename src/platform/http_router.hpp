// The router of the HTTP/1 server framework: path patterns with literal and
// `:name` segments, one handler per method, per-route body limits, a
// fallback for every other request, and function layers around all of it.
//
// A path that matches a route but not its method is answered 405 (with an
// `allow` header). HEAD is served by the GET handler when a route has no HEAD
// handler of its own (the server leaves the body out).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_message.hpp"

namespace orv::http {

using Handler = std::function<Task<Response>(Request&)>;
// A layer gets the request and the service it wraps, and returns a response
// (its own, or the inner service's).
using Layer = std::function<Task<Response>(Request&, const Handler& next)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Serves `methods` of `pattern` ("/a/:id/b") with `handler`. Patterns are
  // matched segment by segment; a literal segment wins over a parameter. A
  // pattern or method registered twice is a programming error: the process
  // stops with a message naming it.
  Router& route(std::string_view pattern, std::initializer_list<std::string_view> methods,
                Handler handler);
  // Sets the body limit of `method` on `pattern`, replacing the router-wide
  // default for it. May be given before the route is mounted.
  Router& body_limit(std::string_view method, std::string_view pattern, std::size_t bytes);
  // Serves every request that matches no pattern.
  Router& fallback(Handler handler);
  // Wraps everything added so far (routes, fallback, earlier layers); a
  // request meets the last layer first.
  Router& layer(Layer layer);

  // Serves one request through the layers. A target that is not a canonical
  // origin-form target (see canonical_request_target) is answered 400
  // "invalid request target", and a request with more than one Host, Origin
  // or Sec-Fetch-Site header 400 "more than one <name> header" (name in lower
  // case; RFC 9112 section 3.2, RFC 6454 section 7.3), before any layer runs.
  Task<Response> handle(Request& request) const;

  // Number of (pattern, method) pairs mounted.
  std::size_t route_count() const;
  // The limit a request of `method` on `path` (a concrete path) is served
  // with, found as dispatch finds its route; nothing when no route's own limit applies.
  std::optional<std::size_t> body_limit_at(std::string_view method, std::string_view path) const;
  // The limit that applies to `method` on `pattern`, when one was set.
  std::optional<std::size_t> body_limit_of(std::string_view method,
                                           std::string_view pattern) const;

  struct Tables;

 private:
  std::shared_ptr<Tables> tables_;
  Handler service_;
};

// Percent-decodes one path segment ("%2F" -> "/"); malformed escapes stay as
// written.
std::string percent_decode(std::string_view text);

// Whether `target` is origin-form ("/path?query") of printable ASCII (no byte
// 0x00-0x20 or 0x7F-0xFF, query included) with a canonical path:
// no "." or ".." segment (also percent-encoded, in any case), no empty
// segment before the last ("//"), no backslash, in the path as received and
// in the path decoded; no '#' anywhere (a peer would cut a fragment off).
// Every layer, the router and a forward then see one path, whatever
// normalising a peer would do.
bool canonical_request_target(std::string_view target);

// The request's path percent-decoded: what the router matches, segment by
// segment, and what path-based layers judge.
std::string decoded_path(const Request& request);

}  // namespace orv::http
