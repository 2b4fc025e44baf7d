// The futures history planner: from a resolved authority index and a chart
// request it decides which history objects (or which hot pack) must be
// fetched, in which base period, whether the chart resolution is derived from
// it, and whether the window lies before the instrument's source start.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "authority_index_records.hpp"
#include "engine_error.hpp"
#include "history_plan_record.hpp"
#include "history_requests.hpp"
#include "json_value.hpp"

namespace cme {

// One chart request of the planner.
struct HistoryPlanQuery {
  std::string canonical;
  std::string resolution;  // the chart resolution, e.g. "1", "15", "2D", "1W"
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t countback = 0;
};

enum class HistoryPlanError : std::uint8_t {
  RequestInvalid,
  InstrumentUnknown,
  ResolutionUnsupported,
  PeriodUnavailable,
  ObjectConflict,
  BoundaryProofInvalid,
};

// The variant's name ("RequestInvalid", ...), the code that leaves the engine.
std::string_view history_plan_error_name(HistoryPlanError error);

inline constexpr std::string_view kClientExecutionMode = "client_v2";
inline constexpr std::string_view kLc5SourceContract = "tdx_lc5_sparse_vol0_placeholder_v1";

// Checks the request (RequestInvalid: empty canonical, to < from, countback 0),
// finds the instrument by exact canonical (InstrumentUnknown) and builds its plan.
std::expected<HistoryPlan, HistoryPlanError> plan_history(const ResolvedAuthorityIndex& authority,
                                                          const HistoryPlanQuery& query);

// Builds the plan of one instrument of `authority` without repeating the
// request checks of plan_history. Fails with ResolutionUnsupported,
// PeriodUnavailable, ObjectConflict or BoundaryProofInvalid.
std::expected<HistoryPlan, HistoryPlanError> build_history_plan(const ResolvedAuthorityIndex& authority,
                                                                const ResolvedInstrument& instrument,
                                                                const HistoryPlanQuery& query);

// Operation `history_plan`: answers {"context", "plan"}. Refuses
// "executor_window_invalid" (context not on the countback contract),
// "executor_price_mode_mismatch" (instrument absent or of another price mode)
// and the HistoryPlanError names.
Result<JsonValue> handle_history_plan_request(const HistoryPlanRequest& request);

}  // namespace cme
