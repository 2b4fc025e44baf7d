#include "backend/routes/history_shadow.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "backend/background_logging.hpp"
#include "backend/history/history_package_reader.hpp"
#include "backend/history/history_qfq_events.hpp"
#include "backend/history/history_query.hpp"
#include "backend/history/history_server_package.hpp"
#include "backend/history/history_window.hpp"
#include "backend/history/history_turnover.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/http_client.hpp"
#include "backend/local_auth.hpp"
#include "backend/market_packages/catalog_queries.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "backend/proxy.hpp"
#include "backend/history/history_candidates.hpp"
#include "backend/history/history_sources.hpp"
#include "backend/history/history_turnover_shadow.hpp"
#include "backend/history/indicators_compare.hpp"
#include "platform/outbound_http.hpp"
#include "platform/time_format.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_price_or_amount_kind(std::string_view kind) {
  return kind == "ohlcva_o_mismatch" || kind == "ohlcva_h_mismatch" || kind == "ohlcva_l_mismatch" ||
         kind == "ohlcva_c_mismatch" || kind == "ohlcva_a_mismatch";
}

// Adds one gap with the capability and the source that would close it.
void add_gap(ShadowReadiness& r, std::string_view gap, std::string_view capability, std::string_view source) {
  push_unique(r.known_gaps, gap);
  push_unique(r.missing_capabilities, capability);
  push_unique(r.required_sources, source);
}

void add_ohlcva_gaps(ShadowReadiness& r, const ShadowReadinessInputs& in) {
  const std::string& w = in.ohlcva_kind;
  if (contains(in.source, "_pytdx_latest_day_overlay")) {
    if (is_price_or_amount_kind(w))
      add_gap(r, "pytdx_latest_day_price_source_mismatch", "latest_day_price_source_alignment",
              "official_history_price_baseline");
    else if (w == "ohlcva_v_mismatch")
      add_gap(r, "pytdx_latest_day_volume_source_mismatch", "latest_day_volume_source_alignment",
              "official_history_volume_baseline");
  }
  if (in.source_mode == "pytdx_sidecar" && starts_with(in.source, "pytdx_sidecar_native_history")) {
    if (w == "ohlcva_v_mismatch")
      add_gap(r, "pytdx_sidecar_volume_source_mismatch", "sidecar_volume_source_alignment",
              "official_history_volume_baseline");
    else if (w == "ohlcva_t_mismatch")
      add_gap(r, "pytdx_sidecar_timeline_source_mismatch", "sidecar_timeline_source_alignment",
              "official_history_timeline_baseline");
    else if (is_price_or_amount_kind(w))
      add_gap(r, "pytdx_sidecar_price_source_mismatch", "sidecar_price_source_alignment",
              "official_history_price_baseline");
  }
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& item : list) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

// The member's text trimmed, or nothing when it is not a non-blank text.
std::optional<std::string> trimmed_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text(market::trim_white_space(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_bars_digest(std::string_view version) {
  constexpr std::string_view kPrefix = "bars-sha256:";
  if (version.size() != kPrefix.size() + 64 || !version.starts_with(kPrefix)) return false;
  return std::all_of(version.begin() + kPrefix.size(), version.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

}  // namespace

void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

ShadowReadiness shadow_readiness(const ShadowReadinessInputs& in) {
  ShadowReadiness r;
  if (in.python_outside_window) r.blockers.push_back("python_outside_requested_window");
  for (const std::string& error : in.python_validation) r.blockers.push_back("python_validation:" + error);

  if (!in.error_kind) {
    if (in.ohlcva_kind == "ohlcva_match") {
      if (in.primary_kind != "match") push_unique(r.known_gaps, in.primary_kind);
      if (in.primary_kind == "turnover_mismatch") {
        push_unique(r.missing_capabilities, "tdx_outstanding_share_time_series");
        push_unique(r.required_sources, "tdx_outstanding_share_time_series");
      }
    } else {
      add_ohlcva_gaps(r, in);
      r.blockers.push_back(in.ohlcva_kind);
    }
  } else {
    if (*in.error_kind == "qfq_adjustment_not_implemented_for_shadow") {
      push_unique(r.missing_capabilities, "qfq_xdxr_factor_chain");
      push_unique(r.required_sources, "tdx_xdxr_info");
    }
    r.blockers.push_back(*in.error_kind);
  }
  if (starts_with(in.source, "python_baseline_native_history"))
    add_gap(r, "pytdx_native_history_dual_request_not_independent",
            "stable_single_request_pytdx_native_history_shadow", "pytdx_native_history_single_request");

  r.full_match = in.primary_kind == "match";
  r.ohlcva_match = in.ohlcva_kind == "ohlcva_match";
  if (!r.blockers.empty())
    r.level = "blocked";
  else if (r.full_match)
    r.level = "full_match";
  else if (r.ohlcva_match)
    r.level = "ohlcva_match_only";
  else
    r.level = "blocked";
  r.reason = r.level == "blocked" ? joined(r.blockers) : r.level;
  return r;
}

json shadow_readiness_json(const ShadowReadiness& r) {
  return {
      {"level", r.level},
      {"full_match", r.full_match},
      {"ohlcva_match", r.ohlcva_match},
      {"official_replacement_allowed", false},
      {"reason", r.reason},
      {"blockers", r.blockers},
      {"known_gaps", r.known_gaps},
      {"missing_capabilities", r.missing_capabilities},
      {"required_sources", r.required_sources},
  };
}

json source_capabilities_summary(const json& answer) {
  if (answer.is_null()) return nullptr;
  json out = json::object();
  for (const char* name : {"s", "mode", "official_history_unchanged", "disk_cache_write", "readonly", "pytdx"}) {
    json value = nullptr;
    if (answer.is_object())
      if (auto it = answer.find(name); it != answer.end()) value = *it;
    out[name] = std::move(value);
  }
  return out;
}

json native_history_source_proof(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto pytdx = answer.find("pytdx");
  if (pytdx == answer.end() || !pytdx->is_object()) return nullptr;
  auto source = pytdx->find("native_history_source");
  if (source == pytdx->end() || !source->is_object()) return nullptr;
  auto source_id = trimmed_text(*source, "source_id");
  auto provider = trimmed_text(*source, "provider");
  auto instance = trimmed_text(*source, "source_instance");
  auto version = trimmed_text(*source, "data_version");
  if (!source_id || !provider || !instance || !version) return nullptr;
  if (*provider != "tdx" || *source_id != "tdx:" + *instance || !is_bars_digest(*version)) return nullptr;
  return {{"source_id", *source_id}, {"provider", *provider}, {"source_instance", *instance}, {"data_version", *version}};
}


// ---- routes ----

namespace {

constexpr std::chrono::milliseconds kBaselineLimit{20000};

http::Response json_reply(unsigned status, const json& body) {
  http::Response reply;
  reply.status = status;
  reply.headers.add("content-type", "application/json");
  reply.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return reply;
}

hist::HistoryQuery read_shadow_query(const AppState& state, std::string_view raw) {
  auto handle = market::current_market_catalog({state.runtime.app_data_dir, state.runtime.resource_dir});
  const market::MarketCatalog* catalog = handle && *handle ? handle->get() : nullptr;
  return hist::resolve_history_symbol(catalog, hist::parse_history_query(raw));
}

json rounded2_or_null(double value) {
  double out = std::round(value * 100.0) / 100.0;
  if (!std::isfinite(out)) return nullptr;
  return out;
}

json request_echo(const hist::HistoryQuery& query, std::string_view raw, int64_t now_secs) {
  return {
      {"symbol", query.symbol},
      {"resolution", query.resolution},
      {"price_mode", query.price_mode},
      {"from", query.from},
      {"to", query.to},
      {"countback", query.countback},
      {"effective_countback", std::max<int64_t>(hist::effective_countback(query, now_secs), 0)},
      {"query", raw},
  };
}

// The baseline exchange: `sent` false when no reply head arrived.
struct BaselineReply {
  bool sent = false;
  std::string failure;  // "Timeout" or "Request(...)" when not sent
  int status = 0;
  std::string body;     // empty when the body could not be read in time
};

std::string failure_debug_form(const Error& error) {
  if (error.code == "head_timeout" || error.code == "timeout") return "Timeout";
  return "Request(" + error.code + ": " + error.message + ")";
}

// GET of `path` on the sidecar with 20 s for the head and 20 s for the body.
Task<BaselineReply> fetch_baseline(AppState& state, std::string path) {
  BaselineReply out;
  if (!state.backend_client) {
    out.failure = "Request(request_failed: no outbound client)";
    co_return out;
  }
  auto client = shared_http_client(*state.backend_client);
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(state.runtime.python_fallback_port) + path;
  request.head_timeout = kBaselineLimit;
  request.body_timeout = kBaselineLimit;
  bool head_seen = false;
  std::string body;
  Result<void> result;
  net::ResponseSink sink{
      [&](int status, std::string_view, const std::vector<net::Header>&) {
        head_seen = true;
        out.status = status;
        return true;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      }};
  co_await run_blocking([&] { result = client->send_streaming(request, sink); });
  if (!head_seen) {
    out.failure = failure_debug_form(result ? Error{"request_failed", "no reply"} : result.error());
    co_return out;
  }
  out.sent = true;
  if (result) out.body = std::move(body);
  co_return out;
}

std::optional<json> parse_json_body(const std::string& body) {
  json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The native shadow candidate of a request and what it was built from.
struct NativeShadow {
  hist::ShadowSourceMode mode = hist::ShadowSourceMode::primary;
  json probe;
  json answer;  // the capability answer, or null when it was not asked
  size_t qfq_event_count = 0;
  hist::OutstandingShareTimeline shares;
  size_t latest_day_bar_count = 0;
  size_t native_history_bar_count = 0;
  std::vector<hist::TurnoverPoint> daily_turnover;
  hist::HistoryCandidate candidate;
};

Task<NativeShadow> build_native_shadow(AppState& state, const hist::HistoryQuery& query, std::string_view raw,
                                       bool legacy, int64_t now_secs) {
  NativeShadow out;
  const std::filesystem::path data_dir = state.runtime.app_data_dir;
  co_await run_blocking(
      [&] { out.probe = hist::write_server_package_diagnostics(hist::probe_server_package(data_dir, query)); });
  out.mode = hist::shadow_source_mode(raw);
  out.answer = nullptr;
  if (!market::trim_white_space(query.symbol).empty()) {
    std::string source(hist::shadow_source_mode_text(out.mode));
    auto asking = hist::source_capabilities_request(state, query, std::move(source), legacy);
    out.answer = co_await std::move(asking);
  }
  const json& answer = out.answer;
  std::vector<hist::AshareQfqEvent> events = hist::capability_qfq_events(answer);
  out.qfq_event_count = events.size();
  out.shares = hist::load_outstanding_share_timeline(state, query.symbol, answer);
  std::vector<hist::NativeBarRow> latest = hist::capability_native_bars(answer, "latest_day_bars");
  std::vector<hist::NativeBarRow> native = hist::capability_native_bars(answer, "native_history_bars");
  out.latest_day_bar_count = latest.size();
  out.native_history_bar_count = native.size();
  out.daily_turnover = hist::capability_daily_turnover(answer);
  // The catalog's listing date is not read here yet: only a sidecar that
  // marks its native history complete gives a listing time.
  std::optional<int64_t> listing = hist::native_history_exhausted_from(answer, native);

  hist::HistoryCandidate candidate;
  if (out.mode == hist::ShadowSourceMode::pytdx_sidecar) {
    candidate = hist::sidecar_native_history_candidate(query, native, events, listing, now_secs);
  } else {
    const std::optional<std::filesystem::path> path = hist::server_package_cache_path(state, query.symbol);
    auto read_package = [&] {
      candidate = hist::is_forward_adjusted_mode(query.price_mode)
                      ? hist::server_package_qfq_shadow_candidate(path, query, events, now_secs)
                      : hist::server_package_shadow_candidate(path, query, now_secs);
    };
    co_await run_blocking(read_package);
  }
  candidate = hist::overlay_latest_day_bars(std::move(candidate), query, latest, events, now_secs);
  out.candidate = hist::apply_outstanding_share_turnover(std::move(candidate), query, out.shares.points, now_secs);
  co_return out;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json inproc_shadow_json(const NativeShadow& shadow, std::string_view stage) {
  const hist::HistoryCandidate& c = shadow.candidate;
  return {
      {"implemented", c.implemented},
      {"stage", stage},
      {"source_mode", hist::shadow_source_mode_text(shadow.mode)},
      {"source_probe", shadow.probe},
      {"source_capabilities", source_capabilities_summary(shadow.answer)},
      {"qfq_event_count", shadow.qfq_event_count},
      {"outstanding_share_point_count", shadow.shares.points.size()},
      {"outstanding_share_source", hist::share_timeline_source_text(shadow.shares.source)},
      {"latest_day_bar_count", shadow.latest_day_bar_count},
      {"native_history_bar_count", shadow.native_history_bar_count},
      {"daily_turnover_point_count", shadow.daily_turnover.size()},
      {"source", c.label},
      {"source_proof", native_history_source_proof(shadow.answer)},
      {"error", optional_text(c.error)},
      {"error_kind", optional_text(hist::candidate_failure_code(c))},
      {"summary", hist::candidate_report(c)},
      {"parsed_rows", c.parsed_rows},
  };
}

json baseline_failure(std::string errmsg) {
  return {{"s", "error"},
          {"errmsg", std::move(errmsg)},
          {"mode", "history_shadow_compare"},
          {"official_history_unchanged", true},
          {"disk_cache_write", false}};
}

}  // namespace

Task<http::Response> history_compare_route(AppState& state, http::Request& request, ShadowRouteClock clock) {
  if (auto refusal = local_history_token_refusal(state, request, clock)) co_return std::move(*refusal);
  const std::string raw(request.query());
  std::string path = "/history?" + raw;
  if (!raw.empty()) path += "&";
  path += hist::percent_encode_component("inproc_shadow_compare") + "=" + hist::percent_encode_component("1");

  const hist::HistoryQuery query = read_shadow_query(state, raw);
  const auto started = history_monotonic_now(clock);
  const int64_t now_secs = history_now_secs(clock);

  bool healthy = co_await probe_python_fallback_health(state);
  if (!healthy) co_return json_reply(502, baseline_failure("python baseline unavailable: unhealthy"));
  BaselineReply baseline = co_await fetch_baseline(state, std::move(path));
  if (!baseline.sent) co_return json_reply(502, baseline_failure("python baseline unavailable: " + baseline.failure));
  std::optional<json> baseline_value = parse_json_body(baseline.body);
  const hist::HistoryPayloadReport parsed = hist::udf_history_payload_reader(baseline_value, query, now_secs);
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(history_monotonic_now(clock) - started).count();

  NativeShadow shadow = co_await build_native_shadow(state, query, raw, true, now_secs);
  const hist::HistoryCandidate& candidate = shadow.candidate;
  auto primary = hist::compare_candidate_payload(parsed, candidate, hist::CandidateCompareMode::primary);
  auto ohlcva = hist::compare_candidate_payload(parsed, candidate, hist::CandidateCompareMode::ohlcva);
  const json candidate_payload = hist::history_candidate_reply(candidate);
  json turnover = hist::turnover_shadow(baseline_value, candidate_payload, query.resolution, shadow.shares.points,
                                        shadow.daily_turnover);

  ShadowReadinessInputs inputs;
  inputs.python_outside_window = parsed.outside_requested_window > 0;
  inputs.python_validation = parsed.validation_errors;
  inputs.primary_kind = primary.issue_kind;
  inputs.ohlcva_kind = ohlcva.issue_kind;
  inputs.error_kind = hist::candidate_failure_code(candidate);
  inputs.source = candidate.label;
  inputs.source_mode = hist::shadow_source_mode_text(shadow.mode);

  json body = {
      {"s", "ok"},
      {"mode", "history_shadow_compare"},
      {"official", "python_history"},
      {"official_history_unchanged", true},
      {"tradingview_request_params_unchanged", true},
      {"disk_cache_write", false},
      {"request", request_echo(query, raw, now_secs)},
      {"python",
       {{"http_status", baseline.status},
        {"elapsed_ms", rounded2_or_null(elapsed_ms)},
        {"summary", hist::write_payload_report(parsed)},
        {"parsed_rows", parsed.bars.size()}}},
      {"inproc_shadow", inproc_shadow_json(shadow, "primary_candidate_summary")},
      {"comparison", hist::compare_issue_json(primary)},
      {"ohlcva_comparison", hist::compare_issue_json(ohlcva)},
      {"turnover_shadow", std::move(turnover)},
      {"readiness", shadow_readiness_json(shadow_readiness(inputs))},
  };
  co_return json_reply(200, body);
}

Task<http::Response> inproc_shadow_route(AppState& state, http::Request& request, ShadowRouteClock clock) {
  if (auto refusal = local_history_token_refusal(state, request, clock)) co_return std::move(*refusal);
  const std::string raw(request.query());
  const hist::HistoryQuery query = read_shadow_query(state, raw);
  const int64_t now_secs = history_now_secs(clock);
  NativeShadow shadow = co_await build_native_shadow(state, query, raw, false, now_secs);
  json body = {
      {"s", "ok"},
      {"mode", "history_inproc_shadow_payload"},
      {"official_history_unchanged", true},
      {"tradingview_request_params_unchanged", true},
      {"disk_cache_write", false},
      {"request", request_echo(query, raw, now_secs)},
      {"inproc_shadow", inproc_shadow_json(shadow, "candidate_payload")},
      {"payload", hist::history_candidate_reply(shadow.candidate)},
  };
  co_return json_reply(200, body);
}

Task<http::Response> source_capabilities_diagnostic_route(AppState& state, http::Request& request,
                                                          ShadowRouteClock clock) {
  if (auto refusal = local_history_token_refusal(state, request, clock)) co_return std::move(*refusal);
  std::string target(request.path_and_query());
  http::Response reply = co_await proxy_sidecar_get(state, std::move(target));
  reply.headers.set("x-orvanta-history-source-capabilities-engine", "python-pytdx-sidecar-diagnostic");
  co_return reply;
}

void mount_history_shadow(http::Router& router, const AppStateHandle& state) {
  router.route("/history/compare", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await history_compare_route(*state, request);
  });
  router.route("/history/inproc-shadow", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await inproc_shadow_route(*state, request);
  });
  router.route("/history/shadow/source-capabilities", {"GET"},
               [state](http::Request& request) -> Task<http::Response> {
                 co_return co_await source_capabilities_diagnostic_route(*state, request);
               });
}

}  // namespace orv
