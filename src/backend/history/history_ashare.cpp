/*
 * Answers one A-share history request as a coroutine that tries its sources in a fixed order and
 * stops at the first one that yields a reply. Cheap answers come before admission; after it, the
 * native engine, the packages and the live tail are awaited in turn, and a source that gives
 * nothing lets control fall to the next step. The native outcome is kept through the later steps,
 * because its rejection goes into their log lines and its exhausted payload is a late fallback.
 * Series starts found on the way are stored in the shared history boundary, which the
 * before-listing check reads at the beginning and again near the end. After each awaited source
 * the abandon signal is tested before anything is logged or stored.
 */
#include "backend/history/history_ashare.hpp"

#include <variant>

#include "backend/core/qos.hpp"
#include "backend/history/history_boundary.hpp"
#include "backend/history/history_candidate_checks.hpp"
#include "backend/history/history_engine.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_payload_text.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/history/history_window.hpp"
#include "backend/market_packages/index_authority.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

constexpr std::string_view kValidation = "inproc-independent-self-check";
constexpr std::string_view kNativeEngine = "inproc-pytdx-native";
constexpr std::string_view kPackageEngine = "inproc-server-package";
constexpr std::string_view kIndexEngine = "inproc-tdx-exhq-index";
// Eight hours in seconds. With the clock at 1781000000, a `to` below 1780971200 is historical and
// one from 1780971200 on is live.
constexpr int64_t kAshareLiveWindow = 28800;
// Thirty days in seconds: how far after `from` the first native bar may lie before a package is
// tried.
constexpr int64_t kBackfillGap = 2592000;

// Sets only the status, content type and body. Engine, cache and admission headers are left to the
// caller, so an error reply carries just those its own step adds.
http::Response json_status_reply(unsigned status, const json& body) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = hist::json_text(body);
  return reply;
}

std::string_view admission_header_name(int c) {
  if (c == 0) return "normal";
  return c == 1 ? "main_visible" : "background";
}

bool is_sector_index(std::string_view symbol) {
  return market::builtin_sector_index_symbols().contains(std::string(symbol));
}

// A missing or negative `to`, or a clock that reads zero, makes a request not historical, so it is
// never backfilled.
bool historical(const hist::HistoryQuery& q, int64_t now) { return q.to >= 1 && now > 0 && q.to < now - kAshareLiveWindow; }

// Whether a served native payload of a historical request is backed up from
// the server packages: not ok, or ok but starting a month after `from` (or
// short of the countback) when `from` lies before this year.
bool backfill_wanted(const hist::HistoryQuery& q, const json& payload, int64_t now) {
  if (!hist::eligible_for_server_packages(q) || !historical(q, now)) return false;
  const json* s = payload.is_object() && payload.contains("s") ? &payload["s"] : nullptr;
  const bool ok = s && s->is_string() && *s == "ok";
  const json* t = payload.is_object() && payload.contains("t") && payload["t"].is_array() ? &payload["t"] : nullptr;
  const size_t rows = t ? t->size() : 0;
  const std::string& r = q.resolution;
  // For these three resolutions any native bars are enough, however late they start. A two-hour
  // request with the same window can still be backfilled.
  if ((r == "15" || r == "30" || r == "60") && ok && rows > 0) return false;
  if (!ok) return true;
  const int64_t year_start = hist::current_year_start_china(now);
  // A payload that is ok is replaced only if the window starts before 1 January, China time, of
  // the current year. With no usable `from` the native bars stand.
  if (q.from < 1 || q.from >= year_start) return false;
  if (rows > 0) {
    auto first = hist::json_i64((*t)[0]);
    // For example, `from` 1767052800 allows a first bar up to 1769644800; native bars starting at
    // 1772422200 are too late, so a package is asked for.
    if (first && *first > q.from + kBackfillGap) return true;
  }
  const int64_t allowance = hist::effective_countback(q, now);
  // An ok payload without rows ends here as false: only a series that has bars, but fewer than the
  // countback, counts as short.
  return rows >= 1 && allowance > 0 && static_cast<int64_t>(rows) < allowance;
}

}  // namespace

std::optional<json> before_listing_answer(const AppState& state, const hist::HistoryQuery& query) {
  if (!hist::raw_query_param(query.raw_query, "to")) return std::nullopt;
  if (query.to < 0 && is_sector_index(query.symbol)) return hist::no_data_marker_payload();
  std::optional<int64_t> listing = history_listing_start(state, query.symbol);
  std::optional<int64_t> boundary = hist::history_boundary_get(query);
  // With both known, the earlier one bounds the series, so a remembered first bar of 2022 does not
  // hide the years back to a 1999 listing. The boundary decides alone only when there is no
  // listing time.
  std::optional<int64_t> bound = listing && boundary ? std::min(*listing, *boundary) : listing ? listing : boundary;
  // The comparison is strict: a `to` exactly on the bound still goes to the sources.
  if (bound && query.to < *bound) return hist::no_data_marker_payload();
  return std::nullopt;
}

// `query` is taken by value and lives in the coroutine frame, where it is extended after
// admission. `state` and `clock` are references and must outlive the task, since they are used
// after every wait.
Task<http::Response> ashare_history_path(AppState& state, hist::HistoryQuery query,
                                         std::chrono::steady_clock::time_point started, bool extended_index,
                                         const HistoryRouteClock& clock,
                                         std::shared_ptr<http::AbandonSignal> abandoned) {
  // The page has gone: nothing more is done or written for it.
  const auto dropped = [&] { return history_request_dropped(abandoned); };
  // Captures `query` by reference, so lines written after admission see the `qos_wait_ms` pair
  // added to it.
  const auto log = [&](const json& answer, std::string_view engine, std::string_view status, std::string reason,
                       std::optional<json> diagnostics = std::nullopt) {
    hist::log_history_request(state, query, answer, engine, status, started, history_monotonic_now(clock),
                              std::move(reason), diagnostics);
  };
  const auto served = [&](const json& payload, std::string_view engine, std::string reason,
                          std::optional<json> diagnostics = std::nullopt) {
    log(payload, engine, "served", std::move(reason), std::move(diagnostics));
    return reply_with_history_headers(payload, engine, kValidation);
  };
  // A producer's payload, replied with the text it was written as.
  const auto served_text = [&](hist::HistoryReplyPayload& payload, std::string_view engine, std::string reason,
                               std::optional<json> diagnostics = std::nullopt) {
    // The members are logged before the text is moved out. The move takes only the text, so the
    // caller may still read the members afterwards.
    log(payload.members, engine, "served", std::move(reason), std::move(diagnostics));
    return reply_text_with_history_headers(std::move(payload.text), engine, kValidation);
  };

  // 1. Before listing: answered without admission.
  if (auto early = before_listing_answer(state, query)) co_return served(*early, kNativeEngine, "pytdx_before_listing");

  // 2. A chart that has moved on.
  if (auto cancelled = hist::chart_request_cancelled(query.raw_query, hist::chart_generation_registry()))
    co_return json_status_reply(static_cast<unsigned>(cancelled->status), json::parse(cancelled->body));

  // 3-4. Admission through the native history pair; the permits are released
  // when `admission` leaves scope, on every path below.
  const std::string class_text =
      hist::request_class_or_default(hist::query_param(query.raw_query, "request_class"));
  // The rank selects the admission class and also the shed status: 2 (`pine_background`) gives
  // 429, the others 503.
  const int rank = hist::request_class_rank(class_text);
  const QosLimits limits = clock.admission_limits.value_or(QosLimits{});
  QosDecision decision = co_await fallback_qos_wait(*state.history_background_semaphore,
                                                    *state.history_forward_semaphore,
                                                    static_cast<FallbackQosClass>(rank), limits, abandoned);
  // Must come before the decision is read, so that a wait cut short by a departed page is not
  // logged as shed.
  if (dropped()) co_return history_dropped_reply();
  if (auto* shed = std::get_if<QosShed>(&decision)) {
    json body = {{"s", "error"}, {"errmsg", "qos_busy"}, {"request_class", class_text}, {"wait_ms", shed->waited_ms}};
    log(body, "inproc-shared-qos", "shed", "qos_busy");
    http::Response reply = json_status_reply(rank == 2 ? 429 : 503, body);
    reply.headers.add("x-orvanta-pytdx-qos-state", "shed");
    reply.headers.add("x-orvanta-pytdx-qos", std::string(admission_header_name(rank)));
    co_return reply;
  }
  QosAdmission admission = std::move(std::get<QosAdmission>(decision));

  // 5-6. The waited time joins the query; the chart is checked again.
  hist::append_query_pair(query.raw_query, "qos_wait_ms", std::to_string(admission.waited_ms));
  // The chart may have moved on during the wait. Checking here spares the sources work whose
  // answer would be unwanted.
  if (auto cancelled = hist::chart_request_cancelled(query.raw_query, hist::chart_generation_registry()))
    co_return json_status_reply(static_cast<unsigned>(cancelled->status), json::parse(cancelled->body));

  // Read after the wait, and used for every window test and boundary update below, so that all
  // steps agree on what is live and what is historical.
  const int64_t now = history_now_secs(clock);

  // 7. Extended-market indices: the orchestrator alone.
  if (extended_index) {
    NativeHistoryOutcome outcome = co_await native_history_orchestrator(state, query, clock, abandoned);
    if (dropped()) co_return history_dropped_reply();
    if (outcome.served) {
      const json& payload = outcome.served->payload.members;
      if (is_sector_index(query.symbol)) {
        // A payload that meets the countback says nothing about where the index begins, so it is
        // recorded as not exhausted. Only a short one passes on the source's own diagnostics.
        json meta = hist::payload_short_of_countback(query, payload) ? outcome.served->diagnostics
                                                                      : json{{"native_history_source_exhausted", false}};
        hist::history_boundary_update(query, payload, meta, now);
      }
      co_return served_text(outcome.served->payload, kIndexEngine, "isolated_exhq_index_source",
                            outcome.served->diagnostics);
    }
    // A past window where the index's history begins, or before it.
    if (outcome.exhausted) {
      // A no-data payload has no first time and must not set a boundary.
      if (is_sector_index(query.symbol) && hist::payload_has_first_time(outcome.exhausted->members))
        hist::history_boundary_update(query, outcome.exhausted->members,
                                      json{{"native_history_source_exhausted", true}}, now);
      co_return served_text(*outcome.exhausted, kIndexEngine, "pytdx_history_exhausted", outcome.rejection);
    }
    json body = {{"s", "error"}, {"errmsg", "extended index source unavailable"}};
    log(body, kIndexEngine, "unavailable", "exhq_index_candidate_not_servable", outcome.rejection);
    // Built by hand rather than through `served`, so this 502 names the engine but carries no
    // validation header.
    http::Response reply = json_status_reply(502, body);
    reply.headers.add("x-orvanta-history-engine", std::string(kIndexEngine));
    reply.headers.add("x-orvanta-user-history-cache", "removed");
    co_return reply;
  }

  // 8. History that only the packages hold.
  if (packages_only(query, now)) {
    std::optional<hist::HistoryReplyPayload> payload = co_await server_package_attempt(state, query, clock, abandoned);
    if (dropped()) co_return history_dropped_reply();
    // Without a package payload the request is not refused; it goes on to the native engine.
    if (payload) co_return served_text(*payload, kPackageEngine, "server_package_known_tdx_miss");
  }

  // 9. The native engine.
  NativeHistoryOutcome outcome = co_await native_history_orchestrator(state, query, clock, abandoned);
  if (dropped()) co_return history_dropped_reply();
  if (outcome.served) {
    NativeHistoryServed& native = *outcome.served;
    const json* recovery = native.diagnostics.is_object() && native.diagnostics.contains("fixed_year_minute_recovery")
                               ? &native.diagnostics["fixed_year_minute_recovery"]
                               : nullptr;
    // Recovered bars already join package history to the sidecar's, so they leave before the
    // boundary update and the backfill test.
    if (recovery && recovery->is_boolean() && recovery->get<bool>())
      co_return served_text(native.payload, "inproc-ashare-fixed-year-minutes", "fixed_year_2026_60m_to_240",
                            native.diagnostics);
    // Done before the backfill, so the native series start is reported even when a package ends up
    // answering.
    hist::history_boundary_update(query, native.payload.members, native.diagnostics, now);
    if (backfill_wanted(query, native.payload.members, now)) {
      std::optional<hist::HistoryReplyPayload> packaged =
          co_await server_package_attempt(state, query, clock, abandoned);
      if (dropped()) co_return history_dropped_reply();
      // If no package comes back, the short or failed native payload is still served below.
      if (packaged) co_return served_text(*packaged, kPackageEngine, "server_package_tdx_short_or_miss");
    }
    http::Response reply =
        served_text(native.payload, kNativeEngine, "user_history_disk_cache_removed", native.diagnostics);
    // The bars and the answer they came from go back now, a few large blocks
    // quick to free, so that a reply waiting on a slow reader holds only its
    // text; the payload's members and the diagnostics, many small values, are
    // freed once the reply is written.
    native.candidate = hist::HistoryCandidate{};
    native.source.reset();
    // `native` refers into `outcome`, so the logging, the text move and the two releases above
    // must all precede this move; `native` must not be used after it.
    reply.keep_until_sent = std::make_shared<const NativeHistoryOutcome>(std::move(outcome));
    co_return reply;
  }
  // Each answer below writes the request's one line; it carries the
  // orchestrator's failure, which is written alone only with the 502.

  // 10. Live package tail.
  const bool live_tail_window = query.to >= 1 && (now <= 0 || query.to >= now - kAshareLiveWindow);
  const std::string& r = query.resolution;
  // Here an unknown clock counts as live, unlike in `historical`. A `to` exactly eight hours old
  // is live as well, so the two tests do not overlap.
  if (hist::eligible_for_server_packages(query) && live_tail_window && (r == "15" || r == "30" || r == "60") &&
      is_catalog_stock(state, query.symbol)) {
    std::optional<hist::HistoryReplyPayload> tail = co_await live_package_tail(state, query, clock, abandoned);
    if (dropped()) co_return history_dropped_reply();
    // A tail may itself be the no-data marker, for instance when the package starts after `to`.
    // That is still an answer, with status 200, and ends the search.
    if (tail)
      co_return served_text(*tail, "inproc-server-package-native-tail",
                            "server_package_native_tail_after_pytdx_unavailable", outcome.rejection);
  }

  // 11. Packages after the sidecar failed.
  {
    std::optional<hist::HistoryReplyPayload> packaged = co_await server_package_attempt(state, query, clock, abandoned);
    if (dropped()) co_return history_dropped_reply();
    // The rejection is passed along so that the request's single log line also says why the native
    // engine did not serve.
    if (packaged)
      co_return served_text(*packaged, kPackageEngine, "server_package_after_pytdx_unavailable", outcome.rejection);
  }

  // 12. Before listing, with what the attempts have learnt.
  if (auto early = before_listing_answer(state, query))
    co_return served(*early, kNativeEngine, "pytdx_before_listing", outcome.rejection);

  // 13. The sidecar's history is exhausted for this window: what it holds
  // there (remembered as the series' first bar), or no data.
  if (outcome.exhausted) {
    // Storing the first bar lets a later request that ends before it be answered without
    // admission, provided no earlier listing time is known.
    if (hist::payload_has_first_time(outcome.exhausted->members))
      hist::history_boundary_update(query, outcome.exhausted->members, json{{"native_history_source_exhausted", true}},
                                    now);
    co_return served_text(*outcome.exhausted, kNativeEngine, "pytdx_history_exhausted", outcome.rejection);
  }
  // Reached when no exhausted payload was kept but the rejection itself shows that the source's
  // history does not cover the window. The chart then gets an ordinary no-data answer instead of a
  // 502.
  if (hist::is_insufficient_coverage_failure(query.to, outcome.rejection, now))
    co_return served(hist::no_data_marker_payload(), kNativeEngine, "pytdx_history_exhausted", outcome.rejection);

  // 14. Nothing servable.
  log(json(nullptr), kNativeEngine, "unavailable", "pytdx_candidate_not_servable", outcome.rejection);
  // The log line names the native engine, but this reply carries no engine header, because no
  // source produced it.
  http::Response reply = json_status_reply(502, {{"s", "error"}, {"errmsg", "pytdx candidate not servable"}});
  reply.headers.add("x-orvanta-user-history-cache", "removed");
  co_return reply;
}

}  // namespace orv
