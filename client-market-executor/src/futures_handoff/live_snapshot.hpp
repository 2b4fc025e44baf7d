// Live snapshot validation: the bars of the current trading day that the live
// subscription has produced so far, proven to belong to the merge's
// instrument, resolution, live identity and rule set, checked bar by bar and
// against the rule and calendar assets, and turned into the compact live
// segment rows and the live snapshot identity of the composite generation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine_error.hpp"
#include "futures_handoff/composite_generation.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

struct ValidatedLiveSnapshot {
  JsonValue rows;  // {s, t, o, h, l, c, v, oi}
  std::string rows_sha256;
  std::uint64_t subscription_generation = 0;
  std::uint64_t revision = 0;
  std::uint64_t as_of_ns = 0;
  LiveSnapshotIdentity identity() const { return {subscription_generation, revision, as_of_ns, rows_sha256}; }
};

// Identity first ("futures_live_snapshot_identity_mismatch"), then the bars
// ("futures_live_snapshot_invalid", "futures_live_snapshot_order_invalid",
// "futures_live_snapshot_ohlcv_invalid"), then the live rows check, whose
// codes pass through.
Result<ValidatedLiveSnapshot> validate_live_snapshot(std::string_view canonical, std::string_view resolution,
                                                     const LiveIdentity& live, JsonRef snapshot);

// A member that is a finite JSON number; else "futures_live_snapshot_invalid".
Result<double> snapshot_number_member(JsonRef object, std::string_view name);

}  // namespace cme
