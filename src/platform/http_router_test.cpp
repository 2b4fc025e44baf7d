/*
 * Checks routing, body limits, layer order and the CORS layer by passing requests to
 * Router::handle in process, with no socket. The tests share the route table of sample_router(),
 * whose handlers answer with text that shows which of them ran and with what parameters or limit.
 * Each request runs to its end on a small runtime of its own before its response is checked.
 */
#include "platform/http_router.hpp"

#include <gtest/gtest.h>

#include "platform/http_layers.hpp"

namespace orv::http {
namespace {

// Appends the parameters in pattern order, so "/a/42" on the "id" handler gives "id id=42". The
// coroutine reads text from the closure, which the router's tables keep alive while the request
// runs.
Handler reply(std::string text) {
  return [text](Request& req) -> Task<Response> {
    std::string body = text;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    co_return text_response(200, body);
  };
}

std::shared_ptr<Router> sample_router() {
  auto r = std::make_shared<Router>();
  r->body_limit("POST", "/big", 100);  // before the route exists
  r->route("/a", {"GET"}, reply("a"))
      .route("/a/fixed", {"GET"}, reply("fixed"))
      .route("/a/:id", {"GET", "DELETE"}, reply("id"))
      .route("/a/:id/b", {"PUT"}, reply("b"))
      .route("/news/market", {"GET"}, reply("news"))
      .route("/news/symbol", {"GET"}, reply("news"))
      .route("/big", {"GET", "POST"}, [](Request& req) -> Task<Response> {
        co_return text_response(200, std::to_string(req.body_limit));
      })
      .route("/", {"GET"}, reply("root"))
      .fallback([](Request& req) -> Task<Response> {
        co_return text_response(404, "fallback " + std::string(req.path()));
      });
  return r;
}

Request make_request(std::string method, std::string target,
                     std::size_t start_limit = kDefaultBodyLimit) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body_limit = start_limit;
  return req;
}

Response call(const Router& router, std::string method, std::string target,
              std::size_t start_limit = kDefaultBodyLimit) {
  auto rt = AsyncRuntime::create(1, 1);
  Response out;
  // The request is a by-value parameter so that it lives in the coroutine frame for the whole of
  // handle(), which takes it by reference. The response leaves through out, because the task's own
  // result carries no value.
  auto r = (*rt)->block_on([](const Router& router, Request req, Response& out) -> Task<Result<void>> {
    out = co_await router.handle(req);
    co_return Result<void>{};
  }(router, make_request(method, target, start_limit), out));
  EXPECT_TRUE(r.has_value());
  return out;
}

// The target check comes before the tree and the tree before the method, so a bad target gives
// 400, an unknown path the fallback's 404, and a known path with a method it lacks 405. The
// fallback's body repeats the path undecoded.
TEST(HttpRouterTest, DispatchTable) {
  auto router = sample_router();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/a", 200, "a"},
      {"GET", "/a?x=1&y", 200, "a"},
      {"HEAD", "/a", 200, "a"},  // HEAD through GET; the server drops the body
      {"GET", "/a/fixed", 200, "fixed"},  // a literal wins over a parameter
      {"GET", "/a/42", 200, "id id=42"},
      {"DELETE", "/a/42", 200, "id id=42"},
      {"GET", "/a/x%2Fy%zz", 200, "id id=x/y%zz"},  // decoded; bad escapes kept
      {"PUT", "/a/7/b", 200, "b id=7"},
      {"GET", "/news/symbol", 200, "news"},
      {"GET", "/", 200, "root"},
      {"GET", "", 400, "invalid request target"},  // not origin-form
      {"GET", "/a/", 404, "fallback /a/"},  // trailing slash: no route
      {"GET", "//a", 400, "invalid request target"},  // empty segment
      {"GET", "/A", 404, "fallback /A"},  // case counts
      {"GET", "/a/42/b/c", 404, "fallback /a/42/b/c"},
      {"GET", "/nothing", 404, "fallback /nothing"},
      {"POST", "/a", 405, ""},
      {"GET", "/a/7/b", 405, ""},
      {"OPTIONS", "/news/market", 405, ""},
      {"GET", "http://127.0.0.1:9/a/5", 400, "invalid request target"},  // absolute form
      {"GET", "/a/%2e%2e/fixed", 400, "invalid request target"},  // encoded dot segment
      {"GET", "/a/fi%78ed", 200, "fixed"},  // literals match decoded segments
  };
  for (const auto& c : cases) {
    Response res = call(*router, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(*call(*router, "POST", "/a").headers.find("allow"), "GET,HEAD");
  EXPECT_EQ(*call(*router, "GET", "/a/7/b").headers.find("allow"), "PUT");
  // Methods are counted, not patterns: "/a/:id" and "/big" have two each and the other six
  // patterns one, so 4 + 6 = 10.
  EXPECT_EQ(router->route_count(), 10u);
}

// 5000 stands for a limit already on the request before dispatch. POST has its own 100, given
// before the mount, which replaces it; GET has none and leaves 5000 in place until one is set on
// the mounted route.
TEST(HttpRouterTest, RouteLimitReplacesTheStartingLimitForItsMethodOnly) {
  auto router = sample_router();
  EXPECT_EQ(call(*router, "POST", "/big", 5000).body, "100");
  EXPECT_EQ(call(*router, "GET", "/big", 5000).body, "5000");
  router->body_limit("GET", "/big", 7);  // after mounting
  EXPECT_EQ(call(*router, "GET", "/big", 5000).body, "7");
  EXPECT_EQ(router->body_limit_of("POST", "/big"), 100u);
  EXPECT_FALSE(router->body_limit_of("PUT", "/big").has_value());
}

// The x-order tags are added after next() returns, so the inner layer's comes first and the
// outer's last, the reverse of the order in which they meet the request. "/nowhere" takes the
// fallback and POST "/a" the 405 answer, and both still pass the two tagging layers.
TEST(HttpRouterTest, LastLayerRunsFirstAndCoversFallbackAnd405) {
  auto router = sample_router();
  auto tag = [](std::string name) -> Layer {
    return [name](Request& req, const Handler& next) -> Task<Response> {
      req.headers.add("x-seen", name);
      Response res = co_await next(req);
      res.headers.add("x-order", name);
      co_return res;
    };
  };
  router->layer(tag("inner")).layer(body_limit_layer(64)).layer(tag("outer"));
  for (const char* target : {"/big", "/nowhere"}) {
    Response res = call(*router, "GET", target);
    auto order = res.headers.all("x-order");
    ASSERT_EQ(order.size(), 2u) << target;
    EXPECT_EQ(order[0], "inner");
    EXPECT_EQ(order[1], "outer");
  }
  // The layer's 64 replaces the default limit on the way in. Dispatch runs later and puts POST's
  // own 100 over it, while GET has none and keeps 64.
  EXPECT_EQ(call(*router, "GET", "/big").body, "64");
  EXPECT_EQ(call(*router, "POST", "/big").body, "100");
  EXPECT_EQ(call(*router, "POST", "/a").headers.all("x-order").size(), 2u);
}

TEST(HttpCorsLayerTest, AnswersOnlyChosenOrigins) {
  auto router = sample_router();
  router->layer(cors_layer([](std::string_view o) { return o == "http://127.0.0.1:9001"; }));
  auto run = [&](Request req) {
    auto rt = AsyncRuntime::create(1, 1);
    Response out;
    (void)(*rt)->block_on([](const Router& r, Request req, Response& out) -> Task<Result<void>> {
      out = co_await r.handle(req);
      co_return Result<void>{};
    }(*router, std::move(req), out));
    return out;
  };
  struct Case {
    const char* method;
    const char* origin;  // nullptr: none
    bool preflight;
    unsigned status;
    bool allowed;
  };
  // A pre-flight is OPTIONS with Access-Control-Request-Method. The layer answers it 200 itself,
  // even for a refused origin and although the route has only GET; the refusal shows in the
  // missing allow-origin header. OPTIONS without the request-method header goes on to the router
  // and gets 405.
  const Case cases[] = {
      {"OPTIONS", "http://127.0.0.1:9001", true, 200, true},
      {"OPTIONS", "https://evil.example", true, 200, false},
      {"OPTIONS", nullptr, true, 200, false},
      {"OPTIONS", "http://127.0.0.1:9001", false, 405, true},  // not a pre-flight
      {"GET", "http://127.0.0.1:9001", false, 200, true},
      {"GET", "https://evil.example", false, 200, false},
      {"GET", nullptr, false, 200, false},
  };
  for (const auto& c : cases) {
    Request req = make_request(c.method, "/news/market");
    if (c.origin) req.headers.add("Origin", c.origin);
    if (c.preflight) req.headers.add("Access-Control-Request-Method", "POST");
    Response res = run(std::move(req));
    SCOPED_TRACE(std::string(c.method) + " " + (c.origin ? c.origin : "-"));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.contains("access-control-allow-origin"), c.allowed);
    if (c.allowed) {
      EXPECT_EQ(*res.headers.find("access-control-allow-origin"), c.origin);
    }
    EXPECT_EQ(res.headers.contains("access-control-allow-methods"), c.allowed && c.preflight);
    EXPECT_EQ(res.headers.contains("access-control-expose-headers"), c.allowed && !c.preflight);
    // Expected even when the request had no Origin: the answer depends on that header, so a cache
    // must not reuse it across origins.
    EXPECT_NE(res.headers.find("vary"), nullptr);
    EXPECT_FALSE(res.headers.contains("access-control-allow-credentials"));
    if (c.preflight) {
      EXPECT_EQ(res.body, "");  // the route never ran
    }
  }
}

}  // namespace
}  // namespace orv::http
