// The chart clock (GET /time): the web time endpoint's Unix seconds when it
// answers with a usable number, the local clock otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"

namespace orv::diagnostics {

// The web time endpoint: ORVANTA_TIME_ENDPOINT when set and not blank, else
// the build default (ORV_DEFAULT_TIME_ENDPOINT).
std::string time_endpoint_setting();

// Takes the endpoint's body. Returns the seconds it names: Unicode white space
// trimmed, one optional "+", then 1 or more ASCII digits within 64 bits, not
// 0; nothing otherwise.
std::optional<uint64_t> parse_server_time(std::string_view body);

struct ServerTime {
  uint64_t secs = 0;
  bool from_server = false;  // false: the local clock ("local-fallback")
};

// Asks `endpoint` through the backend client (3 s for the whole exchange,
// "Cache-Control: no-cache"). Any failure (transport, status 400-599, an
// unusable body) writes "[chart-clock] server calibration unavailable: <why>"
// to standard error and gives the local clock. Never fails.
Task<ServerTime> read_server_time(AppState& state, std::string endpoint);

}  // namespace orv::diagnostics
