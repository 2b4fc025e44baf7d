#include "update_platform/update_manifest.hpp"

#include <gtest/gtest.h>

#include "backend/diagnostics/smoothness_telemetry.hpp"
#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"

namespace orv::update {
namespace {

const std::string& app_key() { return this_platform_keys().preferred; }
const std::string& plain_key() { return this_platform_keys().fallback; }

TEST(UpdateManifestReader, StrictRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // a part of the description; empty: accepted
  } cases[] = {
      {"unknown members at both levels; object notes in an entry", R"({"version":"1","channel":{"x":[1]},
        "platforms":{"k":{"url":"u","notes":{"zh":"x"},"extra":null,"size_bytes":null}}})", ""},
      {"manifest notes must be text", R"({"version":"1","notes":{"a":1},"platforms":{}})", "invalid type: map"},
      {"missing platforms", R"({"version":"1"})", "missing field `platforms`"},
      {"missing version", R"({"platforms":{}})", "missing field `version`"},
      {"missing url", R"({"version":"1","platforms":{"k":{"signature":"s"}}})", "missing field `url`"},
      {"repeated manifest member", R"({"version":"1","version":"2","platforms":{}})", "duplicate field `version`"},
      {"repeated entry member", R"({"version":"1","platforms":{"k":{"url":"u","sha256":"a","sha256":"b"}}})",
       "duplicate field `sha256`"},
      {"negative size", R"({"version":"1","platforms":{"k":{"url":"u","size_bytes":-1}}})", "integer `-1`"},
      {"fractional size", R"({"version":"1","platforms":{"k":{"url":"u","size_bytes":1.5}}})", "1.5"},
      {"version as a number", R"({"version":1,"platforms":{}})", "invalid type: integer `1`"},
      {"trailing text", R"({"version":"1","platforms":{}} x)", "trailing"},
      {"not an object", R"(["1",{}])", "invalid type"},
      {"not JSON", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_update_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kManifestInvalid);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

TEST(UpdateManifestReader, ValuesAndRepeatedPlatformKeys) {
  auto r = parse_update_manifest(R"( {"version":"0.1.68","notes":null,"pub_date":"2026-01-02",
      "platforms":{"k":{"url":"first"},"k":{"url":"second","version":null,"size_bytes":18446744073709551615,
      "sha256":"AB","signature":"c2ln","notes":"text"}}} )");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, "0.1.68");
  EXPECT_FALSE(r->notes);
  EXPECT_EQ(r->pub_date, "2026-01-02");
  ASSERT_EQ(r->platforms.size(), 1u);
  const UpdatePlatform& p = r->platforms.at("k");
  EXPECT_EQ(p.url, "second");
  EXPECT_FALSE(p.version);
  EXPECT_EQ(p.size_bytes, 18446744073709551615ull);
  EXPECT_EQ(p.sha256, "AB");
  EXPECT_EQ(p.signature, "c2ln");
  ASSERT_TRUE(p.notes);
  EXPECT_EQ(p.notes->as_string(), "text");
}

UpdatePlatform entry(std::string url, std::optional<std::string> signature = "sig",
                     std::optional<std::string> version = std::nullopt) {
  UpdatePlatform p;
  p.url = std::move(url);
  p.signature = std::move(signature);
  p.version = std::move(version);
  return p;
}

TEST(UpdatePlatformSelect, PreferenceUsabilityAndVersionFallback) {
  struct Case {
    const char* name;
    std::string manifest_version;
    std::map<std::string, UpdatePlatform> platforms;
    std::optional<std::string> url;  // nothing: no selection
    std::string version;
  } cases[] = {
      {"manifest version lent when only this build is listed", "0.1.68",
       {{plain_key(), entry("https://c/Orvanta.tar.gz")}}, "https://c/Orvanta.tar.gz", "0.1.68"},
      {"another platform's key blocks the lent version", "0.1.68",
       {{plain_key(), entry("https://c/Orvanta.tar.gz")}, {"windows-x86_64-nsis", entry("https://c/w.exe")}},
       std::nullopt, ""},
      {"a version in the URL is used even beside other keys", "9.9.9",
       {{plain_key(), entry("https://c/orvanta_0.2.1_x.tar.gz")}, {"darwin-aarch64", entry("https://c/m")}},
       "https://c/orvanta_0.2.1_x.tar.gz", "0.2.1"},
      {"blank signature passes the preferred entry over", "0.1.68",
       {{app_key(), entry("https://c/app", "   ")}, {plain_key(), entry("https://c/plain")}}, "https://c/plain",
       "0.1.68"},
      {"blank url passes the preferred entry over", "0.1.68",
       {{app_key(), entry(" ", "sig")}, {plain_key(), entry("https://c/plain")}}, "https://c/plain", "0.1.68"},
      {"preferred entry wins, its own version trimmed", "0.1.67",
       {{app_key(), entry("https://c/app", "sig", " 1.2.0 ")}, {plain_key(), entry("https://c/plain")}},
       "https://c/app", "1.2.0"},
      {"missing signature", "0.1.68", {{plain_key(), entry("https://c/p", std::nullopt)}}, std::nullopt, ""},
      {"no platforms", "0.1.68", {}, std::nullopt, ""},
      {"only other platforms", "0.1.68", {{"darwin-aarch64", entry("https://c/1.0.0/x_2.0.0_.tgz")}}, std::nullopt,
       ""},
      {"nothing resolves a version", " ", {{plain_key(), entry("https://c/orvanta.tar.gz", "s", "  ")}},
       std::nullopt, ""},
      // White space is Unicode's: ideographic, no-break and em spaces too.
      {"a signature of Unicode blanks passes the preferred entry over", "0.1.68",
       {{app_key(), entry("https://c/app", "\u3000\u2003")}, {plain_key(), entry("https://c/plain")}},
       "https://c/plain", "0.1.68"},
      {"a url of Unicode blanks passes the preferred entry over", "0.1.68",
       {{app_key(), entry("\u00a0", "sig")}, {plain_key(), entry("https://c/plain")}}, "https://c/plain",
       "0.1.68"},
      {"the entry's version trimmed of Unicode blanks", "0.1.67",
       {{app_key(), entry("https://c/app", "sig", "\u3000 1.2.0\u00a0")}}, "https://c/app", "1.2.0"},
      {"the lent manifest version trimmed of Unicode blanks", "\u20030.1.68\u3000",
       {{plain_key(), entry("https://c/Orvanta.tar.gz")}}, "https://c/Orvanta.tar.gz", "0.1.68"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest m;
    m.version = c.manifest_version;
    m.platforms = c.platforms;
    auto s = update_platform_select(m);
    ASSERT_EQ(s.has_value(), c.url.has_value());
    if (!s) continue;
    EXPECT_EQ(s->url, *c.url);
    EXPECT_EQ(s->version, c.version);
    EXPECT_FALSE(s->signature.empty());
  }
}

TEST(VersionIsNewer, SemanticPrecedenceThenDigitRuns) {
  struct Case {
    const char* candidate;
    const char* reference;
    bool newer;
  } cases[] = {
      {"v0.1.68", "0.1.67", true},       {"0.1.67", "0.1.67", false},       {"1.2.3", "1.2.3-rc.1", true},
      {"1.2.3-beta.2", "1.2.3-beta.11", false}, {"1.2.3-beta.11", "1.2.3-beta.2", true},
      {"1.2.3+b2", "1.2.3+b1", false},   {"1.10", "1.9.9", true},           {"1.2.3.1", "1.2.3", true},
      {"abc", "0.0.0", false},           {"V2.0.0", "1.0.0", true},         {" vv1.0.1 ", "1.0.0", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false}, {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-rc.1", "1.0.0-beta", true}, {"01.2.3", "1.2.2", true},        // not semver: digit runs
      {"1.2", "1.2.0", false},           {"99999999999999999999.0.0", "1.0.0", false},  // too large: 0
      {"0.1.68", "v0.1.68", false},
      // Trimmed of Unicode white space, then read as semantic versions (by
      // digit runs, 1.2.3 would not be newer than 1.2.3-rc.1).
      {"\u30001.2.3\u00a0", "1.2.3-rc.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_is_newer(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
  }
}

TEST(UpdateEndpointSetting, VariableTrimmedElseBuiltIn) {
  const auto builtin = [] {
    env::ScopedOverride o({{"ORVANTA_UPDATE_ENDPOINT", std::nullopt}});
    return update_endpoint_setting();
  }();
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->starts_with("https://"));
  EXPECT_TRUE(builtin->ends_with("/app/update/latest"));
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {{"  http://127.0.0.1:1/m?x=1 \n", "http://127.0.0.1:1/m?x=1"},
               {"\u3000http://127.0.0.1:1/m\u00a0\u2003", "http://127.0.0.1:1/m"},
               {"\u3000\u00a0", *builtin},
               {" ", *builtin},
               {std::string("http://\xc0/"), *builtin},
               {std::nullopt, *builtin}};
  for (const auto& c : cases) {
    env::ScopedOverride o({{"ORVANTA_UPDATE_ENDPOINT", c.value}});
    EXPECT_EQ(update_endpoint_setting(), c.expected);
  }
}

TEST(FetchUpdateManifest, StatusTransportAndFormatFailures) {
  test::FakeHttpServer server([](const test::FakeRequest& req) {
    test::FakeReply reply;
    if (req.target == "/ok") reply.body = R"({"version":"0.1.68","platforms":{}})";
    else if (req.target == "/304") reply.status = 304;
    else if (req.target == "/500") reply.status = 500, reply.reason = "Oops";
    else if (req.target == "/500-slow-body") {
      // The head at once, then a body that takes far longer than the fetch's
      // limit: the status alone decides, before any of the body is awaited.
      reply.status = 500;
      reply.body = std::string(1000, 'x');
      reply.dribble_bytes = 1;
      reply.dribble_delay = std::chrono::milliseconds(100);
    }
    else if (req.target == "/799") reply.status = 799;
    else if (req.target == "/bad") reply.body = R"({"version":"0.1.68"})";
    else reply.status = 404;
    return reply;
  });
  auto ok = fetch_update_manifest(server.base_url() + "/ok");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->version, "0.1.68");
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().front().header("cache-control"), "no-cache");

  struct Case {
    std::string endpoint;
    std::string message;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {server.base_url() + "/304", "读取更新清单失败 HTTP 304 Not Modified"},
      {server.base_url() + "/500", "读取更新清单失败 HTTP 500 Internal Server Error"},
      {server.base_url() + "/500-slow-body", "读取更新清单失败 HTTP 500 Internal Server Error"},
      {server.base_url() + "/404", "读取更新清单失败 HTTP 404 Not Found"},
      {server.base_url() + "/799", "读取更新清单失败 HTTP 799 <unknown status code>"},
      {server.base_url() + "/bad", "更新清单格式异常: "},
      {"not a url", "读取更新清单失败: "},
  };
  for (const auto& c : cases) {
    auto r = fetch_update_manifest(c.endpoint);
    ASSERT_FALSE(r) << c.endpoint;
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  auto bad = fetch_update_manifest(server.base_url() + "/bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("missing field `platforms`"), std::string::npos);
}

TEST(FetchUpdateManifest, AManifestPastTheReadersLimitIsRefusedWhileItArrives) {
  // A valid manifest padded to one byte past the limit, sent compressed: small
  // on the wire, and the body must stop growing at the limit.
  std::string text = R"({"version":"0.1.68","platforms":{}})";
  text.resize(std::size_t{64} << 20, ' ');
  test::FakeReply at_limit{200, "", {{"Content-Encoding", "gzip"}}, *diagnostics::gzip_compress(text)};
  text.push_back(' ');
  test::FakeReply past_limit{200, "", {{"Content-Encoding", "gzip"}}, *diagnostics::gzip_compress(text)};
  text.clear();
  text.shrink_to_fit();
  test::FakeHttpServer server(
      [&](const test::FakeRequest& req) { return req.target == "/at" ? at_limit : past_limit; });
  auto at = fetch_update_manifest(server.base_url() + "/at");
  ASSERT_TRUE(at) << at.error().message;
  auto past = fetch_update_manifest(server.base_url() + "/past");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "更新清单格式异常: document larger than 64 MiB");
}

}  // namespace
}  // namespace orv::update
