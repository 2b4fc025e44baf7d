// The one redaction of the service: every log line that carries text from the
// page or from outside (page logs, request queries, symbols the page names,
// replies of outside services, the sidecar's output) and everything the
// diagnostics and feedback packages carry passes it first.
//
// In JSON documents, every member whose lower-cased name contains a secret
// word ("token", "password", "passwd", "pwd", "secret", "api_key",
// "authorization", "cookie") gets the value "[redacted]" and every string and
// member name is redacted as text; the document comes back compact with its
// members sorted by their redacted names (the last of equal names wins). In
// other lines robot and webhook addresses (an http(s) address whose host is a
// Feishu, Lark or DingTalk host or whose host or path names a hook) keep only
// their scheme and host, then "/[redacted]";
// the forms `word=`, `"word":` and `word:` (the last to the line's end for
// "authorization" and "cookie"), the credential after "Bearer ", API keys
// ("sk-" and 16 or more letters, digits, '-' or '_') and URL signature
// parameters (`sign=`, `sig=` and names ending in "signature", as
// `q-signature=` or `X-Amz-Signature=`, with their values) are masked, and the
// user name after "/Users/" or "/home/". The run's local token is masked
// wherever it stands.
//
// Each JSON line is redacted in one pass over its text, straight into the
// output; the result is the same as parsing it into a generic JSON value,
// redacting that and dumping it.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orv {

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

// A raw query (`a=1&b=2`, undecoded) with the value of every parameter whose
// decoded `name=value` a rule above changes replaced by "[redacted]" (the name
// kept), and every parameter whose raw or decoded text holds `run_token`
// replaced whole by "[redacted]". Other parameters and the '&' between them
// stay byte for byte.
std::string redact_query_text(std::string_view raw_query, std::string_view run_token = {});

// A JSON value from outside redacted as redact_json_text redacts its compact
// text (a string as redact_diagnostic_text; numbers, booleans and null as
// they are). Strings that are not UTF-8 are read with invalid bytes replaced.
nlohmann::json redact_json_value(const nlohmann::json& value, std::string_view run_token = {});
// The same, releasing `value` once its text is taken (a large value is not
// held beside its redacted copy).
nlohmann::json redact_json_value(nlohmann::json&& value, std::string_view run_token = {});

// Redacts, in place, a log record whose member names the service chose: each
// string member as text (redact_diagnostic_text), each object or array member
// as an outside value (redact_json_value), and the members named in `queries`
// as raw queries (redact_query_text). Numbers, booleans and null stay; a
// record that is not an object is redacted as an outside value.
void redact_log_record(nlohmann::json& record, std::string_view run_token,
                       std::initializer_list<std::string_view> queries = {});

}  // namespace orv
