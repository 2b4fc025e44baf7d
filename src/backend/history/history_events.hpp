// The history request event log: one "history.formal" JSON line per answered
// bar-history request in history_request_events.log, naming what was asked,
// which engine answered, with what outcome, what the answer held and how long
// it took. The local access token never reaches the file: its query carriers
// are removed from the logged query, and every event passes the log redaction
// on its way to the writer (the raw query parameter by parameter, the token
// wherever it stands).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/history/history_answer_summary.hpp"
#include "backend/history/history_query.hpp"

namespace orv {
struct AppState;
}

namespace orv::history {

inline constexpr std::string_view kHistoryRequestLogFile = "history_request_events.log";

// `raw` without the pieces whose decoded key carries the local access token
// ("ov_local_history_token", "ov_local_auth"); other pieces byte for byte.
std::string query_without_token_carriers(std::string_view raw);

// The log's reading of an answer value (members of a non-object count as missing).
HistoryAnswerSummary summarize_history_answer(const nlohmann::json& answer);
// The summary of an answer's text: summarize_history_answer of its parsed
// value (null when the text is not JSON), read in one pass without the value.
HistoryAnswerSummary summarize_history_answer_text(std::string_view text);

// The event object for one answered request; `elapsed_ms` is already rounded
// by the caller's clock reading (see history_elapsed_ms). Never fails.
nlohmann::json history_request_event(const HistoryQuery& query, const nlohmann::json& answer,
                                     std::string_view engine, std::string_view status, double elapsed_ms,
                                     const std::optional<std::string>& reason,
                                     const std::optional<nlohmann::json>& diagnostics);
// The same from a summary of the answer.
nlohmann::json history_request_event(const HistoryQuery& query, const HistoryAnswerSummary& answer,
                                     std::string_view engine, std::string_view status, double elapsed_ms,
                                     const std::optional<std::string>& reason,
                                     const std::optional<nlohmann::json>& diagnostics);

// Milliseconds from `started` to `now`, rounded to two decimals (halves away
// from zero); 0.0 when `now` is earlier.
double history_elapsed_ms(std::chrono::steady_clock::time_point started,
                          std::chrono::steady_clock::time_point now);

// Queues `event` (one built by history_request_event, perhaps completed by
// the caller) to the shared runtime log writer for <log_dir>/
// history_request_events.log after redact_log_record with the run's token
// ("raw_query" read as a raw query). Never waits for the disk and never fails.
void submit_history_request_event(const AppState& state, nlohmann::json event);

// Builds the event and submits it as above.
void log_history_request(const AppState& state, const HistoryQuery& query, const nlohmann::json& answer,
                         std::string_view engine, std::string_view status,
                         std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now,
                         const std::optional<std::string>& reason = std::nullopt,
                         const std::optional<nlohmann::json>& diagnostics = std::nullopt);
// The same for an answer known only by its summary (a reply passed through as bytes).
void log_history_request(const AppState& state, const HistoryQuery& query, const HistoryAnswerSummary& answer,
                         std::string_view engine, std::string_view status,
                         std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point now,
                         const std::optional<std::string>& reason = std::nullopt,
                         const std::optional<nlohmann::json>& diagnostics = std::nullopt);

}  // namespace orv::history
