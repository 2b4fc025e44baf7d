/*
 * Checks how an asked size and an optional position become a window rectangle on a screen's work
 * area. One table drives the single test: each row goes through fit_window_to_work_area and the
 * whole rectangle is compared, so position and size are both pinned.
 */
#include "platform/window_shell.hpp"

#include <gtest/gtest.h>

namespace orv::shell {
namespace {

TEST(FitWindowToWorkArea, SizeReducedToFitAndCentredUnlessPlaced) {
  using Pos = std::optional<std::pair<int, int>>;
  const ScreenRect laptop{0, 0, 1280, 800};
  const ScreenRect with_panel{0, 32, 1280, 768};  // a panel across the top
  // An origin away from zero shows that centring is relative to the area: x = 1920 + (1280 - 1000)
  // / 2 = 2060.
  const ScreenRect second_monitor{1920, 0, 1280, 800};
  struct Case {
    const char* name;
    int width, height;
    Pos position;
    ScreenRect work_area;
    // Taken off the area before the size is capped: 1280 - 10 = 1270 and 800 - 40 = 760. With
    // nothing left, 1 is expected.
    int frame_width, frame_height;
    ScreenRect placed;
  } cases[] = {
      {"fits: centred", 1000, 600, std::nullopt, laptop, 0, 0, {140, 100, 1000, 600}},
      {"too wide and too tall", 1440, 900, std::nullopt, laptop, 0, 0, {0, 0, 1280, 800}},
      {"too tall only", 1000, 900, std::nullopt, laptop, 0, 0, {140, 0, 1000, 800}},
      {"the frame counts", 1440, 900, std::nullopt, laptop, 10, 40, {0, 0, 1270, 760}},
      {"a panel shifts it", 1440, 900, std::nullopt, with_panel, 0, 0, {0, 32, 1280, 768}},
      {"fits below the panel", 1000, 600, std::nullopt, with_panel, 0, 0, {140, 116, 1000, 600}},
      {"another monitor", 1000, 600, std::nullopt, second_monitor, 0, 0, {2060, 100, 1000, 600}},
      {"a given position stays", 1440, 900, Pos{{30, 40}}, laptop, 0, 0, {30, 40, 1280, 800}},
      {"unknown work area", 1440, 900, std::nullopt, {0, 0, 0, 0}, 0, 0, {0, 0, 1440, 900}},
      {"frame larger than the area", 800, 600, std::nullopt, {0, 0, 20, 20}, 40, 40, {0, 0, 1, 1}},
      {"no size asked", 0, -5, std::nullopt, laptop, 0, 0, {639, 399, 1, 1}},
  };
  for (const Case& c : cases) {
    const ScreenRect got =
        fit_window_to_work_area(c.width, c.height, c.position, c.work_area, c.frame_width, c.frame_height);
    EXPECT_EQ(got, c.placed) << c.name << ": " << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

}  // namespace
}  // namespace orv::shell
