#include "futures_window/window_selection.hpp"

#include <algorithm>

namespace cme {

std::string_view window_selection_error_name(WindowSelectionError error) {
  switch (error) {
    case WindowSelectionError::RequestInvalid: return "RequestInvalid";
    case WindowSelectionError::CandidateOrderInvalid: return "CandidateOrderInvalid";
    case WindowSelectionError::InsufficientCoverage: return "InsufficientCoverage";
  }
  return "RequestInvalid";
}

std::expected<WindowSelection, WindowSelectionError> select_window_indices(std::span<const std::int64_t> times,
                                                                           std::int64_t from, std::int64_t to,
                                                                           std::uint64_t countback,
                                                                           bool source_exhausted) {
  if (from > to || countback == 0) return std::unexpected(WindowSelectionError::RequestInvalid);
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (times[i - 1] >= times[i]) return std::unexpected(WindowSelectionError::CandidateOrderInvalid);
  }
  // Ascending times: the bars before `from` are a prefix, the window follows it.
  const std::size_t before = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), from) - times.begin());
  const std::size_t window_end =
      static_cast<std::size_t>(std::lower_bound(times.begin() + static_cast<std::ptrdiff_t>(before), times.end(), to) -
                               times.begin());
  const std::size_t window = window_end - before;
  const std::uint64_t needed = countback > window ? countback - window : 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(before, needed));
  if (take + window < countback && !source_exhausted) {
    return std::unexpected(WindowSelectionError::InsufficientCoverage);
  }
  WindowSelection out;
  out.indices.reserve(take + window);
  for (std::size_t i = before - take; i < window_end; ++i) out.indices.push_back(i);
  out.window_count = window;
  out.before_count = before;
  out.selected_window_count = window;
  out.selected_before_count = take;
  out.source_exhausted = source_exhausted;
  return out;
}

bool is_countback_lower_bound_contract(const FuturesReadContext& context) {
  return context.window_contract == kWindowContract && context.to >= context.from && context.countback != 0;
}

}  // namespace cme
