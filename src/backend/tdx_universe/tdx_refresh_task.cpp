#include "backend/tdx_universe/tdx_refresh_task.hpp"

#include <cstdio>

#include "backend/market_packages/market_universe.hpp"
#include "backend/tdx_universe/tdx_catalog_reload.hpp"

namespace orv::tdx {
namespace {

using namespace std::chrono;
constexpr seconds kChinaOffset{8 * 3600};
constexpr seconds kBoundary{9 * 3600 + 15 * 60};

}  // namespace

std::string tdx_catalog_day(system_clock::time_point now) {
  auto china = floor<seconds>(now) + kChinaOffset;
  auto day = floor<days>(china);
  if (china - day < kBoundary) day -= days{1};
  year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

seconds tdx_sleep_to_boundary(system_clock::time_point now) {
  auto china = now + kChinaOffset;
  auto boundary = floor<days>(china) + kBoundary;
  if (china >= boundary) boundary += days{1};
  auto s = duration_cast<seconds>(boundary - china);  // toward zero
  return std::max(s, kTdxShortestSleep);
}

bool tdx_full_audit(const std::optional<RefreshState>& state) {
  return !(state && (state->source == kTdxRefreshCurrentTag || state->source == kTdxRefreshPreviousTag));
}

Result<void> verify_cached_tdx_universe(const std::filesystem::path& app_data_dir,
                                        const std::filesystem::path& resource_dir) {
  auto rows = market::read_gz_universe_file(app_data_dir / "runtime" / "market_data_cache" / "market-universe.json.gz");
  if (!rows) return std::unexpected(rows.error());
  // The reload checked the file's rows with the shipped index catalog merged
  // in; checked without it, a universe that installed could never verify.
  if (auto merged = market::merge_exhq_index_catalog(resource_dir, *rows); !merged) return merged;
  if (auto ok = market::market_catalog_candidate_check(std::nullopt, *rows); !ok) return ok;
  return check_tdx_catalog_minimums(*rows);
}

TdxRefreshPass plan_tdx_refresh_pass(const std::filesystem::path& app_data_dir,
                                     const std::filesystem::path& resource_dir, system_clock::time_point now) {
  TdxRefreshPass pass;
  pass.catalog_day = tdx_catalog_day(now);
  auto state = read_refresh_state(app_data_dir);
  bool done = state && state->catalog_day == pass.catalog_day && state->source == kTdxRefreshCurrentTag &&
              verify_cached_tdx_universe(app_data_dir, resource_dir).has_value();
  if (done) {
    pass.sleep = tdx_sleep_to_boundary(now);
    return pass;
  }
  pass.build = true;
  pass.full_audit = tdx_full_audit(state);
  return pass;
}

boost::asio::awaitable<void> tdx_universe_refresh_loop(std::filesystem::path app_data_dir,
                                                       std::filesystem::path resource_dir, TdxRefreshHooks hooks) {
  bool just_built = false;
  while (hooks.keep_running()) {
    TdxRefreshPass pass = plan_tdx_refresh_pass(app_data_dir, resource_dir, hooks.now());
    if (!pass.build) {
      just_built = false;
      co_await hooks.sleep(pass.sleep);
      continue;
    }
    if (just_built) {
      // What was just built does not verify: building again at once would
      // only repeat it, so it waits as after a failure.
      just_built = false;
      co_await hooks.sleep(kTdxRetryAfter);
      continue;
    }
    auto built = co_await hooks.build(pass.catalog_day, pass.full_audit);
    if (built) {
      hooks.log("tdx_universe_refresh_ok", {{"catalog_day", pass.catalog_day}, {"stock_rows", *built}});
      just_built = true;
      continue;
    }
    hooks.log("tdx_universe_refresh_failed", {{"catalog_day", pass.catalog_day},
                                              {"error", built.error().message},
                                              {"retry_after_seconds", kTdxRetryAfter.count()}});
    co_await hooks.sleep(kTdxRetryAfter);
  }
}

}  // namespace orv::tdx
