#include "backend/account/account_network.hpp"

#include <gtest/gtest.h>

#include "backend/account/account_test_fixture.hpp"
#include "backend/core/http_client.hpp"
#include "platform/environment.hpp"
#include "platform/outbound_http.hpp"
#include "support/child_process.hpp"
#include "support/compressed_reply.hpp"
#include "support/proxy_servers.hpp"
#include "support/run_task.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_front.hpp"

namespace orv::account {
namespace {

using testing::AccountFixture;
using test::FakeAccountService;

AccountExchange exchange(AccountFixture& f, AccountRequest r) {
  return test::run_task([&] { return execute_account_request(*f.state, r); });
}

TEST(AccountNetworkTest, RetryAfterTable) {
  struct Case {
    const char* value;
    std::optional<uint64_t> secs;
  } cases[] = {{"7", 7},    {"+7", 7},          {" 7\t", 7},        {"0", 0},
               {"7.5", {}}, {"-7", {}},         {"+", {}},          {"", {}},
               {"Wed, 21 Oct 2015 07:28:00 GMT", {}}, {"18446744073709551616", {}}, {"7\x01", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.secs) << c.value;
}

TEST(AccountNetworkTest, TargetTable) {
  const std::string default_host = nlohmann::json::parse(
      network_target(default_auth_api_url(), "/account/login").dump())["host"];
  EXPECT_NE(default_host, "custom_endpoint");
  struct Case {
    std::string url, path;
    nlohmann::json want;
  } cases[] = {
      {"http://127.0.0.1:9/x", "/account/login",
       {{"host", "127.0.0.1"}, {"port", 9}, {"scheme", "http"}, {"path", "/account/login"}}},
      {"https://accounts.example.org/a", "/account/chart-links/ab",
       {{"host", "custom_endpoint"}, {"port", 443}, {"scheme", "https"}, {"path", "other_account_path"}}},
      {"http://[::1]/x", "/account/sync/buckets/a",
       {{"host", "::1"}, {"port", 80}, {"scheme", "http"}, {"path", "/account/sync/*"}}},
      {"ftp://localhost/x", "/account/refresh-recoverable",
       {{"host", "localhost"}, {"port", nullptr}, {"scheme", "other"}, {"path", "/account/refresh-recoverable"}}},
      {"not a url", "/account/profile",
       {{"host", nullptr}, {"port", nullptr}, {"scheme", nullptr}, {"path", "/account/profile"}}},
      // A port past 65535 does not parse (and never wraps to 4464).
      {"https://accounts.example.org:70000/a", "/account/login",
       {{"host", nullptr}, {"port", nullptr}, {"scheme", nullptr}, {"path", "/account/login"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(network_target(c.url, c.path), c.want) << c.url;
}

TEST(AccountNetworkTest, ProxyEnvironmentNamesNoAddressOrCredentials) {
  env::ScopedOverride env({{"HTTP_PROXY", "http://user:secret@127.0.0.1:8080"},
                           {"http_proxy", std::nullopt},
                           {"HTTPS_PROXY", " proxy.corp:3128 "},
                           {"https_proxy", std::nullopt},
                           {"ALL_PROXY", "socks5h://10.1.2.3"},
                           {"all_proxy", std::nullopt},
                           {"NO_PROXY", "localhost"},
                           {"no_proxy", ""}});
  const nlohmann::json want = nlohmann::json::parse(R"([
    {"name":"HTTP_PROXY","configured":true,"parsed":true,"scheme":"http","host_kind":"loopback","port":8080,"credentials_present":true},
    {"name":"HTTPS_PROXY","configured":true,"parsed":true,"scheme":"http","host_kind":"hostname","port":3128,"credentials_present":false},
    {"name":"ALL_PROXY","configured":true,"parsed":true,"scheme":"socks5h","host_kind":"ip","port":1080,"credentials_present":false},
    {"name":"NO_PROXY","configured":true},
    {"name":"no_proxy","configured":false}])");
  const nlohmann::json got = describe_proxy_environment();
  EXPECT_EQ(got, want);
  const std::string text = got.dump();
  for (const char* secret : {"secret", "user", "proxy.corp", "10.1.2.3"}) EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST(AccountNetworkTest, RouteKindTable) {
  env::ScopedOverride env({{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"https_proxy", std::nullopt},
                           {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                           {"NO_PROXY", "direct.example"}, {"no_proxy", std::nullopt}});
  EXPECT_EQ(classify_route_kind("no url"), "unknown");
  EXPECT_EQ(classify_route_kind("http://127.0.0.1:5/x"), "loopback_direct");
  EXPECT_EQ(classify_route_kind("https://localhost/x"), "loopback_direct");
  EXPECT_EQ(classify_route_kind("https://accounts.example/x"), "proxy");
  EXPECT_EQ(classify_route_kind("https://direct.example/x"), "direct");
}

TEST(AccountNetworkTest, RequestHeadersAndOneSlashAfterTheBase) {
  AccountFixture f;  // its base URL ends in "//"
  f.service.script("/account/sync/buckets/a", {FakeAccountService::json(200, R"({"ok":true})")});
  auto r = exchange(f, {"PUT", "/account/sync/buckets/a", nlohmann::json{{"k", 1}}, "access-1", 42});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, (nlohmann::json{{"ok", true}}));
  auto seen = f.service.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/account/sync/buckets/a");
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(seen[0].header("X-Orvanta-Storage-Version"), "2");
  EXPECT_EQ(seen[0].header("If-Match"), "42");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"k":1})");
  EXPECT_TRUE(f.log_lines().empty());  // a 2xx outside trace mode writes nothing

  f.service.script("/account/chart-links/x", {FakeAccountService::json(200, "{}")});
  ASSERT_TRUE(exchange(f, {"GET", "/account/chart-links/x", std::nullopt, std::nullopt, std::nullopt}));
  auto last = f.service.requests().back();
  EXPECT_FALSE(last.has_header("Authorization"));
  EXPECT_FALSE(last.has_header("X-Orvanta-Storage-Version"));
  EXPECT_FALSE(last.has_header("If-Match"));
}

TEST(AccountNetworkTest, RepliesAndTheirLogLines) {
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* body;
    bool invalid_json;
    std::vector<std::string> stages;
    nlohmann::json last_detail;
  } cases[] = {
      {"HTML page", "/account/profile", 200, "<html></html>", true, {"invalid_json"},
       {{"service_error", "unclassified_service_error"}}},
      {"empty body", "/account/profile", 200, "", true, {"invalid_json"},
       {{"service_error", "unclassified_service_error"}}},
      {"known code", "/account/profile", 401, R"({"detail":{"error":"invalid_credentials"}})", false,
       {"response_headers", "completed"}, {{"service_error", "invalid_credentials"}}},
      {"free text code", "/account/profile", 401, R"({"error":"my password is hunter2"})", false,
       {"response_headers", "completed"}, {{"service_error", "unclassified_service_error"}}},
      {"trace mode 2xx", "/account/login", 200, R"({"a":1})", false, {"started", "response_headers", "completed"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    f.service.script(c.path, {FakeAccountService::json(c.status, c.body)});
    auto r = exchange(f, {"POST", c.path, nlohmann::json{{"password", "hunter2"}}, std::nullopt, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->invalid_json, c.invalid_json);
    if (c.invalid_json) {
      EXPECT_EQ(r->body, nlohmann::json::parse(R"({"detail":{"error":"account_invalid_response"}})"));
    }
    auto lines = f.log_lines();
    std::vector<std::string> stages;
    for (auto& l : lines) stages.push_back(l["stage"]);
    EXPECT_EQ(stages, c.stages);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["detail"], c.last_detail);
    const auto& l = lines.back();
    EXPECT_EQ(l["platform"], "linux");
    EXPECT_EQ(l["app_version"], "0.1.67");
    EXPECT_EQ(l["target"]["host"], "127.0.0.1");
    EXPECT_EQ(l["transport"]["timeout_ms"], 15000);
    EXPECT_EQ(l["transport"]["configured_route_at_start"], "loopback_direct");
    EXPECT_TRUE(l["request_id"].get<std::string>().find('-') != std::string::npos);
    for (auto& line : lines) EXPECT_EQ(line.dump().find("hunter2"), std::string::npos);
  }
}

// A redirect is the service's reply, handed to the caller with its status:
// followed, a 302/303 would turn a login or a saved write into a GET whose 2xx
// reads as success, and a 307 would post the password to the place named.
TEST(AccountNetworkTest, RedirectsAreRepliesAndAreNeverFollowed) {
  test::FakeHttpServer elsewhere([](const test::FakeRequest&) { return FakeAccountService::json(200, R"({"ok":1})"); });
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"POST", "/account/login", 307}, {"POST", "/account/register", 302}, {"PUT", "/account/sync/buckets/a", 303}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AccountFixture f;
    f.service.script(c.path, {FakeAccountService::json(c.status, R"({"detail":{"error":"moved"}})",
                                                       {{"Location", elsewhere.base_url() + "/landing"}})});
    auto r = exchange(f, {c.method, c.path, nlohmann::json{{"password", "hunter2"}}, "access-1", std::nullopt});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(f.service.requests(c.path).size(), 1u);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(AccountNetworkTest, AReplyPastTheCapIsABodyThatCouldNotBeRead) {
  // A well-formed answer padded past the cap, sent compressed.
  AccountFixture f;
  f.service.script("/account/profile", {test::padded_gzip_reply(R"({"a":1})", kJsonReplyCap + 1)});
  auto r = exchange(f, {"POST", "/account/profile", nlohmann::json::object(), std::nullopt, std::nullopt});
  ASSERT_FALSE(r) << r->body.dump().size();
  EXPECT_TRUE(r.error().text.starts_with("account_read_failed:")) << r.error().text;
}

TEST(AccountNetworkTest, FailuresBeforeSendingAreMarkedUnsent) {
  const int closed = test::free_loopback_port();
  struct Case {
    const char* name;
    std::string base;
    std::string text;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed), "account_network_failed:connection_refused"},
      {"plain http to a remote host", "http://account.test", "account_client_failed:insecure_endpoint"},
      {"unparsable base", "::nonsense", "account_client_failed:insecure_endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountFixture f;
    // A send would reach the fake: the insecure base must not be used at all.
    env::ScopedOverride env({{"ORV_TEST_CONNECT_TO", "account.test:80:127.0.0.1:" + std::to_string(f.service.port())}});
    f.state->endpoints.auth_api = c.base;
    auto r = exchange(f, {"POST", "/account/login", nlohmann::json{{"password", "hunter2"}}, std::nullopt, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_TRUE(r.error().request_not_sent);
    EXPECT_TRUE(f.service.requests().empty());
    auto lines = f.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["detail"]["request_not_sent"], true);
  }
}

TEST(AccountNetworkTest, TlsFailuresAreClassifiedFromTheVerifyResult) {
  auto fixture = test::TlsFixture::start("account.test");
  auto stranger = test::TlsFixture::start("account.test", "Stranger CA");
  if (!fixture || !stranger) GTEST_SKIP() << "no TLS fixture: " << (fixture ? stranger.error() : fixture.error());
  using std::chrono::hours;
  struct Case {
    const char* name;
    std::expected<test::TlsFixture::Issued, std::string> cert;
    std::string text;  // empty: the exchange succeeds
  } cases[] = {
      {"valid", fixture->issue("valid", "account.test", -hours(1), hours(24)), ""},
      {"expired", fixture->issue("expired", "account.test", -hours(48), -hours(24)),
       "account_network_failed:tls_certificate_expired"},
      {"not yet valid", fixture->issue("future", "account.test", hours(24), hours(48)),
       "account_network_failed:tls_not_yet_valid"},
      {"wrong host", fixture->issue("wrong", "other.test", -hours(1), hours(24)),
       "account_network_failed:tls_hostname_mismatch"},
      {"unknown CA", stranger->issue("stranger", "account.test", -hours(1), hours(24)),
       "account_network_failed:tls_unknown_issuer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.cert) << c.cert.error();
    AccountFixture f;
    f.service.script("/account/profile", {FakeAccountService::json(200, R"({"id":"u1"})")});
    auto front = test::TlsFront::start(f.service.port(), c.cert->cert_file, c.cert->key_file);
    ASSERT_TRUE(front) << front.error();
    env::ScopedOverride env({{"ORV_TEST_CA_FILE", fixture->ca_file()},
                             {"ORV_TEST_CONNECT_TO", "account.test:443:127.0.0.1:" + std::to_string((*front)->port())}});
    f.state->endpoints.auth_api = "https://account.test";
    auto r = exchange(f, {"GET", "/account/profile", std::nullopt, "access-1", std::nullopt});
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(f.service.requests().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_TRUE(r.error().request_not_sent);
    EXPECT_TRUE(f.service.requests().empty());
  }
}

TEST(AccountNetworkTest, ClassificationByNumbers) {
  struct Case {
    net::TransferFailure failure;
    const char* category;
  } cases[] = {
      {{7, 111, 0, false, true}, "connection_refused"},
      {{7, 113, 0, false, true}, "connect_error"},
      {{6, 0, 0, false, true}, "dns_error"},
      {{5, 0, 0, false, true}, "proxy_error"},
      {{28, 110, 0, true, false}, "timeout"},
      {{28, 0, 0, true, true}, "timeout"},
      {{56, 104, 0, false, false}, "connection_reset"},
      {{56, 0, 0, false, false}, "request_error"},
      {{35, 0, 0, false, true}, "tls_handshake_error"},
      {{60, 0, 20, false, true}, "tls_unknown_issuer"},
      {{60, 0, 26, false, true}, "tls_certificate_error"},
      {{97, 0, 0, false, true}, "proxy_error"},
      // An HTTP proxy's refused CONNECT arrives as a receive error.
      {{56, 0, 0, false, true, 0, 500}, "proxy_error"},
      {{56, 111, 0, false, true, 0, 403}, "proxy_error"},
  };
  for (const auto& c : cases) {
    nlohmann::json causes;
    EXPECT_EQ(classify_transfer_failure(c.failure, &causes), c.category)
        << c.failure.curl_code << "/" << c.failure.os_errno;
    EXPECT_EQ(causes.size(), 1u + (c.failure.os_errno ? 1u : 0u) + (c.failure.proxy_connect_status ? 1u : 0u));
  }
}

// Failures through real proxies on loopback. The target host is written
// "[::ffff:127.0.0.1]" (127.0.0.1 in its IPv6-mapped form), which the
// loopback-direct rule does not cover, so the exchange really crosses the
// proxy; nothing answers on the closed port.
TEST(AccountNetworkTest, ProxyFailuresAreClassifiedThroughRealProxies) {
  auto http_proxy = test::LoopbackProxy::start(test::LoopbackProxy::Kind::kHttp);
  auto socks_proxy = test::LoopbackProxy::start(test::LoopbackProxy::Kind::kSocks5);
  if (!http_proxy || !socks_proxy)
    GTEST_SKIP() << (http_proxy ? socks_proxy.error() : http_proxy.error());
  auto fixture = test::TlsFixture::start("account.test");
  auto stranger = test::TlsFixture::start("account.test", "Interception CA");
  if (!fixture || !stranger) GTEST_SKIP() << "no TLS fixture: " << (fixture ? stranger.error() : fixture.error());
  auto forged = stranger->issue("forged", "forged.test", -std::chrono::hours(1), std::chrono::hours(24));
  ASSERT_TRUE(forged) << forged.error();

  const std::string closed = std::to_string(test::free_loopback_port());
  const std::string gone_proxy = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  AccountFixture f;
  f.service.script("/account/profile", {FakeAccountService::json(200, R"({"id":"u1"})")});
  // Stands for a TLS-intercepting proxy: the tunnel ends at a peer whose
  // certificate comes from a CA the client does not trust.
  auto interceptor = test::TlsFront::start(f.service.port(), forged->cert_file, forged->key_file);
  ASSERT_TRUE(interceptor) << interceptor.error();
  struct Case {
    const char* name;
    std::string proxy;
    std::string base;
    std::string text;
  } cases[] = {
      {"HTTP proxy cannot reach the target", http_proxy->url(), "https://[::ffff:127.0.0.1]:" + closed,
       "account_network_failed:proxy_error"},
      {"SOCKS proxy cannot reach the target", socks_proxy->url(), "https://[::ffff:127.0.0.1]:" + closed,
       "account_network_failed:proxy_error"},
      {"no proxy listening", gone_proxy, "https://[::ffff:127.0.0.1]:" + closed,
       "account_network_failed:connection_refused"},
      {"tunnel to an intercepting peer", http_proxy->url(),
       "https://[::ffff:127.0.0.1]:" + std::to_string((*interceptor)->port()),
       "account_network_failed:tls_unknown_issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env::ScopedOverride env({{"ORV_TEST_CA_FILE", fixture->ca_file()},
                             {"ALL_PROXY", c.proxy}, {"all_proxy", std::nullopt},
                             {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                             {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                             {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
    f.state->endpoints.auth_api = c.base;
    auto r = exchange(f, {"GET", "/account/profile", std::nullopt, "access-1", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text) << http_proxy->log_text() << socks_proxy->log_text();
    EXPECT_TRUE(r.error().request_not_sent);
    auto lines = f.log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["detail"]["request_not_sent"], true);
  }
  EXPECT_TRUE(f.service.requests().empty());
  // The proxies were really crossed.
  EXPECT_NE(http_proxy->log_text().find("CONNECT"), std::string::npos) << http_proxy->log_text();
}

}  // namespace
}  // namespace orv::account
