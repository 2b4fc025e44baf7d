#include "backend/routes/history_engine.hpp"

#include "backend/data/history_boundary.hpp"
#include "backend/market_packages/catalog_queries.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

constexpr int64_t kLiveWindow = 28800;

std::optional<market::CatalogInstrument> catalog_instrument(const AppState& state, std::string_view symbol) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  if (!handle || !*handle) return std::nullopt;
  return market::classify_catalog_symbol(**handle, symbol);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

bool packages_only(const hist::HistoryQuery& query, int64_t now) {
  if (!hist::eligible_for_server_packages(query) || query.to <= 0 || now <= 0 || query.to >= now - kLiveWindow)
    return false;
  if (query.to < hist::current_year_start_china(now)) return true;
  auto boundary = hist::history_boundary_get(query);
  return boundary && *boundary >= query.to;
}

bool is_catalog_stock(const AppState& state, std::string_view symbol) {
  auto instrument = catalog_instrument(state, symbol);
  return instrument && instrument->kind == "stock";
}

std::optional<int64_t> history_listing_start(const AppState& state, std::string_view symbol) {
  auto instrument = catalog_instrument(state, symbol);
  if (!instrument || !instrument->list_date) return std::nullopt;
  std::string digits;
  for (char c : *instrument->list_date)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() != 8) return std::nullopt;
  const int64_t y = std::stoll(digits.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoul(digits.substr(4, 2)));
  const unsigned d = static_cast<unsigned>(std::stoul(digits.substr(6, 2)));
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  return days_from_civil(y, m, d) * 86400;
}

Task<std::optional<json>> server_package_attempt(AppState&, const hist::HistoryQuery&, const HistoryRouteClock&) {
  co_return std::nullopt;
}

Task<NativeHistoryOutcome> native_history_orchestrator(AppState&, const hist::HistoryQuery& query,
                                                       const HistoryRouteClock&) {
  NativeHistoryOutcome out;
  out.rejection = {{"reject_reason", "independent_pytdx_not_attempted"},
                   {"symbol", query.symbol},
                   {"resolution", query.resolution}};
  co_return out;
}

Task<std::optional<json>> live_package_tail(AppState&, const hist::HistoryQuery&, const HistoryRouteClock&) {
  co_return std::nullopt;
}

}  // namespace orv
