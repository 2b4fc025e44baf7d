#include "backend/server.hpp"

#include <gtest/gtest.h>

#include "backend/core/http_client.hpp"
#include "backend/core/local_auth.hpp"
#include "backend/core/route_stats.hpp"
#include "platform/ascii_text.hpp"
#include "platform/http_router.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"

namespace orv {
namespace {

constexpr const char* kServerToken = "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5";
constexpr const char* kRefused = R"({"errmsg":"missing or invalid local auth token","s":"error"})";

// The service on `port` with its sidecar port free: nothing answers there,
// whatever else runs on this machine (the product on its default ports too).
AppStateHandle state_for(std::uint16_t port) {
  AppStateInputs in;
  in.runtime.inproc_port = port;
  in.runtime.python_fallback_port = static_cast<std::uint16_t>(test::free_loopback_port());
  in.runtime.local_history_token = kServerToken;
  return make_app_state(std::move(in));
}

struct ServiceFixture : ::testing::Test {
  test::LoopbackServer server{[](std::uint16_t port) -> std::shared_ptr<const http::Router> {
    return build_router(state_for(port));
  }};
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

TEST_F(ServiceFixture, EdgeTable) {
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    test::HeaderList headers;
    int status;
    std::string body;  // checked when not "*"
  };
  const Case cases[] = {
      {"health", "GET", "/health", {}, 200, "ok"},
      {"health via localhost", "GET", "/health", {{"Host", "localhost:" + std::to_string(server.port())}}, 200, "ok"},
      {"health HEAD", "HEAD", "/health", {}, 200, ""},
      {"health wrong method", "POST", "/health", {}, 405, ""},
      {"protected without token", "GET", "/api/sync/x/y/z", {}, 403, kRefused},
      // Past the token gate an unserved path is forwarded; no sidecar runs here.
      {"protected, fallback behind", "GET", "/api/sync/x/y/z", {{"x-ov-local-auth", kServerToken}}, 502, "python fallback unavailable"},
      {"protected, query token on query prefix", "GET", std::string("/user_state/x?ov_local_auth=") + kServerToken, {}, 502, "*"},
      {"open unknown path", "GET", "/history/", {}, 502, "python fallback unavailable"},
      {"foreign host", "GET", "/health", {{"Host", "evil.example:80"}}, 403, R"({"errmsg":"request host not allowed","s":"error"})"},
      {"right name, wrong port", "GET", "/health", {{"Host", "127.0.0.1:1"}}, 403, "*"},
      {"foreign origin", "GET", "/health", {{"Origin", "https://evil.example"}}, 403, R"({"errmsg":"request origin not allowed","s":"error"})"},
      {"cross-site fetch", "GET", "/health", {{"Sec-Fetch-Site", "cross-site"}}, 403, "*"},
      {"own origin", "GET", "/health", {{"Origin", own}}, 200, "ok"},
      {"not a pre-flight OPTIONS needs the token", "OPTIONS", "/api/sync/batch", {}, 403, kRefused},
      {"pre-flight from own origin, no token", "OPTIONS", "/api/sync/batch", {{"Origin", own}, {"Access-Control-Request-Method", "POST"}}, 200, ""},
      {"pre-flight from foreign origin", "OPTIONS", "/api/sync/batch", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}}, 403, "*"},
  };
  for (const auto& c : cases) {
    test::HttpTestClient client(server.port());
    auto r = client.request(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    EXPECT_EQ(r.header("access-control-allow-origin") != nullptr,
              c.status != 403 && c.headers.size() > 0 && c.headers[0].second == own)
        << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.header("access-control-allow-methods"), nullptr) << c.name;
    }
  }
}

TEST_F(ServiceFixture, RefusedRequestsAreCountedButPreflightsAreNot) {
  (void)route_stats_table().take();
  test::HttpTestClient client(server.port());
  const std::string own = "http://localhost:" + std::to_string(server.port());
  client.request("GET", "/api/sync/x/y/z");
  client.request("GET", "/api/sync/x/y/z");
  client.request("GET", "/health");
  client.request("OPTIONS", "/health", {{"Origin", own}, {"Access-Control-Request-Method", "GET"}});
  auto rows = route_stats_table().take();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["GET /api/sync/x/y/z"].count, 2u);
  EXPECT_EQ(rows["GET /api/sync/x/y/z"].errors, 2u);
  EXPECT_EQ(rows["GET /health"].errors, 0u);
}

// RFC 9112 section 3.2: more than one Host line is a bad request, whatever
// the values and their order.
TEST_F(ServiceFixture, MoreThanOneHostIsABadRequest) {
  const std::string port = std::to_string(server.port());
  const test::HeaderList cases[] = {
      {{"Host", host()}, {"Host", "evil.example"}},
      {{"Host", "evil.example"}, {"Host", host()}},
      {{"Host", host()}, {"Host", host()}},
      {{"Host", host()}, {"host", "localhost:" + port}},
      {{"HOST", host()}, {"Origin", "http://127.0.0.1:" + port}, {"hOsT", "127.0.0.1:" + port}},
  };
  for (const auto& headers : cases) {
    test::HttpTestClient client(server.port());
    auto r = client.request("GET", "/health", headers);
    EXPECT_EQ(r.status, 400) << headers[1].second;
    EXPECT_EQ(r.body, "more than one host header");
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
  }
  test::HttpTestClient client(server.port());
  EXPECT_EQ(client.request("GET", "/health", {{"Host", host()}}).status, 200);
}

// Only the service's own origin (any loopback name, this run's port) and the
// shell's asset origin count as the page: a page that another local program
// serves on another port is a foreign sender, and so is one whose browser
// headers are given twice.
TEST_F(ServiceFixture, OriginTable) {
  const std::uint16_t port = server.port();
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
  struct Case {
    test::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {{{"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Origin", "http://localhost:" + p}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Origin", "http://[::1]:" + p}}, 200},
      {{{"Origin", "https://127.0.0.1:" + p}}, 200},
      {{{"Origin", "orvanta://orvanta.localhost"}}, 200},
      {{{"Origin", "http://orvanta.localhost"}}, 200},
      // Other ports of the loopback names, as a browser sends them for a page
      // of another local program.
      {{{"Origin", "http://127.0.0.1:" + other}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {{{"Origin", "http://localhost:" + other}}, 403},
      {{{"Origin", "http://[::1]:" + other}}, 403},
      {{{"Origin", "http://127.0.0.1"}}, 403},
      {{{"Origin", "https://localhost:443"}}, 403},
      {{{"Origin", "http://127.0.0.1:0" + p}}, 403},
      {{{"Origin", "http://orvanta.localhost:" + other}}, 403},
      // Other hosts on the service's port.
      {{{"Origin", "http://127.0.0.2:" + p}}, 403},
      {{{"Origin", "http://rebind.test:" + p}}, 403},
      {{{"Origin", "http://sub.localhost:" + p}}, 403},
      // Repeated browser headers, whatever their values.
      {{{"Origin", "http://127.0.0.1:" + p}, {"Origin", "https://evil.example"}}, 400},
      {{{"Origin", "http://127.0.0.1:" + p}, {"Origin", "null"}}, 400},
      {{{"Origin", "http://127.0.0.1:" + p}, {"origin", "http://127.0.0.1:" + p}}, 400},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, 400},
      {{{"Sec-Fetch-Site", "same-origin"}, {"SEC-FETCH-SITE", "same-origin"}}, 400},
  };
  for (const auto& c : cases) {
    const std::string what = c.headers[0].second + (c.headers.size() > 1 ? " + " + c.headers[1].second : "");
    for (const char* target : {"/health", "/app/telemetry/memory"}) {
      test::HttpTestClient client(port);
      auto r = client.request("GET", target, c.headers);
      EXPECT_EQ(r.status, c.status) << target << " " << what;
      const std::string* allowed = r.header("access-control-allow-origin");
      EXPECT_EQ(allowed ? *allowed : "", c.status == 200 ? c.headers[0].second : "") << target << " " << what;
      if (c.status == 400) {
        EXPECT_EQ(r.body, "more than one " + ascii_lower(c.headers[1].first) + " header") << what;
      }
    }
    // A pre-flight is answered for the page's own origins only.
    test::HttpTestClient client(port);
    auto pre = client.request("OPTIONS", "/api/sync/batch",
                              {c.headers[0], {"Access-Control-Request-Method", "POST"}});
    if (c.headers[0].first == "Origin" && c.headers.size() == 1) {
      EXPECT_EQ(pre.header("access-control-allow-origin") != nullptr, c.status == 200) << what;
    }
  }
}

// Routes that serve more than one method list them in the order the route
// table gives, with HEAD after GET (the `allow` header of a 405 shows it).
TEST_F(ServiceFixture, MethodsAreListedInTheirTableOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"/api/user/profile", "GET,HEAD,PATCH"},
      {"/api/user/pine-publications", "GET,HEAD,POST"},
      {"/api/user/pine-publications/p1/grants", "GET,HEAD,POST"},
      {"/api/user/chart-links/c1", "GET,HEAD,POST"},
      {"/api/local/profile-snapshots/p1", "GET,HEAD,PUT"},
      {"/api/local/pending-sync/p1/b1", "GET,HEAD,PUT,DELETE"},
      {"/api/local/sync-baseline/p1/b1", "GET,HEAD,PUT,DELETE"},
      {"/api/sync/conflicts", "GET,HEAD,POST"},
      {"/api/sync/b1", "GET,HEAD,PUT"},
      {"/signals/batches", "GET,HEAD,POST"},
      {"/signals/batches/sync", "GET,HEAD,POST"},
      {"/signals/batches/b1", "GET,HEAD,DELETE"},
      {"/waves/batches", "GET,HEAD,POST"},
      {"/waves/batches/b1", "GET,HEAD,DELETE"},
      {"/pine/usage", "GET,HEAD,POST"},
      {"/backtest/signals", "GET,HEAD,POST"},
      {"/backtest/signals/s1", "GET,HEAD,PUT,DELETE"},
      {"/backtest/review_schema", "GET,HEAD,PUT"},
      {"/backtest/review_templates", "GET,HEAD,POST,PUT"},
      {"/backtest/batches", "GET,HEAD,POST"},
      {"/user_state/watch_pools/sync", "GET,HEAD,POST"},
      {"/market/watch-pools", "GET,HEAD,POST"},
      {"/market/watch-pools/p1", "PUT,DELETE"},
      {"/market/watch-pools/p1/members", "GET,HEAD,POST"},
      {"/user_state/chart_layout", "GET,HEAD,PUT,POST"},
      {"/user_state/large_values/v1", "GET,HEAD,DELETE,PUT"},
      {"/api/local/native-storage/refs/o1", "GET,HEAD,POST"},
      {"/api/local/native-storage/transition", "GET,HEAD,POST"},
      {"/api/local/native-storage/adoptions/o1", "GET,HEAD,POST"},
      {"/workspace/chart-tabs", "GET,HEAD,POST"},
      {"/workspace/chart-tabs/sync", "GET,HEAD,POST"},
      {"/workspace/chart-tabs/w1", "PUT,DELETE"},
      {"/user_state/custom_indicators", "GET,HEAD,PUT,POST"},
      {"/user_state/custom_indicators/sync", "GET,HEAD,POST"},
      {"/user_state/custom_indicators/i1", "GET,HEAD,PUT,DELETE"},
      {"/user_state/orv_save_load", "GET,HEAD,PUT,POST"},
      {"/user_state/signal_batches_sync", "GET,HEAD,POST"},
      {"/user/watchlist", "GET,HEAD,POST"},
      {"/user/notes", "GET,HEAD,POST"},
      {"/user/notes/n1", "PUT,DELETE"},
      {"/workspace/layouts", "GET,HEAD,POST"},
      {"/workspace/layouts/l1", "PUT,DELETE"},
      {"/alerts/rules", "GET,HEAD,POST"},
      {"/alerts/rules/r1", "PUT,DELETE"},
  };
  for (const auto& [path, allow] : cases) {
    test::HttpTestClient client(server.port());
    auto r = client.request("TRACE", path, {{"x-ov-local-auth", kServerToken}});
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.header("allow") ? *r.header("allow") : "", allow) << path;
  }
}

TEST(ServerTableTest, LimitTableIsAppliedWhateverIsMounted) {
  auto router = build_router(state_for(9001));
  // Each row reaches the request it names: a concrete path of its pattern is
  // routed to a mounted handler of its method, which is served with the row's limit.
  for (const auto& rule : body_limit_table()) {
    std::string path;
    for (std::string_view rest = rule.pattern; !rest.empty();) {
      const std::size_t slash = rest.find('/', 1);
      const std::string_view segment = rest.substr(0, slash);
      path += segment.starts_with("/:") ? std::string_view("/x1") : segment;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    EXPECT_EQ(router->body_limit_at(rule.method, path), rule.bytes) << rule.method << " " << path;
  }
  // Rows whose exact values are easy to get wrong.
  EXPECT_EQ(router->body_limit_of("PUT", "/api/sync/:bucket"), 101'711'872u);
  EXPECT_EQ(router->body_limit_of("PUT", "/workspace/chart-tabs/:workspace_id"), 134'283'264u);
  EXPECT_EQ(router->body_limit_of("PUT", "/user_state/large_values/:id"), 536'871'936u);
  EXPECT_EQ(router->body_limit_of("POST", "/backtest/attachments"), 12u * 1024 * 1024);
  EXPECT_EQ(router->body_limit_of("POST", "/indicators/shadow/compare"), 5u * 1024 * 1024);
  EXPECT_FALSE(router->body_limit_of("DELETE", "/workspace/chart-tabs/:workspace_id").has_value());
  EXPECT_FALSE(router->body_limit_of("POST", "/alerts/rules").has_value());
}

// `segment` without what a lenient peer strips from its ends: ASCII blanks
// and controls, no-break and ideographic spaces.
std::string_view lenient_trim(std::string_view segment) {
  static constexpr std::string_view kWide[] = {"\xC2\xA0", "\xE3\x80\x80"};
  for (bool changed = true; changed;) {
    changed = false;
    while (!segment.empty() && (static_cast<unsigned char>(segment.front()) <= 0x20 || segment.front() == 0x7F)) {
      segment.remove_prefix(1);
      changed = true;
    }
    while (!segment.empty() && (static_cast<unsigned char>(segment.back()) <= 0x20 || segment.back() == 0x7F)) {
      segment.remove_suffix(1);
      changed = true;
    }
    for (std::string_view wide : kWide) {
      if (segment.starts_with(wide)) {
        segment.remove_prefix(wide.size());
        changed = true;
      }
      if (segment.ends_with(wide)) {
        segment.remove_suffix(wide.size());
        changed = true;
      }
    }
  }
  return segment;
}

// The path a lenient peer could make of `target`: fragment and query cut off,
// decoded, cut at a NUL, backslashes as slashes, each segment cut at ';' and
// trimmed, runs of slashes joined, dot segments resolved.
std::string lenient_peer_path(std::string_view target) {
  std::string path = http::percent_decode(target.substr(0, target.find_first_of("?#")));
  path.resize(std::min(path.size(), path.find('\0')));
  for (char& c : path)
    if (c == '\\') c = '/';
  std::vector<std::string> kept;
  std::size_t start = 0;
  bool trailing = false;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string_view whole = std::string_view(path).substr(start, slash - start);
    std::string seg(lenient_trim(whole.substr(0, whole.find(';'))));
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    trailing = seg.empty() || seg == "." || seg == "..";
    start = slash + 1;
  }
  std::string out;
  for (const auto& seg : kept) out += "/" + seg;
  if (out.empty() || trailing) out += "/";
  return out;
}

// Whether a peer that reads `target` leniently, with or without its
// trailing '/', reads a protected path.
bool peer_reads_protected(std::string_view target) {
  std::string path = lenient_peer_path(target);
  if (local_auth_scope(path) != AuthScope::kOpen) return true;
  if (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return local_auth_scope(path) != AuthScope::kOpen;
}

// The service in front of a sidecar that records what reaches it and answers
// its health probe.
struct ServiceTargets : ::testing::Test {
  test::FakeHttpServer sidecar{[](const test::FakeRequest& r) {
    return test::FakeReply{r.target == "/health" ? 200 : 404, "", {}, "sidecar"};
  }};
  test::LoopbackServer server{[this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
    AppStateInputs in;
    in.runtime.inproc_port = port;
    in.runtime.local_history_token = kServerToken;
    in.runtime.python_fallback_port = static_cast<std::uint16_t>(sidecar.port());
    in.backend_client = *HttpClientHolder::create(fresh_client_builder);
    in.transport_client = in.backend_client;
    return build_router(make_app_state(std::move(in)));
  }};
};

// Raw targets that once reached protected sidecar paths without the token.
TEST_F(ServiceTargets, NothingProtectedReachesTheSidecarWithoutTheToken) {
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string target;
    int status;  // expected for GET; 0: any
  };
  const Case cases[] = {
      {"/x/../user_state/x", 400},
      {"/./user_state/x", 400},
      {"/health/../api/market/x", 400},
      {"/x/../history", 400},
      {"/history/../user_state/x", 400},
      {"//user_state/x", 400},
      {"/user_state//x", 400},
      {"/api//market/x", 400},
      {"/%2e%2e/user_state/x", 400},
      {"/x/%2e%2e/user_state/x", 400},
      {"/x/%2E%2e/user_state/x", 400},
      {"/x/.%2E/user_state/x", 400},
      {"/%2e/user_state/x", 400},
      {"/user_state/x/..", 400},
      {"/api/market/x/../../user_state/y", 400},
      {"/signals/batches/sync/.", 400},
      {"/signals/batches/./sync", 400},
      {"/x\\..\\user_state\\x", 400},
      {"/\\user_state/x", 400},
      {"/x/..%2Fuser_state/x", 400},
      {"/x/%2e%2e%2fuser_state/x", 400},
      {"/%2e%2e//user_state/x", 400},
      {"/x/../user_state/x?ov_local_auth=wrong", 400},
      {"user_state/x", 400},
      {"http://127.0.0.1:" + port + "/user_state/x", 400},
      {"127.0.0.1:" + port, 400},
      {"*", 400},
      {"/user_state/x", 403},
      {"/%75ser_state/x", 403},
      {"/user_state%2Fx", 403},
      {"/api/market%2fquotes", 403},
      {"/x/..;/user_state/x", 403},
      {"/x/..%20/user_state/x", 403},
      {"/.;x/user_state/x", 403},
      {"/health?/../user_state/x", 200},
      // Spellings a peer may read as a protected path: ';' parameters, a
      // trailing '/', blanks and controls, a fragment.
      {"/signals/batches/sync;x=1", 403},
      {"/signals/batches/sync;", 403},
      {"/signals/batches/sync/", 403},
      {"/signals/batches/sync/;x", 403},
      {"/signals/batches;x/sync", 403},
      {"/signals/batches/sync%3Bx=1", 403},
      {"/signals/batches/sync%2F", 403},
      {"/signals/batches/sync%20", 403},
      {"/signals/batches/%20sync", 403},
      {"/signals/batches/sync/%20", 403},
      {"/signals/batches/sync%C2%A0", 403},
      {"/signals/batches/sync%E3%80%80", 403},
      {"/signals/batches/sync%09", 403},
      {"/signals/batches/sync%0D%0A", 403},
      {"/signals/batches/sync%00", 403},
      {"/signals/batches/sync%00x", 403},
      {"/signals/batches/sync%7F", 403},
      {"/signals/batches/sync%00/x", 403},
      {"/signals/batches/sync#x", 400},
      {"/signals/batches/sync#", 400},
      {"/signals/batches/sync?a=1#x", 400},
      {"/user_state;x/y", 403},
      {"/user_state%20/y", 403},
      {"/%20/user_state/y", 403},
      {"/api/market;v=1/quotes", 403},
      {"/api/market%20/quotes", 403},
      {"/api/sync%C2%A0/x", 403},
      {"/user_state#/y", 400},
  };
  for (const char* method : {"GET", "HEAD", "POST"}) {
    for (const auto& c : cases) {
      test::HttpTestClient client(server.port());
      auto reply = client.exchange(
          test::raw_request(server.port(), method, c.target, {}, std::string_view(method) == "POST" ? "{}" : ""),
          std::string_view(method) == "HEAD");
      if (c.status == 0) continue;
      const int want = (c.status == 200 && std::string_view(method) == "POST") ? 405 : c.status;
      EXPECT_EQ(reply.status, want) << method << " " << c.target;
    }
  }
  for (const auto& r : sidecar.requests()) {
    if (r.target == "/health") continue;
    EXPECT_FALSE(peer_reads_protected(r.target))
        << r.method << " " << r.target << " reached the sidecar without the token";
  }
}

// A request target is ASCII: a raw byte outside printable ASCII after the
// exactly protected path (a peer that splits the request line on Unicode
// white space, or trims it, reads the protected path) is refused before
// anything sees it; nothing reaches the sidecar.
TEST_F(ServiceTargets, RawBytesOutsidePrintableAsciiNeverReachTheSidecar) {
  std::vector<unsigned char> bytes;
  for (int b = 0x00; b <= 0x20; ++b) bytes.push_back(static_cast<unsigned char>(b));
  for (int b = 0x7F; b <= 0xFF; ++b) bytes.push_back(static_cast<unsigned char>(b));
  for (const char* method : {"GET", "DELETE", "POST"}) {
    for (unsigned char b : bytes) {
      for (const std::string& tail : {std::string(1, static_cast<char>(b)), std::string(2, static_cast<char>(b))}) {
        const std::string target = "/signals/batches/sync" + tail;
        test::HttpTestClient client(server.port());
        auto reply = client.exchange(
            test::raw_request(server.port(), method, target, {}, std::string_view(method) == "POST" ? "{}" : ""));
        EXPECT_EQ(reply.status, 400) << method << " byte " << int(b);
        // A blank ends the target: what follows is no HTTP version.
        if (b != 0x20) {
          EXPECT_EQ(reply.body, "invalid request target") << method << " byte " << int(b);
        }
      }
    }
  }
  // Anywhere in the target, query included; the percent-encoded bytes that
  // browsers send stay the paths' own business.
  const std::pair<std::string, int> others[] = {
      {"/health\xA0", 400},          {"/health?x=\xC2\xA0", 400}, {"/health?x=\x85", 400},
      {"/health?x=\x7F", 400},       {"/health?x=%C2%A0", 200},   {"/health?q={}|^`[]", 200},
      {"/user_state\xA0/x", 400},
  };
  for (const auto& [target, status] : others) {
    test::HttpTestClient client(server.port());
    EXPECT_EQ(client.exchange(test::raw_request(server.port(), "GET", target, {}, "")).status, status) << target;
  }
  for (const auto& r : sidecar.requests()) {
    EXPECT_EQ(r.target, "/health") << r.method << " " << r.target << " reached the sidecar";
  }
}

TEST(ServiceTargetTable, CanonicalTargetTable) {
  struct Case {
    const char* target;
    bool ok;
  };
  const Case cases[] = {
      {"/", true},
      {"/?a=..//b", true},
      {"/user_state/", true},
      {"/a/b.c/..d/.e", true},
      {"/a/%2e%2ex", true},
      {"/a?x=\\", true},
      {"", false},
      {"a/b", false},
      {"http://h/a", false},
      {"h:80", false},
      {"*", false},
      {"/a//b", false},
      {"//", false},
      {"/.", false},
      {"/a/..", false},
      {"/a/./b", false},
      {"/a/%2E/b", false},
      {"/a/.%2e", false},
      {"/a%2f%2fb", false},
      {"/a%2F..%2Fb", false},
      {"/a\\b", false},
      {"/a%5cb", false},
      {"/a#b", false},
      {"/a?x#y", false},
      {"/#", false},
      {"/a?x#", false},
      // Printable ASCII only, query included (RFC 9112 section 3.2).
      {"/a\xA0", false},
      {"/a?x=\x80", false},
      {"/a\xFF/b", false},
      {"/a\x7F", false},
      {"/a\tb", false},
      {"/a b", false},
      {"/a?x\x01", false},
      {"/a?x=%A0&y={}|^`", true},
      // Left to the path layers (the local access check reads these as a
      // lenient peer would).
      {"/a;b=1", true},
      {"/a%20b", true},
      {"/a%09", true},
      {"/a%00b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(http::canonical_request_target(c.target), c.ok) << c.target;
}

}  // namespace
}  // namespace orv
