#include "platform/time_format.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(TimeFormat, Rfc3339UsesTheShortestFractionGroup) {
  using namespace std::chrono;
  const sys_seconds base{seconds(1797409800)};  // 2026-12-16T08:30:00Z
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2026-12-16T08:30:00+00:00"},
      {milliseconds(120), "2026-12-16T08:30:00.120+00:00"},
      {microseconds(5), "2026-12-16T08:30:00.000005+00:00"},
      {nanoseconds(7), "2026-12-16T08:30:00.000000007+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + c.extra))), c.text);
}

}  // namespace
}  // namespace orv
