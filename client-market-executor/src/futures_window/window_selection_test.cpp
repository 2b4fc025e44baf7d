#include "futures_window/window_selection.hpp"

#include <gtest/gtest.h>

namespace cme {
namespace {

TEST(WindowSelection, CountbackIsALowerBound) {
  using E = WindowSelectionError;
  struct Case {
    std::vector<std::int64_t> times;
    std::int64_t from, to;
    std::uint64_t countback;
    bool exhausted;
    std::vector<std::size_t> indices;
    std::optional<E> error;
  };
  const std::vector<std::int64_t> t = {10, 20, 30, 40};
  const std::vector<Case> cases = {
      {t, 25, 35, 3, false, {0, 1, 2}, {}},
      {t, 25, 35, 1, false, {2}, {}},
      {t, 25, 40, 1, false, {2}, {}},
      {t, 20, 20, 2, false, {}, E::InsufficientCoverage},
      {t, 20, 20, 2, true, {0}, {}},
      {t, 0, 100, 2, false, {0, 1, 2, 3}, {}},
      {{}, 0, 10, 1, false, {}, E::InsufficientCoverage},
      {{}, 0, 10, 1, true, {}, {}},
      {{10, 10}, 0, 100, 1, false, {}, E::CandidateOrderInvalid},
      {{30, 20}, 40, 10, 1, false, {}, E::RequestInvalid},
      {t, 0, 100, 0, false, {}, E::RequestInvalid},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto got = select_window_indices(c.times, c.from, c.to, c.countback, c.exhausted);
    if (c.error) {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error(), *c.error) << i;
    } else {
      ASSERT_TRUE(got) << i << " " << window_selection_error_name(got.error());
      EXPECT_EQ(got->indices, c.indices) << i;
      EXPECT_EQ(got->source_exhausted, c.exhausted) << i;
    }
  }
}

}  // namespace
}  // namespace cme
