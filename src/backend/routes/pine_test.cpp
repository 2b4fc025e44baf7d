/*
 * Drives the Pine routes over HTTP against a fake upstream that records each request and answers
 * with a reply the test has chosen. The tests check both sides: what the client gets back and what
 * was sent upstream. For refused input they compare the number of recorded requests before and
 * after, which shows that nothing was forwarded. A test has to set the upstream reply before the
 * request that should receive it.
 */
#include "backend/routes/pine.hpp"

#include <gtest/gtest.h>

#include "backend/core/http_client.hpp"
#include "backend/indicators/indicator_route_test_fixture.hpp"
#include "support/child_process.hpp"
#include "support/compressed_reply.hpp"
#include "support/deep_json.hpp"

namespace orv {
namespace {

using nlohmann::json;
using indicators::testing::fake_path;
using indicators::testing::json_fake_reply;

// An id the route accepts: 32 lowercase hex digits. The chart-link test shows the same length with
// capitals being refused.
constexpr const char* kLinkId = "0123456789abcdef0123456789abcdef";

// Fixture that starts the service with its Pine upstream pointed at the fake server, and guards
// the recorded requests and the next reply with one mutex.
class PineRoutesTest : public indicators::testing::IndicatorRouteTest {
 protected:
  PineRoutesTest()
      : pine_([this](const test::FakeRequest& r) {
          std::lock_guard lock(pine_mutex_);
          seen_.push_back(r);
          return pine_reply_;
        }) {
    // The short usage timeout has to be set before start(). The slow reply in the Usage test waits
    // 700 ms, well past these 300 ms.
    options_->pine_usage = std::chrono::milliseconds(300);
    // The base URL gets two extra slashes on purpose: the tests still expect targets such as
    // "/pine/compile", so trailing slashes must be dropped when the URL is joined.
    start(0, pine_.base_url() + "//");
  }
  void reply_with(test::FakeReply reply) {
    std::lock_guard lock(pine_mutex_);
    pine_reply_ = std::move(reply);
  }
  test::FakeRequest last_seen() {
    std::lock_guard lock(pine_mutex_);
    // Returns a copy, and an empty request when nothing has arrived, so a failed expectation does
    // not read from an empty vector.
    return seen_.empty() ? test::FakeRequest{} : seen_.back();
  }
  std::size_t seen_count() {
    std::lock_guard lock(pine_mutex_);
    return seen_.size();
  }
  // Adds the JSON content type and the local token to every call. A test that needs another
  // content type must call request() directly.
  test::HttpReply post(const std::string& target, const std::string& body, test::HeaderList headers = {}) {
    headers.push_back({"content-type", "application/json"});
    headers.push_back({"x-ov-local-auth", indicators::testing::kRouteToken});
    return request("POST", target, body, headers);
  }

  // The upstream handler uses the mutex, the list and the reply, so they are declared before
  // pine_: members are destroyed in reverse order, and the server goes first.
  std::mutex pine_mutex_;
  std::vector<test::FakeRequest> seen_;
  test::FakeReply pine_reply_ = json_fake_reply({{"compiled", true}});
  test::FakeHttpServer pine_;
};

TEST_F(PineRoutesTest, CompileBodiesAndReplies) {
  // The upstream answers 201 but the client is expected to see 200: compile does not pass this
  // success status on.
  reply_with(json_fake_reply({{"compiled", true}}, 201));
  auto r = post("/pine/compile", R"({"source":"plot_close","ignored":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"compiled":true})");
  EXPECT_EQ(r.header("cache-control"), nullptr);
  EXPECT_EQ(last_seen().target, "/pine/compile");
  // The unknown field is dropped and the client version added, so the body is rebuilt and not
  // copied through.
  EXPECT_EQ(last_seen().body, R"({"source":"plot_close","client_version":"9.9.9"})");
  EXPECT_EQ(last_seen().header("authorization"), "");

  // Input order does not matter: the forwarded fields come out as source, name, id, visual_wire.
  // An empty visual_wire gains explicit nulls for both of its fields.
  post("/pine/compile", R"({"visual_wire":{},"id":"i","name":"n","source":"s"})");
  EXPECT_EQ(last_seen().body,
            R"({"source":"s","name":"n","id":"i","visual_wire":{"version":null,"capabilities":null},"client_version":"9.9.9"})");

  const std::size_t before = seen_count();
  // Well-formed JSON of the wrong shape gives 422, and text that is not JSON gives 400.
  struct Refusal {
    std::string body;
    test::HeaderList headers;
    int status;
    std::string prefix;
  } refusals[] = {
      {R"({"name":"n"})", {}, 422, "Failed to deserialize the JSON body into the target type: missing field `source`"},
      {R"({"source":"a","source":"b"})", {}, 422, "Failed to deserialize the JSON body into the target type: duplicate field `source`"},
      {R"({"source":5})", {}, 422, "Failed to deserialize the JSON body into the target type: invalid type"},
      {R"({"source":"a","visual_wire":{"version":-1}})", {}, 422, "Failed to deserialize the JSON body into the target type: "},
      {R"({"source")", {}, 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : refusals) {
    auto bad = post("/pine/compile", c.body, c.headers);
    EXPECT_EQ(bad.status, c.status) << c.body;
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // parser's own detail after it open.
    EXPECT_EQ(bad.body.rfind(c.prefix, 0), 0u) << bad.body;
  }
  // Sent without the helper, which would have added a JSON content type.
  auto text = request("POST", "/pine/compile", R"({"source":"s"})", {{"content-type", "text/plain"}});
  EXPECT_EQ(text.status, 415);
  EXPECT_EQ(seen_count(), before);
}

TEST_F(PineRoutesTest, LocalOverrideAndHealth) {
  test::FakeHttpServer local([](const test::FakeRequest&) { return json_fake_reply({{"local", true}}); });
  // While this override is in scope, requests go to the local server, whose paths differ:
  // /v1/pine/compile for compile and /health for health.
  env::ScopedOverride set(env::Values{{"ORVANTA_PINE_LOCAL_URL", local.base_url()}});
  auto r = post("/pine/compile", R"({"source":"s"})");
  EXPECT_EQ(json::parse(r.body)["local"], true);
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(local.requests()[0].target, "/v1/pine/compile");
  EXPECT_EQ(get("/pine/health").body, R"({"local":true})");
  EXPECT_EQ(local.requests().back().target, "/health");

  // source=editor goes to the remote service; other words use the override.
  reply_with(json_fake_reply({{"remote", true}}, 500));
  auto editor = get("/pine/health?source=editor");
  EXPECT_EQ(editor.status, 500);
  EXPECT_EQ(editor.body, R"({"remote":true})");
  EXPECT_EQ(last_seen().target, "/pine/health");
  // The match on "editor" is case-sensitive, so "Editor" still reaches the local server.
  EXPECT_EQ(json::parse(get("/pine/health?source=Editor").body)["local"], true);
  // A repeated source parameter is refused; neither value wins.
  EXPECT_EQ(get("/pine/health?source=a&source=b").status, 400);

  // An override outside loopback gives a 400 instead of a silent fall back to the remote service.
  env::ScopedOverride remote(env::Values{{"ORVANTA_PINE_LOCAL_URL", std::string("http://192.0.2.1:8080")}});
  for (const char* target : {"/pine/health"}) {
    auto refused = get(target);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"detail":{"error":"local_pine_url_invalid"}})");
    EXPECT_EQ(header(refused, "cache-control"), "no-store");
  }
  reply_with(test::FakeReply{200, "", {}, "not json"});
  // Removes the variable for the rest of the test, so the remote fake answers again, now with a
  // text that is not JSON.
  env::ScopedOverride unset(env::Values{{"ORVANTA_PINE_LOCAL_URL", std::nullopt}});
  auto broken = get("/pine/health");
  EXPECT_EQ(broken.status, 503);
  EXPECT_EQ(broken.body, R"({"s":"error","error":"Pine 编译服务返回异常，请稍后重试"})");
  // The health reply goes on as it came: what the generic parser would let
  // through but is not one JSON text is refused the same way.
  for (const std::string& text : {std::string("\xEF\xBB\xBF{\"ok\":true}"), std::string("{\"ok\":true}\0x", 13)}) {
    // PrintToString escapes the bytes, so a failure shows the byte-order mark or the NUL. The
    // second text is built with an explicit length of 13: 11 bytes of JSON, the NUL and the x.
    SCOPED_TRACE(::testing::PrintToString(text));
    reply_with(test::FakeReply{200, "", {}, text});
    auto odd = get("/pine/health");
    EXPECT_EQ(odd.status, 503);
    EXPECT_EQ(odd.body, R"({"s":"error","error":"Pine 编译服务返回异常，请稍后重试"})");
  }
}

TEST_F(PineRoutesTest, ChartLinksEditorPicksAndRetryAfter) {
  // Capitals in the link id fail before anything is sent, hence the count of 0 below.
  auto bad = post("/pine/chart-links/0123456789ABCDEF0123456789abcdef/compile", R"({"id":"x","revision":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"detail":{"error":"chart_link_invalid"}})");
  EXPECT_EQ(header(bad, "cache-control"), "no-store");
  EXPECT_EQ(seen_count(), 0u);

  reply_with(json_fake_reply({{"ok", 1}}, 201));
  // The id in the body differs from the one in the path, and both are forwarded as given. Here the
  // upstream's 201 does reach the client, unlike in compile.
  auto link = post(std::string("/pine/chart-links/") + kLinkId + "/compile", R"({"revision":7,"id":"other"})");
  EXPECT_EQ(link.status, 201);
  EXPECT_EQ(header(link, "cache-control"), "no-store");
  EXPECT_EQ(last_seen().target, std::string("/pine/chart-links/") + kLinkId + "/compile");
  // A missing visual_wire is sent as null, not left out.
  EXPECT_EQ(last_seen().body, R"({"id":"other","revision":7,"visual_wire":null})");
  post(std::string("/pine/chart-links/") + kLinkId + "/compile", R"({"revision":7,"id":"x","visual_wire":{"version":2}})");
  EXPECT_EQ(last_seen().body, R"({"id":"x","revision":7,"visual_wire":{"capabilities":null,"version":2}})");

  reply_with(json_fake_reply({{"picks", json::array()}}));
  auto picks = get("/editor_picks");
  EXPECT_EQ(picks.status, 200);
  // The client's GET becomes a POST upstream, because the client version and the collections
  // travel in a body.
  EXPECT_EQ(last_seen().method, "POST");
  EXPECT_EQ(last_seen().target, "/editor_picks");
  EXPECT_EQ(last_seen().body, R"({"client_version":"9.9.9","collections":["editor","orv_hot"]})");
  // The encoded slash must stay encoded: decoded, "a%2Fb" would become two path segments and name
  // another upstream route.
  post("/editor_picks/a%2Fb/compile", R"({"visual_wire":{"capabilities":["x"]}})");
  EXPECT_EQ(last_seen().target, "/editor_picks/a%2Fb/compile");
  EXPECT_EQ(last_seen().body,
            R"({"visual_wire":{"version":null,"capabilities":["x"]},"client_version":"9.9.9","collections":["editor","orv_hot"]})");

  test::FakeReply busy = json_fake_reply({{"detail", {{"error", "pine_proxy_temporarily_unavailable"}}}}, 503);
  // The wait time has to survive the proxying so that the client knows when to try again.
  busy.headers.push_back({"Retry-After", "30"});
  reply_with(busy);
  auto retry = post("/pine/compile", R"({"source":"s"})");
  EXPECT_EQ(retry.status, 503);
  EXPECT_EQ(header(retry, "retry-after"), "30");
  EXPECT_EQ(header(retry, "cache-control"), "no-store");
}

TEST_F(PineRoutesTest, Usage) {
  // A usage reply keeps its upstream status, here 404, along with its body.
  reply_with(json_fake_reply({{"used", 3}}, 404));
  auto got = get("/pine/usage");
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, R"({"used":3})");
  EXPECT_EQ(last_seen().method, "GET");

  const std::string host = "127.0.0.1:" + std::to_string(server_->port());
  // An origin with the service's own scheme, host and port is let through, and the report is
  // wrapped under "report" before it is sent.
  auto same = post("/pine/usage", R"({"n":1})", {{"origin", "http://" + host}});
  EXPECT_EQ(same.status, 404);
  EXPECT_EQ(last_seen().body, R"({"report":{"n":1}})");
  const std::size_t before = seen_count();
  // Each of these misses in one way: an opaque origin, another port, another scheme.
  for (const std::string& origin : std::vector<std::string>{"null", "http://127.0.0.1:2", "https://" + host}) {
    auto refused = post("/pine/usage", "{}", {{"origin", origin}});
    EXPECT_EQ(refused.status, 403) << origin;
  }
  EXPECT_EQ(seen_count(), before);

  std::string big(5000, 'x');
  reply_with(json_fake_reply({{"p", big.substr(0, 4097 - 8)}}));  // {"p":"..."} of 4097 bytes
  ASSERT_EQ(pine_reply_.body.size(), 4097u);
  EXPECT_EQ(get("/pine/usage").body, R"({"s":"usage_unavailable"})");
  // The wrapping {"p":""} takes 8 bytes, so 4088 letters make exactly 4096 bytes, the largest
  // reply accepted here; one more byte gave usage_unavailable above.
  reply_with(json_fake_reply({{"p", big.substr(0, 4096 - 8)}}));
  EXPECT_EQ(get("/pine/usage").status, 200);

  test::FakeReply slow = json_fake_reply({{"late", true}});
  slow.head_delay = std::chrono::milliseconds(700);
  reply_with(slow);
  auto late = get("/pine/usage");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(header(late, "cache-control"), "no-store");

  // Two brackets around 131071 spaces make 131073 bytes, one more than 128 KiB. The text is valid
  // JSON, so only its size can explain the 413.
  auto huge = post("/pine/usage", "[" + std::string(131071, ' ') + "]");
  ASSERT_EQ(131073u, std::string("[" + std::string(131071, ' ') + "]").size());
  EXPECT_EQ(huge.status, 413);
}

// A usage report or a service's error reply nested past the cap takes the path
// of any text that is not JSON (both are written on, which recurses once per
// level); at the cap they pass as before. Usage reports of 100,000 levels are
// already over the route's size limit.
TEST_F(PineRoutesTest, NestingPastTheCapIsNotJson) {
  // The cap itself passes and one level more fails. The 60000 case is far deeper but still within
  // the size limit, so it is refused for depth with 400 and not for size with 413.
  const struct {
    std::size_t depth;
    bool refused;
  } depths[] = {{kJsonDocumentMaxDepth, false}, {kJsonDocumentMaxDepth + 1, true}, {60000, true}};
  for (const auto& [depth, refused] : depths) {
    SCOPED_TRACE(depth);
    reply_with(json_fake_reply({{"used", 3}}));
    const std::string report = test::nested_arrays(depth);
    const std::size_t before = seen_count();
    auto usage = post("/pine/usage", report);
    if (refused) {
      EXPECT_EQ(usage.status, 400);
      EXPECT_EQ(usage.body, "Failed to parse the request body as JSON: " + json_nesting_error(report));
      EXPECT_EQ(seen_count(), before);
    } else {
      EXPECT_EQ(usage.status, 200);
      // Compared as parsed values, so the check does not depend on how the report is spaced when
      // it is written on.
      EXPECT_EQ(json::parse(last_seen().body), json({{"report", json::parse(report)}}));
    }
  }
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    // The enclosing object counts as one level, so depth - 1 arrays bring the whole reply to
    // depth.
    const std::string error = R"({"s":"error","error":"busy","trace":)" + test::nested_arrays(depth - 1) + "}";
    reply_with(test::FakeReply{409, "", {{"Content-Type", "application/json"}}, error});
    auto compiled = post("/pine/compile", R"({"source":"s"})");
    if (refused) {
      // The upstream's 409 is lost along with its unreadable body; within the cap both are passed
      // on.
      EXPECT_EQ(compiled.status, 502);
      EXPECT_EQ(compiled.body, R"({"detail":{"error":"pine_proxy_invalid_response"}})");
    } else {
      EXPECT_EQ(compiled.status, 409);
      EXPECT_EQ(json::parse(compiled.body), json::parse(error));
    }
  }
  // After the deepest inputs the service must still be answering.
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(PineRoutesTest, RepliesPastTheCapAreNotRead) {
  // A well-formed answer padded past the cap, sent compressed.
  reply_with(test::padded_gzip_reply(R"({"compiled":true})", kJsonReplyCap + 1));
  auto compiled = post("/pine/compile", R"({"source":"s"})");
  EXPECT_EQ(compiled.status, 502);
  EXPECT_EQ(compiled.body, R"({"detail":{"error":"pine_proxy_invalid_response"}})");
  // The same oversized reply, asked for through health, gives that route's own read-failure
  // message, which differs from the one for a reply that is not JSON.
  auto health = get("/pine/health?source=editor");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"s":"error","error":"Pine 编译服务响应读取失败，请稍后重试"})");
}

// A usage report with bytes after its value (from a NUL on, which the generic
// parser took for the end) is not JSON and is not forwarded.
TEST_F(PineRoutesTest, BytesAfterTheReportAreNotJson) {
  reply_with(json_fake_reply({{"used", 3}}));
  const std::size_t before = seen_count();
  // The explicit length of 15 keeps the NUL and what follows: 7 bytes of report, the NUL and 7
  // more bytes. Without it the string would end at the NUL and be valid.
  auto usage = post("/pine/usage", std::string("{\"n\":1}\0{\"x\":2}", 15));
  EXPECT_EQ(usage.status, 400);
  EXPECT_TRUE(usage.body.starts_with("Failed to parse the request body as JSON: ")) << usage.body;
  EXPECT_NE(usage.body.find("NUL"), std::string::npos) << usage.body;
  EXPECT_EQ(seen_count(), before);
}

// Builds a second service next to the fixture's, because the upstream address is fixed in the
// inputs when the state is made.
TEST_F(PineRoutesTest, RefusedConnection) {
  auto closed = std::make_unique<test::LoopbackServer>([&](std::uint16_t port) -> std::shared_ptr<const http::Router> {
    auto in = history::testing::history_service_inputs(port, indicators::testing::kRouteToken, logs_.path(),
                                                       data_.path(), static_cast<uint16_t>(sidecar_.port()));
    // Nothing is expected to listen on a port just found free, so connections to it are refused.
    in.endpoints.auth_api = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    return build_router(make_app_state(std::move(in)));
  });
  test::HttpTestClient client(closed->port());
  auto r = client.request("POST", "/pine/compile", {{"content-type", "application/json"}}, R"({"source":"s"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"detail":{"error":"pine_proxy_temporarily_unavailable"}})");
  auto usage = client.request("GET", "/pine/usage");
  // Usage, compile and health each report the same refused connection in their own format.
  EXPECT_EQ(usage.body, R"({"s":"usage_unavailable"})");
  auto health = client.request("GET", "/pine/health");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"s":"error","error":"Pine 编译服务暂时不可用"})");
}

}  // namespace
}  // namespace orv
