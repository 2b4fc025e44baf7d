// The forward-adjustment (ex-right) events of an A-share request, read from the
// sidecar's source-capabilities answer, cut at the request's qfq_as_of pin and
// checked against its qfq_event_proof digest so that a pinned request replays
// exactly the events it was computed with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/history/history_query.hpp"

namespace orv::history {

struct AshareQfqEvent {
  int64_t ex_ts = 0;
  double ratio = 0;
  double adjustment = 0;
  bool operator==(const AshareQfqEvent&) const = default;
};

// The events of detail.qfq_events in array order; elements without an integer
// ex_ts and numeric ratio and adjustment are skipped. Empty when absent.
std::vector<AshareQfqEvent> capability_qfq_events(const nlohmann::json& answer);

// Lower-case hex SHA-256 of the events sorted by ex_ts (stable), each as
// 8-byte big-endian ex_ts, ratio bits and adjustment bits.
std::string qfq_event_digest(std::vector<AshareQfqEvent> events);

// The events a request asks for: all of them without a pin; with a pin those
// up to it (an empty list only when the sidecar reports no event error), and
// with a proof only when the digest matches (then sorted). None: unavailable.
std::optional<std::vector<AshareQfqEvent>> qfq_events_for_request(const HistoryQuery& query,
                                                                  const nlohmann::json& answer);

}  // namespace orv::history
