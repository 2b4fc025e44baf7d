// The TDX refresh state and log: runtime/tdx_universe_refresh_state.json records
// the last catalog day whose refresh completed, when, and by which version of the
// procedure; tdx_universe_refresh.log in the log folder takes one JSON object
// per event of the refresh task, the universe builder and the ETF history gate.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"

namespace orv::tdx {

// The version tag this build writes, and the previous one (still an audited state).
inline constexpr std::string_view kTdxRefreshCurrentTag = "tdx-7709-0x044d-exchange-etf-authority-v9";
inline constexpr std::string_view kTdxRefreshPreviousTag = "tdx-7709-0x044d-exchange-etf-authority-v8";

struct RefreshState {
  std::string catalog_day;  // eight digits, yyyymmdd
  std::string updated_at;   // RFC 3339 UTC, "+00:00"
  std::string source;       // the version tag

  bool operator==(const RefreshState&) const = default;
};

// Pretty-printed, members in the order catalog_day, updated_at, source, two
// spaces of indent, no newline after the closing brace.
std::string encode_refresh_state(const RefreshState& state);

// Reads a state text: an object (missing members read as empty, others ignored)
// or an array of up to three texts in member order. Nothing for a repeated
// member, a value that is not a string, or anything else.
std::optional<RefreshState> parse_refresh_state(std::string_view text);

// <app_data_dir>/runtime/tdx_universe_refresh_state.json, parsed; nothing when
// missing, unreadable or unparsable.
std::optional<RefreshState> read_refresh_state(const std::filesystem::path& app_data_dir);

// Writes {catalog_day, updated_at: now, source: current tag} durably; a folder
// in the file's place is kept aside first (<stem>.corrupt-<ms>.json). Errors:
// "tdx_refresh_create_dir: ...", "tdx_refresh_create_tmp: ...",
// "tdx_refresh_write_tmp: ...", "tdx_refresh_sync_tmp: ...", "tdx_refresh_replace: ...".
Result<void> write_refresh_state(const std::filesystem::path& app_data_dir, std::string_view catalog_day,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {event, ts: now} with the members of `fields` (when an object) moved over
// them, through the log redaction (redact_log_record).
nlohmann::json tdx_refresh_log_record(std::string_view event, nlohmann::json fields,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Queues tdx_refresh_log_record on the shared runtime log writer for
// <log_dir>/tdx_universe_refresh.log. Never fails; a record that cannot be
// written is dropped.
void append_tdx_refresh_log(const std::filesystem::path& log_dir, std::string_view event, nlohmann::json fields);

}  // namespace orv::tdx
