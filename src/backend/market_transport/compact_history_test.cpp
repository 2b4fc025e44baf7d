/*
 * Checks the expansion of compact history replies by building JSON text, running it through
 * expand_compact_history and examining the body, flag, summary or error code that comes back.
 * Small helpers wrap a compact object into a reply or generate replies of a chosen size, and the
 * tests feed them valid, malformed, oversized and deliberately awkward input. The strict reader
 * serves as the reference: handwritten, deeply nested and random replies go through both entry
 * points and must give the same outcome. Size and work limits are checked on both readers too. The
 * tests share no mutable state, so they can run in any order.
 */
#include "backend/market_transport/compact_history.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::market_transport {
namespace {

using nlohmann::json;

// Failure is recorded without stopping the test, and a null JSON value is returned. Indexing that
// null by name yields further nulls, so the caller's comparisons fail normally instead of reading
// a missing result.
json compact_test_expand_ok(const std::string& reply) {
  auto r = expand_compact_history(reply);
  EXPECT_TRUE(r) << reply << " -> " << (r ? "" : r.error().code);
  if (!r) return nullptr;
  return json::parse(r->body);
}

// `rest` must hold at least one member, because a comma always follows it. `compact` is pasted in
// as raw text, so a test can pass something that is not an object.
std::string compact_test_reply(const std::string& compact, const std::string& rest = R"("s":"ok")") {
  return "{" + rest + R"(,"ov_compact":)" + compact + "}";
}

// Shows how the price columns combine, in scaled integers. The closes run 950, 975, 900 and the
// opens are close plus offset: 900, 950, 900. A high is the larger of open and close plus its
// offset, so bar 0 gives 950 + 20 = 970, or 9.7. A low is the smaller of the two minus its offset,
// so bar 0 gives 900 - 10 = 890, or 8.9.
TEST(CompactHistoryTest, WorkedExampleDecodesTimesAndPrices) {
  json r = compact_test_expand_ok(compact_test_reply(
      R"({"v":1,"t":[600,60,60],"scale":100,"c":[950,25,-75],"o":[-50,-25,0],"h":[20,5,0],"l":[10,0,30]})"));
  EXPECT_EQ(r["t"], json::parse("[600,660,720]"));
  const std::pair<const char*, std::vector<double>> want[] = {
      {"c", {9.5, 9.75, 9.0}}, {"o", {9.0, 9.5, 9.0}}, {"h", {9.7, 9.8, 9.0}}, {"l", {8.9, 9.5, 8.7}}};
  for (const auto& [key, values] : want) {
    ASSERT_EQ(r[key].size(), values.size()) << key;
    for (size_t i = 0; i < values.size(); ++i) {
      // A whole price must still be written with a fraction: 9.0 parses as a float, whereas 9
      // would parse as an integer and fail here.
      EXPECT_TRUE(r[key][i].is_number_float()) << key;
      EXPECT_DOUBLE_EQ(r[key][i].get<double>(), values[i]) << key << i;
    }
  }
  EXPECT_EQ(r["s"], "ok");
  EXPECT_FALSE(r.contains("ov_compact"));
}

// The reply already has its own "t" and "c", which the decoded columns must replace. In bar 0 the
// open is 1000 + 5 = 1005, so the high is 1005 + 2 = 1007 and the low is 1000 - 3 = 997. Only bar
// 0 tells the larger of open and close from the smaller, as the other bars have equal ones.
TEST(CompactHistoryTest, GatewayExampleAndSummary) {
  auto r = expand_compact_history(compact_test_reply(
      R"({"v":1,"t":[100,60,60],"scale":100,"c":[1000,-10,0],"o":[5,0,0],"h":[2,1,0],"l":[3,0,0]})",
      R"("s":"ok","t":[1],"c":[2],"nextTime":5)"));
  ASSERT_TRUE(r);
  json j = json::parse(r->body);
  EXPECT_EQ(j["t"], json::parse("[100,160,220]"));
  EXPECT_DOUBLE_EQ(j["c"][1].get<double>(), 9.9);
  EXPECT_DOUBLE_EQ(j["o"][0].get<double>(), 10.05);
  EXPECT_DOUBLE_EQ(j["h"][0].get<double>(), 10.07);
  EXPECT_DOUBLE_EQ(j["h"][1].get<double>(), 9.91);
  EXPECT_DOUBLE_EQ(j["l"][0].get<double>(), 9.97);
  EXPECT_TRUE(r->expanded);
  // The summary describes the expanded reply: three rows from the decoded times, not the single
  // row of the "t" that was received.
  EXPECT_EQ(r->summary.rows, 3u);
  EXPECT_EQ(r->summary.first, 100);
  EXPECT_EQ(r->summary.last, 220);
  EXPECT_EQ(r->summary.s, "ok");
  EXPECT_EQ(r->summary.next_time, 5);
  // Members in byte order of their names.
  EXPECT_EQ(r->body.substr(0, 5), "{\"c\":");
}

TEST(CompactHistoryTest, RepliesWithoutTheMemberPassUnchanged) {
  // The comparison is on bytes, so the spaces in the last reply must survive; parsing and writing
  // it again would lose them. Replies that are not objects are passed on as well.
  for (std::string reply : {std::string("[1,2]"), std::string("\"text\""), std::string(R"({"s":"ok","t":[3,4]})"),
                            std::string(R"({ "t" : [ 1 ] , "s":"no_data"})")}) {
    auto r = expand_compact_history(reply);
    ASSERT_TRUE(r) << reply;
    EXPECT_EQ(r->body, reply);
    EXPECT_FALSE(r->expanded);
  }
  auto r = expand_compact_history(R"({"s":"ok","t":[3,4]})");
  // The summary is filled in even when nothing was expanded, here from the plain "t" array.
  EXPECT_EQ(r->summary.rows, 2u);
  EXPECT_EQ(r->summary.last, 4);
  // Truncated text is a JSON failure with its own code, distinct from a compact member that does
  // not decode.
  EXPECT_EQ(expand_compact_history("{").error().code, "overseas_history_json");
}

TEST(CompactHistoryTest, MalformedCompactMembersAreRefused) {
  // These columns are valid by themselves, so the cases that reuse them fail only because of "v":
  // a float, another version, a text or no member.
  const std::string ok_cols = R"("t":[1,1],"scale":1,"c":[1,1],"o":[0,0],"h":[0,0],"l":[0,0])";
  // The later cases each spoil one rule: a whole-number scale, integer elements, equal column
  // lengths, all price columns present, and sums within signed 64 bits. In the last case the bit
  // pattern of 1.0 is 4607182418800017408, and adding the correction gives 13826050856027422720,
  // beyond the signed 64-bit maximum of 9223372036854775807.
  const std::string cases[] = {
      R"({"v":1.0,)" + ok_cols + "}",
      R"({"v":2,)" + ok_cols + "}",
      R"({"v":"1",)" + ok_cols + "}",
      "{" + ok_cols + "}",
      R"("compact")",
      R"({"v":1,"t":[1,1],"scale":0.5,"c":[1,1],"o":[0,0],"h":[0,0],"l":[0,0]})",
      R"({"v":1,"t":[1,1],"scale":1,"c":[1,12.0],"o":[0,0],"h":[0,0],"l":[0,0]})",
      R"({"v":1,"t":[1,1],"scale":1,"c":[1,null],"o":[0,0],"h":[0,0],"l":[0,0]})",
      R"({"v":1,"t":[1,1],"scale":1,"c":[1],"o":[0,0],"h":[0,0],"l":[0,0]})",
      R"({"v":1,"t":[1,1],"scale":1,"c":[1,1],"o":[0,0],"h":[0,0]})",
      R"({"v":1,"t":[1,1],"scale":1,"c":[1,1],"o":[0,0],"h":[0,0],"l":[0,0],"ulp":{"c":[1]}})",
      R"({"v":1,"t":[9223372036854775807,1],"scale":1,"c":[1,1],"o":[0,0],"h":[0,0],"l":[0,0]})",
      R"({"v":1,"t":[9223372036854775808],"scale":1,"c":[1],"o":[0],"h":[0],"l":[0]})",
      R"({"v":1,"t":[1],"scale":1,"c":[9223372036854775807],"o":[1],"h":[0],"l":[0]})",
      // A correction that runs the bit pattern into the non-finite range.
      R"({"v":1,"t":[1],"scale":1,"c":[1],"o":[0],"h":[0],"l":[0],"ulp":{"c":[9218868437227405312]}})",
  };
  // The surrounding reply is well-formed JSON each time, so the expected code can come only from
  // decoding the compact member.
  for (const std::string& compact : cases) {
    auto r = expand_compact_history(compact_test_reply(compact));
    ASSERT_FALSE(r) << compact;
    EXPECT_EQ(r.error().code, "overseas_history_compact_invalid") << compact;
  }
}

TEST(CompactHistoryTest, EdgeFormsThatDecode) {
  // A scale written as 1.0 is accepted, unlike a "v" of 1.0. No bars gives five empty arrays, not
  // missing members.
  json empty = compact_test_expand_ok(compact_test_reply(R"({"v":1,"t":[],"scale":1.0,"c":[],"o":[],"h":[],"l":[]})"));
  for (const char* k : {"t", "o", "h", "l", "c"}) EXPECT_EQ(empty[k], json::array()) << k;
  // A string ulp counts as absent; a negative high offset is accepted.
  json r = compact_test_expand_ok(compact_test_reply(R"({"v":1,"t":[5],"scale":1,"c":[4],"o":[0],"h":[-1],"l":[0],"ulp":"x"})"));
  // Open and close are both 4, so the high is 4 - 1 = 3, below both. High offsets are not checked
  // for sign.
  EXPECT_DOUBLE_EQ(r["h"][0].get<double>(), 3.0);
  // +1 unit in the last place of 0.1 is the next double after it.
  auto one = expand_compact_history(compact_test_reply(R"({"v":1,"t":[5],"scale":10,"c":[1],"o":[0],"h":[0],"l":[0],"ulp":{"c":[1]}})"));
  ASSERT_TRUE(one);
  double c = json::parse(one->body)["c"][0].get<double>();
  // Compared exactly on purpose: EXPECT_DOUBLE_EQ tolerates a distance of four units in the last
  // place and would pass even if the correction were ignored.
  EXPECT_EQ(c, std::nextafter(0.1, 1.0));
}

TEST(CompactHistoryTest, ExtraColumnsGoIntoNestedObjects) {
  // Left without braces so that each case can append its own "columns" member. The bar times
  // decode to 100, 160 and 220.
  const std::string base = R"("v":1,"t":[100,60,60],"scale":1,"c":[1,0,0],"o":[0,0,0],"h":[0,0,0],"l":[0,0,0])";
  json r = compact_test_expand_ok(compact_test_reply("{" + base + R"(,"columns":{"meta":{"v":{"runs":[[0,2],[7,1]]},"w":{"t":[[30,3]]},"x":{"t":[[1,3]],"runs":[["a",3]]}}}})",
                                   R"("s":"ok","meta":{"keep":true,"v":"old"})"));
  // Each run is a value and a repeat count, so [0,2],[7,1] becomes 0, 0, 7. The result replaces
  // the old text under the same name.
  EXPECT_EQ(r["meta"]["v"], json::parse("[0,0,7]"));
  // A "t" run holds an offset added to the bar's own time, not a literal value: 100 + 30, 160 + 30
  // and 220 + 30.
  EXPECT_EQ(r["meta"]["w"], json::parse("[130,190,250]"));
  // The first member in key order ("runs" before "t") is the one read; it must cover every bar.
  EXPECT_EQ(r["meta"]["x"], json::parse(R"(["a","a","a"])"));
  EXPECT_TRUE(r["meta"]["keep"].get<bool>());
  // Counts must be positive integers that add up to exactly three bars. The pair -1 and 4 does add
  // up to three, which shows that the sum alone is not enough. The target must already exist in
  // the reply and be an object; it is not created, and an array does not serve.
  const std::string refused[] = {
      R"("columns":{"meta":{"v":{"runs":[[0,2],[7,0]]}}})",
      R"("columns":{"meta":{"v":{"runs":[[0,2]]}}})",
      R"("columns":{"meta":{"v":{"runs":[[0,4]]}}})",
      R"("columns":{"meta":{"v":{"runs":[[0,-1],[0,4]]}}})",
      R"("columns":{"missing":{"v":{"runs":[[0,3]]}}})",
      R"("columns":{"list":{"v":{"runs":[[0,3]]}}})",
      R"("columns":{"meta":{"v":{"other":[[0,3]]}}})",
      R"("columns":{"meta":{"v":{}}})",
      R"("columns":{"meta":{"v":{"runs":[[0,1.0],[0,2]]}}})",
  };
  for (const std::string& cols : refused) {
    auto bad = expand_compact_history(compact_test_reply("{" + base + "," + cols + "}", R"("meta":{},"list":[])"));
    ASSERT_FALSE(bad) << cols;
    EXPECT_EQ(bad.error().code, "overseas_history_compact_invalid");
  }
}

// The one-pass reader against the strict reader on the same text: the same
// failure code, or the same body, expansion flag and summary.
void expect_same_as_strict(const std::string& reply) {
  // Trimmed because some replies are long; the start is enough to find the case.
  SCOPED_TRACE(reply.substr(0, 160));
  auto fast = expand_compact_history(reply);
  auto strict = expand_compact_history_strict(reply);
  // When only one reader fails, the message shows that reader's code. A failed assertion leaves
  // this helper only, so the loops calling it go on to the next reply.
  ASSERT_EQ(fast.has_value(), strict.has_value()) << (fast ? strict.error().code : fast.error().code);
  if (!fast) {
    EXPECT_EQ(fast.error().code, strict.error().code);
    return;
  }
  // Compared as text rather than as parsed JSON, so number spelling and member order must agree as
  // well.
  EXPECT_EQ(fast->body, strict->body);
  EXPECT_EQ(fast->expanded, strict->expanded);
  EXPECT_EQ(fast->summary.rows, strict->summary.rows);
  EXPECT_EQ(fast->summary.first, strict->summary.first);
  EXPECT_EQ(fast->summary.last, strict->summary.last);
  EXPECT_EQ(fast->summary.s, strict->summary.s);
  EXPECT_EQ(fast->summary.no_data, strict->summary.no_data);
  EXPECT_EQ(fast->summary.next_time, strict->summary.next_time);
}

// A reply of n bars (times 1,700,000,000 + 60 i, every close `close` at scale
// 1, no offsets) with `holders` empty objects "m0", "m1", ... and the column
// `column` (an encoding object's text) for member "k" of each, when not empty.
std::string compact_room_reply(size_t n, int64_t close, size_t holders, const std::string& column) {
  std::string times = "[", closes = "[", zeros = "[";
  for (size_t i = 0; i < n; ++i) {
    // Only the first time and close carry a value; the rest are differences. This keeps the input
    // small while the expanded bars repeat ten-digit times and full prices.
    times += i ? ",60" : "1700000000";
    closes += i ? ",0" : std::to_string(close);
    zeros += i ? ",0" : "0";
  }
  times += ']';
  closes += ']';
  zeros += ']';
  std::string rest = R"("s":"ok")", columns;
  for (size_t h = 0; h < holders; ++h) {
    const std::string name = "\"m" + std::to_string(h) + "\"";
    rest += "," + name + ":{}";
    columns += (h ? "," : "") + name + R"(:{"k":)" + column + "}";
  }
  std::string compact = R"({"v":1,"scale":1,"t":)" + times + R"(,"c":)" + closes + R"(,"o":)" + zeros +
                        R"(,"h":)" + zeros + R"(,"l":)" + zeros;
  // With no holders the "columns" member is left out altogether, which leaves only the price
  // columns to grow the reply.
  if (holders) compact += R"(,"columns":{)" + columns + "}";
  return compact_test_reply(compact + "}", rest);
}

// An expansion may not pass the 64 MiB a reply may take: it is refused before
// its text is made, whichever columns would grow it; one within passes whole.
TEST(CompactHistoryTest, ExpansionsPastTheReplyRoomAreRefused) {
  // 64 MiB is 67,108,864 bytes.
  constexpr size_t kReplyRoom = 64u << 20;
  const std::string kib_text = "\"" + std::string(1024, 'x') + "\"";
  struct Case {
    const char* name;
    std::string reply;
    bool refused;
  };
  // The sizes sit near the limit. A copied text of 65,533 characters takes 65,536 bytes with
  // quotes and comma, and 1024 of those already fill the room; 65,000 characters leave about half
  // a megabyte. A time column takes 11 bytes a bar, so 40 columns of 200,000 need 88 MB and 24
  // need 52.8 MB. For prices, four 18-byte values plus the time make 83 bytes, so 780,000 bars
  // need about 64.7 MB.
  const Case cases[] = {
      // 20 copied columns of 1,000,000 values of 1 KiB: about 20 GB asked for.
      {"twenty gigabytes of copied runs",
       compact_room_reply(1'000'000, 1, 20, R"({"runs":[[)" + kib_text + ",1000000]]}"), true},
      {"copied runs just past the room",
       compact_room_reply(1024, 1, 1, R"({"runs":[[")" + std::string(65533, 'x') + R"(",1024]]})"), true},
      {"copied runs within the room",
       compact_room_reply(1024, 1, 1, R"({"runs":[[")" + std::string(65000, 'x') + R"(",1024]]})"), false},
      {"time runs in forty columns", compact_room_reply(200'000, 1, 40, R"({"t":[[0,200000]]})"), true},
      {"time runs in twenty-four columns", compact_room_reply(200'000, 1, 24, R"({"t":[[0,200000]]})"), false},
      // 83 bytes a bar without any column.
      {"price columns past the room", compact_room_reply(1'000'000, 123456789012345, 0, ""), true},
      {"price columns within the room", compact_room_reply(780'000, 123456789012345, 0, ""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto expand : {&expand_compact_history, &expand_compact_history_strict}) {
      // The empty stop is spelled out because a default argument is not available through a
      // function pointer.
      auto r = expand(c.reply, {});
      if (c.refused) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, kCompactInvalid);
      } else {
        ASSERT_TRUE(r) << r.error().code;
        EXPECT_TRUE(r->expanded);
        EXPECT_LE(r->body.size(), kReplyRoom);
        // The lower bound keeps the accepted cases honest: were they to shrink well below the
        // limit, they would no longer show that large replies get through.
        EXPECT_GT(r->body.size(), kReplyRoom * 3 / 4);
      }
    }
  }
}

// Hostile replies of about a megabyte whose shape once made the expansion
// compare every name with every other: many nested targets, many columns in
// one target, many members of the compact object. The work the expansion
// reports to its stop stays within twice the reply's bytes; a stop that ends
// it is obeyed.
TEST(CompactHistoryTest, WorkGrowsWithTheReplyAndTheCallerCanEndIt) {
  // Comparing 20,000 names pairwise would take about 200 million steps, far above a bound of
  // roughly two per byte of these replies.
  constexpr size_t kMany = 20'000;
  std::string one_target_columns;
  for (size_t k = 0; k < kMany; ++k)
    one_target_columns += (k ? ",\"k" : "\"k") + std::to_string(k) + R"(":{"runs":[[0,1]]})";
  std::string extra_members;
  // The names "x0", "x1" and so on mean nothing to the format; the reply must still expand, so
  // unknown members of the compact object are tolerated.
  for (size_t k = 0; k < kMany; ++k) extra_members += ",\"x" + std::to_string(k) + "\":0";
  const std::string bar = R"("v":1,"scale":1,"t":[1],"c":[1],"o":[0],"h":[0],"l":[0])";
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"many targets", compact_room_reply(1, 1, kMany, R"({"runs":[[0,1]]})")},
      {"many columns in one target",
       compact_test_reply("{" + bar + R"(,"columns":{"m":{)" + one_target_columns + "}}}", R"("m":{},"s":"ok")")},
      {"many members of the compact object", compact_test_reply("{" + bar + extra_members + "}")},
  };
  using Expand = Result<ExpandedHistoryReply> (*)(std::string, const CompactHistoryStop&);
  const std::pair<const char*, Expand> readers[] = {{"one-pass", &expand_compact_history},
                                                    {"strict", &expand_compact_history_strict}};
  for (const Case& c : cases) {
    for (const auto& [reader, expand] : readers) {
      SCOPED_TRACE(std::string(c.name) + ", " + reader);
      const uint64_t bound = 2 * c.reply.size();
      uint64_t most = 0;
      // Past the bound the work is ended, so that a slow expansion fails fast.
      auto r = expand(c.reply, [&](uint64_t work) {
        // The reported count is cumulative, so the largest value seen stands for the whole run up
        // to the last question.
        most = std::max(most, work);
        return work > bound;
      });
      EXPECT_LE(most, bound);
      EXPECT_TRUE(r.has_value()) << r.error().code;
      if (r) EXPECT_TRUE(r->expanded);
    }
  }
  // The reply must be large enough for its work to pass kCompactHistoryStopEvery, or the stop
  // would not be asked at all and the cancellation below could not happen.
  const std::string big = compact_room_reply(200'000, 1, 1, R"({"t":[[0,200000]]})");
  for (const auto& [reader, expand] : readers) {
    SCOPED_TRACE(reader);
    int asked = 0;
    // Answers true at the first question. The count must then stay at 1, which proves that the
    // stop is not asked again after it has ended the expansion.
    auto r = expand(big, [&](uint64_t) { return ++asked > 0; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, kCompactCanceled);
    EXPECT_EQ(asked, 1);
  }
}

TEST(CompactHistoryTest, OnePassReaderAgreesWithTheStrictReader) {
  const std::string cols = R"("v":1,"t":[10,5],"scale":100,"c":[1525,-3],"o":[1,0],"h":[2,0],"l":[0,3])";
  // Covers the points where a fast reader could drift from the strict one: number forms and
  // ranges, escapes and UTF-8, replaced or repeated members, each kind of compact failure, and
  // text after the closing brace. No outcome is written down here; only agreement is checked.
  const std::string table[] = {
      compact_test_reply("{" + cols + "}"),
      compact_test_reply("{" + cols + "}", R"("s":"ok","nextTime":-7,"noData":false,"z":[1,{"a":null}])"),
      compact_test_reply("{" + cols + "}", R"("t":"replaced","c":1,"s":"ok")"),
      compact_test_reply("{" + cols + "}", R"("s":"ok","big":1e999)"),    // out of range: refused
      compact_test_reply("{" + cols + "}", R"("s":"ok","small":1e-999)"),  // underflow: kept
      compact_test_reply("{" + cols + "}", R"("s":"ok","e":2.5E+3)"),
      compact_test_reply("{" + cols + "}", "\"s\":\"ok\",\"long\":1" + std::string(400, '0')),
      compact_test_reply("{" + cols + "}", "\"s\":\"ok\",\"frac\":0." + std::string(400, '5')),
      compact_test_reply("{" + cols + "}", R"("s":"o\u006b")"),
      compact_test_reply("{" + cols + "}", "\"s\":\"\xe6\x97\xa5\""),
      compact_test_reply("{" + cols + "}", "\"s\":\"\xe6\x97\""),             // broken UTF-8
      compact_test_reply(R"({"v":1,"t":[10,5],"scale":1e2,"c":[1525,-3],"o":[1,0],"h":[2,0],"l":[0,3]})"),
      compact_test_reply(R"({"v":1,"t":[10,5],"scale":3,"c":[1525,-3],"o":[1,0],"h":[2,0],"l":[0,3]})"),
      compact_test_reply(R"({"v":1,"t":[10,5],"scale":0.5,"c":[1525,-3],"o":[1,0],"h":[2,0],"l":[0,3]})"),
      compact_test_reply(R"({"v":2,"t":[10,5],"scale":100,"c":[1525,-3],"o":[1,0],"h":[2,0],"l":[0,3]})"),
      compact_test_reply(R"({"v":1,"t":[10],"scale":100,"c":[1525,-3],"o":[1,0],"h":[2,0],"l":[0,3]})"),
      compact_test_reply(R"({"v":1,"t":[10,5],"scale":100,"c":[1525,-3],"o":[1,0],"h":[2,0]})"),
      compact_test_reply(R"({"v":1,"t":[10,5.0],"scale":100,"c":[1525,-3],"o":[1,0],"h":[2,0],"l":[0,3]})"),
      compact_test_reply(R"({"v":1,"t":[9223372036854775807,1],"scale":100,"c":[1,1],"o":[1,0],"h":[2,0],"l":[0,3]})"),
      compact_test_reply(R"({"v":1,"t":[],"scale":100,"c":[],"o":[],"h":[],"l":[]})"),
      compact_test_reply("{" + cols + R"(,"ulp":{"c":[0,1]}})"),
      compact_test_reply("{" + cols + "}", R"("s":"ok","s":"no_data")"),
      R"({"s":"ok","t":[1,2]})",
      R"({"s":"ok","ov_compact":{)" + cols + "}} x",
      R"([1,2])",
  };
  for (const std::string& reply : table) expect_same_as_strict(reply);
  // Nesting up to the document's depth limit, beside the compact member (the
  // root counts as one level) and inside it (two levels).
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  for (int n : {126, 127, 128}) {
    SCOPED_TRACE(n);
    // Both placements reach the same total depth of n + 1 levels: the root plus n here, and the
    // root, the compact object and n - 1 below. The three values of n therefore give 127, 128 and
    // 129 levels.
    expect_same_as_strict(compact_test_reply("{" + cols + "}", R"("s":"ok","deep":)" + nested(n)));
    expect_same_as_strict(compact_test_reply("{" + cols + R"(,"deep":)" + nested(n - 1) + "}"));
  }

  // Random compact replies, half of them with one byte damaged.
  std::mt19937 rng(210);
  // Values fall between lo and hi inclusive, and n = 0 gives "[]". The generator has a fixed seed,
  // so a failing round can be reproduced.
  auto column = [&](int n, int lo, int hi) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::to_string(lo + static_cast<int>(rng() % (hi - lo + 1)));
    return text + "]";
  };
  // Up to two of these are drawn, possibly with the same name, so repeated members occur; "t" also
  // collides with the decoded column.
  const std::vector<std::string> extras = {R"("s":"ok")", R"("s":"no_data")", R"("noData":true)",
                                           R"("nextTime":1700000000)", R"("nextTime":2.5)", R"("meta":{"a":[1,2]})",
                                           R"("x":1e5)", R"("x":-0.25)", R"("t":[1])", R"("y":"\n")"};
  // Mostly bytes with a role in JSON syntax, numbers or literals. The last one opens a two-byte
  // UTF-8 sequence and breaks the text when no continuation byte follows.
  const std::string alphabet = "{}[]\",:0123456789.-eE+ tnfalsuv\\\xc3";
  for (int round = 0; round < 2000; ++round) {
    const int n = static_cast<int>(rng() % 6);
    // A few members are wrong at random even before any damage: one version in eight is 2, and
    // about one "l" column in ten has an element too many.
    std::vector<std::string> members = {
        "\"v\":" + std::string(rng() % 8 ? "1" : "2"),
        "\"t\":" + column(n, 1, 90),
        "\"scale\":" + std::string(rng() % 4 ? "100" : "10"),
        "\"c\":" + column(n, -50, 50),
        "\"o\":" + column(n, -5, 5),
        "\"h\":" + column(n, 0, 5),
        "\"l\":" + column(rng() % 10 ? n : n + 1, 0, 5),
    };
    // Member order is free in JSON, so neither reader may depend on "v", "scale" or "t" coming
    // first.
    std::shuffle(members.begin(), members.end(), rng);
    std::string compact = "{";
    for (std::size_t i = 0; i < members.size(); ++i) compact += (i ? "," : "") + members[i];
    compact += '}';
    std::string rest = extras[rng() % extras.size()];
    if (rng() % 2) rest += "," + extras[rng() % extras.size()];
    std::string reply = compact_test_reply(compact, rest);
    // Odd rounds replace, remove or double one byte. The result may still be valid, which is fine,
    // since both readers only have to agree on it.
    if (round % 2) {
      const std::size_t at = rng() % reply.size();
      switch (rng() % 3) {
        case 0: reply[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: reply.erase(at, 1); break;
        default: reply.insert(at, 1, reply[at]); break;
      }
    }
    expect_same_as_strict(reply);
  }
}

}  // namespace
}  // namespace orv::market_transport

namespace orv::market_transport {
namespace {

// Offsets are zero, so one close gives the same text four times. Whole prices keep a ".0", and 1 ÷
// 3 stops at sixteen digits because those already read back as the same double.
TEST(CompactHistoryTest, PriceTextsAreTheShortestRoundTripForms) {
  struct Case {
    const char* scale;
    int64_t close;
    const char* text;
  } cases[] = {
      {"100", 5, "0.05"},     {"100", -50, "-0.5"},     {"100", 0, "0.0"},  {"100", 900, "9.0"},
      {"100", 123456, "1234.56"}, {"1", 7, "7.0"},      {"3", 1, "0.3333333333333333"}, {"1000", -1, "-0.001"},
  };
  for (const auto& c : cases) {
    const std::string compact = std::string(R"({"v":1,"t":[1],"scale":)") + c.scale + R"(,"c":[)" +
                                std::to_string(c.close) + R"(],"o":[0],"h":[0],"l":[0]})";
    // The compact member stands alone here, which compact_test_reply cannot produce; the expanded
    // body then holds nothing but the five columns.
    auto r = expand_compact_history(R"({"ov_compact":)" + compact + "}");
    ASSERT_TRUE(r) << compact;
    EXPECT_EQ(r->body, std::string(R"({"c":[)") + c.text + R"(],"h":[)" + c.text + R"(],"l":[)" + c.text +
                           R"(],"o":[)" + c.text + R"(],"t":[1]})")
        << compact;
    // An exact comparison: the text must read back as the double that a single division of close
    // by scale gives.
    EXPECT_EQ(nlohmann::json::parse(r->body)["c"][0].get<double>(),
              static_cast<double>(c.close) / std::stod(c.scale));
  }
}

TEST(CompactHistoryTest, RareFormsGiveTheSameReplyAsTheCommonOne) {
  // An escaped member name, a repeated member and an "ulp" object take the
  // general reader; the reply is the same as without them.
  const std::string cols = R"("v":1,"t":[10,5],"scale":10,"c":[15,1],"o":[1,0],"h":[2,0],"l":[0,3])";
  auto plain = expand_compact_history(R"({"s":"ok","x\u0041":1,"ov_compact":{)" + cols + "}}");
  auto with_ulp = expand_compact_history(R"({"s":"ok","xA":1,"ov_compact":{)" + cols + R"(,"ulp":{}}})");
  // The last of two equal names wins, so the 0 is dropped and the reply matches the common one.
  auto repeated = expand_compact_history(R"({"s":"ok","xA":0,"xA":1,"ov_compact":{)" + cols + "}}");
  auto common = expand_compact_history(R"({"s":"ok","xA":1,"ov_compact":{)" + cols + "}}");
  ASSERT_TRUE(plain && with_ulp && repeated && common);
  // Compared as parsed values, in which the escaped spelling and "xA" are the same name. The other
  // two must match the common reply byte for byte.
  EXPECT_EQ(nlohmann::json::parse(plain->body), nlohmann::json::parse(common->body));
  EXPECT_EQ(with_ulp->body, common->body);
  EXPECT_EQ(repeated->body, common->body);
  EXPECT_EQ(common->summary.rows, 2u);
  EXPECT_EQ(common->summary.s, "ok");
}

}  // namespace
}  // namespace orv::market_transport
