#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orv {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Each descriptor is closed exactly once, by whichever owner holds it last;
// a moved-from or released owner closes nothing.
TEST(UniqueFdTest, ClosesWhatItHoldsOnceWhateverPathOwnershipTakes) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  {
    UniqueFd a(ends[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), ends[0]);
    UniqueFd c;
    c = std::move(b);  // c held none: nothing to close
    EXPECT_TRUE(is_open(ends[0]));
    UniqueFd d(ends[1]);
    c = std::move(d);  // c's first descriptor goes now
    EXPECT_FALSE(is_open(ends[0]));
    EXPECT_TRUE(is_open(ends[1]));
  }
  EXPECT_FALSE(is_open(ends[1]));

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  {
    UniqueFd kept(ends[0]);
    const int released = kept.release();
    EXPECT_EQ(released, ends[0]);
    kept.reset(ends[1]);
  }
  EXPECT_TRUE(is_open(ends[0]));
  EXPECT_FALSE(is_open(ends[1]));
  ::close(ends[0]);
}

TEST(UniqueFdTest, CloseReportsTheSystemsAnswer) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd fd(ends[0]);
  EXPECT_EQ(fd.close_reporting(), 0);
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(is_open(ends[0]));
  EXPECT_EQ(fd.close_reporting(), 0);  // nothing held: nothing to report
  ::close(ends[1]);
  UniqueFd stale(ends[1]);  // already closed behind its back
  EXPECT_EQ(stale.close_reporting(), EBADF);
}

}  // namespace
}  // namespace orv
