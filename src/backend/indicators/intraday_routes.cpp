/*
 * Answers the timeline of a past day from an in-process build, but only when its canonical bytes
 * equal those of the Python sidecar's answer; otherwise the request is forwarded to the sidecar.
 * Both handlers rest on one attempt, which ends with either a filled day or a status and reason
 * for refusing. The timeline handler uses a refusal only as a signal to forward, while the compare
 * handler writes it into a report beside hashes and first differences. The canonical form and the
 * stable bytes have to be made the same way on both sides, or no day would match.
 */
#include "backend/indicators/intraday_routes.hpp"

#include "backend/core/proxy.hpp"
#include "backend/indicators/indicator_options.hpp"
#include "backend/indicators/intraday_compare.hpp"
#include "backend/indicators/intraday_day.hpp"
#include "backend/indicators/intraday_fetch.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/http_extract.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;

// The day changes at 16:00 UTC: on 2024-05-06, 15:59:59 UTC gives 19849 and one second later gives
// 19850. A clock outside the calendar range falls back to day 0.
int64_t intraday_today(const AppState& state) {
  const int64_t now = indicator_now_secs(indicator_route_options(state));
  return china_local_day(now).value_or(0);
}

// Works on its own copy of the attempt, so a date and symbol already set travel with the refusal.
// The day is still empty at this point, and that is what the handlers test.
NativeDayAttempt intraday_refusal(NativeDayAttempt a, std::string status, std::string reason,
                                  std::optional<std::string> detail = std::nullopt) {
  a.status = std::move(status);
  a.reason = std::move(reason);
  a.detail = std::move(detail);
  return a;
}

// The way out whenever the native day cannot be used; the engine header lets a client tell this
// answer from a native one.
Task<http::Response> intraday_forward(AppState& state, http::Request& request) {
  http::Response res = co_await proxy_incoming_request(state, request);
  res.headers.set("x-orvanta-intraday-engine", "python-intraday-sidecar");
  co_return res;
}

// The hash covers the canonical bytes passed in, while payload_status and point_count are read
// from the payload as received. A failed fetch therefore still gives a full entry: status 0,
// payload_status "error" and 0 points.
json intraday_peer_report(const SidecarJsonReply& reply, const std::string& bytes, bool with_engine) {
  json out = json::object();
  if (with_engine) {
    auto it = reply.headers.find("x-orvanta-intraday-engine");
    out["engine"] = it == reply.headers.end() ? std::string() : it->second;
  }
  out["status"] = reply.status;
  json payload_status = nullptr;
  std::size_t points = 0;
  if (reply.payload.is_object()) {
    if (auto s = reply.payload.find("s"); s != reply.payload.end()) payload_status = *s;
    if (auto p = reply.payload.find("points"); p != reply.payload.end() && p->is_array()) points = p->size();
  }
  out["payload_status"] = std::move(payload_status);
  out["point_count"] = points;
  out["stable_hash"] = stable_hash(bytes);
  out["error"] = reply.error;
  return out;
}

}  // namespace

// Runs the checks that need no I/O first, then the catalog, then the two bar fetches, and stops at
// the first that fails. "skipped" marks a request that is not for the native path (no date, a
// malformed date, or today); "error" marks one that was, but could not be built.
Task<NativeDayAttempt> attempt_native_intraday_day(AppState& state, std::string_view raw_query, int64_t today) {
  NativeDayAttempt a;
  std::optional<std::string> date_text, symbol_text;
  // When a key repeats, its last value wins. The default symbol applies only if the key is absent;
  // "symbol=" keeps its empty value.
  for (auto& [key, value] : http::parse_query(raw_query)) {
    if (key == "date") date_text = value;
    else if (key == "symbol") symbol_text = value;
  }
  const std::string date_raw = date_text.value_or("");
  // The untrimmed date_raw is kept as well, since the window refusals below show it as their
  // detail.
  const std::string_view date_trimmed = user_data::trim_unicode(date_raw);
  if (date_trimmed.empty()) co_return intraday_refusal(a, "skipped", "missing_explicit_historical_date");
  auto date = parse_trade_date(date_trimmed);
  if (!date) co_return intraday_refusal(a, "skipped", "date_not_strict_yyyy_mm_dd");
  // Both sides are +08:00 calendar days, so the refusal holds for the whole China day and not for
  // the UTC one.
  if (*date == today) co_return intraday_refusal(a, "skipped", "today_branch_stays_python_stateful");
  a.date = *date;
  a.symbol = market::bare_symbol_code(user_data::trim_unicode(symbol_text.value_or("000001")));

  auto catalog = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  // Two ways to have no catalog: the lookup failed and brings its own message, or it succeeded
  // with an empty pointer and gets the fixed text. Both must be ruled out before the double
  // dereference below.
  if (!catalog || !*catalog)
    co_return intraday_refusal(a, "error", "catalog_unavailable", catalog ? "market catalog unavailable" : catalog.error().message);
  auto instrument = market::classify_catalog_symbol(**catalog, a.symbol);
  if (!instrument) co_return intraday_refusal(a, "error", "unknown_symbol", a.symbol);

  auto minute_window = native_minute_window(*date);
  if (!minute_window) co_return intraday_refusal(a, "error", "invalid_trade_date_window", date_raw);
  // Named queries: a braced temporary inside co_await is destroyed twice by this compiler.
  const SourceCapabilitiesQuery minute_query{a.symbol, "1", minute_window->first, minute_window->second, 360};
  // The fetches run one after the other, so a failed minute query saves the daily one. An empty
  // list is no failure and goes on to the build.
  auto minutes = co_await fetch_source_capabilities(state, minute_query);
  if (!minutes) co_return intraday_refusal(a, "error", "minute_history_unavailable", minutes.error());
  auto daily_window = native_daily_window(*date);
  if (!daily_window) co_return intraday_refusal(a, "error", "invalid_daily_window", date_raw);
  // Reaches far back because the previous close comes from the last daily bar before the day,
  // which may lie several days earlier after a holiday.
  const SourceCapabilitiesQuery daily_query{a.symbol, "1D", daily_window->first, daily_window->second, 700};
  auto daily = co_await fetch_source_capabilities(state, daily_query);
  if (!daily) co_return intraday_refusal(a, "error", "daily_history_unavailable", daily.error());

  a.day = build_native_intraday_day(a.symbol, instrument->name, instrument->exchange, *date, *minutes, *daily);
  co_return a;
}

// The native day is sent only after a match with the sidecar's answer to the same path and query.
// A refusal, a sidecar failure or a single differing byte all end in the forward, which asks again
// through the proxy.
Task<http::Response> intraday_timeline_handler(AppStateHandle state, http::Request& request) {
  NativeDayAttempt attempt = co_await attempt_native_intraday_day(*state, request.query(), intraday_today(*state));
  if (!attempt.day) co_return co_await intraday_forward(*state, request);
  SidecarJsonReply sidecar =
      co_await fetch_sidecar_json(*state, state->runtime.python_fallback_port, std::string(request.path_and_query()));
  // The order protects the lookup: contains needs an object to be of use, and operator[] on a
  // missing key would insert a null into the payload.
  const bool sidecar_ok = sidecar.status == 200 && sidecar.payload.is_object() &&
                          sidecar.payload.contains("s") && sidecar.payload["s"] == "ok";
  if (sidecar_ok) {
    std::string native = stable_json_bytes(canonical_intraday_payload(*attempt.day));
    // Two empty texts would compare equal, so an empty one is not accepted as a match.
    if (!native.empty() && native == stable_json_bytes(canonical_intraday_payload(sidecar.payload))) {
      http::Response res;
      res.status = 200;
      res.headers.set("content-type", "application/json");
      res.headers.set("x-orvanta-intraday-engine", "inproc-native-historical-day");
      res.headers.set("x-orvanta-intraday-baseline", "python-verified");
      res.body = stable_json_bytes(*attempt.day);
      co_return res;
    }
  }
  co_return co_await intraday_forward(*state, request);
}

// Gathers three views of one query: the answer on the in-process port, the sidecar's answer, and a
// fresh native attempt made directly. The attempt is needed because the timeline answer does not
// say why a native day was refused.
Task<http::Response> compare_intraday_shadow(AppStateHandle state, http::Request& request) {
  const std::string raw(request.query());
  const std::string path = raw.empty() ? "/intraday/timeline" : "/intraday/timeline?" + raw;
  SidecarJsonReply own = co_await fetch_sidecar_json(*state, state->runtime.inproc_port, path);
  SidecarJsonReply python = co_await fetch_sidecar_json(*state, state->runtime.python_fallback_port, path);
  const json own_canonical = canonical_intraday_payload(own.payload);
  const json python_canonical = canonical_intraday_payload(python.payload);
  const std::string own_bytes = stable_json_bytes(own_canonical);
  const std::string python_bytes = stable_json_bytes(python_canonical);
  // Tells only that the canonical bytes agree. Two requests that both time out carry the same
  // payload and are equal too, so read it together with the status of each side.
  const bool equal = own_bytes == python_bytes;

  json native = {{"engine", "inproc-native-historical-day-shadow"}, {"official_replacement_allowed", false}};
  NativeDayAttempt attempt = co_await attempt_native_intraday_day(*state, raw, intraday_today(*state));
  if (!attempt.day) {
    native["status"] = attempt.status;
    native["eligible"] = false;
    native["reason"] = attempt.reason;
    if (attempt.detail) native["detail"] = *attempt.detail;
  } else {
    const json canonical = canonical_intraday_payload(*attempt.day);
    const std::string bytes = stable_json_bytes(canonical);
    // The native day is measured against the sidecar, not against the in-process answer, which may
    // itself be a forwarded one.
    const bool same = bytes == python_bytes;
    native["status"] = same ? "match" : "mismatch";
    native["eligible"] = true;
    native["symbol"] = attempt.symbol;
    native["date"] = format_trade_date(attempt.date);
    native["point_count"] = (*attempt.day)["points"].size();
    native["stable_hash"] = stable_hash(bytes);
    native["stable_payload_equal"] = same;
    // Empty on a match, otherwise a path with both values such as "$.points[3].price:value
    // 10.5!=10.51". "unknown" covers bytes that differ where the JSON walk finds no difference.
    native["first_diff"] = same ? std::string() : first_json_diff(canonical, python_canonical, "$").value_or("unknown");
  }

  json report = {
      {"s", "ok"},
      {"mode", "intraday_shadow_compare"},
      {"official_intraday_unchanged", false},
      {"official_intraday_guarded_partial_takeover", true},
      {"stateful_today_branch_unchanged", true},
      {"disk_cache_write", false},
      {"tradingview_request_params_unchanged", true},
      {"path", path},
      {"inproc_shadow", intraday_peer_report(own, own_bytes, true)},
      {"python_baseline", intraday_peer_report(python, python_bytes, false)},
      {"comparison",
       {{"stable_payload_equal", equal},
        {"first_diff",
         equal ? std::string() : first_json_diff(own_canonical, python_canonical, "$").value_or("unknown")}}},
      {"inproc_native_historical_day", std::move(native)},
      {"readiness",
       {{"official_replacement_allowed", false},
        {"reason", "stateful_today_branch_stays_python"},
        {"blockers", json::array({"intraday_stateful_today_python_bridge"})}}},
  };
  http::Response res;
  res.status = 200;
  res.headers.set("content-type", "application/json");
  res.headers.set("x-orvanta-intraday-shadow-engine", "inproc-shadow-compare");
  // The report carries outside text, such as the raw query and error messages. With the default
  // handler, dump would throw on invalid UTF-8; here the bad bytes become replacement characters.
  res.body = report.dump(-1, ' ', false, json::error_handler_t::replace);
  co_return res;
}

}  // namespace orv::indicators
