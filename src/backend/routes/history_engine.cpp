/*
 * Answers questions that come up while a history query is served: whether packages alone can cover
 * it, how many daily bars a longer period needs, when a symbol was listed, and whether package and
 * native bars agree at the cutover. The symbol lookups share one path through the current market
 * catalog and treat a missing catalog like an unknown symbol. The current time comes in as an
 * argument and no state is kept here, so these functions need no order of calls among themselves.
 */
#include "backend/routes/history_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ashare_period/ashare_period.hpp"
#include "backend/data/history_boundary.hpp"
#include "backend/data/history_validation.hpp"
#include "backend/market_packages/catalog_queries.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

constexpr int64_t kLiveWindow = 28800;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Overflow is pinned to the largest int64_t, which is the right end only for non-negative
// operands; the countback code below passes counts of at least 1.
int64_t sat_mul(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kI64Max : out;
}
int64_t sat_add(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kI64Max : out;
}

// True for an empty text as well, so a caller that needs a number must test for emptiness itself.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// Two levels can be empty here, the lookup result and the handle inside it, and both must be
// tested before the catalog is dereferenced.
std::optional<market::CatalogInstrument> catalog_instrument(const AppState& state, std::string_view symbol) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  if (!handle || !*handle) return std::nullopt;
  return market::classify_catalog_symbol(**handle, symbol);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the shifted year. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080,
  // and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

namespace {

// A missing, zero, negative or NaN price never matches. The tolerance is 2% of the higher price
// but at least 0.05: 10.00 and 10.20 pass by the percentage (0.204), 1.00 and 1.04 by the floor.
bool seam_price_close(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || !(*a > 0) || !(*b > 0)) return false;
  return std::fabs(*a - *b) <= std::max(0.02 * std::max(*a, *b), 0.05);
}

// Sizes are judged more loosely than prices: a missing side passes, and two positive values may
// differ by a factor of two, so 1000 and 2000 pass but 1000 and 2001 do not. With a zero on either
// side they must be equal.
bool seam_size_close(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return true;
  if (*a > 0 && *b > 0) return std::max(*a, *b) <= 2 * std::min(*a, *b);
  return *a == *b;
}

}  // namespace

// The order of the tests ranks the causes: a timeout wins over an HTTP status, and a refused
// access wins over the general connection error.
std::string fixed_year_fetch_error(std::string_view text) {
  if (text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos)
    return "fixed_year_minute_package_timeout";
  const bool http_status = text.starts_with("server_package_http_status");
  if (http_status) {
    // The text is cut before the URL so that digits in an address cannot pass for a status code;
    // without " for url" the whole text is searched.
    std::string head(text.substr(0, text.find(" for url")));
    for (std::string_view code : {"401", "403", "429"})
      if (head.find(code) != std::string::npos) return "fixed_year_minute_package_access_unavailable";
  }
  if (text.find("request_failed") != std::string::npos || text.find("network") != std::string::npos ||
      text.find("connection") != std::string::npos || http_status)
    return "fixed_year_minute_package_connection";
  return "fixed_year_minute_package_unavailable";
}

// Compares the newest bar before the cutover on both sides and returns none when they agree. The
// scan needs no sorted input, and among bars with the same time the first one is kept. An empty
// side, or newest bars at different times, counts as not covered.
std::optional<std::string> fixed_year_seam_failure(const std::vector<hist::HistoryBar>& package,
                                                   const std::vector<hist::HistoryBar>& native) {
  const hist::HistoryBar* p = nullptr;
  for (const auto& b : package)
    if (b.t < kFixedYearCutover && (!p || b.t > p->t)) p = &b;
  const hist::HistoryBar* n = nullptr;
  for (const auto& b : native)
    if (b.t < kFixedYearCutover && (!n || b.t > n->t)) n = &b;
  if (!p || !n || p->t != n->t) return "fixed_year_minute_seam_not_covered";
  bool values = seam_price_close(p->open, n->open) && seam_price_close(p->high, n->high) &&
                seam_price_close(p->low, n->low) && seam_price_close(p->close, n->close) &&
                seam_size_close(p->volume, n->volume) && seam_size_close(p->amount, n->amount);
  if (!values) return "fixed_year_minute_seam_values_mismatch";
  return std::nullopt;
}

// The sidecar's daily countback of a high period (request mode interval_current
// by the period's days, else the engine plan's base countback).
int64_t high_period_daily_countback(const hist::HistoryQuery& q, int64_t now) {
  const int64_t c = std::max<int64_t>(hist::effective_countback(q, now), 1);
  const std::string& r = q.resolution;
  if (hist::query_param(q.raw_query, "orv_request_mode") == "interval_current") {
    // The added constant leaves spare daily bars beyond the plain product: 10 monthly bars ask for
    // 10 * 23 + 23 = 253 days, 10 weekly ones for 10 * 5 + 10 = 60.
    if (r == "M" || r == "1M") return sat_add(sat_mul(c, 23), 23);
    if (r == "W" || r == "1W") return sat_add(sat_mul(c, 5), 10);
    if (r == "3M") return sat_add(sat_mul(c, 66), 23);
    if (r == "12M") return sat_add(sat_mul(c, 252), 23);
    if (r.size() >= 2) {
      std::string_view n_text(r.data(), r.size() - 1);
      if (n_text.starts_with('+')) n_text.remove_prefix(1);
      int64_t n = 0;
      bool negative = n_text.starts_with('-');
      if (negative) n_text.remove_prefix(1);
      // At most 18 digits get through, which always fit in int64_t, so stoll cannot throw.
      bool ok = !n_text.empty() && all_digits(n_text) && n_text.size() < 19;
      if (ok) {
        n = std::stoll(std::string(n_text));
        if (negative) n = -n;
        // Zero and negative multiples count as 1. With c = 10, "2W" gives 10 * 2 * 5 + 10 = 110,
        // while "-2W" gives 60 like a plain week.
        const int64_t m = std::max<int64_t>(n, 1);
        if (r.back() == 'W') return sat_add(sat_mul(sat_mul(c, m), 5), 10);
        if (r.back() == 'M') return sat_add(sat_mul(sat_mul(c, m), 23), 23);
        if (r.back() == 'D') return sat_add(sat_mul(c, m), 7);
      }
    }
    return c;
  }
  auto plan = cme::plan_ashare_period(r, q.from, c);
  // Without a plan the count is returned as effective_countback gives it, not as the clamped c.
  return plan ? plan->base_countback : hist::effective_countback(q, now);
}


// Refuses a window that ends within the last 28800 seconds or later. A window ending before the
// current year passes without a lookup; one inside this year needs a stored boundary that reaches
// its end.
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

// Separators in the list date are ignored, so "2024-01-02" and "20240102" both give 1704153600,
// midnight UTC of that day in seconds. A date without exactly eight digits, or one not in the
// calendar, gives none.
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
  // The month is checked first because it indexes kDays. February is allowed 29 days there, and
  // the next check drops the 29th outside leap years.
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
