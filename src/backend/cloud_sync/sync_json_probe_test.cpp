/*
 * Checks the JSON probe in two ways. The first test compares the kinds it notes with a table of
 * expected ones, covering repeated members, arrays and malformed text. The second runs the plain
 * probe, the compact writer and the combined pass over the same texts, and requires the combined
 * pass to agree with the other two.
 */
#include "backend/cloud_sync/sync_json_probe.hpp"

#include <gtest/gtest.h>

#include <array>

#include "platform/json_compact.hpp"

namespace orv::cloud_sync {
namespace {

using K = JsonProbeValue::Kind;

TEST(SyncJsonProbeTest, ReadsAskedMembersLikeAParsedValue) {
  static constexpr std::array<std::string_view, 5> kPaths = {"/a", "/o/b", "/o/c/d", "/n", "/x"};
  using namespace std::string_view_literals;
  struct Case {
    // A view and not a C string, so that the row with an embedded NUL keeps what follows it. In
    // the raw string with \xff the backslash is part of the text, which makes it an invalid JSON
    // escape and not a single byte.
    std::string_view text;
    bool ok;
    // In the order of `kPaths`. In the row with two "o" members, the second "o" clears what was
    // noted for "/o/b" and "/o/c/d", and its own "c" is a number, so both end as kMissing. Rows
    // that must be refused leave this empty, since the loop skips it.
    std::array<K, 5> kinds;
  } cases[] = {
      {R"({"a":"t","o":{"b":3,"c":{"d":-1}},"n":null})", true, {K::kString, K::kUnsigned, K::kNegative, K::kNull, K::kMissing}},
      // The last of a repeated member counts, also for what lay beneath the first.
      {R"({"o":{"b":1,"c":{"d":2}},"o":{"c":5},"a":1.5,"a":[1]})", true, {K::kArray, K::kMissing, K::kMissing, K::kMissing, K::kMissing}},
      // Members inside arrays or deeper than asked are not the asked ones.
      {R"({"x":[{"a":1}],"o":{"z":{"b":1}}})", true, {K::kMissing, K::kMissing, K::kMissing, K::kMissing, K::kArray}},
      {R"([{"a":1}])", true, {K::kMissing, K::kMissing, K::kMissing, K::kMissing, K::kMissing}},
      {"{\"a\":true}\n ", true, {K::kBool, K::kMissing, K::kMissing, K::kMissing, K::kMissing}},
      {R"({"a":1} x)", false, {}},
      {"", false, {}},
      {R"({"a":"\xff"})", false, {}},
      {"{\"a\":1}\0{\"b\":2}"sv, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<JsonProbeValue> out;
    ASSERT_EQ(probe_json_members(c.text, kPaths, out), c.ok) << c.text;
    if (!c.ok) continue;
    for (std::size_t i = 0; i < kPaths.size(); ++i) EXPECT_EQ(out[i].kind, c.kinds[i]) << c.text << " " << kPaths[i];
  }
  std::vector<JsonProbeValue> out;
  // 2^64-1 is the largest integer the parser still delivers as unsigned; anything larger would
  // arrive as a float.
  ASSERT_TRUE(probe_json_members(R"({"a":"text","o":{"b":18446744073709551615}})", kPaths, out));
  EXPECT_EQ(out[0].text, "text");
  EXPECT_EQ(out[1].number, 18446744073709551615ull);
}

// The probe riding on the compact writer's pass gives what the two passes give
// one by one, or refuses where either would.
TEST(SyncJsonProbeTest, CompactingProbeMatchesBothPasses) {
  static constexpr std::array<std::string_view, 4> kPaths = {"/a", "/o/b", "/o/c/d", "/r"};
  static constexpr std::string_view kDrop[] = {"r"};
  // The added value is JSON text, so its quotes belong to it and the new member is a string.
  static constexpr std::pair<std::string_view, std::string_view> kAdd[] = {{"r", R"("new")"}};
  // One edit that changes nothing, and one that drops "r" and adds it anew. The probe reports the
  // input and not the edited output, so "/r" in the first text must read "old" under both.
  const JsonTopLevelEdit edits[] = {{}, {{}, kDrop, kAdd}};
  // The second text repeats members at two levels: "/o/c/d" goes from a float to an array, and
  // "/a" ends as an object.
  const char* texts[] = {
      R"({"a":"t","o":{"b":3,"c":{"d":-1}},"r":"old"})",
      R"({"r":1,"o":{"c":{"d":2.50},"b":"\u00e9\n","c":{"d":[1]}},"a":1E2,"a":{"z":0,"y":-0}})",
      R"( { "o" : { "b" : 18446744073709551615 } , "a" : [ true , null ] } )",
      R"([{"a":1}])",
      R"({"a":1} x)",
      R"({"a":"\xff"})",
      R"({"a":1e400})",  // the probe reads it, the writer refuses it
      "",
  };
  for (const auto& edit : edits) {
    for (const char* text : texts) {
      std::vector<JsonProbeValue> alone, riding;
      // The marker shows whether a refused pass left its output alone: `both` must then still be
      // "<".
      std::string compact = "<", both = "<";
      const bool probed = probe_json_members(text, kPaths, alone);
      const bool compacted = compact_json_text(text, compact, edit, SIZE_MAX);
      // The combined pass must succeed exactly when both single passes do, so a text that only one
      // of them accepts has to be refused.
      ASSERT_EQ(probe_json_members_compacting(text, kPaths, riding, both, edit), probed && compacted) << text;
      EXPECT_EQ(both, compacted && probed ? compact : "<") << text;
      if (!(probed && compacted)) continue;
      for (std::size_t i = 0; i < kPaths.size(); ++i) {
        EXPECT_EQ(riding[i].kind, alone[i].kind) << text << " " << kPaths[i];
        EXPECT_EQ(riding[i].text, alone[i].text) << text << " " << kPaths[i];
        EXPECT_EQ(riding[i].number, alone[i].number) << text << " " << kPaths[i];
        EXPECT_EQ(riding[i].flag, alone[i].flag) << text << " " << kPaths[i];
      }
    }
  }
}

}  // namespace
}  // namespace orv::cloud_sync
