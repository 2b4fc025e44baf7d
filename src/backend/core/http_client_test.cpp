/*
 * Tests the outbound HTTP client's proxy handling: which URLs count as loopback, which proxy the
 * environment selects, when a shared client is replaced, and what the proxy log then holds. Cases
 * steer the code through scoped environment overrides, so a snapshot or client has to be made
 * while its override is alive. The log cases share a fixture with a temporary folder and a
 * hand-moved clock, and they poll the log file because a background writer fills it. The last
 * cases send requests to fake servers, some of them through proxies started on loopback.
 */
#include "backend/core/http_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "backend/core/background_logging_test_fixture.hpp"
#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"
#include "support/proxy_servers.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeRequest;

// Every proxy variable unset, so that the machine's own environment cannot
// leak into a case.
env::Values clean_proxy_env() {
  // `nullopt` unsets a variable, which differs from setting it to "". REQUEST_METHOD belongs here
  // because its presence makes the matcher ignore HTTP_PROXY, as a row of the matcher table shows.
  return {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},  {"HTTPS_PROXY", std::nullopt},
          {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
          {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt},    {"REQUEST_METHOD", std::nullopt}};
}

env::Values with(env::Values extra) {
  auto env = clean_proxy_env();
  // Entries in `extra` replace the unset ones, so `with({{"NO_PROXY", "*"}})` sets that variable
  // and leaves the other eight unset. Names outside the proxy set, such as the log folder, are
  // simply added.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

std::string read_text(const std::filesystem::path& p) {
  // A file that does not exist yet gives an empty string, which pollers see as zero lines rather
  // than as an error.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts newline bytes, so a record whose closing newline has not arrived yet does not count.
int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// Waits (bounded) until the background writer has put `n` lines into the file.
std::string wait_for_lines(const std::filesystem::path& p, int n) {
  std::string text;
  // At most 200 polls 10 ms apart, about two seconds. On a timeout the last text read is returned,
  // so the caller's own count check fails and can print what was there.
  for (int i = 0; i < 200; ++i) {
    text = read_text(p);
    if (count_lines(text) >= n) break;
    std::this_thread::sleep_for(10ms);
  }
  return text;
}

TEST(HttpClientProxy, LoopbackUrls) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.5:80/x", true},      {"http://[::1]:9000/", true},      {"https://LOCALHOST/", true},
      {"http://api.localhost/", true},      {"http://localhost.example.com/", false},
      {"http://128.0.0.1/", false},         {"http://[::2]/", false},          {"not a url", false},
      {"mailto:someone@example.com", false},
      // Numeric hosts the transfer library connects to as IPv4 addresses.
      {"http://127.1:9001/health", true},   {"http://2130706433:9001/", true}, {"http://0x7f000001:9001/", true},
      {"http://0X7F.0.0.1/", true},         {"http://0177.0.0.1/", true},      {"http://127.0.65535/", true},
      {"http://127.16777215/", true},       {"http://128.1/", false},          {"http://2147483649/", false},
      // ... and hosts that stay names (they are looked up, never read as numbers).
      {"http://127..1/", false},            {"http://127.256.1/", false},      {"http://4294967296/", false},
      {"http://08.0.0.1/", false},          {"http://0x/", false},             {"http://127.1.example/", false},
      {"http://127.0.65536/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_is_loopback(c.url), c.loopback) << c.url;
}

TEST(HttpClientProxy, MatcherDecisions) {
  struct Case {
    env::Values env;
    const char* url;
    std::optional<std::string> proxy;
  } cases[] = {
      {{}, "https://api.example.com/", std::nullopt},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://api.example.com/", "http://p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http://api.example.com/", std::nullopt},
      {{{"ALL_PROXY", "socks5h://s"}}, "http://api.example.com/", "socks5h://s:1080"},
      {{{"https_proxy", "p2:8080"}}, "https://api.example.com/", "http://p2:8080"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://a.example/", "http://low:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"REQUEST_METHOD", "GET"}}, "http://a.example/", std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://api.example.com/", std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "https://example.com/", std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "https://badexample.com/", "http://p:1"},
      {{{"ALL_PROXY", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http://10.2.3.4/", std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://anything.example/", std::nullopt},
      {{{"ALL_PROXY", "http://user:pw@p:1"}}, "http://a.example/", "http://user:pw@p:1"},
      // Loopback always goes direct, whatever the environment says.
      {{{"ALL_PROXY", "http://p:1"}}, "http://127.0.0.1:9000/health", std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}}, "http://127.1:9000/health", std::nullopt},
      {{{"ALL_PROXY", "http://p:1"}}, "ftp://a.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    // The override must come before the snapshot, which reads the environment, and must end with
    // the iteration so that no row sees the variables of the row before it.
    env::ScopedOverride env(with(c.env));
    auto snap = snapshot_system_proxy();
    EXPECT_EQ(proxy_url_build(*snap.bypass, *snap.matcher, c.url), c.proxy) << c.url;
  }
  env::ScopedOverride env(with({{"ALL_PROXY", "http://p:1"}}));
  auto snap = snapshot_system_proxy();
  // The route labels tell apart two things that both give no proxy URL: a loopback host that goes
  // direct and text that cannot be read as a URL.
  EXPECT_EQ(classify_proxy_route(*snap.bypass, *snap.matcher, "http://localhost/"), "loopback_direct");
  EXPECT_EQ(classify_proxy_route(*snap.bypass, *snap.matcher, "http://a.example/"), "proxy");
  EXPECT_EQ(classify_proxy_route(*snap.bypass, *snap.matcher, "%%%"), "unknown");
  EXPECT_FALSE(system_proxy_for_url(Bypass{{"*.example.com"}, false, true, true}, "https://a.example.com/"));
}

TEST(HttpClientProxy, FingerprintFollowsEveryVariable) {
  // Clears all nine variables first, so each nested override below changes exactly one of them
  // against a known base.
  env::ScopedOverride base(clean_proxy_env());
  auto fp = [] { return snapshot_system_proxy().fingerprint; };
  const auto unset = fp();
  EXPECT_EQ(fp(), unset);
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    {
      // Set-but-empty must change the fingerprint too, although an empty HTTP_PROXY selects no
      // proxy. The inner block ends this override before the next one starts.
      env::ScopedOverride empty(env::Values{{name, ""}});
      EXPECT_NE(fp(), unset) << name << " set to empty";
    }
    {
      env::ScopedOverride value(env::Values{{name, "http://x:1"}});
      EXPECT_NE(fp(), unset) << name;
    }
    // Going back to the old values gives the old fingerprint, so it depends on the values and not
    // on how many changes there were.
    EXPECT_EQ(fp(), unset) << name << " restored";
  }
}

class ProxyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = std::chrono::steady_clock::now();
    // The limiter reads `now_` through this callback, so a test moves the limiter's time by adding
    // to `now_`. The callback holds `this`, which is why TearDown has to replace it before the
    // fixture goes away.
    testing::reset_proxy_log_limiter([this] { return now_; });
    env_ = std::make_unique<env::ScopedOverride>(with({{"ORVANTA_LOG_DIR", dir_.path().string()}}));
  }
  void TearDown() override {
    testing::reset_proxy_log_limiter();
    // Waits for pending background writes while `dir_` still exists, because the writers work
    // inside that folder.
    EXPECT_TRUE(testing::wait_for_log_writers());
  }
  std::filesystem::path log_file() const { return dir_.path() / "native_proxy.log"; }

  test::TempDir dir_;
  std::chrono::steady_clock::time_point now_;
  // A pointer, because the override needs the path of `dir_` and is made in SetUp. As the last
  // member it is destroyed first, so the environment is restored before `dir_` is destroyed.
  std::unique_ptr<env::ScopedOverride> env_;
};

TEST_F(ProxyLogTest, HolderReusesClientUntilTheConfigurationChanges) {
  test::FakeHttpServer server([](const FakeRequest&) { return FakeReply{200, "", {}, "ok"}; });
  auto holder = HttpClientHolder::create(fresh_client_builder);
  ASSERT_TRUE(holder.has_value());
  auto first = shared_http_client(**holder);
  EXPECT_EQ(shared_http_client(**holder), first);
  auto r = shared_client_get(**holder, server.base_url() + "/x").send();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
  // Building the first client and reusing it are not configuration changes, so no log file may
  // have appeared by now.
  EXPECT_FALSE(std::filesystem::exists(log_file()));

  {
    // The server URL is plain http, so this variable would not affect it, yet any change of
    // fingerprint must lead to a new client.
    env::ScopedOverride proxy(env::Values{{"HTTPS_PROXY", "http://127.0.0.1:9"}});
    auto second = shared_http_client(**holder);
    EXPECT_NE(second, first);
    // The previous client still works for whoever holds it.
    EXPECT_TRUE(first->send({.url = server.base_url() + "/y"}).has_value());
  }
  std::string text = wait_for_lines(log_file(), 1);
  // One record, although the block's end changed the environment back: the holder compares
  // configurations when it is asked for a client, and nobody has asked since.
  ASSERT_EQ(count_lines(text), 1) << text;
  EXPECT_NE(text.find("\"event\":\"proxy_configuration_change\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"in_flight\":\"preserved\""), std::string::npos);
  EXPECT_NE(text.find("\"outcome\":\"applied\""), std::string::npos);
  // `npos` is the largest value, so this also fails when "epoch_ms" is missing.
  EXPECT_LT(text.find("\"epoch_ms\""), text.find("\"event\""));
}

TEST_F(ProxyLogTest, ThirteenChangesInAMinuteGiveTwelveRecords) {
  auto holder = HttpClientHolder::create(fresh_client_builder);
  ASSERT_TRUE(holder.has_value());
  for (int i = 0; i < 13; ++i) {
    // A different port on each pass, 1000 to 1012, makes every request for the client a change.
    // The clock moves one second per pass, so all thirteen fall in one minute and the last gets no
    // record.
    env::ScopedOverride proxy(env::Values{{"ALL_PROXY", "http://127.0.0.1:" + std::to_string(1000 + i)}});
    shared_http_client(**holder);
    now_ += 1s;
  }
  EXPECT_EQ(count_lines(wait_for_lines(log_file(), 12)), 12);
  now_ += 60s;  // a new window
  // The loop's last override is gone, so this call sees no proxy at all, which is itself a change.
  // The clock is now 73 seconds past the start, so the record is written and the file holds 13.
  shared_http_client(**holder);
  EXPECT_EQ(count_lines(wait_for_lines(log_file(), 13)), 13);
}

TEST_F(ProxyLogTest, FailedRebuildKeepsThePreviousClientAndRetries) {
  bool broken = false;
  // `broken` is captured by reference, so the first build succeeds and later ones fail once the
  // test flips it.
  auto holder = HttpClientHolder::create([&] {
    auto b = fresh_client_builder();
    if (broken) b.extra_ca_file = "/nonexistent/ca.pem";  // makes build() fail
    return b;
  });
  ASSERT_TRUE(holder.has_value());
  auto first = shared_http_client(**holder);
  broken = true;
  env::ScopedOverride proxy(env::Values{{"ALL_PROXY", "http://127.0.0.1:9"}});
  EXPECT_EQ(shared_http_client(**holder), first);
  // The failed configuration is not remembered as applied, so the second call tries again. That is
  // why two records are expected below.
  EXPECT_EQ(shared_http_client(**holder), first);
  std::string text = wait_for_lines(log_file(), 2);
  EXPECT_EQ(count_lines(text), 2);
  EXPECT_NE(text.find("client_build_failed"), std::string::npos);
  broken = false;
  // The environment has not changed since the failures; a different client here proves that the
  // retry alone picked up the pending configuration.
  EXPECT_NE(shared_http_client(**holder), first);
}

TEST(HttpClientProxy, LogFolderPrecedence) {
  {
    // Without ORVANTA_LOG_DIR the folder is "runtime" under the data directory; when it is set, it
    // wins and is used as it stands.
    env::ScopedOverride e(env::Values{{"ORVANTA_LOG_DIR", std::nullopt}, {"ORVANTA_APP_DATA_DIR", "/data/x"}});
    EXPECT_EQ(proxy_log_folder(), std::filesystem::path("/data/x/runtime"));
  }
  {
    env::ScopedOverride e(env::Values{{"ORVANTA_LOG_DIR", "/logs"}, {"ORVANTA_APP_DATA_DIR", "/data/x"}});
    EXPECT_EQ(proxy_log_folder(), std::filesystem::path("/logs"));
  }
}

TEST(HttpClientProxy, RequestsCrossRealProxies) {
  // The target echoes the Via header it received. An HTTP proxy adds one, while SOCKS5 relays
  // bytes untouched, so for that kind the connection count is the check.
  test::FakeHttpServer target([](const FakeRequest& r) { return FakeReply{200, "", {}, "via=" + r.header("via")}; });
  for (auto kind : {test::LoopbackProxy::Kind::kHttp, test::LoopbackProxy::Kind::kSocks5}) {
    auto proxy = test::LoopbackProxy::start(kind);
    // The skip returns from the whole test, so the remaining kind is not tried either.
    if (!proxy) GTEST_SKIP() << proxy.error();
    env::ScopedOverride env(with({{"ALL_PROXY", proxy->url()}}));
    auto client = proxied_client_builder().build();
    ASSERT_TRUE(client.has_value());
    size_t before = target.connections_accepted();
    // A plain loopback URL would go direct, as the second request here shows, so the target needs
    // a URL that the client does not take for loopback.
    auto r = (*client)->send({.url = test::proxied_loopback_url(target.port(), "/p")});
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << proxy->log_text();
    EXPECT_EQ(r->status, 200);
    if (kind == test::LoopbackProxy::Kind::kHttp) EXPECT_NE(r->body.find("tinyproxy"), std::string::npos) << r->body;
    EXPECT_EQ(target.connections_accepted(), before + 1);
    // The service's own loopback address never goes through the proxy.
    auto direct = (*client)->send({.url = target.base_url() + "/d"});
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->body, "via=");
  }
}

TEST(HttpClientProxy, SingleAttemptServiceClientDoesNotFollowRedirects) {
  env::ScopedOverride env(clean_proxy_env());
  test::FakeHttpServer server([](const FakeRequest& r) {
    if (r.target == "/a") return FakeReply{302, "", {{"Location", "/b"}}, ""};
    return FakeReply{200, "", {}, "b"};
  });
  // With `true` the 302 comes back as it is; with `false` the client goes on to "/b" and reports
  // its 200.
  auto once = build_service_http_client(true);
  ASSERT_TRUE(once.has_value());
  auto r = (*once)->send({.url = server.base_url() + "/a"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  auto follow = build_service_http_client(false);
  ASSERT_TRUE(follow.has_value());
  EXPECT_EQ((*follow)->send({.url = server.base_url() + "/a"})->status, 200);
}

}  // namespace
}  // namespace orv
