#include "update_platform/update_platform.hpp"

#include <gtest/gtest.h>

namespace orv::update {
namespace {

TEST(VersionFromPackageUrl, FirstDottedDigitRunOfTheLastSegment) {
  struct Case {
    const char* url;
    std::optional<std::string> version;
  } cases[] = {
      {"https://cdn.example/Orvanta_0.1.68_x86_64.tar.gz", "0.1.68"},
      {"https://cdn.example/Orvanta-0.1.68.tar.gz", std::nullopt},  // the run ends in a dot
      {"https://cdn.example/a-1.2/b?x=9.9", std::nullopt},          // query cut, segment has no digit
      {"https://cdn.example/x86_64-1.2.3_b.tgz", "1.2.3"},          // 86 and 64 have no dot
      {"https://cdn.example/v2..3-4.5_x", "4.5"},                   // an empty part does not count
      {"orvanta-10.20", "10.20"},                                   // no slash: the whole text
      {"https://cdn.example/1.2.3/orvanta.tar.gz", std::nullopt},   // only the last segment counts
      {"https://cdn.example/orvanta.tar.gz?v=1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_package_url(c.url), c.version) << c.url;
}

TEST(PlatformKeys, LinuxKeysOfThisProcessor) {
  const auto& keys = this_platform_keys();
  EXPECT_TRUE(keys.fallback.starts_with("linux-"));
  EXPECT_GT(keys.fallback.size(), 6u);
  EXPECT_EQ(keys.preferred, keys.fallback + "-app");
#if defined(__x86_64__)
  EXPECT_EQ(keys.fallback, "linux-x86_64");
#endif
}

}  // namespace
}  // namespace orv::update
