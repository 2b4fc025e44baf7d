// Redaction of everything the diagnostics and feedback packages carry.
//
// In JSON documents, every member whose lower-cased name contains a secret
// word ("token", "password", "passwd", "secret", "api_key", "authorization",
// "cookie") gets the value "[redacted]" and every string is redacted as text;
// the document comes back compact with sorted members (the last of duplicate
// names wins). In other lines the forms `word=`, `"word":` and `word:` (the last
// to the line's end for "authorization" and "cookie"), the credential after
// "Bearer ", API keys ("sk-" and 16 or more letters, digits, '-' or '_') and
// URL signature parameters (`sign=`, `sig=` and names ending in "signature",
// as `q-signature=` or `X-Amz-Signature=`, with their values) are masked, and
// the user name after "/Users/" or "/home/". The run's local token is masked
// wherever it stands. The page's own log records pass the same redaction
// before they are stored (client_log.hpp).
//
// Each JSON line is redacted in one pass over its text, straight into the
// output; the result is the same as parsing it into a generic JSON value,
// redacting that and dumping it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::diagnostics {

// The text with secrets masked; `run_token` (when not empty) is masked too.
// A text that is one JSON document comes back as compact JSON with sorted
// members; otherwise each line is redacted on its own (line count unchanged).
std::string redact_diagnostic_text(std::string_view text, std::string_view run_token = {});
// The same, appended to `out`.
void append_redacted_diagnostic_text(std::string& out, std::string_view text, std::string_view run_token = {});
// Compact redacted JSON when `text` (after leading blanks) starts with '{' or
// '[' and parses whole; nothing otherwise.
std::optional<std::string> redact_json_text(std::string_view text, std::string_view run_token = {});
// One non-JSON line with secrets and home-folder user names masked.
std::string redact_log_line(std::string_view line);

}  // namespace orv::diagnostics
