#include "backend/data/history_data_server.hpp"

#include <gtest/gtest.h>

#include "platform/environment.hpp"

namespace orv::history {
namespace {

TEST(DataServerRequests, UrlsCarryTheToken) {
  struct Case {
    std::optional<std::string> token;
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {std::nullopt, "https://data.example///", "///a/b", "https://data.example/a/b?token=blue-hatch"},
      {"a b&c", "https://data.example/", "/manifest/symbol?symbol=600000",
       "https://data.example/manifest/symbol?symbol=600000&token=a%20b%26c"},
      {"", "https://unused", "http://other/x?y=1", "http://other/x?y=1&token="},
  };
  for (const Case& c : cases) {
    env::ScopedOverride setting({{"ORV_DATA_SERVER_TOKEN", c.token}});
    EXPECT_EQ(data_server_url(c.base, c.path), c.url);
  }
}

TEST(DataServerRequests, TimeoutSetting) {
  struct Case {
    std::optional<std::string> text;
    int seconds;
  } cases[] = {{std::nullopt, 5}, {"", 5}, {"+", 5}, {"abc", 5}, {"-3", 5}, {"0", 1}, {"+12", 12},
               {"99999999999999999999999", 5}};
  for (const Case& c : cases) {
    env::ScopedOverride setting({{"ORV_DATA_SERVER_TIMEOUT", c.text}});
    EXPECT_EQ(data_server_timeout().count(), c.seconds) << c.text.value_or("(unset)");
  }
}

TEST(DataServerRequests, StatusFailuresNameTheUrlWithoutItsQuery) {
  struct Case {
    unsigned status;
    const char* text;
  } cases[] = {
      {404, "server_package_http_status: HTTP status client error (404 Not Found) for url (https://d/x)"},
      {503, "server_package_http_status: HTTP status server error (503 Service Unavailable) for url (https://d/x)"},
      {499, "server_package_http_status: HTTP status client error (499) for url (https://d/x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(data_server_status_failure(c.status, "https://d/x?token=secret"), c.text);
}

}  // namespace
}  // namespace orv::history
