// POST /indicators/shadow/compare: checks whether an in-process payload (given,
// or computed here from the inputs in the body) reproduces the sidecar's
// payload for turnover, relative strength or the MA750 resonance. Answers the
// comparison and a fixed verdict; fetches nothing, writes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_message.hpp"

namespace orv::indicators {

inline constexpr std::size_t kShadowCompareBodyLimit = 4194304;

// The turnover candidate of a bar payload and float-share entries:
// volume / shares * 100 as of each bar's day (0 where there is none).
// `shares` must hold at least one valid entry (else none).
std::optional<nlohmann::json> turnover_candidate(const nlohmann::json& history_payload, const nlohmann::json& shares);

// The whole exchange for a body of any length: 200 with the report, or 400
// with the refusal (engine "inproc-indicator-candidate" on both).
http::Response indicator_shadow_compare(std::string_view body);

}  // namespace orv::indicators
