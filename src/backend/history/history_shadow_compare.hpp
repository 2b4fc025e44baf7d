// The comparison half of the history shadow routes: the sidecar's own /history
// answer as the baseline, the native shadow candidate of the same request, and
// the readiness verdict that says whether the native engine could replace the
// baseline. Nothing here writes a cache or changes what /history serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/state.hpp"
#include "backend/history/history_candidates.hpp"
#include "backend/history/history_query.hpp"
#include "backend/history/history_sources.hpp"
#include "backend/history/history_turnover.hpp"
#include "platform/async_runtime.hpp"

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

// The baseline exchange: `sent` false when no reply head arrived.
struct BaselineReply {
  bool sent = false;
  std::string failure;  // "Timeout" or "Request(...)" when not sent
  int status = 0;
  std::string body;     // empty when the body could not be read in time
};

// GET of `path` on the sidecar with 20 s for the head and 20 s for the body;
// ends at once, not sent, when `abandoned` fires.
Task<BaselineReply> fetch_shadow_baseline(AppState& state, std::string path,
                                          std::shared_ptr<http::AbandonSignal> abandoned = {});

// The native shadow candidate of a request and what it was built from.
struct NativeShadow {
  history::ShadowSourceMode mode = history::ShadowSourceMode::primary;
  nlohmann::json probe;
  nlohmann::json answer;  // the capability answer, or null when it was not asked
  size_t qfq_event_count = 0;
  history::OutstandingShareTimeline shares;
  size_t latest_day_bar_count = 0;
  size_t native_history_bar_count = 0;
  std::vector<history::TurnoverPoint> daily_turnover;
  history::HistoryCandidate candidate;
};

// Probes the server package, asks the sidecar's source capabilities (unless the
// symbol is blank) and builds the candidate the request's source mode names,
// with the latest-day overlay and the outstanding-share turnover applied.
// When `abandoned` fires, the capability call stops (and sends its cancel
// notice); what comes back then is not to be used.
Task<NativeShadow> build_native_shadow(AppState& state, const history::HistoryQuery& query, std::string_view raw,
                                       bool legacy, int64_t now_secs,
                                       std::shared_ptr<http::AbandonSignal> abandoned = {});

// The inproc_shadow member of both routes' replies, its stage named `stage`.
nlohmann::json inproc_shadow_json(const NativeShadow& shadow, std::string_view stage);

}  // namespace orv
