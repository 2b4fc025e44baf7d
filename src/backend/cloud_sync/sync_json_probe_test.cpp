#include "backend/cloud_sync/sync_json_probe.hpp"

#include <gtest/gtest.h>

#include <array>

namespace orv::cloud_sync {
namespace {

using K = JsonProbeValue::Kind;

TEST(SyncJsonProbeTest, ReadsAskedMembersLikeAParsedValue) {
  static constexpr std::array<std::string_view, 5> kPaths = {"/a", "/o/b", "/o/c/d", "/n", "/x"};
  struct Case {
    const char* text;
    bool ok;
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
  };
  for (const auto& c : cases) {
    std::vector<JsonProbeValue> out;
    ASSERT_EQ(probe_json_members(c.text, kPaths, out), c.ok) << c.text;
    if (!c.ok) continue;
    for (std::size_t i = 0; i < kPaths.size(); ++i) EXPECT_EQ(out[i].kind, c.kinds[i]) << c.text << " " << kPaths[i];
  }
  std::vector<JsonProbeValue> out;
  ASSERT_TRUE(probe_json_members(R"({"a":"text","o":{"b":18446744073709551615}})", kPaths, out));
  EXPECT_EQ(out[0].text, "text");
  EXPECT_EQ(out[1].number, 18446744073709551615ull);
}

}  // namespace
}  // namespace orv::cloud_sync
