// The page's own logs (POST /client_log): ordinary entries normalised into
// client_events.log (and kline_diagnostics.log, client_errors.log,
// macos_ui_signals.log by source and level), and strictly checked crash
// traces into macos_crash_trace.log. Every record is offered to a background
// log writer; nothing waits on the disk. Every record passes the log
// redaction before it is queued (backend/core/log_redaction.hpp):
// secret-named members, robot and webhook addresses, bearer credentials,
// passwords, API keys, URL signatures and the run's local token (which the
// page URL carries) never reach a log.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/state.hpp"

namespace orv::diagnostics {

struct ClientLogReply {
  unsigned status = 200;
  std::string body;                  // compact JSON
};

// Takes the parsed body (any JSON value). A body whose `source` is
// "macos.crash_trace" is a crash trace: 202 queued, 503 refused by the
// writer, 400 invalid (nothing queued). Anything else is an ordinary entry:
// counted in client_log_hits, 200 queued to client_events.log or 503 refused.
ClientLogReply handle_client_log(AppState& state, nlohmann::json body);
// The 503 reply of a record that could not be kept for the log.
ClientLogReply client_log_dropped_reply();

// The normalised record of an ordinary entry (every member present).
nlohmann::json normalize_client_error(nlohmann::json body);

// The member's text when it is a string, else `fallback`.
std::string string_member_or(const nlohmann::json& object, std::string_view name, std::string_view fallback);
// A copy of the member, or null when absent (or `object` is not an object).
nlohmann::json member_or_null(const nlohmann::json& object, std::string_view name);

}  // namespace orv::diagnostics
