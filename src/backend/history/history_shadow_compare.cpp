/*
 * Builds a history answer natively, next to the one the Python service gives, and rates how close
 * the two are. build_native_shadow probes the local package, asks for the source capabilities,
 * picks the sidecar's bars or the package file as the base and layers the latest day and turnover
 * on it. fetch_shadow_baseline gets the Python reply over loopback. shadow_readiness takes the
 * finished comparison as named kinds and sorts them into blockers, which decide the level, and
 * gaps, which explain it. The remaining functions turn these results into JSON.
 */
#include "backend/history/history_shadow_compare.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "backend/core/http_client.hpp"
#include "backend/history/history_package_reader.hpp"
#include "backend/history/history_qfq_events.hpp"
#include "backend/history/history_server_package.hpp"
#include "backend/history/history_validation.hpp"
#include "backend/history/history_window.hpp"
#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/loopback_client.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

// Used twice per request: as the deadline for the reply's head, counted from the moment of
// sending, and as the limit for its body.
constexpr std::chrono::milliseconds kShadowBaselineLimit{20000};

bool readiness_starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool readiness_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Volume (v) and timeline (t) mismatches are left out because add_ohlcva_gaps gives them gaps of
// their own.
bool is_price_or_amount_kind(std::string_view kind) {
  return kind == "ohlcva_o_mismatch" || kind == "ohlcva_h_mismatch" || kind == "ohlcva_l_mismatch" ||
         kind == "ohlcva_c_mismatch" || kind == "ohlcva_a_mismatch";
}

// Adds one gap with the capability and the source that would close it.
void add_gap(ShadowReadiness& r, std::string_view gap, std::string_view capability, std::string_view source) {
  // Two rules may name the same source, so the lists are kept free of duplicates: a price mismatch
  // that meets both rules of add_ohlcva_gaps lists official_history_price_baseline once.
  push_unique(r.known_gaps, gap);
  push_unique(r.missing_capabilities, capability);
  push_unique(r.required_sources, source);
}

// Names the likely source behind a mismatch. The two blocks are independent, so a sidecar label
// that also carries the overlay marker gets a gap from both. A timeline mismatch has a gap in the
// sidecar block but none in the overlay block.
void add_ohlcva_gaps(ShadowReadiness& r, const ShadowReadinessInputs& in) {
  const std::string& w = in.ohlcva_kind;
  if (readiness_contains(in.source, "_pytdx_latest_day_overlay")) {
    if (is_price_or_amount_kind(w))
      add_gap(r, "pytdx_latest_day_price_source_mismatch", "latest_day_price_source_alignment",
              "official_history_price_baseline");
    else if (w == "ohlcva_v_mismatch")
      add_gap(r, "pytdx_latest_day_volume_source_mismatch", "latest_day_volume_source_alignment",
              "official_history_volume_baseline");
  }
  // Both the mode and the label must point to the sidecar; the label alone is not enough.
  if (in.source_mode == "pytdx_sidecar" && readiness_starts_with(in.source, "pytdx_sidecar_native_history")) {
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

std::string joined_comma(const std::vector<std::string>& list) {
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

// Accepts exactly 76 characters: the 12 of the prefix and 64 hex digits. Upper-case digits are
// refused, so one digest has one spelling.
bool is_bars_digest(std::string_view version) {
  constexpr std::string_view kPrefix = "bars-sha256:";
  if (version.size() != kPrefix.size() + 64 || !version.starts_with(kPrefix)) return false;
  return std::all_of(version.begin() + kPrefix.size(), version.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// Both timeout codes give the same text, so a late head cannot be told from another timeout here;
// other errors keep their code and message.
std::string failure_debug_form(const Error& error) {
  if (error.code == "head_timeout" || error.code == "timeout") return "Timeout";
  return "Request(" + error.code + ": " + error.message + ")";
}

json shadow_optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

// Keeps the order of first appearance, which a set would lose. The linear search is fine for the
// handful of entries these lists hold.
void push_unique(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

ShadowReadiness shadow_readiness(const ShadowReadinessInputs& in) {
  ShadowReadiness r;
  // Faults of the Python baseline block first and regardless of the comparison, since a match with
  // a faulty baseline proves nothing.
  if (in.python_outside_window) r.blockers.push_back("python_outside_requested_window");
  for (const std::string& error : in.python_validation) r.blockers.push_back("python_validation:" + error);

  // An error kind means there was no usable candidate, so the comparison kinds are read for gaps
  // and blockers only without one.
  if (!in.error_kind) {
    if (in.ohlcva_kind == "ohlcva_match") {
      // The OHLCVA values agree but something else differs. That is recorded as a gap and not as a
      // blocker, so the level can still reach ohlcva_match_only.
      if (in.primary_kind != "match") push_unique(r.known_gaps, in.primary_kind);
      if (in.primary_kind == "turnover_mismatch") {
        push_unique(r.missing_capabilities, "tdx_outstanding_share_time_series");
        push_unique(r.required_sources, "tdx_outstanding_share_time_series");
      }
    } else {
      add_ohlcva_gaps(r, in);
      // The mismatch blocks even when a gap above explains it.
      r.blockers.push_back(in.ohlcva_kind);
    }
  } else {
    // This error comes with a known remedy, so the needed capability and source are listed too;
    // whatever the error, its kind becomes a blocker below.
    if (*in.error_kind == "qfq_adjustment_not_implemented_for_shadow") {
      push_unique(r.missing_capabilities, "qfq_xdxr_factor_chain");
      push_unique(r.required_sources, "tdx_xdxr_info");
    }
    r.blockers.push_back(*in.error_kind);
  }
  // A gap without a blocker: it is reported but leaves the level as it is.
  if (readiness_starts_with(in.source, "python_baseline_native_history"))
    add_gap(r, "pytdx_native_history_dual_request_not_independent",
            "stable_single_request_pytdx_native_history_shadow", "pytdx_native_history_single_request");

  r.full_match = in.primary_kind == "match";
  r.ohlcva_match = in.ohlcva_kind == "ohlcva_match";
  // Blockers outrank matches. With primary_kind "match" and python_outside_window set, full_match
  // is true and the level is still "blocked", so readers must go by the level and not by the
  // flags.
  if (!r.blockers.empty())
    r.level = "blocked";
  else if (r.full_match)
    r.level = "full_match";
  else if (r.ohlcva_match)
    r.level = "ohlcva_match_only";
  else
    r.level = "blocked";
  // For a blocked result the reason is the blockers joined in order, such as
  // "python_outside_requested_window,ohlcva_c_mismatch"; otherwise it repeats the level.
  r.reason = r.level == "blocked" ? joined_comma(r.blockers) : r.level;
  return r;
}

// official_replacement_allowed is a constant false: no level, not even full_match, permits the
// native answer to replace the official one.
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

// Copies a fixed set of fields and so keeps other members of the answer, such as top-level bar
// lists, out of the report. A null answer stays null; any other answer yields all the fields, with
// null for those it lacks.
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

// All or nothing: one missing, blank or inconsistent field gives null instead of a partial proof.
// The id must repeat the instance, so instance "a" needs source_id "tdx:a", and the version must
// be a bars digest.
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

// Ends in one of three ways: sent with status and body, sent with a status alone when the head
// came but the body failed, or not sent with a failure text.
Task<BaselineReply> fetch_shadow_baseline(AppState& state, std::string path,
                                          std::shared_ptr<http::AbandonSignal> abandoned) {
  BaselineReply out;
  if (!state.loopback_client) {
    out.failure = "Request(request_failed: no outbound client)";
    co_return out;
  }
  net::LoopbackRequest request;
  request.port = state.runtime.python_fallback_port;
  request.target = std::move(path);
  request.head_deadline = std::chrono::steady_clock::now() + kShadowBaselineLimit;
  request.body_limit = kShadowBaselineLimit;
  request.max_body_bytes = kJsonReplyCap;
  request.abandon = std::move(abandoned);
  int head_status = 0;
  // The client fills this in when a head arrives, even if the request then fails. The variable
  // lives in the coroutine frame, so the pointer stays valid across the co_await; 0 means no head
  // was seen.
  request.head_status = &head_status;
  Result<net::LoopbackResponse> reply = co_await state.loopback_client->send(std::move(request));
  if (reply) {
    out.sent = true;
    out.status = reply->status;
    out.body = std::move(reply->body);
  } else if (head_status != 0) {
    out.sent = true;  // the head came; the body did not in time
    out.status = head_status;
  } else {
    out.failure = failure_debug_form(reply.error());
  }
  co_return out;
}

// `query` and `raw` are borrowed, so the caller has to keep both alive until the task has
// finished.
Task<NativeShadow> build_native_shadow(AppState& state, const hist::HistoryQuery& query, std::string_view raw,
                                       bool legacy, int64_t now_secs,
                                       std::shared_ptr<http::AbandonSignal> abandoned) {
  NativeShadow out;
  const std::filesystem::path data_dir = state.runtime.app_data_dir;
  // File work, hence the blocking pool. Capturing by reference is sound because the coroutine
  // waits here until the lambda is done.
  co_await run_blocking(
      [&] { out.probe = hist::write_server_package_diagnostics(hist::probe_server_package(data_dir, query)); });
  out.mode = hist::shadow_source_mode(raw);
  out.answer = nullptr;
  // A blank symbol sends no request. The answer then stays null and the steps below run on it as
  // it is.
  if (!market::trim_white_space(query.symbol).empty()) {
    std::string source(hist::shadow_source_mode_text(out.mode));
    hist::SourceCapabilitiesOptions options;
    // Copied and not moved, because the signal is checked again once the request returns.
    options.abandon = abandoned;
    auto asking = hist::source_capabilities_request(state, query, std::move(source), legacy, std::move(options));
    out.answer = co_await std::move(asking);
    // The result returned here is incomplete: it has the probe, mode and answer but no candidate.
    // Callers must check for a dropped request before using it.
    if (history_request_dropped(abandoned)) co_return out;
  }
  const json& answer = out.answer;
  // Taken from the answer once and used twice: to adjust the base candidate and again for the
  // latest-day overlay, so both rest on the same events.
  std::vector<hist::AshareQfqEvent> events = hist::capability_qfq_events(answer);
  out.qfq_event_count = events.size();
  out.shares = co_await hist::load_outstanding_share_timeline(state, query.symbol, answer);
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
    // Worked out before the blocking call, so the worker gets a finished path and not the shared
    // state. It is none for a symbol whose code may not name a file, and is passed on in that
    // form.
    const std::optional<std::filesystem::path> path = hist::server_package_cache_path(state, query.symbol);
    auto read_package = [&] {
      // Just the forward-adjusted modes need the adjustment events; otherwise the package's bars
      // are read without them.
      candidate = hist::is_forward_adjusted_mode(query.price_mode)
                      ? hist::server_package_qfq_shadow_candidate(path, query, events, now_secs)
                      : hist::server_package_shadow_candidate(path, query, now_secs);
    };
    co_await run_blocking(read_package);
  }
  // The overlay has to come before the turnover step, so that turnover is worked out on the
  // candidate that already includes the latest day.
  candidate = hist::overlay_latest_day_bars(std::move(candidate), query, latest, events, now_secs);
  out.candidate = hist::apply_outstanding_share_turnover(std::move(candidate), query, out.shares.points, now_secs);
  co_return out;
}

// Reports counts in place of the bars, events and share points themselves, which keeps the answer
// small. The stage is the caller's word and is passed through unchecked.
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
      {"error", shadow_optional_text(c.error)},
      {"error_kind", shadow_optional_text(hist::candidate_failure_code(c))},
      {"summary", hist::candidate_report(c)},
      {"parsed_rows", c.parsed_rows},
  };
}

}  // namespace orv
