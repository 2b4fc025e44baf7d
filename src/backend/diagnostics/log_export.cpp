/*
 * Builds the log part of a diagnostics archive: the tail of each log is read, made valid UTF-8,
 * redacted straight into the tar buffer and closed as a member under runtime/. export_fixed_logs
 * handles the built-in list and returns coverage records, which append_coverage_and_optional_logs
 * takes over, adding other *.log files within the size budget and writing the records last. The
 * fixed logs must come first, as the optional ones are measured against what the archive already
 * holds. An open member is known by its header's offset, which is used to finish it or to cut it
 * off again. A log that cannot be read is left out without an error.
 */
#include "backend/diagnostics/log_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "backend/core/log_redaction.hpp"
#include "backend/diagnostics/package_archive.hpp"
#include "platform/text_encoding.hpp"
#include "platform/utf8.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv::diagnostics {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The order here is the order in the archive and in the coverage list. The optional pass skips
// these names, so none is exported twice.
constexpr std::array<std::string_view, 26> kDiagnosticLogList = {
    "environment_snapshot.json", "launcher.log", "client_errors.log", "client_events.log",
    "webview2_failures.log", "windows_memory_samples.log", "webview2_failures.log.1",
    "windows_memory_samples.log.1", "macos_webview_events.log", "macos_webview_events.log.1",
    "macos_memory_samples.log", "macos_memory_samples.log.1", "macos_ui_signals.log", "macos_ui_signals.log.1",
    "macos_crash_trace.log", "macos_crash_trace.log.1", "request_events.log", "kline_diagnostics.log",
    "history_request_events.log", "pytdx_events.log", "fundamentals_diagnostics.log", "quotes_diagnostics.log",
    "ranking_snapshot_events.log", "history_cache_warm.log", "history_local_access_events.log",
    "symbol_cache_events.log"};

// eventEpochMs is preferred; if it is missing or no signed 64-bit integer, `ts` is tried. A record
// that is not an object has no time.
std::optional<int64_t> log_export_event_time(simdjson::dom::element record) {
  simdjson::dom::object object;
  if (record.get(object) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::element epoch;
  if (object["eventEpochMs"].get(epoch) == simdjson::SUCCESS) {
    int64_t i = 0;
    if (epoch.is_int64() && epoch.get(i) == simdjson::SUCCESS) return i;
  }
  std::string_view ts;
  if (object["ts"].get(ts) == simdjson::SUCCESS) return parse_rfc3339_ms(ts);
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> diagnostic_log_list() { return kDiagnosticLogList; }

// Returns the last `limit` bytes, or nothing if opening, stat, seek or read fails. With 10 bytes
// and a limit of 4 it reads from offset 6, so a cut tail can begin inside a line or inside a UTF-8
// character; the callers allow for both.
std::optional<std::string> read_log_tail(const fs::path& path, size_t limit) {
  // Only the tail is read, so the file's size is not capped; its kind and owner are checked.
  auto opened = open_checked_file(path, FileReadRules{UINT64_MAX, false, true});
  if (!opened) return std::nullopt;
  // Ownership passes to a plain descriptor closed once at the end, so nothing in between may
  // return early.
  const int fd = opened->fd.release();
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t want = std::min<uint64_t>(size, limit);
    if (size <= limit || ::lseek(fd, static_cast<off_t>(size - limit), SEEK_SET) >= 0) {
      std::string buf(want, '\0');
      size_t got = 0;
      bool failed = false;
      // One read may deliver less than asked, hence the loop. A result of 0 means the file shrank
      // since fstat, and what was read is kept; an error discards everything. Bytes appended
      // meanwhile are not read, as `want` is fixed.
      while (got < want) {
        const ssize_t n = ::read(fd, buf.data() + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (!failed) {
        // Cuts off the NULs left in the buffer when fewer bytes came than expected.
        buf.resize(got);
        out = std::move(buf);
      }
    }
  }
  ::close(fd);
  return out;
}

// Reads the fields at fixed positions and returns milliseconds since the Unix epoch. For
// "1970-01-02T00:00:01.5+01:00" that is 86400 + 1 - 3600 = 82801 s and 500 ms, so 82'801'500.
std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  auto digits = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       se = digits(17, 2);
  // The length test must precede the indexing: 19 characters of date and time and at least one
  // more, which also makes s[19] below valid.
  if (!y || !mo || !d || !h || !mi || !se || s.size() < 20 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  // A day past its month's length is no date (it is never rolled into the next month).
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (!date.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
  size_t i = 19;
  int64_t ms = 0;
  // Only three digits count; the rest are cut off, not rounded. ".5" is padded to 500 and ".12345"
  // gives 123, while a dot without digits is refused.
  if (s[i] == '.') {
    size_t n = 0;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n < 3) ms = ms * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (; n < 3; ++n) ms *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -19800. The offset is subtracted
    // below, as a zone ahead of UTC shows a later local time.
    offset = (s[i] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t secs = days * 86400 + *h * 3600 + *mi * 60 + *se - offset;
  return secs * 1000 + ms;
}

// Counts the lines of the redacted text, which is what the archive holds, so a line that redaction
// or the tail's cut left unparseable counts as malformed. Empty lines count as neither kind.
Json log_coverage_record(std::string_view file, std::string_view redacted, std::optional<uint64_t> source_bytes,
                         uint64_t bytes_read) {
  uint64_t parseable = 0, malformed = 0, with_time = 0;
  std::optional<int64_t> first, last;
  simdjson::dom::parser parser;
  size_t pos = 0;
  // `<=` lets a text that ends in a newline make one last round with an empty piece, which adds
  // nothing.
  while (pos <= redacted.size()) {
    const size_t nl = redacted.find('\n', pos);
    const std::string_view piece = redacted.substr(pos, nl == std::string_view::npos ? redacted.npos : nl - pos);
    if (!piece.empty()) {
      simdjson::dom::element v;
      // The final argument lets simdjson copy the line into a padded buffer of its own: it reads
      // past the end of its input, and a line inside a larger text has no padding.
      if (parser.parse(piece.data(), piece.size(), true).get(v) != simdjson::SUCCESS) {
        ++malformed;
      } else {
        ++parseable;
        if (auto t = log_export_event_time(v)) {
          ++with_time;
          // Takes the minimum and maximum rather than the first and last line, so records out of
          // time order still give the right span.
          first = first ? std::min(*first, *t) : *t;
          last = last ? std::max(*last, *t) : *t;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  Json out = Json::object();
  out["file"] = file;
  out["exported_bytes"] = redacted.size();
  out["source_bytes_observed"] = source_bytes ? Json(*source_bytes) : Json();
  // The size is taken after the read, so a file truncated in between can be smaller than what was
  // read. Source 1000 and read 400 give 600; source 300 and read 400 give 0 instead of an unsigned
  // wrap.
  out["tail_omitted_bytes"] =
      source_bytes ? Json(*source_bytes > bytes_read ? *source_bytes - bytes_read : 0) : Json();
  out["parseable_records"] = parseable;
  out["malformed_or_partial_lines"] = malformed;
  out["first_event_epoch_ms"] = first ? Json(*first) : Json();
  out["last_event_epoch_ms"] = last ? Json(*last) : Json();
  out["records_without_event_time"] = parseable - with_time;
  out["fault_window_coverage"] = "unknown_until_compared_with_reported_fault_time";
  return out;
}

namespace {

// The tail as UTF-8: the bytes themselves when well formed (decoding would
// copy them unchanged), otherwise decoded with U+FFFD replacement into `decoded`.
std::string_view log_export_utf8(const std::string& bytes, std::string& decoded) {
  // The view returned points into `bytes` or into `decoded`, so both must outlive its use.
  if (simdjson::validate_utf8(bytes.data(), bytes.size())) return bytes;
  decoded = text::decode_utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).utf8;
  return decoded;
}

// Starts the member and redacts `text` straight into the archive as its data;
// returns the header's offset (the member is finished with tar_end_file).
size_t log_export_begin_redacted(std::string& archive, std::string_view text, std::string_view token) {
  const size_t header = tar_begin_file(archive);
  append_redacted_diagnostic_text(archive, text, token);
  return header;
}

}  // namespace

void export_log_tail(std::string& archive, const fs::path& log_dir, std::string_view name, size_t limit,
                     Json* coverage, std::string_view token) {
  const fs::path path = log_dir / name;
  auto bytes = read_log_tail(path, limit);
  // Leaves before the archive is touched, so an unreadable log leaves neither a member nor a
  // coverage record.
  if (!bytes) return;
  std::string decoded;
  const size_t header = log_export_begin_redacted(archive, log_export_utf8(*bytes, decoded), token);
  if (coverage != nullptr) {
    // The member's data starts one block after its header. The view is used up before
    // tar_end_file, since growing the archive may move its buffer.
    const std::string_view redacted = std::string_view(archive).substr(header + kTarBlock);
    const auto info = stat_private_name(path);
    coverage->push_back(log_coverage_record(
        name, redacted, info && info->regular() ? std::optional<uint64_t>(info->size) : std::nullopt, bytes->size()));
  }
  tar_end_file(archive, header, "runtime/" + std::string(name));
}

// Returns how many readable logs were dropped for lack of room; unreadable or skipped ones are not
// counted.
uint64_t append_optional_logs(std::string& archive, const fs::path& log_dir, size_t budget, std::string_view token) {
  auto entries = list_private_folder(log_dir, kOptionalLogEntriesExamined);
  if (!entries) return 0;
  uint64_t omitted = 0;
  for (const FolderEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!is_valid_utf8(name) || name.size() < 4 || !name.ends_with(".log")) continue;
    if (name == "account_network.log" || name == "account_network.log.1") continue;
    bool fixed = false;
    for (auto f : kDiagnosticLogList) fixed = fixed || f == name;
    if (fixed) continue;
    auto bytes = read_log_tail(log_dir / name, kOptionalLogTailBytes);
    if (!bytes) continue;
    std::string decoded;
    const size_t header = log_export_begin_redacted(archive, log_export_utf8(*bytes, decoded), token);
    // The redacted length is known only once the text is in the archive, so the member is written
    // first and measured with its padding afterwards. If it goes over, the archive is cut back to
    // the header and the loop goes on, as a smaller log may still fit.
    if (header + tar_member_bytes(archive.size() - header - kTarBlock) > budget) {
      archive.resize(header);
      ++omitted;
      continue;
    }
    tar_end_file(archive, header, "runtime/" + name);
  }
  return omitted;
}

Json export_fixed_logs(std::string& archive, const fs::path& log_dir, const fs::path& shell_dir,
                       std::string_view token) {
  const auto folder_of = [&](std::string_view name) -> const fs::path& {
    return name == "launcher.log" || name == "environment_snapshot.json" ? shell_dir : log_dir;
  };
  // Room for the tails (and an eighth more for masks that lengthen lines), so
  // the archive is allocated once instead of doubling through 7 MiB of logs.
  uint64_t room = 0;
  auto add_room = [&](std::string_view name) {
    const auto info = stat_private_name(folder_of(name) / name);
    if (info && info->regular()) room += tar_member_bytes(std::min<uint64_t>(info->size, kFixedLogTailBytes));
  };
  add_room("account_network.log");
  add_room("account_network.log.1");
  for (auto name : kDiagnosticLogList) add_room(name);
  archive.reserve(archive.size() + room + room / 8);
  // The null coverage pointer keeps the account network logs out of the coverage list, though they
  // are exported.
  export_log_tail(archive, log_dir, "account_network.log", kFixedLogTailBytes, nullptr, token);
  export_log_tail(archive, log_dir, "account_network.log.1", kFixedLogTailBytes, nullptr, token);
  Json files = Json::array();
  for (auto name : kDiagnosticLogList) {
    export_log_tail(archive, folder_of(name), name, kFixedLogTailBytes, &files, token);
  }
  return files;
}

void append_coverage_and_optional_logs(std::string& archive, const fs::path& log_dir, Json coverage_files,
                                       std::string_view token) {
  Json record = Json::object();
  record["scope"] = "fixed_log_list_tail_only_not_complete_fault_history";
  record["source_may_change_during_export"] = true;
  record["files"] = std::move(coverage_files);
  record["optional_logs_omitted_for_size"] = kOptionalLogEntriesExamined;
  const size_t len = record.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  // Rounds the record up to whole blocks and adds three more: with blocks of 512 bytes, a record
  // of 1000 takes 1024 + 1536 = 2560. If that exceeds the whole budget, 0 is used instead of a
  // wrapped difference, and every optional log is omitted.
  const size_t reserve = (len + kTarBlock - 1) / kTarBlock * kTarBlock + 3 * kTarBlock;
  const size_t budget = reserve > kDiagnosticsArchiveBudget ? 0 : kDiagnosticsArchiveBudget - reserve;
  record["optional_logs_omitted_for_size"] = append_optional_logs(archive, log_dir, budget, token);
  // The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw; the
  // measurement above uses the same settings, so both lengths agree.
  tar_append_file(archive, "runtime/log_coverage.json", record.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace orv::diagnostics
