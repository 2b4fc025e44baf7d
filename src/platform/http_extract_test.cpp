#include "platform/http_extract.hpp"

#include <gtest/gtest.h>

namespace orv::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(HttpExtractTest, ParseQueryTable) {
  const std::pair<const char*, Pairs> cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a=1&", {{"a", "1"}}},  // empty pieces skipped
      {"flag&x=", {{"flag", ""}, {"x", ""}}},
      {"k=a=b", {{"k", "a=b"}}},  // split at the first '='
      {"q=a+b%2Bc", {{"q", "a b+c"}}},
      {"code=HSIL8&code=MHIL8", {{"code", "HSIL8"}, {"code", "MHIL8"}}},  // order kept
      {"x=%E4%B8%AD%", {{"x", "\xE4\xB8\xAD%"}}},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(parse_query(raw), want) << raw;
}

TEST(HttpExtractTest, RejectionTexts) {
  EXPECT_EQ(json_syntax_rejection("expected value at line 1 column 1").body,
            "Failed to parse the request body as JSON: expected value at line 1 column 1");
  EXPECT_EQ(json_syntax_rejection("x").status, 400u);
  EXPECT_EQ(json_data_rejection("missing field `a`").body,
            "Failed to deserialize the JSON body into the target type: missing field `a`");
  EXPECT_EQ(json_data_rejection("x").status, 422u);
  EXPECT_EQ(query_rejection("missing field `symbol`").body,
            "Failed to deserialize query string: missing field `symbol`");
  EXPECT_EQ(query_rejection("x").status, 400u);
  EXPECT_EQ(*body_limit_rejection().headers.find("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace orv::http
