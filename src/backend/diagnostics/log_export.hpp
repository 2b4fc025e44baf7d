// Log tails of the diagnostics package, redacted (backend/diagnostics/
// log_redaction) on their way into the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/log_redaction.hpp"

namespace orv::diagnostics {

// The 26 fixed log names exported with a coverage record, in order.
std::span<const std::string_view> diagnostic_log_list();

inline constexpr size_t kFixedLogTailBytes = 262'144;
inline constexpr size_t kOptionalLogTailBytes = 131'072;
inline constexpr size_t kDiagnosticsArchiveBudget = 10'485'760;
inline constexpr size_t kOptionalLogEntriesExamined = 80;

// The last `limit` bytes of the file (all of it when smaller); nothing when
// it cannot be opened, sized, positioned or read.
std::optional<std::string> read_log_tail(const std::filesystem::path& path, size_t limit);

// Milliseconds of an RFC 3339 time ("Z" or a numeric offset, fractions cut
// to milliseconds); nothing when it does not parse.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

// The coverage record of one exported fixed log, from its redacted text.
nlohmann::json log_coverage_record(std::string_view file, std::string_view redacted,
                                   std::optional<uint64_t> source_bytes, uint64_t bytes_read);

// Exports <log_dir>/<name> as runtime/<name>: the tail (limit bytes) decoded
// with U+FFFD replacement and redacted. With `coverage` (an array), adds the
// file's coverage record. A file that cannot be read adds nothing.
void export_log_tail(std::string& archive, const std::filesystem::path& log_dir, std::string_view name,
                     size_t limit, nlohmann::json* coverage, std::string_view run_token);

// Appends the other ".log" files among the folder's first 80 entries while
// the archive stays within `budget`; returns how many were left out for size.
uint64_t append_optional_logs(std::string& archive, const std::filesystem::path& log_dir, size_t budget,
                              std::string_view run_token);

// Appends the account-network tails, the fixed tails; returns the coverage
// array of the fixed ones. launcher.log and environment_snapshot.json come
// from `shell_dir` (<data>/runtime, where the shell writes them), the rest from `log_dir`.
nlohmann::json export_fixed_logs(std::string& archive, const std::filesystem::path& log_dir,
                                 const std::filesystem::path& shell_dir, std::string_view run_token);

// Reserves room for runtime/log_coverage.json, appends the optional logs
// within the 10 MiB budget, then the coverage record itself.
void append_coverage_and_optional_logs(std::string& archive, const std::filesystem::path& log_dir,
                                       nlohmann::json coverage_files, std::string_view run_token);

}  // namespace orv::diagnostics
