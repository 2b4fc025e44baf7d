/*
 * Checks the merge by comparing whole output strings, so byte preservation, entry order and the
 * error entries are tested together. One table feeds pairs of bodies through the same symbol list,
 * and a second test probes the size limit from both sides.
 */
#include "backend/market/quote_merge.hpp"

#include <gtest/gtest.h>

namespace orv::market {
namespace {

http::Response part(std::string body, unsigned status = 200) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(QuoteMerge, KeepsElementsAsReceivedInRequestOrder) {
  // "A" stands twice and "B" comes before it, so each expected result shows request order and
  // repetition as well as the merge itself.
  const std::vector<std::string> symbols = {"B", "A", "C", "A"};
  struct Case {
    const char* name;
    std::string first, second;
    const char* merged;
  } cases[] = {
      {"both parts", R"({"s":"ok","d":[{"n":"A", "s":"ok","v":{"lp":1.50}}]})", R"({"d":[{"s":"ok","n":"B","v":{}}]})",
       R"({"d":[{"s":"ok","n":"B","v":{}},{"n":"A", "s":"ok","v":{"lp":1.50}},{"n":"C","s":"error"},{"n":"A", "s":"ok","v":{"lp":1.50}}],"s":"ok"})"},
      {"a later record wins", R"({"d":[{"n":"A","v":1}]})", R"({"d":[{"n":"A","v":2},{"n":"A","v":3}]})",
       R"({"d":[{"n":"B","s":"error"},{"n":"A","v":3},{"n":"C","s":"error"},{"n":"A","v":3}],"s":"ok"})"},
      {"errors and junk contribute nothing", R"({"s":"error","code":"account_login_required"})", "<html>",
       R"({"d":[{"n":"B","s":"error"},{"n":"A","s":"error"},{"n":"C","s":"error"},{"n":"A","s":"error"}],"s":"ok"})"},
      {"d not an array, n not a text", R"({"d":{"n":"A"}})", R"({"d":[{"n":1},"A",{"x":"A"},{"n":"C","v":0}]})",
       R"({"d":[{"n":"B","s":"error"},{"n":"A","s":"error"},{"n":"C","v":0},{"n":"A","s":"error"}],"s":"ok"})"},
      {"only the last d counts", R"({"d":[{"n":"A"}],"d":[{"n":"B"}]})", "",
       R"({"d":[{"n":"B"},{"n":"A","s":"error"},{"n":"C","s":"error"},{"n":"A","s":"error"}],"s":"ok"})"},
  };
  // The second part carries status 500 in every case, which shows that its elements count whatever
  // the status.
  for (const auto& c : cases)
    EXPECT_EQ(merge_quote_replies(part(c.first), part(c.second, 500), symbols), c.merged) << c.name;
}

TEST(QuoteMerge, BodiesOverFourMiBContributeNothing) {
  const std::string entry = R"({"d":[{"n":"A","s":"ok"}]})";
  // Trailing blanks are legal JSON white space. The entry has 26 bytes, so 4194278 blanks bring it
  // to exactly 4194304, and `over` differs by one byte only.
  std::string at_limit = entry + std::string(kQuoteMergeBodyLimit - entry.size(), ' ');
  std::string over = at_limit + " ";
  const std::vector<std::string> symbols = {"A"};
  EXPECT_EQ(merge_quote_replies(part(at_limit), part(""), symbols), R"({"d":[{"n":"A","s":"ok"}],"s":"ok"})");
  EXPECT_EQ(merge_quote_replies(part(over), part(""), symbols), R"({"d":[{"n":"A","s":"error"}],"s":"ok"})");
}

}  // namespace
}  // namespace orv::market
