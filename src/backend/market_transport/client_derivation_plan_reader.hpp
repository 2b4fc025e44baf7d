// Reader of the market router's client derivation plan (`mode`
// "client_derivation_v1"): the resolution to derive, its base resolution and
// rule, the pinned rule and calendar editions, the request, base coverage,
// base identity and source boundary, and the base descriptor plan kept as the
// JSON value it came as.
#pragma once

#include "derive/client_derivation_plan.hpp"
#include "json_reader.hpp"

namespace orv::market_transport {

// The plan's 22 members by name (unknown members skipped, a repeated or a
// missing required member named; `rule_effective_through` absent or null is
// none) or the positional form ("struct ClientDerivationPlan with 22
// elements"); `base_plan` takes any value, null included (a back-adjustment
// plan in it that repeats a member is kept as null, which admission refuses).
// Failures carry the reader's message in `detail`.
cme::Result<cme::ClientDerivationPlan> read_client_derivation_plan(cme::JsonRef v);

}  // namespace orv::market_transport
