#include "backend/local_page.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(LocalPageTest, RequestTable) {
  struct Case {
    const char* site;    // nullptr: absent
    const char* origin;  // nullptr: absent
    bool local;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"CROSS-SITE", "http://127.0.0.1:9001", false},
      {"cross-site", nullptr, false},
      {"same-site", "https://example.com", false},
      {"same-origin", "http://127.0.0.1:9001", true},
      {"none", nullptr, true},
      {"cross-site\xC3\xA9", nullptr, true},  // not visible ASCII: ignored
      {nullptr, "null", false},
      {nullptr, "NULL", false},
      {nullptr, "localhost:9001", false},
      {nullptr, "http://localhost:9001", true},
      {nullptr, "https://LOCALHOST", true},
      {nullptr, "http://[::1]:9001", true},
      {nullptr, "http://[0:0:0:0:0:0:0:1]", true},
      {nullptr, "http://127.0.0.2:9001", false},
      {nullptr, "http://evil.localhost", false},
      {nullptr, "http://localhost.evil.com", false},
      {nullptr, "orvanta://anything", true},
      {nullptr, "http://orvanta.localhost", true},
      {nullptr, "http://example.com\xFF", true},  // not visible ASCII: treated as missing
      {nullptr, "not a url", false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.site) h.add("Sec-Fetch-Site", c.site);
    if (c.origin) h.add("Origin", c.origin);
    EXPECT_EQ(is_local_page_request(h), c.local)
        << (c.site ? c.site : "-") << " " << (c.origin ? c.origin : "-");
  }
}

TEST(LocalPageTest, HostTable) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:9001", true},  {"localhost:9001", true}, {"LocalHost:9001", true},
      {"[::1]:9001", true},      {"127.0.0.1", false},     {"127.0.0.1:9002", false},
      {"evil.com:9001", false},  {"127.0.0.1:90011", false}, {"", false},
      {"x127.0.0.1:9001", false}, {"[::1]", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(is_loopback_host(host, 9001), ok) << host;
}

}  // namespace
}  // namespace orv
