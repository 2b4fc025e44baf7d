// One TDX universe run after the quote servers agreed: align the funds with
// the exchanges' lists, drop funds without local history, reload the catalog
// with the rows and record the day in the refresh state. Also the whole run
// (servers first) and the daily refresh task of the running service.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/tdx_universe/etf_history_gate.hpp"
#include "backend/tdx_universe/exchange_etf_lists.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/task_clock.hpp"

namespace orv {
struct AppState;
}

namespace orv::tdx {

// The steps after the agreement, each replaceable in tests.
struct TdxRunSteps {
  std::function<Task<Result<std::vector<EtfListing>>>()> szse_list;
  std::function<Task<Result<std::vector<EtfListing>>>()> sse_list;
  std::function<Task<Result<std::vector<TdxSecurityRow>>>(std::vector<TdxSecurityRow>, bool full_audit)> history_gate;
  std::function<Result<std::size_t>(const std::vector<TdxSecurityRow>&, std::string_view catalog_day)> reload;
  std::function<Result<void>(std::string_view catalog_day)> write_state;
  std::function<void(std::string_view event, const nlohmann::json& fields)> log;
};

// The wall clock of a run: the refresh task hands in its injected clock.
using TdxWallClock = std::function<std::chrono::system_clock::time_point()>;

// The steps of the running service; the state file's `updated_at` reads `now`.
TdxRunSteps tdx_run_steps(const AppState& state, TdxWallClock now = std::chrono::system_clock::now);

// Lists (SZSE, then SSE), alignment (SZ, then SH) with the
// "tdx_exchange_etf_catalogs_aligned" record, the history gate, the reload and
// the state write; the first failure's text ends the run. Returns the reload's
// stock count.
Task<Result<std::size_t>> finish_tdx_universe_run(std::vector<TdxSecurityRow> rows, std::string catalog_day,
                                                  bool full_audit, TdxRunSteps steps);

// The whole run: the server agreement (the ORVANTA_TDX_ENDPOINTS list; the
// count requests carry the China date of `now`, which before 09:15 is a day
// after the catalog day), then finish_tdx_universe_run.
Task<Result<std::size_t>> build_tdx_universe(std::string catalog_day, bool full_audit,
                                             std::shared_ptr<AppState> state,
                                             TdxWallClock now = std::chrono::system_clock::now);

// The daily refresh task of the service on `clock`; never returns.
Task<void> tdx_universe_refresh_task(std::shared_ptr<AppState> state, TaskClock& clock);

}  // namespace orv::tdx
