// Local execution of the market router's futures history plans.
//
// A descriptor plan (`mode` "cdn_descriptors") is checked against the chart
// request, its objects fetched and verified, its bars joined, back-adjusted
// and no-trade filled, and the window cut under the countback lower-bound
// contract. A client derivation plan (an object whose `mode` is
// "client_derivation_v1") proves its base plan and base bars and has the
// engine derive the requested resolution. Either way the answer carries the
// meta object `ov_futures_history`, and the CDN tally comes back beside it.
// Derivation runs on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/market_transport/descriptor_collect.hpp"
#include "json_reader.hpp"

namespace orv::market_transport {

struct DescriptorPlanRequest {
  std::string canonical;
  std::string resolution;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::int64_t countback = 0;
};

struct DescriptorPlanExecution {
  Result<FuturesHistoryReply> outcome;
  remote::CdnFetchTimings timings;  // what the fetch counted, also on failure
};

// Runs `plan` (a value of a document the caller keeps alive across the call)
// for the request. Errors: "descriptor_request_invalid" (from > to or
// countback < 1, the plan unread), "descriptor_plan_json:"+reader message,
// the plan check's, fetch's and fill's texts, "descriptor_history_window:"+
// window error name; for derivation plans "derived_plan_json:",
// "derived_base_plan_json:", "derived_base_selection_identity_mismatch",
// "derived_base_contract_coverage_invalid", "derived_base_selected_coverage_mismatch",
// "derived_base_contract_coverage_mismatch", the engine's texts and
// "derived_history_identity_missing". `source_start` is the verified time of
// the instrument's first bar when the route learned it. When `abandoned`
// fires, the object fetches under way are canceled.
Task<DescriptorPlanExecution> descriptor_plan_executor(std::optional<std::int64_t> source_start, cme::JsonRef plan,
                                                       DescriptorPlanRequest request, DescriptorFetcher fetcher = {},
                                                       std::shared_ptr<http::AbandonSignal> abandoned = {});

// The smallest positive integer `t_min` among the package objects of an
// "ordinary" plan with `source_start_verified` true and a positive integer
// `selected_first_trading_date`; none otherwise.
std::optional<std::int64_t> verified_source_start_time(cme::JsonRef plan);

// True when, for every name, both values lack the member or both hold equal
// values (integers and fractions never equal); false when `a` is not an object.
bool json_members_equal(std::span<const std::string_view> names, cme::JsonRef a, cme::JsonRef b);

}  // namespace orv::market_transport
