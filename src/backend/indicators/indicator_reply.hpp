// Replies of the indicator routes: the JSON body with the
// x-orvanta-indicator-* headers (engine on every reply; baseline, candidate
// engine and the comparison's mismatch kind, field and index where they
// apply), the 400 error reply and the no-data reply, and the engine labels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/history/indicators_compare.hpp"
#include "platform/http_message.hpp"

namespace orv::indicators {

inline constexpr std::string_view kEngineHeader = "x-orvanta-indicator-engine";
inline constexpr std::string_view kRelativeStrengthEngine = "inproc-relative-strength";
inline constexpr std::string_view kCandidateEngine = "inproc-indicator-candidate";
inline constexpr std::string_view kPythonBridgeEngine = "python-indicator-bridge";
inline constexpr std::string_view kBaselineTakeover = "inproc-takeover";
inline constexpr std::string_view kBaselineMismatch = "baseline_mismatch";

// "inproc-ma750-<r>" for the ten supported resolutions; any other text gives
// the 15-minute label.
std::string_view ma750_engine_label(std::string_view resolution);

// `body` (JSON text) with `status` (100..999, else 200) and the headers; a
// mismatch value holding control characters is left out.
http::Response indicator_response(unsigned status, std::string_view engine, std::optional<std::string_view> baseline,
                                  std::optional<std::string_view> candidate_engine,
                                  const history::PayloadCompareIssue* issue, std::string body);

// 400 {"errmsg":message,"s":"error"}, engine "inproc-indicator-candidate".
http::Response indicator_error_response(std::string_view message);

// 200 {"s":"no_data"} with `engine`.
http::Response no_data_response(std::string_view engine);

}  // namespace orv::indicators
