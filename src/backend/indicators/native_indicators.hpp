// GET /relative_strength and GET /ma750_resonance computed in process from the
// service's own GET /history bars (over loopback, with the local token in its
// header), with the Python sidecar as the bridge for what is not served here:
// an unknown path, a relative-strength symbol outside the catalog or a failed
// benchmark fetch, an MA750 resolution not supported here, and an MA750 result
// that comes out empty (the sidecar's answer is then served).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/state.hpp"
#include "backend/indicators/indicator_series.hpp"
#include "platform/http_message.hpp"

namespace orv::indicators {

// The query of either route (first occurrence of a key wins).
struct IndicatorQuery {
  std::string symbol = "000001";
  std::string resolution;
  std::string price_mode = "unadjusted";
  std::string benchmark = "SH.000001";
  uint16_t window = 52;
  std::optional<std::string> window_error;
  int64_t from = 0;
  int64_t to = 0;
  int64_t replay_ts = 0;
  uint64_t countback = 300;
};

// Parses a raw query; `default_resolution` stands in for an absent or blank
// resolution ("1D" for relative strength, "15" for MA750).
IndicatorQuery relative_strength_params(std::string_view raw_query, std::string_view default_resolution);

// True for the ten resolutions the MA750 route serves.
bool ma750_supported_resolution(std::string_view resolution);

// min(cap of `fetched`, max(900, countback * mult + 820)), mult 2 for a
// requested "30", 4 for "60", else 1; saturating.
uint64_t ma750_countback(std::string_view fetched, std::string_view requested, uint64_t countback);
// min(cap of `resolution`, max(countback, 900)).
uint64_t history_countback_cap(std::string_view resolution, uint64_t countback);
// n, then each of 3000, 1600, 1000, 900 below n.
std::vector<uint64_t> history_ladder_steps(uint64_t n);

// The bars of one GET /history, or the failure text ("request timeout",
// "request failed: <e>", "json timeout", "invalid json: <e>", "history status
// <n>", "history payload status <s>").
Task<std::expected<CloseRows, std::string>> fetch_local_history(AppState& state, std::string_view symbol,
                                                                std::string_view resolution,
                                                                std::string_view price_mode, int64_t end_time,
                                                                uint64_t countback);

// The handler of both paths (trailing '/' ignored); any other path is
// forwarded to the sidecar.
Task<http::Response> native_indicator_handler(AppStateHandle state, http::Request& request);

}  // namespace orv::indicators
