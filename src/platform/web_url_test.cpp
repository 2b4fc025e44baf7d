// The web address reader against what a web view really hands over: raw
// characters a browser keeps are encoded after the authority, the authority
// itself is never rewritten, and text without a scheme stays unreadable.
#include "platform/web_url.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(WebUrl, RawCharactersAfterTheAuthorityAreEncodedAndTheAuthorityIsKept) {
  struct Row {
    const char* text;
    const char* encoded;
    const char* host;
    const char* port;
  };
  const Row rows[] = {
      {"https://example.com/?q={x}", "https://example.com/?q=%7Bx%7D", "example.com", ""},
      {"https://example.com/a|b", "https://example.com/a%7Cb", "example.com", ""},
      {"https://example.com/x?a[0]=1`", "https://example.com/x?a%5B0%5D=1%60", "example.com", ""},
      {"http://127.0.0.1:9001/#/chart", "http://127.0.0.1:9001/#/chart", "127.0.0.1", "9001"},
      {"http://127.0.0.1:9001/index.html#a#b", "http://127.0.0.1:9001/index.html#a%23b", "127.0.0.1", "9001"},
      {"http://127.0.0.1:9001/?q=中", "http://127.0.0.1:9001/?q=%E4%B8%AD", "127.0.0.1", "9001"},
      {"http://127.0.0.1:9001/a b", "http://127.0.0.1:9001/a%20b", "127.0.0.1", "9001"},
      {"http://127.0.0.1:9001/p?x=%E4%B8%AD&y=50%", "http://127.0.0.1:9001/p?x=%E4%B8%AD&y=50%25", "127.0.0.1",
       "9001"},
      {"http://127.0.0.1:9001/workspace?state={a}", "http://127.0.0.1:9001/workspace?state=%7Ba%7D", "127.0.0.1",
       "9001"},
      {"http://[::1]:9001/x", "http://[::1]:9001/x", "[::1]", "9001"},
      {"about:blank", "about:blank", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto u = read_web_url(row.text);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->buffer(), row.encoded);
    EXPECT_EQ(u->encoded_host(), row.host);
    EXPECT_EQ(u->port(), row.port);
  }
}

TEST(WebUrl, TextWithoutASchemeOrWithABrokenAuthorityStaysUnreadable) {
  for (const char* bad : {"", "/chart", "not a url", "1http://x/", "://x/", "http://exa mple.com/",
                          "http://example.com{x}/", "http://127.0.0.1:9001\\@evil.example/"}) {
    SCOPED_TRACE(bad);
    auto u = read_web_url(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().code, "url_invalid");
  }
}

TEST(WebUrl, SchemeComesFromTheTextLowerCased) {
  EXPECT_EQ(web_url_scheme("HTTPS://example.com/?q={x}"), "https");
  EXPECT_EQ(web_url_scheme("blob:http://127.0.0.1/x"), "blob");
  EXPECT_EQ(web_url_scheme("no scheme: here"), "");
  EXPECT_EQ(web_url_scheme("/path:x"), "");
  EXPECT_EQ(web_url_scheme(":x"), "");
}

TEST(WebUrl, PortIsReadWholeOrRefused) {
  struct Row {
    const char* url;
    std::optional<std::uint16_t> port;  // when it reads
    bool reads;
  } rows[] = {
      {"http://h/", std::nullopt, true},
      {"http://h:/", std::nullopt, true},
      {"http://h:0", 0, true},
      {"http://h:080", 80, true},
      {"http://h:0000065535", 65535, true},
      {"http://h:65536", std::nullopt, false},
      {"http://h:99999", std::nullopt, false},
      {"http://h:184467440737095516160", std::nullopt, false},
  };
  for (const auto& r : rows) {
    const auto u = read_web_url(r.url);
    ASSERT_TRUE(u) << r.url;
    const auto port = url_port(*u);
    ASSERT_EQ(port.has_value(), r.reads) << r.url;
    if (port) EXPECT_EQ(*port, r.port) << r.url;
  }
}

}  // namespace
}  // namespace orv
