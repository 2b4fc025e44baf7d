/*
 * Produces history replies from two sources: downloaded server packages and the sidecar's native
 * bars. server_package_attempt serves past windows from packages, native_history_orchestrator asks
 * the sidecar with retries, and live_package_tail extends a package with native bars. Each path
 * gathers rows, price-adjustment events and share data, builds a candidate, fills in turnover and
 * serves it only if is_servable_candidate_reply accepts it. Long waits are followed by a check
 * whether the request was dropped, and the clock is read again where a later step depends on it.
 */
#include "backend/history/history_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "platform/ascii_text.hpp"
#include "ashare_period/ashare_period.hpp"
#include "saturating_int.hpp"
#include "backend/history/history_boundary.hpp"
#include "backend/history/history_candidate_checks.hpp"
#include "backend/history/history_native_tail.hpp"
#include "backend/history/history_package_reader.hpp"
#include "backend/history/history_qfq_events.hpp"
#include "backend/history/history_server_package.hpp"
#include "backend/history/history_turnover.hpp"
#include "backend/history/history_window.hpp"
#include "backend/history/history_candidates.hpp"
#include "backend/history/history_sources.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/market_packages/catalog_queries.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

// In seconds, thus 8 hours: a window that ends within this span before now counts as live.
constexpr int64_t kEngineLiveWindow = 28800;
// Seconds after the start of the process in which native_history_orchestrator grants extra rounds
// to one particular query.
constexpr int64_t kWarmUpWindow = 120;
// One day in seconds. The native bars must begin more than this after the listing before a
// fixed-year recovery is considered.
constexpr int64_t kListingMargin = 86400;
constexpr std::string_view kNativePrefix = "pytdx_sidecar_native_history";
// It has to begin with kNativePrefix, because rejection_object reports a label without that prefix
// as a source mismatch.
constexpr std::string_view kFixedYearLabel = "pytdx_sidecar_native_history_fixed_year_2026";

using cme::saturating_add;
using cme::saturating_mul;


// An unavailable catalog and a symbol that cannot be classified both end in an empty result, so
// callers cannot tell them apart and treat the instrument as unknown.
std::optional<market::CatalogInstrument> catalog_instrument(const AppState& state, std::string_view symbol) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  if (!handle || !*handle) return std::nullopt;
  return market::classify_catalog_symbol(**handle, symbol);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end. 1970-01-01 becomes year 1969 with era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// An open end (`to` of 0 or less) or an unknown clock counts as live. With now = 1000000 the
// border is 971200: a `to` of 971200 is live, 971199 is historical. is_historical is the exact
// opposite, so a change to one has to be made in the other.
bool is_live_query(const hist::HistoryQuery& q, int64_t now) { return q.to <= 0 || now <= 0 || q.to >= now - kEngineLiveWindow; }
bool is_historical(const hist::HistoryQuery& q, int64_t now) { return q.to > 0 && now > 0 && q.to < now - kEngineLiveWindow; }



// The clock is captured by value, so the callbacks stay usable independently of the caller's
// reference. A wall time of 0 or less is passed on as unknown and not as a time in 1970.
hist::SourceCapabilitiesOptions source_options(const HistoryRouteClock& clock,
                                               std::shared_ptr<http::AbandonSignal> abandoned) {
  hist::SourceCapabilitiesOptions options;
  options.abandon = std::move(abandoned);
  options.clock.wall_secs = [clock]() -> std::optional<int64_t> {
    int64_t now = history_now_secs(clock);
    if (now <= 0) return std::nullopt;
    return now;
  };
  options.clock.monotonic = [clock] { return history_monotonic_now(clock); };
  return options;
}

// Decides whether native_history_orchestrator repeats an attempt. The text is lowered first, so
// new words in the list have to be written in lower case. Matching is by substring, which lets a
// longer message qualify.
bool is_transient_failure(const std::string& text) {
  const std::string t = ascii_lower(text);
  for (std::string_view word : {"pytdx_sidecar_empty", "source capabilities unavailable",
                                "source capabilities response timeout", "source capabilities invalid json",
                                "unhealthy", "timeout", "connection"})
    if (t.find(word) != std::string::npos) return true;
  return false;
}

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The sidecar answered (no failure object, no error of its native history)
// and sent no bars, so it holds none up to the request's `to`: the end of its
// history when it says its source is exhausted, or when the instrument is
// listed (a `to` before the listing is answered before the engine is asked).
bool sidecar_sent_no_history(const json& answer, bool listed) {
  if (!answer.is_object()) return false;
  if (auto s = answer.find("s"); s != answer.end() && s->is_string() && *s == "error") return false;
  const json* pytdx = answer.contains("pytdx") && answer["pytdx"].is_object() ? &answer["pytdx"] : nullptr;
  // A null or an empty string under this key means that there was no error. Any other value,
  // including one that is not a string, makes the answer unusable as proof of an empty history.
  if (pytdx && pytdx->contains("native_history_error")) {
    const json& error = (*pytdx)["native_history_error"];
    if (!error.is_null() && !(error.is_string() && error.get_ref<const std::string&>().empty())) return false;
  }
  const bool source_exhausted = pytdx && pytdx->contains("native_history_source_exhausted") &&
                                (*pytdx)["native_history_source_exhausted"] == true;
  return source_exhausted || listed;
}

// Why a candidate was not servable, with what the candidate and its payload held.
json rejection_object(const hist::HistoryQuery& q, const hist::HistoryCandidate& candidate, const json& payload,
                      size_t attempt, size_t attempts, const json& diagnostics, int64_t now) {
  json out = json::object();
  const json* s = payload.is_object() && payload.contains("s") ? &payload["s"] : nullptr;
  const bool status_servable = s && s->is_string() && (*s == "ok" || *s == "no_data");
  json analysis = nullptr;
  std::string reason;
  // The first matching reason wins, from the candidate's own error through its label to the
  // payload's status. The payload is analysed only when all three are in order, so `analysis`
  // stays null for the earlier reasons.
  if (candidate.error) {
    reason = "candidate_error";
  } else if (!std::string_view(candidate.label).starts_with(kNativePrefix)) {
    reason = "source_mismatch";
  } else if (!status_servable) {
    reason = "payload_status_not_servable";
  } else {
    hist::HistoryPayloadReport report = hist::udf_history_payload_reader(payload, q, now);
    // When the payload has no validation errors, the remaining explanation given for the refusal
    // is that the bars lie outside the requested window.
    reason = report.validation_errors.empty() ? "outside_requested_window" : "validation_errors";
    json full = hist::write_payload_report(report);
    analysis = json::object();
    for (const char* name : {"status", "rows", "first_ts", "last_ts", "sorted", "duplicate_count",
                             "outside_requested_window", "mandatory_lengths_equal", "field_lengths", "valid_ohlc",
                             "null_price_count", "negative_volume_count", "validation_errors", "next_time", "errmsg"})
      analysis[name] = full[name];
  }
  out["reject_reason"] = reason;
  out["symbol"] = q.symbol;
  out["resolution"] = q.resolution;
  out["attempt"] = attempt;
  out["attempts"] = attempts;
  out["candidate_source"] = candidate.label;
  out["expected_source_prefix"] = kNativePrefix;
  out["candidate_error"] = text_or_null(candidate.error);
  out["candidate_implemented"] = candidate.implemented;
  out["candidate_parsed_rows"] = candidate.parsed_rows;
  out["candidate_bars"] = candidate.bars.size();
  out["candidate_summary"] = hist::candidate_report(candidate);
  out["payload_status"] = s && s->is_string() ? *s : json(nullptr);
  const json* errmsg = payload.is_object() && payload.contains("errmsg") ? &payload["errmsg"] : nullptr;
  out["payload_errmsg"] = errmsg ? *errmsg : json(nullptr);
  const json* t = payload.is_object() && payload.contains("t") && payload["t"].is_array() ? &payload["t"] : nullptr;
  out["payload_t_len"] = t ? json(t->size()) : json(nullptr);
  out["analysis"] = analysis;
  out["source_capabilities"] = diagnostics;
  return out;
}


// The 240-minute series joined from the fixed-year 60-minute package (before
// the cutover) and the sidecar's native bars (from it on).
Task<hist::HistoryCandidate> fixed_year_recovery(AppState& state, const hist::HistoryQuery& q,
                                                 const std::vector<hist::HistoryBar>& native,
                                                 const std::vector<hist::AshareQfqEvent>& events, int64_t listing,
                                                 int64_t now, std::shared_ptr<http::AbandonSignal> abandoned) {
  // Always fetches the 60-minute package, from which the longer bars are then built. Each failure
  // comes back as a failed candidate under the fixed-year label, so the caller can put the result
  // in place of its own candidate without a separate error path.
  auto fetched = co_await hist::server_package_fetch(state, q.symbol, "60");
  if (history_request_dropped(abandoned)) co_return hist::failed_candidate(std::string(kFixedYearLabel), "cancelled");
  if (!fetched) co_return hist::failed_candidate(std::string(kFixedYearLabel), fixed_year_fetch_error(fetched.error().message));
  // The result needs some value before the blocking task assigns the real one; this placeholder is
  // overwritten once the awaited reader has run.
  Result<hist::ServerPackageRead> read = fail("not_read", "not read");
  co_await run_blocking([&] { read = hist::arrow_bundle_reader(*fetched, hist::package_period_key("60")); });
  if (!read) co_return hist::failed_candidate(std::string(kFixedYearLabel), read.error().message);
  // Stands in for a package without bars. It has to outlive the reference `package`, which may be
  // bound to it; the seam check below then refuses the empty list.
  const std::vector<hist::HistoryBar> empty;
  const std::vector<hist::HistoryBar>& package = read->bars ? *read->bars : empty;

  // The two sources are joined only if their last bars before the cutover agree. Without this test
  // a package on another price level would leave a jump in the series.
  if (auto failure = fixed_year_seam_failure(package, native))
    co_return hist::failed_candidate(std::string(kFixedYearLabel), *failure);
  std::vector<hist::HistoryBar> merged;
  for (const auto& b : package)
    if (b.t < kFixedYearCutover) {
      // Package bars enter the joined series without their turnover, while native bars keep
      // whatever they carry.
      merged.push_back(b);
      merged.back().turnover.reset();
    }
  // The two conditions complement each other, so a bar exactly at the cutover comes from the
  // sidecar and no time is taken from both sources. Package bars go in first, which puts the older
  // part ahead of the newer one.
  for (const auto& b : native)
    if (b.t >= kFixedYearCutover) merged.push_back(b);
  hist::HistoryCandidate built =
      hist::build_custom_intraday(kFixedYearLabel, q, "60", std::move(merged), events, listing, now);
  co_return built;
}

void fill_daily_turnover(hist::HistoryCandidate& candidate, const std::vector<hist::TurnoverPoint>& points) {
  // The candidate's report stays that of its payload before the fill.
  hist::settle_candidate_report(candidate);
  // Points are matched by day and not by exact time, since a bar and its point may carry different
  // times of the same day. If a day has several finite points, the last one wins; non-finite ones
  // are skipped.
  std::map<int64_t, double> by_day;
  for (const auto& p : points)
    if (std::isfinite(p.turnover)) by_day[hist::day_number(p.t)] = p.turnover;
  for (auto& bar : candidate.bars) {
    auto it = by_day.find(hist::day_number(bar.t));
    // A bar without a point for its day loses the turnover it had, so the series does not mix
    // values from two calculations.
    bar.turnover = it == by_day.end() ? std::nullopt : std::optional(it->second);
  }
}

}  // namespace

namespace {

// Both prices must be present and positive; the negated comparison also refuses NaN. The tolerance
// is 2 percent of the larger price but at least 0.05: 10.00 and 10.19 pass (0.19 against 0.2038),
// and 1.00 and 1.04 pass through the 0.05 floor.
bool seam_price_close(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || !(*a > 0) || !(*b > 0)) return false;
  return std::fabs(*a - *b) <= std::max(0.02 * std::max(*a, *b), 0.05);
}

// Sizes are optional evidence, so a missing one does not block the seam. Two positive values may
// differ by a factor of two: 100 and 200 pass, 100 and 201 do not. Once a zero is involved, only
// equality passes.
bool seam_size_close(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return true;
  if (*a > 0 && *b > 0) return std::max(*a, *b) <= 2 * std::min(*a, *b);
  return *a == *b;
}

}  // namespace

// Maps a package fetch failure to one of four fixed texts. The order decides: a timeout is
// recognised first, then refused access, then the wider connection group, and what is left counts
// as unavailable.
std::string fixed_year_fetch_error(std::string_view text) {
  if (text.find("timeout") != std::string::npos || text.find("timed out") != std::string::npos)
    return "fixed_year_minute_package_timeout";
  const bool http_status = text.starts_with("server_package_http_status");
  if (http_status) {
    // Only the part before the URL is searched, because digits in the address could look like a
    // status: a symbol such as 600403 contains "403".
    std::string head(text.substr(0, text.find(" for url")));
    for (std::string_view code : {"401", "403", "429"})
      if (head.find(code) != std::string::npos) return "fixed_year_minute_package_access_unavailable";
  }
  // HTTP statuses other than the three above, for example 404 or 503, are counted as connection
  // failures too.
  if (text.find("request_failed") != std::string::npos || text.find("network") != std::string::npos ||
      text.find("connection") != std::string::npos || http_status)
    return "fixed_year_minute_package_connection";
  return "fixed_year_minute_package_unavailable";
}

// Compares the latest bar before the cutover from each side and returns the failure text, or
// nothing if they match. The lists need not be sorted, as both loops search for the maximum time.
std::optional<std::string> fixed_year_seam_failure(const std::vector<hist::HistoryBar>& package,
                                                   const std::vector<hist::HistoryBar>& native) {
  const hist::HistoryBar* p = nullptr;
  for (const auto& b : package)
    if (b.t < kFixedYearCutover && (!p || b.t > p->t)) p = &b;
  const hist::HistoryBar* n = nullptr;
  for (const auto& b : native)
    if (b.t < kFixedYearCutover && (!n || b.t > n->t)) n = &b;
  // Both sides need a bar before the cutover, and the two must have the same time. Otherwise there
  // is no common bar whose values could be compared.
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
  // The same daily bars as the package's qfq shadow asks of the package.
  return hist::shadow_daily_countback(q, now);
}


// True only for an eligible query with a historical window. A window that ends before the current
// year in China needs nothing more; one that ends within this year also needs a recorded history
// boundary at or after its end.
bool packages_only(const hist::HistoryQuery& query, int64_t now) {
  if (!hist::eligible_for_server_packages(query) || query.to <= 0 || now <= 0 || query.to >= now - kEngineLiveWindow)
    return false;
  if (query.to < hist::current_year_start_china(now)) return true;
  auto boundary = hist::history_boundary_get(query);
  return boundary && *boundary >= query.to;
}

bool is_catalog_stock(const AppState& state, std::string_view symbol) {
  auto instrument = catalog_instrument(state, symbol);
  return instrument && instrument->kind == "stock";
}

// Returns midnight UTC of the listing day in seconds. A missing, incomplete or impossible date
// gives an empty result, which callers treat as an unknown listing.
std::optional<int64_t> history_listing_start(const AppState& state, std::string_view symbol) {
  auto instrument = catalog_instrument(state, symbol);
  if (!instrument || !instrument->list_date) return std::nullopt;
  // Separators are dropped, so "1991-04-03" and "19910403" read alike. Exactly eight digits must
  // remain, which also keeps the number conversions below within range.
  std::string digits;
  for (char c : *instrument->list_date)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() != 8) return std::nullopt;
  const int64_t y = std::stoll(digits.substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoul(digits.substr(4, 2)));
  const unsigned d = static_cast<unsigned>(std::stoul(digits.substr(6, 2)));
  // February is allowed 29 days here; the leap-year test below then refuses the 29th in ordinary
  // years.
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return std::nullopt;
  return days_from_civil(y, m, d) * 86400;
}

// Serves a past window of a catalog stock from its package. An empty result means that this path
// cannot answer, whether through ineligibility, a failed fetch, missing events or a refused
// candidate. The one early answer is the no-data marker for a window that ends before the package
// begins.
Task<std::optional<hist::HistoryReplyPayload>> server_package_attempt(AppState& state, const hist::HistoryQuery& query,
                                                                      const HistoryRouteClock& clock,
                                                                      std::shared_ptr<http::AbandonSignal> abandoned) {
  const auto dropped = [&] { return history_request_dropped(abandoned); };
  const int64_t now = history_now_secs(clock);
  if (!hist::eligible_for_server_packages(query) || !is_historical(query, now) ||
      !is_catalog_stock(state, query.symbol))
    co_return std::nullopt;
  // A custom minute period has no package of its own. Its base period is fetched and read instead,
  // and the requested bars are built from it further down.
  const std::optional<std::string> base = hist::custom_minute_base_resolution(query.resolution);
  const std::string period = base ? *base : query.resolution;
  auto fetched = co_await hist::server_package_fetch(state, query.symbol, period);
  if (!fetched || dropped()) co_return std::nullopt;
  const hist::HistoryQuery base_query = base ? hist::custom_intraday_base_query(query, *base, now) : query;
  if (query.to >= 1) {
    Result<std::optional<hist::PackageTimeRange>> range{std::optional<hist::PackageTimeRange>{}};
    co_await run_blocking([&] { range = hist::server_package_time_range(state.runtime.app_data_dir, base_query); });
    if (dropped()) co_return std::nullopt;
    // This is a definite answer and not a failure, so it is returned before the capabilities
    // request. A range that could not be read, or an empty one, proves nothing and lets the work
    // go on.
    if (range && *range && query.to < (*range)->first) co_return hist::reply_payload_of(hist::no_data_marker_payload());
  }
  // The bars come from the package; this answer supplies the adjustment events and the input for
  // the share timeline.
  const hist::SourceCapabilitiesAnswer reply = co_await hist::source_capabilities_answer(
      state, base_query, "server_package", false, source_options(clock, abandoned));
  if (dropped()) co_return std::nullopt;
  const json& answer = reply.members;
  std::vector<hist::AshareQfqEvent> events;
  const bool adjusted = hist::is_forward_adjusted_mode(query.price_mode);
  if (adjusted) {
    auto found = hist::qfq_events_for_request(query, answer);
    // Without its events an adjusted request cannot be answered correctly, so it ends here and
    // unadjusted prices are not served in its place.
    if (!found) co_return std::nullopt;
    events = std::move(*found);
  }
  hist::OutstandingShareTimeline shares = co_await hist::load_outstanding_share_timeline(state, query.symbol, answer);
  // The package candidate of the (base) request: unadjusted, or forward-adjusted
  // by the events; high periods come from the package's daily bars. The read
  // is file work, so it runs on the blocking pool.
  const std::optional<std::filesystem::path> path = hist::server_package_cache_path(state, query.symbol);
  hist::HistoryCandidate candidate;
  auto read_package = [&] {
    candidate = adjusted ? hist::server_package_qfq_shadow_candidate(path, base_query, events, now)
                         : hist::server_package_shadow_candidate(path, base_query, now);
  };
  co_await run_blocking(read_package);
  if (candidate.error || dropped()) co_return std::nullopt;
  // The base bars were already adjusted when they were read, so an empty event list is passed;
  // giving the events again would adjust the prices twice.
  if (base)
    candidate = hist::build_custom_intraday("server_package_arrow", query, *base, candidate.bars, {},
                                            history_listing_start(state, query.symbol), now);
  // Turnover is worked out after the custom period has been built, so that it belongs to the bars
  // that are served and not to the base bars.
  candidate = hist::apply_outstanding_share_turnover(std::move(candidate), query, shares.points, now);
  if (!hist::is_servable_candidate_reply(query, candidate, "server_package", now)) co_return std::nullopt;
  co_return hist::servable_candidate_payload(candidate);
}

// Asks the sidecar for native bars and returns either a served reply or the rejection of the last
// attempt. Inner attempts repeat transient failures after a short pause; outer rounds repeat the
// whole sequence for one warm-up case. If the request is dropped, the outcome is returned as the
// previous attempt left it.
Task<NativeHistoryOutcome> native_history_orchestrator(AppState& state, const hist::HistoryQuery& query,
                                                       const HistoryRouteClock& clock,
                                                       std::shared_ptr<http::AbandonSignal> abandoned) {
  const auto dropped = [&] { return history_request_dropped(abandoned); };
  NativeHistoryOutcome outcome;
  int64_t now = history_now_secs(clock);
  const std::string& res = query.resolution;
  const bool warm_up = now <= 0 || now - static_cast<int64_t>(state.started_at) < kWarmUpWindow;
  // Only a live daily query for 000001 during warm-up gets four rounds. With up to three inner
  // attempts each, that makes at most 12 requests; other queries get a single round.
  const size_t outer_count = query.symbol == "000001" && res == "1D" && is_live_query(query, now) && warm_up ? 4 : 1;

  const bool daily = res == "D" || res == "1D";
  // Resolutions that are neither daily, nor plain minutes, nor a high period are rejected before
  // any request is sent.
  if (!daily && !all_ascii_digits(res) && !hist::is_high_period(res)) {
    outcome.rejection = {{"reject_reason", "independent_pytdx_not_attempted"}, {"symbol", query.symbol},
                         {"resolution", res}};
    co_return outcome;
  }
  const bool adjusted = hist::is_forward_adjusted_mode(query.price_mode);

  for (size_t outer = 0; outer < outer_count; ++outer) {
    if (outer > 0) co_await history_pause(clock, std::chrono::milliseconds(700), abandoned);
    now = history_now_secs(clock);
    const size_t inner_count = is_live_query(query, now) ? 3 : 1;
    for (size_t inner = 0; inner < inner_count; ++inner) {
      // The pause grows with the attempt: 160 ms before the second and 320 ms before the third.
      if (inner > 0) co_await history_pause(clock, std::chrono::milliseconds(160 * inner), abandoned);
      if (dropped()) co_return outcome;
      now = history_now_secs(clock);

      // Index rewrite: weekly and monthly index bars come straight from the sidecar.
      std::optional<hist::HistoryQuery> index_rewrite;
      if (auto instrument = catalog_instrument(state, query.symbol); instrument && instrument->kind == "index") {
        if (auto period = cme::parse_ashare_resolution(res); period && (period->unit == 'W' || period->unit == 'M')) {
          index_rewrite = query;
          index_rewrite->resolution = period->unit == 'W' ? "1W" : "1M";
          // The countback is converted from target periods to weekly or monthly bars, with one
          // spare period. For "2W" and a countback of 10 this is (10 + 1) * 2 = 22 weekly bars.
          // The arithmetic saturates, so a huge countback cannot overflow.
          const int64_t c = std::max<int64_t>(hist::effective_countback(query, now), 1);
          index_rewrite->countback = saturating_mul(saturating_add(c, 1), period->count);
        }
      }
      const std::optional<std::string> base = hist::custom_minute_base_resolution(res);
      const bool high = hist::is_high_period(res);
      hist::HistoryQuery sidecar_query = query;
      // The order of these cases has to match that in `build` below, because the rows requested
      // here are interpreted there as the same base period.
      if (base) {
        sidecar_query = hist::custom_intraday_base_query(query, *base, now);
      } else if (index_rewrite) {
        sidecar_query = *index_rewrite;
      } else if (high) {
        sidecar_query.resolution = "1D";
        sidecar_query.countback = high_period_daily_countback(query, now);
      }

      hist::SourceCapabilitiesAnswer reply = co_await hist::source_capabilities_answer(
          state, sidecar_query, std::string(hist::kPytdxSidecarSource), false, source_options(clock, abandoned));
      if (dropped()) co_return outcome;
      const json& answer = reply.members;
      // The request may have taken a while, so the time is read again before the candidate is
      // built and judged by it.
      now = history_now_secs(clock);
      json diagnostics = hist::source_capabilities_reader(answer);
      if (!diagnostics.is_object()) diagnostics = json::object();
      if (index_rewrite) {
        diagnostics["native_history_base_resolution"] = index_rewrite->resolution;
        diagnostics["native_history_target_resolution"] = res;
      }

      hist::HistoryCandidate candidate;
      std::optional<hist::HistoryReplyPayload> exhausted_answer;
      std::vector<hist::AshareQfqEvent> events;
      bool events_ok = true;
      if (adjusted) {
        // The events are looked up for the original query, not for the rewritten one sent to the
        // sidecar.
        auto found = hist::qfq_events_for_request(query, answer);
        if (found) {
          events = std::move(*found);
        } else {
          events_ok = false;
          // The failed candidate skips the building and goes straight to the servable check, which
          // leads to a rejection. Its text matches none of the transient words, so the inner loop
          // does not repeat it.
          candidate = hist::failed_candidate("pytdx_sidecar", "replay_qfq_events_unavailable");
        }
      }
      if (events_ok) {
        hist::OutstandingShareTimeline shares = co_await hist::load_outstanding_share_timeline(state, query.symbol, answer);
        const std::vector<hist::NativeBarRow>& latest = reply.latest_day_bars;
        const std::vector<hist::NativeBarRow>& native = reply.native_history_bars;
        std::vector<hist::TurnoverPoint> daily_turnover = hist::capability_daily_turnover(answer);
        // The start of a history that the sidecar calls exhausted takes precedence; the catalog's
        // listing date is only the fallback. `build` uses the result as the time from which the
        // history is complete.
        std::optional<int64_t> listing = hist::native_history_exhausted_from(answer, native);
        if (!listing) listing = history_listing_start(state, query.symbol);

        // The candidate of the request's class, given from when the history is known complete.
        const auto build = [&](std::optional<int64_t> complete_from) {
          if (base)
            return hist::build_custom_intraday(kNativePrefix, query, *base, hist::native_rows_bars(native), events,
                                               complete_from, now);
          // Index series are resampled without adjustment events, hence the empty list.
          if (index_rewrite)
            return hist::sidecar_resampled_candidate(query, index_rewrite->resolution, native, {}, complete_from, now);
          if (high) {
            std::vector<hist::NativeBarRow> rows = native;
            // A window that reaches the present also needs the current day in its last week, month
            // or longer period, so the latest rows are added before resampling. A past window
            // leaves them out.
            if (!is_historical(query, now)) rows.insert(rows.end(), latest.begin(), latest.end());
            return hist::sidecar_resampled_candidate(query, "1D", rows, events, complete_from, now);
          }
          return hist::sidecar_native_history_candidate(query, native, events, complete_from, now);
        };
        candidate = build(listing);

        // Fixed-year minute recovery of a 240-minute series.
        if (res == "240" && hist::query_param(query.raw_query, "orv_request_mode") != "interval_current" &&
            !native.empty()) {
          // The minimum is searched for, so the test does not depend on the order in which the
          // sidecar sent its rows.
          int64_t earliest = native.front().t;
          for (const auto& r : native) earliest = std::min(earliest, r.t);
          std::optional<int64_t> catalog_listing = history_listing_start(state, query.symbol);
          // The series counts as short if building failed, if it has fewer bars than asked for, or
          // if the window starts before the first native bar.
          const bool short_history = candidate.error ||
                                     static_cast<int64_t>(candidate.bars.size()) <
                                         hist::effective_countback(query, now) ||
                                     (query.from >= 1 && query.from < earliest);
          // Recovery needs a native bar before the cutover, since the seam check compares one
          // there. The listing must also lie more than a day before the first native bar;
          // otherwise the short history may simply be the instrument's whole life.
          if (earliest < kFixedYearCutover && catalog_listing &&
              saturating_add(*catalog_listing, kListingMargin) < earliest && short_history &&
              is_catalog_stock(state, query.symbol)) {
            // The recovered candidate replaces the native one even when it failed, so a rejection
            // then names the fixed-year error. The native error is not kept.
            candidate = co_await fixed_year_recovery(state, query, hist::native_rows_bars(native), events,
                                                     *catalog_listing, now, abandoned);
            if (dropped()) co_return outcome;
            now = history_now_secs(clock);
            diagnostics["fixed_year_minute_cutover"] = kFixedYearCutover;
            diagnostics["fixed_year_minute_recovery"] = !candidate.error.has_value();
            diagnostics["fixed_year_minute_error"] = text_or_null(candidate.error);
          }
        }

        // A past window in which the sidecar's history begins, or that ends
        // before it: what the sidecar holds there is all there is, and it is
        // answered as when the sidecar says its source is exhausted.
        std::optional<hist::HistoryCandidate> exhausted;
        if (is_historical(query, now) && candidate.error) {
          if (candidate.error->starts_with(hist::kInsufficientCoveragePrefix) && !native.empty()) {
            // The first bar held is taken as the start of the history and the candidate is built
            // again on that basis. If `listing` already equals that time, the first build has used
            // it and a second would change nothing.
            int64_t first = native.front().t;
            for (const auto& r : native) first = std::min(first, r.t);
            if (listing != first) exhausted = build(first);
          } else if (native.empty() && *candidate.error == "pytdx_sidecar_empty" &&
                     sidecar_sent_no_history(answer, listing.has_value())) {
            // A known boundary later than the window is named in the no-data reply. Without one,
            // or with one at or before `to`, the plain marker is sent.
            const std::optional<int64_t> boundary = hist::history_boundary_get(query);
            exhausted_answer = hist::reply_payload_of(
                boundary && *boundary > query.to ? hist::udf_no_data_reply(*boundary) : hist::no_data_marker_payload());
          }
        }

        // The candidate holds the native bars now: the rows they were read
        // into go back before the payload is written.
        std::vector<hist::NativeBarRow>().swap(reply.native_history_bars);
        // From here `native` is empty, and so is what `build` would read, so the steps below work
        // on the finished candidates only. Custom minute series skip the overlay of daily rows.
        if (!base) candidate = hist::overlay_latest_day_bars(std::move(candidate), query, latest, events, now);
        candidate = hist::apply_outstanding_share_turnover(std::move(candidate), query, shares.points, now);
        // Has to follow the share-based calculation, because the sidecar's daily values replace
        // its results.
        if (res == "1D" && !candidate.error && !daily_turnover.empty()) fill_daily_turnover(candidate, daily_turnover);
        if (exhausted) {
          *exhausted = hist::apply_outstanding_share_turnover(std::move(*exhausted), query, shares.points, now);
          if (res == "1D" && !exhausted->error && !daily_turnover.empty()) fill_daily_turnover(*exhausted, daily_turnover);
          // The exhausted answer has to pass the same check as a normal one; otherwise it is
          // dropped and only the rejection is returned.
          if (hist::is_servable_candidate_reply(query, *exhausted, kNativePrefix, now))
            exhausted_answer = hist::servable_candidate_payload(*exhausted);
        }
      }

      // The served reply is written once from the bars; the payload value is
      // built only to explain a rejection.
      if (hist::is_servable_candidate_reply(query, candidate, kNativePrefix, now)) {
        // The payload is written before the candidate is moved into the outcome; afterwards its
        // bars would be gone.
        hist::HistoryReplyPayload reply_payload = hist::servable_candidate_payload(candidate);
        // The answer goes with the outcome, to be freed after the reply.
        outcome.served = NativeHistoryServed{std::move(candidate), std::move(reply_payload), std::move(diagnostics),
                                             std::make_shared<const hist::SourceCapabilitiesAnswer>(std::move(reply))};
        co_return outcome;
      }
      json payload = hist::history_candidate_reply(candidate);
      // Attempts are reported from 1. Every failed attempt overwrites both the rejection and the
      // exhausted answer, so the caller sees the state of the last one and not a mixture.
      outcome.rejection = rejection_object(query, candidate, payload, inner + 1, inner_count, diagnostics, now);
      outcome.exhausted = std::move(exhausted_answer);
      std::string failure = candidate.error ? *candidate.error : "";
      // A candidate can be refused without an error of its own; the message in its payload then
      // decides whether a repeat is worthwhile.
      if (!candidate.error && payload.is_object() && payload.contains("errmsg") && payload["errmsg"].is_string())
        failure = payload["errmsg"].get<std::string>();
      // Leaves only the inner loop. During the warm-up case the next outer round still starts,
      // even after a failure that is not transient.
      if (inner + 1 >= inner_count || !is_transient_failure(failure)) break;
    }
  }
  co_return outcome;
}

// Joins a package with the sidecar's native bars for the same resolution. Unlike
// server_package_attempt, it does not test eligibility or the window itself. An empty result means
// that no joined reply can be served.
Task<std::optional<hist::HistoryReplyPayload>> live_package_tail(AppState& state, const hist::HistoryQuery& query,
                                                                 const HistoryRouteClock& clock,
                                                                 std::shared_ptr<http::AbandonSignal> abandoned) {
  const auto dropped = [&] { return history_request_dropped(abandoned); };
  auto fetched = co_await hist::server_package_fetch(state, query.symbol, query.resolution);
  if (!fetched || dropped()) co_return std::nullopt;
  // A `to` of 0 or less leaves the window open, so there is no end that could lie before the
  // package.
  if (query.to >= 1) {
    Result<std::optional<hist::PackageTimeRange>> range{std::optional<hist::PackageTimeRange>{}};
    co_await run_blocking([&] { range = hist::server_package_time_range(state.runtime.app_data_dir, query); });
    if (dropped()) co_return std::nullopt;
    if (range && *range && (*range)->first > query.to) co_return hist::reply_payload_of(hist::no_data_marker_payload());
  }
  const hist::SourceCapabilitiesAnswer reply = co_await hist::source_capabilities_answer(
      state, query, std::string(hist::kPytdxSidecarSource), false, source_options(clock, abandoned));
  if (dropped()) co_return std::nullopt;
  const json& answer = reply.members;
  const int64_t now = history_now_secs(clock);
  const std::vector<hist::NativeBarRow>& rows = reply.native_history_bars;
  // Without native rows there is nothing to extend the package with, so this path gives up before
  // it looks for events.
  if (rows.empty()) co_return std::nullopt;
  std::vector<hist::AshareQfqEvent> events;
  if (hist::is_forward_adjusted_mode(query.price_mode)) {
    auto found = hist::qfq_events_for_request(query, answer);
    if (!found) co_return std::nullopt;
    events = std::move(*found);
  }
  hist::HistoryCandidate candidate;
  // Reading the package is file work and runs on the blocking pool. The lambda refers to local
  // variables, which stay valid because the coroutine waits for it here.
  co_await run_blocking([&] {
    candidate = hist::server_package_native_tail(state.runtime.app_data_dir, query, hist::native_rows_bars(rows), events, now);
  });
  hist::OutstandingShareTimeline shares = co_await hist::load_outstanding_share_timeline(state, query.symbol, answer);
  candidate = hist::apply_outstanding_share_turnover(std::move(candidate), query, shares.points, now);
  // The check expects the label of a joined series, so a candidate under another source name is
  // not meant to pass as one.
  if (!hist::is_servable_candidate_reply(query, candidate, "server_package_arrow_native_tail", now))
    co_return std::nullopt;
  co_return hist::servable_candidate_payload(candidate);
}

}  // namespace orv
