// The opener starts a stand-in program with the target as its only argument
// (no shell in between) and reports a program that cannot be started.
#include "platform/url_opener.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_paths.hpp"

namespace orv {
namespace {

TEST(UrlOpener, StartsTheProgramWithTheTargetAsItsOnlyArgument) {
  test::TempDir dir;
  const auto script = dir.path() / "opener.sh";
  const auto out = dir.path() / "args";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << out.string() << ".tmp'\nmv '"
                        << out.string() << ".tmp' '" << out.string() << "'\n";
  ::chmod(script.c_str(), 0700);
  // Shell metacharacters stay one argument.
  const std::string target = "https://example.com/a?b=1&c=$(id);x";
  ASSERT_TRUE(open_with_program(target, script.string()));
  for (int i = 0; i < 100 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "1|" + target + "|");

  auto missing = open_with_program(target, (dir.path() / "no-such-program").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "spawn_failed");
}

}  // namespace
}  // namespace orv
