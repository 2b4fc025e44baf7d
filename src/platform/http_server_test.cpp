#include "platform/http_server.hpp"

#include <gtest/gtest.h>

#include "platform/http_extract.hpp"
#include "support/loopback_http.hpp"

namespace orv::http {
namespace {

using test::HttpTestClient;
using test::LoopbackServer;

std::shared_ptr<Router> echo_router() {
  auto r = std::make_shared<Router>();
  r->route("/hello", {"GET"}, [](Request&) -> Task<Response> {
     co_return text_response(200, "hello");
   })
      .route("/echo", {"POST", "PUT"}, [](Request& req) -> Task<Response> {
        auto body = co_await read_body_bytes(req);
        if (!body) co_return body.error();
        co_return text_response(200, *body);
      })
      .route("/json", {"POST"}, [](Request& req) -> Task<Response> {
        auto body = co_await read_json_body(req);
        if (!body) co_return body.error();
        co_return text_response(200, "json " + *body);
      })
      .route("/ignore", {"POST"}, [](Request&) -> Task<Response> {
        co_return text_response(200, "ignored");
      })
      .route("/split", {"GET"}, [](Request&) -> Task<Response> {
        Response res = text_response(200, "x");
        res.headers.add("x-bad", "a\r\nx-injected: 1");
        res.headers.add("x-good", "fine");
        co_return res;
      })
      .body_limit("POST", "/echo", 8)
      .body_limit("POST", "/ignore", 8);
  return r;
}

TEST(HttpServerTest, BodiesThroughTheExtractors) {
  LoopbackServer server(echo_router());
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    test::HeaderList headers;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  const Case cases[] = {
      {"within the limit", "POST", "/echo", {}, "12345678", 200, "12345678"},
      {"announced over the limit", "POST", "/echo", {}, "123456789", 413, too_long},
      {"other method keeps the default", "PUT", "/echo", {}, std::string(100, 'p'), 200, std::string(100, 'p')},
      {"chunked within", "POST", "/echo", {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde"},
      {"chunked over", "POST", "/echo", {{"Transfer-Encoding", "chunked"}}, "5\r\nabcde\r\n5\r\nfghij\r\n0\r\n\r\n", 413, too_long},
      {"json", "POST", "/json", {{"Content-Type", "application/json; charset=utf-8"}}, "{}", 200, "json {}"},
      {"json suffix", "POST", "/json", {{"Content-Type", "application/vnd.x+json"}}, "[]", 200, "json []"},
      {"json without type", "POST", "/json", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"json wrong type", "POST", "/json", {{"Content-Type", "text/json"}}, "{}", 415, "Expected request with `Content-Type: application/json`"},
  };
  for (const auto& c : cases) {
    HttpTestClient client(server.port());
    auto reply = client.request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
  }
}

TEST(HttpServerTest, KeepAliveHeadPipeliningAndContinue) {
  LoopbackServer server(echo_router());
  HttpTestClient client(server.port());
  // HEAD keeps the length of the GET body but sends none, so the next reply
  // on the connection parses cleanly.
  auto head = client.request("HEAD", "/hello");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(*head.header("content-length"), "5");
  auto get = client.request("GET", "/hello");
  EXPECT_EQ(get.body, "hello");
  // Two requests in one write come back in order.
  std::string two = test::raw_request(server.port(), "GET", "/hello", {}, "") +
                    test::raw_request(server.port(), "POST", "/echo", {}, "pipe");
  EXPECT_EQ(client.exchange(two).body, "hello");
  EXPECT_EQ(client.exchange("").body, "pipe");
  // Expect: 100-continue is answered when the handler reads the body.
  auto cont = client.request("POST", "/echo", {{"Expect", "100-continue"}}, "abc");
  EXPECT_EQ(cont.status, 200);
  EXPECT_EQ(cont.body, "abc");
  // A small unread body is drained: the connection stays usable.
  EXPECT_EQ(client.request("POST", "/ignore", {}, "unread").body, "ignored");
  EXPECT_EQ(client.request("GET", "/hello").body, "hello");
  EXPECT_TRUE(client.open());
  // Unknown paths get the default fallback.
  EXPECT_EQ(client.request("GET", "/missing").status, 404);
}

TEST(HttpServerTest, OversizedUnreadBodyEndsTheConnectionAfterTheReply) {
  LoopbackServer server(echo_router());
  HttpTestClient client(server.port());
  // 3 MiB to a handler that refuses at once: the reply still arrives whole.
  auto reply = client.request("POST", "/echo", {}, std::string(3 * 1024 * 1024, 'z'));
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(*reply.header("connection"), "close");
  // A broken request gets 400 and the connection ends.
  HttpTestClient bad(server.port());
  EXPECT_EQ(bad.exchange("NOT A REQUEST\r\n\r\n").status, 400);
  EXPECT_EQ(bad.exchange("").status, 0);
}

TEST(HttpServerTest, HeadersThatWouldSplitTheReplyAreLeftOut) {
  LoopbackServer server(echo_router());
  HttpTestClient client(server.port());
  auto reply = client.request("GET", "/split");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-bad"), nullptr);
  EXPECT_EQ(reply.header("x-injected"), nullptr);
  EXPECT_EQ(*reply.header("x-good"), "fine");
}

}  // namespace
}  // namespace orv::http
