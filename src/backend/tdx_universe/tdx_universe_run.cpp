#include "backend/tdx_universe/tdx_universe_run.hpp"

#include <nlohmann/json.hpp>

#include "backend/core/state.hpp"
#include "backend/tdx_universe/tdx_catalog_reload.hpp"
#include "backend/tdx_universe/tdx_refresh_state.hpp"
#include "backend/tdx_universe/tdx_refresh_task.hpp"
#include "backend/tdx_universe/tdx_universe_builder.hpp"

namespace orv::tdx {
namespace {
using nlohmann::json;
}

TdxRunSteps tdx_run_steps(const AppState& state, TdxWallClock now) {
  TdxRunSteps steps;
  HttpClientHolder* client = state.backend_client.get();
  const EtfListSources sources = etf_list_sources_setting();
  steps.szse_list = [client, sources] { return fetch_szse_etf_list(*client, sources); };
  steps.sse_list = [client, sources] { return fetch_sse_etf_list(*client, sources); };
  steps.history_gate = [gate = etf_history_gate_env(state)](std::vector<TdxSecurityRow> rows, bool full_audit) {
    return gate_etfs_on_local_history(std::move(rows), full_audit, gate);
  };
  const market::MarketDataFolders folders{state.runtime.app_data_dir, state.runtime.resource_dir};
  steps.reload = [folders](const std::vector<TdxSecurityRow>& rows, std::string_view day) {
    return reload_catalog_with_tdx_universe(folders, rows, day);
  };
  steps.write_state = [dir = state.runtime.app_data_dir, now = std::move(now)](std::string_view day) {
    return write_refresh_state(dir, day, now());
  };
  steps.log = [log_dir = state.runtime.log_dir](std::string_view event, const json& fields) {
    append_tdx_refresh_log(log_dir, event, fields);
  };
  return steps;
}

Task<Result<std::size_t>> finish_tdx_universe_run(std::vector<TdxSecurityRow> rows, std::string catalog_day,
                                                  bool full_audit, TdxRunSteps steps) {
  auto szse = co_await steps.szse_list();
  if (!szse) co_return std::unexpected(szse.error());
  auto sse = co_await steps.sse_list();
  if (!sse) co_return std::unexpected(sse.error());
  const auto [sz_removed, sz_added] = align_etf_catalogs(rows, "SZ", *szse);
  const auto [sh_removed, sh_added] = align_etf_catalogs(rows, "SH", *sse);
  if (steps.log)
    steps.log("tdx_exchange_etf_catalogs_aligned",
              json{{"sz_listed", szse->size()}, {"sz_removed", sz_removed}, {"sz_added", sz_added},
                   {"sh_listed", sse->size()}, {"sh_removed", sh_removed}, {"sh_added", sh_added}});
  auto gated = co_await steps.history_gate(std::move(rows), full_audit);
  if (!gated) co_return std::unexpected(gated.error());
  auto installed = steps.reload(*gated, catalog_day);
  if (!installed) co_return std::unexpected(installed.error());
  if (auto state = steps.write_state(catalog_day); !state) co_return std::unexpected(state.error());
  co_return *installed;
}

Task<Result<std::size_t>> build_tdx_universe(std::string catalog_day, bool full_audit,
                                             std::shared_ptr<AppState> state, TdxWallClock now) {
  auto endpoints = tdx_endpoints_setting();
  if (!endpoints) co_return std::unexpected(endpoints.error());
  // The servers count by today's China date, not by the catalog day (the two
  // differ between midnight and 09:15).
  const std::uint32_t date = china_date_number(now());
  auto fetch = [date](const TdxEndpoint& e) { return fetch_tdx_server_universe(e, TdxTimeLimits{}, date); };
  auto rows = co_await agree_on_tdx_universe(*endpoints, fetch);
  if (!rows) co_return std::unexpected(rows.error());
  auto steps = tdx_run_steps(*state, std::move(now));
  co_return co_await finish_tdx_universe_run(std::move(*rows), std::move(catalog_day), full_audit,
                                             std::move(steps));
}

Task<void> tdx_universe_refresh_task(std::shared_ptr<AppState> state, TaskClock& clock) {
  TdxRefreshHooks hooks;
  hooks.now = [&clock] { return std::chrono::system_clock::time_point(std::chrono::seconds(clock.wall_secs())); };
  hooks.build = [state, now = hooks.now](std::string day, bool full_audit) {
    return build_tdx_universe(std::move(day), full_audit, state, now);
  };
  hooks.sleep = [&clock](std::chrono::seconds s) { return clock.sleep_for(s); };
  hooks.log = [log_dir = state->runtime.log_dir](std::string_view event, nlohmann::json fields) {
    append_tdx_refresh_log(log_dir, event, std::move(fields));
  };
  co_await tdx_universe_refresh_loop(state->runtime.app_data_dir, state->runtime.resource_dir, std::move(hooks));
}

}  // namespace orv::tdx
