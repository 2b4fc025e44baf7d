// The history shadow routes: GET /history/compare (the sidecar's own /history
// answer as the baseline, against the native shadow candidate of the same
// request, with the turnover shadow and a readiness verdict), GET
// /history/inproc-shadow (the native shadow candidate and its payload alone)
// and GET /history/shadow/source-capabilities (the sidecar's capability probe,
// marked as a diagnostic). None of them writes a cache or changes what
// /history serves; all three pass the local history token gate first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/routes/history.hpp"
#include "backend/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Appends `text` to `list` unless an equal text is already there.
void push_unique(std::vector<std::string>& list, std::string_view text);

// Whether and why the native engine could replace the baseline.
struct ShadowReadiness {
  std::string level;  // "blocked", "full_match" or "ohlcva_match_only"
  bool full_match = false;
  bool ohlcva_match = false;
  std::string reason;
  std::vector<std::string> blockers;
  std::vector<std::string> known_gaps;
  std::vector<std::string> missing_capabilities;
  std::vector<std::string> required_sources;
};

// What the readiness is derived from.
struct ShadowReadinessInputs {
  bool python_outside_window = false;           // the baseline counts bars outside the window
  std::vector<std::string> python_validation;   // the baseline's validation errors, in order
  std::string primary_kind;                     // issue kind of the primary comparison
  std::string ohlcva_kind;                      // issue kind of the ohlcva comparison
  std::optional<std::string> error_kind;        // the candidate's error kind
  std::string source;                           // the candidate's source designation
  std::string source_mode;                      // "primary", "server_package" or "pytdx_sidecar"
};

// Takes the comparison outcomes; returns the verdict. Never fails.
ShadowReadiness shadow_readiness(const ShadowReadinessInputs& in);
nlohmann::json shadow_readiness_json(const ShadowReadiness& readiness);

// Null for a null answer; else the members s, mode, official_history_unchanged,
// disk_cache_write, readonly and pytdx of the answer (null where absent).
nlohmann::json source_capabilities_summary(const nlohmann::json& answer);

// The trimmed source_id, provider, source_instance and data_version of
// pytdx.native_history_source when they prove a TDX source ("tdx", "tdx:" +
// instance, "bars-sha256:" + 64 lower-case hex digits); null otherwise.
nlohmann::json native_history_source_proof(const nlohmann::json& answer);

// Time sources of the shadow routes; the defaults read the real clocks.
using ShadowRouteClock = HistoryRouteClock;

// The three handlers; each answers 403 without the local history token.
Task<http::Response> history_compare_route(AppState& state, http::Request& request, ShadowRouteClock clock = {});
Task<http::Response> inproc_shadow_route(AppState& state, http::Request& request, ShadowRouteClock clock = {});
Task<http::Response> source_capabilities_diagnostic_route(AppState& state, http::Request& request,
                                                          ShadowRouteClock clock = {});

// Mounts GET /history/compare, /history/inproc-shadow and
// /history/shadow/source-capabilities.
void mount_history_shadow(http::Router& router, const AppStateHandle& state);

}  // namespace orv
