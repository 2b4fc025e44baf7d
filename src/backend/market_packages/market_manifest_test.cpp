#include "backend/market_packages/market_manifest.hpp"

#include <gtest/gtest.h>

#include "backend/core/http_client.hpp"
#include "support/compressed_reply.hpp"
#include "support/fake_http_server.hpp"
#include "support/run_task.hpp"
#include "platform/http_status_text.hpp"

namespace orv::market {
namespace {

TEST(MarketManifest, ReadsObjectsAndArraysAndRefusesBadMembers) {
  struct Case {
    std::string_view json;
    bool ok;
    const char* error_part;  // for refusals
  };
  const Case cases[] = {
      {R"({})", true, ""},
      {R"({"version":"v1","files":[{"file":"a.json.gz","bytes":12,"sha256":"ab","extra":null}],"other":1})", true, ""},
      {R"(["v1","p",null])", false, "updated_at"},          // null is not absent
      {R"(["v1","p","t",[["a.json.gz","c","o","ab",5]]])", true, ""},
      {R"(["v1","p","t",[],"more"])", false, "invalid length"},
      {R"({"files":[{"bytes":3}]})", false, "missing field `file`"},
      {R"({"files":[{"file":"a","bytes":-1}]})", false, "bytes"},
      {R"({"files":[{"file":"a","bytes":1.5}]})", false, "bytes"},
      {R"({"files":[{"file":"a","bytes":"3"}]})", false, "bytes"},
      {R"({"files":[{"file":"a","file":"b"}]})", false, "duplicate field `file`"},
      {R"({"version":"a","version":"b"})", false, "duplicate field `version`"},
      {R"({"version":1})", false, "version"},
      {R"({} x)", false, ""},
      {R"("text")", false, "expected manifest"},
      // One whole text: no byte-order mark before it, no NUL (where the parser stops) after it.
      {"\xEF\xBB\xBF{}", false, "byte-order mark"},
      {std::string_view("{}\0{\"version\":1}", 16), false, "NUL byte"},
  };
  for (const auto& c : cases) {
    auto m = parse_market_manifest(c.json);
    EXPECT_EQ(m.has_value(), c.ok) << c.json;
    if (!c.ok && !m) {
      EXPECT_NE(m.error().message.find(c.error_part), std::string::npos) << m.error().message;
    }
  }
  auto m = parse_market_manifest(R"(["v1","p","t",[["a.json.gz","c","o","ab",5]]])");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].object_key, "o");
  EXPECT_EQ(m->files[0].bytes, 5u);
  auto short_item = parse_market_manifest(R"({"files":[["a.json.gz"]]})");
  ASSERT_TRUE(short_item);
  EXPECT_EQ(short_item->files[0].bytes, 0u);
}

TEST(MarketManifest, FindsItemsExactlyAndWorksOutObjectKeys) {
  MarketManifest m;
  m.files = {{"a.json.gz", "", "", "1", 1}, {"a.json.gz", "", "", "2", 2}};
  EXPECT_EQ(find_manifest_item(m.files, "a.json.gz")->sha256, "1");
  EXPECT_FALSE(find_manifest_item(m.files, "A.json.gz"));
  EXPECT_FALSE(find_manifest_item(m.files, " a.json.gz"));

  struct Case {
    const char* cos_key;
    const char* object_key;
    const char* prefix;
    const char* key;
  };
  const Case cases[] = {
      {"  ", " obj/a ", "", "obj/a"},
      {" cos/a ", "obj/a", "v", "cos/a"},
      {"", "", "/", "market/packages/a.json.gz"},
      {"", "", " //v2/ ", "v2/a.json.gz"},
      {"", "", "", "market/packages/a.json.gz"},
  };
  for (const auto& c : cases) {
    MarketManifest manifest;
    manifest.version_prefix = c.prefix;
    MarketManifestItem item{"a.json.gz", c.cos_key, c.object_key, "", 1};
    EXPECT_EQ(manifest_object_key(manifest, item), c.key);
  }
}

TEST(MarketManifest, GrantRepliesAndRequestPieces) {
  EXPECT_EQ(market_grant_url("https://a.example///"), "https://a.example/downloads/market/grant");
  EXPECT_EQ(market_grant_url("https://a.example"), "https://a.example/downloads/market/grant");
  EXPECT_EQ(market_grant_body("k", "f", "1.2"),
            R"({"client_version":"1.2","items":[{"file":"f","key":"k"}],"reason":"market_package_refresh"})");

  auto two = parse_market_grant_response(R"({"grants":[{"key":"k2","url":"u2"},{"key":"k1","url":"u1"}]})");
  ASSERT_TRUE(two);
  EXPECT_EQ(*choose_grant_url(*two, "k1"), "u1");
  EXPECT_EQ(*choose_grant_url(*two, "k3"), "u2");
  auto empty_first = parse_market_grant_response(R"({"grants":[["k1",""],["k2","u2"]]})");
  ASSERT_TRUE(empty_first);
  EXPECT_EQ(*choose_grant_url(*empty_first, "k1"), "u2");
  for (const char* none : {R"({"grants":[]})", R"({})", R"({"other":[1]})"}) {
    auto r = parse_market_grant_response(none);
    ASSERT_TRUE(r) << none;
    EXPECT_EQ(choose_grant_url(*r, "k").error().message, "market_grant_missing_url");
  }
  for (const char* bad : {R"({"grants":[{"key":"k"}]})", R"({"grants":[]} trailing)", R"({"grants":[{"key":1,"url":"u"}]})"})
    EXPECT_FALSE(parse_market_grant_response(bad)) << bad;

  EXPECT_EQ(http::status_with_reason(200), "200 OK");
  EXPECT_EQ(http::status_with_reason(299), "299 <unknown status code>");
  std::string long_body;
  for (int i = 0; i < 500; ++i) long_body += "\xe4\xb8\xad";  // 中
  EXPECT_EQ(leading_text(long_body, 240).size(), 240u * 3);
  EXPECT_EQ(leading_text("a\xff" "b", 240), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(scrub_url("failed for https://h.example/obj?sig=s and https://h.example/obj",
                      "https://h.example/obj?sig=s"),
            "failed for <url> and <url>");
}

// Repeated names count only where a record reads them.
TEST(MarketManifest, RepeatedNamesCountOnlyInReadMembers) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"extra":{"a":1,"a":2},"files":[]})", true},
      {R"({"extra":1,"extra":2})", true},
      {R"({"files":[{"file":"a","meta":{"x":1,"x":2},"note":1,"note":2}]})", true},
      {R"({"other":[{"file":"a","file":"b"}]})", true},
      {R"(["v","p","u",[{"file":"a","ignored":[{"k":1,"k":1}]}]])", true},
      {R"({"version":"1","version":"2"})", false},
      {R"({"files":[],"files":[]})", false},
      {R"({"files":[{"file":"a","file":"b"}]})", false},
      {R"({"files":[{"file":"a"},{"file":"b","bytes":1,"bytes":2}]})", false},
      {R"(["v","p","u",[{"file":"a","sha256":"x","sha256":"y"}]])", false},
  };
  for (const auto& c : cases) {
    auto m = parse_market_manifest(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text << (m ? "" : ": " + m.error().message);
    if (!c.ok && !m) EXPECT_TRUE(m.error().message.starts_with("duplicate field `")) << m.error().message;
  }
  EXPECT_TRUE(parse_market_grant_response(R"({"grants":[{"key":"k","url":"u","x":1,"x":2}],"y":0,"y":0})"));
  EXPECT_FALSE(parse_market_grant_response(R"({"grants":[{"key":"k","url":"u","url":"v"}]})"));
  EXPECT_FALSE(parse_market_grant_response(R"({"grants":[],"grants":[]})"));
}

// The whole request against a service whose replies break off mid-body.
TEST(MarketManifest, GrantRequestTellsCutBodiesByStatus) {
  struct Case {
    int status;
    std::string body;
    std::size_t cut_at;
    std::string error;  // the whole message, or its beginning when it ends in '*'
  } cases[] = {
      {500, "server broke", 3, "market_grant_http_500: "},
      {404, "gone", std::string::npos, "market_grant_http_404: gone"},
      {200, R"({"grants":[{"key":"k","url":"u"}]})", 5, "market_grant_json status=200 OK: *"},
      {200, R"({"grants":[{"key":"k","url":"u"}]})", std::string::npos, ""},
  };
  // A grant padded past the cap, sent compressed.
  const std::string past_cap =
      test::padded_gzip_reply(R"({"grants":[{"key":"k","url":"u"}]})", kSmallReplyCap + 1).body;
  const std::string tail = "reply larger than " + std::to_string(kSmallReplyCap) + " bytes";
  const Case compressed[] = {
      {200, past_cap, std::string::npos, "market_grant_json status=200 OK: " + tail},
      {500, past_cap, std::string::npos, "market_grant_http_500: "},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(compressed), std::end(compressed));
  for (const auto& c : all) {
    test::FakeHttpServer server([&](const test::FakeRequest&) {
      test::FakeReply reply{c.status, "", {{"Content-Type", "application/json"}}, c.body};
      if (c.body == past_cap) reply.headers.push_back({"Content-Encoding", "gzip"});
      reply.truncate_body_at = c.cut_at;
      return reply;
    });
    auto holder = *HttpClientHolder::create(fresh_client_builder);
    auto got = test::run_task([&] {
      return market_grant_request(*holder, server.base_url() + "/", "k", "manifest.json", "1.0");
    });
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, "u");
      continue;
    }
    ASSERT_FALSE(got) << c.status;
    if (c.error.ends_with('*'))
      EXPECT_TRUE(got.error().message.starts_with(c.error.substr(0, c.error.size() - 1))) << got.error().message;
    else
      EXPECT_EQ(got.error().message, c.error);
  }
  // Nothing listening: no reply at all.
  auto holder = *HttpClientHolder::create(fresh_client_builder);
  auto refused = test::run_task([&] {
    return market_grant_request(*holder, "http://127.0.0.1:1", "k", "manifest.json", "1.0");
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("market_grant_network: ")) << refused.error().message;
}

}  // namespace
}  // namespace orv::market
