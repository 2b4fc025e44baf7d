// The TDX universe refresh task: once per catalog day (a China day that begins
// at 09:15 UTC+8) it makes sure the day's TDX refresh is done and its universe
// file still verifies; otherwise it runs the build, retrying every 600 seconds
// after a failure. The loop takes its clock, build, sleep and log as hooks so
// that it can run against a virtual clock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/tdx_universe/tdx_refresh_state.hpp"
#include "platform/error.hpp"

namespace orv::tdx {

inline constexpr std::chrono::seconds kTdxRetryAfter{600};
inline constexpr std::chrono::seconds kTdxShortestSleep{60};

// The China date (UTC+8) whose 09:15 has most recently passed, as yyyymmdd.
std::string tdx_catalog_day(std::chrono::system_clock::time_point now);

// Whole seconds from `now` to the next 09:15 China time (the same day when
// before it, else the next), but at least 60.
std::chrono::seconds tdx_sleep_to_boundary(std::chrono::system_clock::time_point now);

// False when a state was read and its source is the current or the previous tag.
bool tdx_full_audit(const std::optional<RefreshState>& state);

// The cached universe (<app data>/runtime/market_data_cache/market-universe.json.gz)
// reads, builds, takes the shipped index catalog of `resource_dir` as the reload
// does, passes the cold-start guard and the index and fund minimums.
Result<void> verify_cached_tdx_universe(const std::filesystem::path& app_data_dir,
                                        const std::filesystem::path& resource_dir);

// What one pass decides.
struct TdxRefreshPass {
  std::string catalog_day;
  bool build = false;       // false: the day is done, sleep `sleep`
  bool full_audit = false;  // for the build
  std::chrono::seconds sleep{0};
};
TdxRefreshPass plan_tdx_refresh_pass(const std::filesystem::path& app_data_dir,
                                     const std::filesystem::path& resource_dir,
                                     std::chrono::system_clock::time_point now);

struct TdxRefreshHooks {
  std::function<std::chrono::system_clock::time_point()> now;
  // Runs one build for a catalog day; the installed stock count, or the error.
  std::function<boost::asio::awaitable<Result<std::size_t>>(std::string catalog_day, bool full_audit)> build;
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep;
  std::function<void(std::string_view event, nlohmann::json fields)> log;
  // Asked before every pass; the service never stops the loop (tests do).
  std::function<bool()> keep_running = [] { return true; };
};

// The task loop: plan a pass; sleep to the boundary when the day is done; else
// build, log "tdx_universe_refresh_ok" (and pass again at once) or
// "tdx_universe_refresh_failed" (and sleep 600 s). A pass right after a
// successful build that finds the day not done sleeps 600 s before building.
boost::asio::awaitable<void> tdx_universe_refresh_loop(std::filesystem::path app_data_dir,
                                                       std::filesystem::path resource_dir, TdxRefreshHooks hooks);

}  // namespace orv::tdx
