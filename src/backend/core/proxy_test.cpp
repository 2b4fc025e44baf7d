/*
 * Drives the service's fallback over loopback HTTP with a scripted sidecar behind it, and checks
 * which requests are answered from the page folder, refused or forwarded. The fixture builds a
 * page tree, the application state and the server; a test then sends requests and compares the
 * replies with forwarded(), the state's counters or the log files. The sidecar's script and health
 * fields are read when a request arrives, so they must be set before the request that needs them.
 * The ProxyStatic tests call plain functions directly, without a server.
 */
#include "backend/core/proxy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "backend/core/http_client.hpp"
#include "backend/core/page_file_cache.hpp"
#include "backend/core/state.hpp"
#include "platform/http_router.hpp"
#include "support/fake_http_server.hpp"
#include "support/jsonl_file.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;

// Creates missing parent folders, so callers may name nested paths. An existing file is replaced,
// and the temporary stream is closed at the end of its statement, so the bytes are written before
// the function returns.
void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The service's fallback in front of a scripted sidecar.
class ProxyTest : public ::testing::Test {
 protected:
  // The page tree is written before the state and the server are built. The entries cover the
  // decisions under test: folder indexes, a folder without one, dot names at the top and deeper
  // down, and a link to a file elsewhere.
  ProxyTest()
      : sidecar_([this](const FakeRequest& r) {
          // Health probes are answered apart from sidecar_reply_, so a test's script sees just the
          // forwarded requests.
          if (r.target == "/health") {
            FakeReply health{health_status_, "", {}, health_body_};
            health.chunked = health_chunked_;
            return health;
          }
          // With no script set, the reply is a 404 with the body {}, which tests use to recognise
          // a request that reached the sidecar.
          return sidecar_reply_ ? sidecar_reply_(r) : FakeReply{404, "", {{"Content-Type", "application/json"}}, "{}"};
        }) {
    write_file(page_.path() / "index.html", "<html>root</html>");
    write_file(page_.path() / "ten.txt", "0123456789");
    write_file(page_.path() / "docs/index.html", "<html>docs</html>");
    std::filesystem::create_directories(page_.path() / "empty");
    write_file(page_.path() / "assets/.cache/x.js", "hidden-deep");
    write_file(page_.path() / ".env", "secret");
    write_file(outside_.path() / "secret.txt", "outside");
    std::filesystem::create_symlink(outside_.path() / "secret.txt", page_.path() / "link.txt");

    RuntimeEnv env;
    env.resource_dir = page_.path();
    env.log_dir = logs_.path();
    env.python_fallback_port = static_cast<uint16_t>(sidecar_.port());
    AppStateInputs inputs;
    inputs.runtime = env;
    inputs.backend_client = *HttpClientHolder::create(fresh_client_builder);
    inputs.transport_client = inputs.backend_client;
    state_ = make_app_state(std::move(inputs));

    auto router = std::make_shared<http::Router>();
    // The route closures take this local copy of the handle instead of capturing the fixture.
    // Their captures live in the closure and not in the coroutine frame, so the router must keep
    // the closures while a request is running.
    auto state = state_;
    // The ordinary serve-or-forward path with a limit of one second, so that a timeout can be
    // tested quickly.
    router->route("/t/short", {"GET", "POST"}, [state](http::Request& r) -> Task<http::Response> {
      co_return co_await serve_static_or_forward(*state, r, 1000ms, 0);
    });
    router->route("/t/bridge", {"GET"}, [state](http::Request&) -> Task<http::Response> {
      co_return co_await proxy_sidecar_get_background(*state, "/bridged?x=1");
    });
    router->route("/t/futures", {"GET"}, [state](http::Request&) -> Task<http::Response> {
      co_return co_await forward_futures_source_to_python(*state, "/futures/src", true);
    });
    // Requests that match none of the /t/ routes end up here, which is what most of the tests
    // exercise.
    router->fallback([state](http::Request& r) -> Task<http::Response> {
      co_return co_await handle_router_fallback(*state, r);
    });
    server_ = std::make_unique<test::LoopbackServer>(router);
  }

  test::HttpReply get(const std::string& target, const test::HeaderList& headers = {}) {
    test::HttpTestClient client(server_->port());
    return client.request("GET", target, headers);
  }

  // Health probes are left out because the service may send them ahead of a forward, and they
  // would upset the counts that tests compare.
  std::vector<FakeRequest> forwarded() const {
    std::vector<FakeRequest> out;
    for (auto& r : sidecar_.requests())
      if (r.target != "/health") out.push_back(r);
    return out;
  }

  // The folders are separate, so a link from page_ into outside_ really leaves the page folder.
  test::TempDir page_, outside_, logs_;
  int health_status_ = 200;
  std::string health_body_ = "ok";
  bool health_chunked_ = false;
  std::function<FakeReply(const FakeRequest&)> sidecar_reply_;
  // Declared after the fields its handler reads, so it is constructed after them and destroyed
  // before them.
  test::FakeHttpServer sidecar_;
  AppStateHandle state_;
  // Declared last and so destroyed first, while the state and the sidecar that its handlers use
  // still exist.
  std::unique_ptr<test::LoopbackServer> server_;
};

// Each row ends in one of three ways: refused with 400, served from the page folder, or forwarded
// and answered with the sidecar's 404. The number of forwarded requests tells the outcomes apart,
// since a status alone would not show who answered.
TEST_F(ProxyTest, PageFilesAndWhatIsForwardedInstead) {
  struct Case {
    std::string method, target;
    bool served;
    // Compared for served rows alone; refused rows have one fixed text.
    std::string body;
    bool refused = false;  // 400 before any layer: neither served nor forwarded
  } cases[] = {
      {"GET", "/", true, "<html>root</html>"},
      {"GET", "//", false, "", true},
      {"GET", "/docs", true, "<html>docs</html>"},
      {"GET", "/docs/", true, "<html>docs</html>"},
      {"GET", "/assets/.cache/x.js", true, "hidden-deep"},
      {"GET", "/empty", false, ""},
      {"GET", "/missing.js", false, ""},
      {"GET", "/.env", false, ""},
      {"GET", "/docs/../ten.txt", false, "", true},
      {"GET", "/docs%2F..%2Ften.txt", false, "", true},
      {"GET", "/a\\b", false, "", true},
      {"GET", "/link.txt", false, ""},  // a link that leads out of the page folder
      {"POST", "/ten.txt", false, ""},
  };
  for (const auto& c : cases) {
    // Requests pile up in the sidecar over the whole table, so each row is measured against the
    // count just before it.
    size_t before = forwarded().size();
    test::HttpTestClient client(server_->port());
    auto r = client.request(c.method, c.target);
    if (c.refused) {
      EXPECT_EQ(r.status, 400) << c.target;
      EXPECT_EQ(r.body, "invalid request target") << c.target;
      EXPECT_EQ(forwarded().size(), before) << c.target;
    } else if (c.served) {
      EXPECT_EQ(r.status, 200) << c.target;
      EXPECT_EQ(r.body, c.body) << c.target;
      ASSERT_NE(r.header("cache-control"), nullptr) << c.target;
      EXPECT_EQ(*r.header("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
      EXPECT_EQ(*r.header("pragma"), "no-cache");
      EXPECT_EQ(*r.header("expires"), "0");
      EXPECT_EQ(forwarded().size(), before) << c.target;
    } else {
      EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
      // This header marks the 404 as a relayed sidecar reply and not one the service made itself.
      ASSERT_NE(r.header("x-orvanta-proxy-engine"), nullptr) << c.target;
      EXPECT_EQ(forwarded().size(), before + 1) << c.target;
    }
  }
  // The four served rows are /, /docs, /docs/ and /assets/.cache/x.js. The total is read before
  // the requests below can add to it.
  EXPECT_EQ(state_->static_hits.load(), 4u);
  auto root = get("/");
  EXPECT_EQ(*root.header("content-type"), "text/html; charset=utf-8");

  test::HttpTestClient client(server_->port());
  auto head = client.request("HEAD", "/ten.txt");
  EXPECT_EQ(head.status, 200);
  // HEAD announces the size of the file, 10 bytes, while sending no body.
  EXPECT_EQ(*head.header("content-length"), "10");
  EXPECT_EQ(head.body, "");
}

// The table pins the fallback type as well as known extensions: an upper-case .PNG, the short
// .htm, a bare dot name and a name without an extension all give application/octet-stream.
TEST(ProxyStatic, ContentTypes) {
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {{"chart.mjs", "application/javascript; charset=utf-8"},
               {"app.PNG", "application/octet-stream"},
               {"index.htm", "application/octet-stream"},
               {"style.css", "text/css; charset=utf-8"},
               {"a.map", "application/json; charset=utf-8"},
               {"font.woff2", "font/woff2"},
               {"m.wasm", "application/wasm"},
               {".bashrc", "application/octet-stream"},
               {"README", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(static_content_type(c.file), c.type) << c.file;
}

// The long limit needs the right path, code, resolution and countback together. A countback of
// 5000 gets 75 seconds and 4999 gets 20; resolution 5 qualifies, but 1 and 1441 do not. The value
// %2B5 decodes to +5 and counts as 5. A quote action or a repeated code falls back to 20 seconds.
TEST(ProxyStatic, HeavyHkPreviewGetsTheLongLimit) {
  const std::string p = "/api/market/hk-futures-preview";
  struct Case {
    std::string path, query;
    long seconds;
  } cases[] = {
      {p, "code=HSIL8&resolution=1&countback=6000", 20},
      {p, "code=HSIL8&resolution=5&countback=6000", 75},
      {p, "code=MHIL8&resolution=%2B5&countback=5000", 75},
      {p, "code=HSIL8&resolution=5&countback=6000&action=quote", 20},
      {p, "code=HSIL8&resolution=5&countback=4999", 20},
      {p, "code=HSIL8&resolution=1441&countback=6000", 20},
      {p, "code=HSI&resolution=5&countback=6000", 20},
      {p, "code=HSIL8&code=XX&resolution=5&countback=6000", 20},
      {p, "code=XX&&code=HSIL8&resolution=5&countback=x", 20},
      {"/api/market/other", "code=HSIL8&resolution=5&countback=6000", 20},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fallback_forward_limit(c.path, c.query), std::chrono::seconds(c.seconds)) << c.query;
}

// A page file that has been served before must still be checked against the disk on later
// requests, for its content and for where it leads.
TEST_F(ProxyTest, KnownPageFilesFollowChangesToTheFile) {
  EXPECT_EQ(get("/ten.txt").body, "0123456789");
  EXPECT_EQ(get("/ten.txt").body, "0123456789");
  // Two reads of the same path leave one entry, not two.
  EXPECT_EQ(state_->page_files->size(), 1u);
  // The new text has 19 bytes against 10 before, so the change shows in the file's size even if
  // both writes carry the same timestamp.
  write_file(page_.path() / "ten.txt", "changed, and longer");
  EXPECT_EQ(get("/ten.txt").body, "changed, and longer");
  // Replaced by a link that leads out of the page folder: no longer a page file.
  std::filesystem::remove(page_.path() / "ten.txt");
  std::filesystem::create_symlink(outside_.path() / "secret.txt", page_.path() / "ten.txt");
  auto linked = get("/ten.txt");
  EXPECT_EQ(linked.status, 404);
  // The 404 has to come with the sidecar's text; the content of the linked file must not leak into
  // it.
  EXPECT_NE(linked.body, "outside");
  std::filesystem::remove(page_.path() / "ten.txt");
  EXPECT_EQ(get("/ten.txt").status, 404);
  // Two reads of the first text and one of the changed text make three; the link and the removed
  // file add nothing.
  EXPECT_EQ(state_->static_hits.load(), 3u);
}

TEST_F(ProxyTest, ForwardsPathQueryAndEndToEndHeadersOnly) {
  // Echoing the target lets the reply body prove that path and query arrived unchanged.
  sidecar_reply_ = [](const FakeRequest& r) { return FakeReply{200, "", {{"X-Side", "1"}}, "seen " + r.target}; };
  // Connection, Keep-Alive and TE describe a single connection, so they must stop at the service,
  // while the cookie and both X-One values travel on.
  auto r = get("/api/x?a=1&b=2", {{"Cookie", "c=1"},
                                  {"X-One", "a"},
                                  {"X-One", "b"},
                                  {"Connection", "keep-alive"},
                                  {"Keep-Alive", "timeout=5"},
                                  {"TE", "trailers"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "seen /api/x?a=1&b=2");
  EXPECT_EQ(*r.header("x-orvanta-proxy-engine"), "python-fallback");
  EXPECT_EQ(*r.header("x-side"), "1");
  EXPECT_EQ(r.header("x-orvanta-pytdx-qos"), nullptr);
  auto seen = forwarded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("cookie"), "c=1");
  // Collected by hand because a repeated header has to arrive as two fields in their original
  // order. The comparison is case-sensitive, so the spelling of the name must survive too.
  std::vector<std::string> ones;
  for (auto& [k, v] : seen[0].headers)
    if (k == "X-One") ones.push_back(v);
  EXPECT_EQ(ones, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(seen[0].has_header("keep-alive"));
  EXPECT_FALSE(seen[0].has_header("te"));
  // The host names the sidecar's own address, not the address the client connected to.
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(sidecar_.port()));
  EXPECT_EQ(state_->proxy_hits.load(), 1u);
  auto paths = state_->proxy_paths.lock();
  ASSERT_TRUE(paths.has_value());
  // Counted under the path without its query.
  EXPECT_EQ((*paths)->at("/api/x"), 1u);
}

// A chunked sidecar reply reaches the client with a plain length, and an error status from the
// sidecar is passed on as it is, not turned into a gateway error.
TEST_F(ProxyTest, SidecarRepliesAreRelengthedAndPassedThrough) {
  sidecar_reply_ = [](const FakeRequest& r) {
    if (r.target == "/chunked") {
      FakeReply reply{200, "", {{"Content-Type", "text/plain"}}, std::string(3000, 'c')};
      reply.chunked = true;
      // The 3000 bytes go out in three pieces, so the proxy has to join them before it can state
      // the length.
      reply.dribble_bytes = 1000;
      return reply;
    }
    return FakeReply{404, "", {}, "{\"s\":\"error\"}"};
  };
  auto chunked = get("/chunked");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body.size(), 3000u);
  EXPECT_EQ(*chunked.header("content-length"), "3000");
  EXPECT_EQ(chunked.header("transfer-encoding"), nullptr);
  auto missing = get("/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"s\":\"error\"}");
  EXPECT_EQ(*missing.header("x-orvanta-proxy-engine"), "python-fallback");
}

// In the dribble and cut rows the sidecar answers with status 200 and fails during the body. The
// client still gets a clean 504 or 502, which is possible because the service does not start its
// reply before the body is complete.
TEST_F(ProxyTest, SidecarFailuresBecomeGatewayReplies) {
  sidecar_reply_ = [](const FakeRequest& r) {
    FakeReply reply{200, "", {}, std::string(100, 'd')};
    if (r.target.starts_with("/t/short?dribble")) {
      reply.dribble_bytes = 1;
      reply.dribble_delay = 20ms;  // 100 bytes take 2 s; the limit is 1 s (roomy for a loaded machine)
    } else if (r.target.starts_with("/t/short?cut")) {
      // The 100-byte body ends after 10 bytes, so reading it fails.
      reply.truncate_body_at = 10;
    }
    return reply;
  };
  struct Case {
    std::string target;
    unsigned status;
    const char* body;
    const char* kind;
  } cases[] = {
      {"/t/short?dribble", 504, "python fallback timeout", "timeout"},
      {"/t/short?cut", 502, "python fallback unavailable", "request"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, static_cast<int>(c.status)) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(*r.header("x-orvanta-proxy-error"), c.kind) << c.target;
    EXPECT_EQ(*r.header("x-orvanta-proxy-engine"), "python-fallback");
  }
  // Changed after requests that found the sidecar healthy: a verdict kept from then would make the
  // next check fail.
  health_status_ = 500;
  auto unhealthy = get("/api/anything");
  EXPECT_EQ(unhealthy.status, 502);
  EXPECT_EQ(unhealthy.body, "python fallback unavailable");
  // Status and body equal those of the cut reply; this header is what tells the two causes apart.
  EXPECT_EQ(*unhealthy.header("x-orvanta-proxy-error"), "unhealthy");
}

// The health probe takes no more than 1 MiB of its body, and a 2xx head with
// a longer one is still healthy, however the body is framed.
TEST_F(ProxyTest, AHealthyHeadWithALongBodyIsHealthy) {
  // 1,048,577 bytes, one more than the probe takes.
  health_body_ = std::string((1u << 20) + 1, 'h');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    health_chunked_ = chunked;
    auto r = get("/api/anything");
    // The sidecar's default reply shows that the request got past the probe; an unhealthy verdict
    // would give 502.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "{}");
  }
}

TEST_F(ProxyTest, RequestBodiesStreamToTheSidecar) {
  // Replies with the number of body bytes the sidecar received.
  sidecar_reply_ = [](const FakeRequest& r) { return FakeReply{201, "", {}, std::to_string(r.body.size())}; };
  std::string big(3 * 1024 * 1024, 'b');
  test::HttpTestClient client(server_->port());
  auto r = client.request("POST", "/upload", {{"Content-Type", "application/octet-stream"}}, big);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, std::to_string(big.size()));
  auto seen = forwarded();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, big);
  // A length known from the client's request is announced to the sidecar again.
  EXPECT_EQ(seen[0].header("content-length"), std::to_string(big.size()));
}

// A body whose length is not known beforehand, as an in-process caller may
// hand one in.
class UnannouncedBody final : public http::BodyStream {
 public:
  explicit UnannouncedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // The first call hands out all the bytes and leaves the member empty; later calls return an
  // empty string, which ends the body.
  Task<Result<std::string>> next_chunk() override { co_return std::exchange(bytes_, std::string()); }
  std::optional<std::uint64_t> announced_length() const override { return std::nullopt; }

 private:
  std::string bytes_;
};

// The forward frames a body as chunked only for a request that is chunked
// (the one coding the service reads); another coding named in the request
// forwards no body at all.
TEST_F(ProxyTest, OnlyAChunkedRequestIsForwardedChunked) {
  sidecar_reply_ = [](const FakeRequest& r) { return FakeReply{200, "", {}, r.body}; };
  struct Case {
    const char* coding;
    bool chunked;
  };
  // The coding is matched without regard to case, but a list of codings does not count as chunked,
  // wherever chunked stands in it.
  const Case cases[] = {{"chunked", true}, {"Chunked", true}, {"identity", false}, {"gzip, chunked", false},
                        {"chunked, identity", false}};
  for (const auto& c : cases) {
    const std::size_t before = forwarded().size();
    http::Response reply;
    // The request goes straight to the fallback, so its header and body arrive exactly as set
    // here, without the server's own parsing. The closure may capture by reference because
    // block_on finishes the coroutine within this statement.
    ASSERT_TRUE(server_->runtime().block_on([&]() -> Task<Result<void>> {
      http::Request req;
      req.method = "POST";
      req.target = "/in-process";
      req.headers.add("Transfer-Encoding", c.coding);
      req.body = std::make_shared<UnannouncedBody>("abc");
      reply = co_await handle_router_fallback(*state_, req);
      co_return Result<void>{};
    }()));
    EXPECT_EQ(reply.status, 200) << c.coding;
    auto seen = forwarded();
    ASSERT_EQ(seen.size(), before + 1) << c.coding;
    EXPECT_EQ(seen.back().header("transfer-encoding"), c.chunked ? "chunked" : "") << c.coding;
    EXPECT_EQ(seen.back().body, c.chunked ? "abc" : "") << c.coding;
  }
}

// A bridge reply carries the admission headers in place of the engine header. When the sidecar is
// unhealthy, the futures route still names its class and state but reports no waiting time.
TEST_F(ProxyTest, BridgesCarryTheirQosHeaders) {
  sidecar_reply_ = [](const FakeRequest&) { return FakeReply{200, "", {}, "bridged"}; };
  auto r = get("/t/bridge");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(*r.header("x-orvanta-pytdx-qos"), "background");
  // Only its presence is checked, as the value depends on timing.
  ASSERT_NE(r.header("x-orvanta-pytdx-qos-wait-ms"), nullptr);
  EXPECT_EQ(r.header("x-orvanta-proxy-engine"), nullptr);
  // The sidecar is asked for the target the handler names, not for the one the client requested.
  EXPECT_EQ(forwarded().back().target, "/bridged?x=1");

  health_status_ = 503;
  auto f = get("/t/futures");
  EXPECT_EQ(f.status, 502);
  EXPECT_EQ(*f.header("x-orvanta-pytdx-qos-state"), "futures-source");
  EXPECT_EQ(*f.header("x-orvanta-pytdx-qos"), "background");
  EXPECT_EQ(f.header("x-orvanta-pytdx-qos-wait-ms"), nullptr);
}

// A worker asset that is missing from the page folder adds two lines to each log: one in phase
// resolve, one in phase response when the sidecar's 404 comes back. The executor.js request is
// answered here with an empty 404 and adds none. So the logs hold 0 + 2 = 2 lines at first, and 2
// + 2 = 4 after the last request.
TEST_F(ProxyTest, PineWorkerAssetFailuresAreLoggedTwice) {
  auto gone = get("/frontend/pine/worker/generated/executor.js");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");
  EXPECT_TRUE(forwarded().empty());

  auto missing = get("/frontend/pine/worker/generated/chunk.js");
  EXPECT_EQ(missing.status, 404);
  // The two logs are written apart: wait for both.
  EXPECT_EQ(test::wait_for_lines(logs_.path() / "client_errors.log", 2).size(), 2u);
  EXPECT_EQ(test::wait_for_lines(logs_.path() / "client_events.log", 2).size(), 2u);
  const std::string events = test::read_file_or_empty(logs_.path() / "client_events.log");
  EXPECT_NE(events.find("\"phase\":\"resolve\""), std::string::npos) << events;
  // Matches neighbouring keys as one piece of text, so it also depends on their order and on there
  // being no spaces.
  EXPECT_NE(events.find("\"http_status\":404,\"path\":\"/frontend/pine/worker/generated/chunk.js\",\"phase\":\"response\""),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("{\"backend\":\"inproc\",\"details\":{\"error\":null"), std::string::npos) << events;
  EXPECT_NE(events.find("\"source\":\"pine_worker.asset_failed\""), std::string::npos);

  // Other paths are never logged.
  get("/elsewhere.js");
  // There is no line to wait for, so the absence of one is checked after a short pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(test::finished_lines(logs_.path() / "client_events.log").size(), 2u);

  // The path is the page's text: it passes the one redaction before the logs.
  get("/frontend/pine/worker/generated/sk-abcdefghijklmnopqrstuvwx.js");
  EXPECT_EQ(test::wait_for_lines(logs_.path() / "client_errors.log", 4).size(), 4u);
  EXPECT_EQ(test::wait_for_lines(logs_.path() / "client_events.log", 4).size(), 4u);
  for (const char* log : {"client_errors.log", "client_events.log"})
    EXPECT_EQ(test::read_file_or_empty(logs_.path() / log).find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos) << log;
}

// Paths /p/0 to /p/127 fill the 128 named rows, and /p/128 and /p/129 share _overflow, which makes
// 129 rows. A path that already has a row keeps counting there after the cap is reached, and the
// total of 131 hits is not capped.
TEST_F(ProxyTest, PerPathCountsAreCapped) {
  for (int i = 0; i < 130; ++i) count_fallback_proxy_hit(*state_, "/p/" + std::to_string(i) + "?q=1");
  count_fallback_proxy_hit(*state_, "/p/0");
  auto paths = state_->proxy_paths.lock();
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ((*paths)->size(), 129u);
  EXPECT_EQ((*paths)->at("_overflow"), 2u);
  EXPECT_EQ((*paths)->at("/p/0"), 2u);
  EXPECT_EQ(state_->proxy_hits.load(), 131u);
}

}  // namespace
}  // namespace orv
