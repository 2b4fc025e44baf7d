#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace orv {
namespace {

// The test process's own limit, put back however the test ends.
class SavedDescriptorLimit {
 public:
  SavedDescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~SavedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

std::uint64_t soft_limit() {
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  return now.rlim_cur;
}

TEST(DescriptorLimitTest, RaisesTowardTheHardLimitAndNeverLowers) {
  SavedDescriptorLimit keep;
  const rlim_t hard = keep.saved().rlim_max;
  if (hard == RLIM_INFINITY || hard < 512) GTEST_SKIP() << "hard limit " << hard;
  rlimit low = keep.saved();
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Case {
    std::uint64_t want;
    std::uint64_t soft;  // after the call
  } cases[] = {
      {300, 300},    // raised to what is asked
      {200, 300},    // never lowered
      {hard + 1000, hard},  // no further than the hard limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raise_descriptor_limit(c.want), c.soft) << c.want;
    EXPECT_EQ(soft_limit(), c.soft) << c.want;
  }
}

}  // namespace
}  // namespace orv
