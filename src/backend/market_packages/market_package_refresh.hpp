// The market package refresh: one run makes up to 12 attempts 5 s apart. An
// attempt fetches the package manifest through a download grant, checks it,
// downloads every package file whose local copy is missing or differs, verifies
// size and SHA-256, and only when every file succeeded writes them into the
// cache and reloads the market catalog, restoring the previous files when a
// write or the reload fails (a data folder without a universe file has no
// catalog to reload yet: the files stay). Outcomes go to
// market_package_refresh.log.
//
// The single-run rule and the hourly scheduler live in backend/boot_tasks; this
// module supplies the run they start.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/http_client.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/task_clock.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

inline constexpr int kMarketPackageMaxAttempts = 12;
inline constexpr std::chrono::seconds kMarketPackageRetryAfter{5};
inline constexpr std::chrono::seconds kMarketPackageRequestLimit{30};

// What one attempt reads from the service's settings, with its reload and log
// as hooks so that tests replace them.
struct MarketPackageRefreshEnv {
  std::filesystem::path app_data_dir;
  std::string auth_api;
  std::string app_version;
  // The client builder of the attempt's holder (the 30 s limit is added on top).
  HttpClientHolder::MakeBuilder make_builder = fresh_client_builder;
  // Reloads the market catalog; the installed stock count or the refusal.
  std::function<Result<std::size_t>()> reload_catalog;
  // Writes one log line (event key and its fields object).
  std::function<void(std::string_view event, const nlohmann::json& fields)> log;
};

// The env of the running service: its folders, auth_api, version, the
// process-wide catalog reload and market_package_refresh.log.
MarketPackageRefreshEnv market_package_refresh_env(const AppState& state);

// The five package file names, in table order.
const std::array<std::string_view, 5>& required_market_package_files();

// The status of "manifest_http_<n>: ..." (one leading "+" allowed, at most
// 65535, a ":" must follow); nothing for any other text.
std::optional<std::uint16_t> parse_manifest_http_status(std::string_view error);

// True for errors a later attempt may cure: network, body, failed files,
// promotion and reload failures, and statuses 408, 429 and 500 and above.
bool is_transient_refresh_error(std::string_view error);

// {event, ts} with the fields' members over them, for market_package_refresh.log.
void market_package_refresh_log(const std::filesystem::path& log_dir, std::string_view event,
                                const nlohmann::json& fields);

// One attempt. Logs its success line and per-file failure lines; returns the
// attempt's error text (the Error's message) without logging it. A reply whose
// body breaks off counts by its status: a refusal as "manifest_http_<n>: "
// (its text empty) or "<name>_http:", an accepted one as "manifest_body:" or
// "<name>_body:"; only a request that got no reply head is "_fetch:".
Task<Result<void>> market_package_refresh(const MarketPackageRefreshEnv& env);

// One run: attempts until success, a lasting error or the 12th attempt,
// logging "market_package_refresh_deferred" before each 5 s pause on `clock`
// and "market_package_refresh_failed" when it gives up.
Task<void> market_package_refresh_run(MarketPackageRefreshEnv env, TaskClock& clock);

}  // namespace orv::market
