// Execution of a client_v2 history plan (made locally from the installed
// signed futures authority) against the history CDN under the market lease:
// a boundary plan answers no data at once; otherwise the base rows of the
// plan's objects are collected one object at a time (cache first, then a
// leased download), ordered, checked, sparse-filled where the source contract
// asks for it, and either cut to the chart window or handed to the engine's
// derivation. Decoding and derivation run on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "backend/market_transport/descriptor_collect.hpp"
#include "history_plan_record.hpp"

namespace orv::market_transport {

struct ClientV2Execution {
  FuturesHistoryReply reply;
  remote::CdnFetchTimings timings;
};

// The reply and tally, or the first failure: "client_v2_plan_invalid",
// "client_v2_boundary_reason_missing", "client_v2_boundary_plan_invalid", a
// download text of client_v2_object_fetch, "client_v2_object_kind_invalid",
// a decoder text, "client_v2_hot_period_missing", "client_v2_result_time_invalid",
// "client_v2_trading_date_invalid", a sparse-fill text,
// "client_v2_selected_coverage_outside_authority", "client_v2_history_window:"+name,
// the engine's calendar and derivation texts, "client_v2_derived_identity_missing".
// The lease never reaches an error text.
Task<Result<ClientV2Execution>> client_v2_plan_executor(cme::HistoryPlan plan, std::string lease, std::int64_t from,
                                                        std::int64_t to, std::int64_t countback);

}  // namespace orv::market_transport
