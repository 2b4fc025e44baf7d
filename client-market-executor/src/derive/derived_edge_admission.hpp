// Whether a client derivation plan may run for a request: a client plan of the
// expected adapter for exactly the requested canonical and resolution, a
// request inside the base coverage, and an edge (kind, base, multiplier) the
// engine derives. Back-adjusted prices need a continuous series and a binding
// to a signed back-adjustment plan.
#pragma once

#include <string_view>

#include "derive/client_derivation_plan.hpp"
#include "engine_error.hpp"
#include "source_row.hpp"

namespace cme {

// Takes a plan and the request's canonical and resolution; succeeds or refuses
// "derived_plan_invalid" or "derived_edge_not_allowed".
Result<void> admit_derived_edge(const ClientDerivationPlan& plan, std::string_view canonical,
                                std::string_view resolution);

// Reads a binding's `back_adjustment` strictly (object of exactly the three
// members, or an array of three; offsets likewise); none when it does not read.
std::optional<BackAdjustmentPlan> read_back_adjustment_plan_value(const JsonValue& value);

// The plan's `base_plan` from the parsed document. A `back_adjustment` that is
// given twice, repeats a member or holds an offset that does is kept as null.
JsonValue read_derivation_binding(JsonRef v);

// True when the plan applies, under its own identity, to an empty row list.
bool check_back_adjustment_plan(const BackAdjustmentPlan& plan);

// "future:" and a last piece of upper-case letters followed by a single "0".
bool is_continuous_series(std::string_view canonical);

}  // namespace cme
