// The A-share path of GET /history: early answers (before listing, cancelled
// chart), admission through the native history pair of semaphores, the three
// producers (the native engine, the server packages, the live package tail)
// in a fixed order, and the fixed no-data and error answers. Every answer
// names its engine in the reply headers and in one history.formal log line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "backend/history/history_gateway.hpp"
#include "backend/history/history_query.hpp"

namespace orv {

// The no-data marker when the request asks for bars before the instrument
// can have any (before its listing or remembered first bar, or a negative
// `to` of a sector index); none when the query names no `to` at all.
std::optional<nlohmann::json> before_listing_answer(const AppState& state, const history::HistoryQuery& query);

// Answers one A-share request; `extended_index` says the symbol is an index of
// the extended-market catalog. When `abandoned` (the request's signal) fires,
// the work stops at its current wait, writes no log line and no boundary, and
// gives its admission back; the reply it then returns is never read.
Task<http::Response> ashare_history_path(AppState& state, history::HistoryQuery query,
                                         std::chrono::steady_clock::time_point started, bool extended_index,
                                         const HistoryRouteClock& clock,
                                         std::shared_ptr<http::AbandonSignal> abandoned = {});

}  // namespace orv
