// The window contract "orv_countback_lower_bound_v2": every candidate bar in
// [from, to), and, when those are fewer than `countback`, the bars just before
// `from` until `countback` bars are reached. `countback` is a lower bound only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "futures_read_context.hpp"

namespace cme {

inline constexpr std::string_view kWindowContract = "orv_countback_lower_bound_v2";

enum class WindowSelectionError { RequestInvalid, CandidateOrderInvalid, InsufficientCoverage };

struct WindowSelection {
  std::vector<std::size_t> indices;  // taken bars before `from`, then the window
  std::size_t window_count = 0;
  std::size_t before_count = 0;
  std::size_t selected_window_count = 0;
  std::size_t selected_before_count = 0;
  bool source_exhausted = false;
};

// The variant's name ("RequestInvalid", ...), used as an error code.
std::string_view window_selection_error_name(WindowSelectionError error);

// Takes strictly ascending bar times and the request; returns the selected
// positions. Refuses from > to or countback 0, unordered times, and a short
// selection unless the source is exhausted.
std::expected<WindowSelection, WindowSelectionError> select_window_indices(std::span<const std::int64_t> times,
                                                                           std::int64_t from, std::int64_t to,
                                                                           std::uint64_t countback,
                                                                           bool source_exhausted);

// True when the context asks for this contract: `window_contract` is exactly
// kWindowContract, `to` >= `from` and `countback` is not 0.
bool is_countback_lower_bound_contract(const FuturesReadContext& context);

}  // namespace cme
