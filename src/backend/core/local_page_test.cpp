#include "backend/core/local_page.hpp"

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
      {"cross-site\xC3\xA9", nullptr, false},  // not visible ASCII: present and foreign
      {"same-origin\xFF", "http://127.0.0.1:9001", false},
      {nullptr, "null", false},
      {nullptr, "NULL", false},
      {nullptr, "localhost:9001", false},
      {nullptr, "http://localhost:9001", true},
      {"same-site", "http://localhost:9002", false},  // a page of another local program
      {nullptr, "https://LOCALHOST", false},  // browsers send the host in lower case
      {nullptr, "http://[::1]:9001", true},
      {nullptr, "http://[0:0:0:0:0:0:0:1]", false},  // browsers send [::1]
      {nullptr, "http://127.0.0.2:9001", false},
      {nullptr, "http://evil.localhost", false},
      {nullptr, "http://localhost.evil.com", false},
      {nullptr, "orvanta://anything", false},
      {nullptr, "orvanta://orvanta.localhost", true},
      {nullptr, "http://orvanta.localhost", true},
      {nullptr, "http://example.com\xFF", false},  // not visible ASCII: present and foreign
      {nullptr, "http://127.0.0.1\xC2\xA0", false},
      {nullptr, "", false},
      {nullptr, "not a url", false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (c.site) h.add("Sec-Fetch-Site", c.site);
    if (c.origin) h.add("Origin", c.origin);
    EXPECT_EQ(is_local_page_request(h, 9001), c.local)
        << (c.site ? c.site : "-") << " " << (c.origin ? c.origin : "-");
  }
}

// Origins are judged as the text a browser sends, for the service on 9001:
// look-alikes that a lenient URL parser reads as a loopback host are refused,
// and so are the loopback names on other ports (other local programs).
TEST(LocalPageTest, OriginTable) {
  const std::pair<const char*, bool> cases[] = {
      // Accepted: each scheme and loopback host on the service's port, and the
      // shell's asset origin.
      {"http://127.0.0.1:9001", true},
      {"https://127.0.0.1:9001", true},
      {"http://localhost:9001", true},
      {"https://localhost:9001", true},
      {"http://[::1]:9001", true},
      {"https://[::1]:9001", true},
      {"http://orvanta.localhost", true},
      {"https://orvanta.localhost", true},
      {"orvanta://localhost", true},
      {"orvanta://127.0.0.1:9001", true},
      {"orvanta://orvanta.localhost:5173", true},
      // The loopback names on other ports, or on the scheme's default port.
      {"http://127.0.0.1", false},
      {"http://localhost:1", false},
      {"https://localhost:65535", false},
      {"http://[::1]", false},
      {"https://[::1]:443", false},
      {"http://127.0.0.1:9002", false},
      {"http://127.0.0.1:900", false},
      {"http://127.0.0.1:90011", false},
      {"http://127.0.0.1:09001", false},
      {"http://orvanta.localhost:9001", false},
      {"http://orvanta.localhost:5173", false},
      // Look-alike hosts.
      {"https://127.0.0.1.evil.example", false},
      {"http://[::1].evil.example", false},
      {"http://127.0.0.1x", false},
      {"http://127.0.0.1a.com", false},
      {"http://127.0.0.1:80.evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://localhost:9001.evil.example", false},
      {"http://evil.orvanta.localhost", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://evil.example@127.0.0.1", false},
      {"http://evil.example#@127.0.0.1", false},
      // Upper-case schemes and hosts: never a browser's serialisation.
      {"HTTP://127.0.0.1", false},
      {"Https://localhost", false},
      {"ORVANTA://localhost", false},
      {"http://LocalHost", false},
      // Trailing dots, paths, queries, fragments, user information.
      {"http://localhost.", false},
      {"http://127.0.0.1.", false},
      {"http://localhost.:9001", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:9001/", false},
      {"http://127.0.0.1/x", false},
      {"http://127.0.0.1?x", false},
      {"http://127.0.0.1#x", false},
      {"http://user@127.0.0.1", false},
      {"http://user:pw@localhost:9001", false},
      // Other spellings of the loopback addresses.
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::1%25lo]", false},
      {"http://::1", false},
      {"http://[::1", false},
      {"http://2130706433", false},
      {"http://0x7f.0.0.1", false},
      {"http://127.1", false},
      {"http://127.0.0.2", false},
      // Ports.
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:99999", false},
      {"http://127.0.0.1:090", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:+80", false},
      {"http://127.0.0.1: 80", false},
      {"http://127.0.0.1:80 ", false},
      {"http://127.0.0.1:8x", false},
      {"http://127.0.0.1::80", false},
      {"http://127.0.0.1:80:80", false},
      // Schemes and separators.
      {"ftp://127.0.0.1", false},
      {"ws://localhost", false},
      {"file://", false},
      {"http:127.0.0.1", false},
      {"http:/127.0.0.1", false},
      {"http:///127.0.0.1", false},
      {"//127.0.0.1", false},
      {" http://127.0.0.1", false},
      {"http://127.0.0.1\t", false},
      {"null", false},
      {"", false},
      // Bytes outside ASCII.
      {"http://127.0.0.1\xFF", false},
      {"http://l\xC3\xB6" "calhost", false},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1", false},  // full-width digits
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(is_local_page_origin(origin, 9001), ok) << origin;
  // A browser leaves the scheme's default port out of the origin.
  EXPECT_TRUE(is_local_page_origin("http://127.0.0.1", 80));
  EXPECT_FALSE(is_local_page_origin("http://127.0.0.1:80", 80));
  EXPECT_FALSE(is_local_page_origin("https://127.0.0.1", 80));
  EXPECT_TRUE(is_local_page_origin("https://localhost", 443));
  EXPECT_FALSE(is_local_page_origin("http://localhost", 443));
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
