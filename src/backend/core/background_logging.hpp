// Background log writers and the runtime log files.
//
// Handlers never wait on the disk for their diagnostic JSON-lines logs: they
// submit a JSON value to a writer, which queues it (bounded in jobs and in bytes)
// and returns at once. One "runtime-log-writer" thread per writer drains the
// queue in batches, groups the lines by target file and hands each group to its
// sink in one call. The sink of the shared writer is the locked, size-rotated
// appender `append_runtime_log_record`, which other modules also call directly.
//
// A record that passes through a writer and is a JSON object gains the members
// `log_queue_wait_ms` and `log_writer_epoch_ms`. Nothing here logs about itself:
// failures show only in the counters and in returned errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"

namespace orv {

// Counters of one writer; every field only grows except the three gauges
// queued_bytes, queued_records and in_flight_records.
struct LogWriterStats {
  std::atomic<uint64_t> queued_bytes{0};
  std::atomic<uint64_t> queued_records{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> write_failed_records{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> write_errors{0};
  std::atomic<uint64_t> in_flight_records{0};
  std::atomic<uint64_t> max_queue_wait_us{0};
  std::atomic<uint64_t> last_sink_us{0};
  std::atomic<uint64_t> max_sink_us{0};
};

// Writes one group of complete lines to <folder>/<file_name>.
using LogSink = std::function<Result<void>(const std::filesystem::path& folder,
                                           std::string_view file_name, std::string_view bytes)>;

// Time sources of a writer; the defaults read the steady and the system clock.
struct LogWriterClock {
  std::function<uint64_t()> monotonic_us;  // microseconds on a monotonic clock
  std::function<uint64_t()> wall_ms;       // milliseconds since the Unix epoch, 0 before it
};

namespace detail {
struct LogQueue;
struct LogSender;
}  // namespace detail

// The submitting side of one writer. Copies share the queue and the counters;
// the writer thread ends once every copy is gone and its queue is empty.
class LogWriterHandle {
 public:
  const LogWriterStats& stats() const { return *stats_; }

 private:
  friend LogWriterHandle spawn_log_writer(size_t, LogSink, bool, LogWriterClock);
  friend bool submit_runtime_log(const LogWriterHandle&, const std::filesystem::path&, std::string_view,
                                 const nlohmann::json&);
  friend bool submit_runtime_log_line(const LogWriterHandle&, const std::filesystem::path&, std::string_view,
                                      std::string_view);
  // Queues one line with its line feed; `stamp`: an object gets the members.
  static bool queue_line(const LogWriterHandle& writer, const std::filesystem::path& folder,
                         std::string_view file_name, std::string_view line, bool stamp);
  std::shared_ptr<detail::LogQueue> queue_;
  std::shared_ptr<detail::LogSender> sender_;
  std::shared_ptr<LogWriterStats> stats_;
};

// Longest JSON text accepted by a writer, without its line feed.
inline constexpr size_t kMaxQueuedLineJson = 262'143;
// Most line bytes one writer holds queued at a time.
inline constexpr uint64_t kMaxQueuedBytes = 8'388'608;
// Size cap and older copies of the shared appender's files.
inline constexpr uint64_t kSharedLogMaxBytes = 16'777'216;
// Size cap of the small writers' files (one older copy each).
inline constexpr uint64_t kSmallLogMaxBytes = 262'144;

// Starts a writer with a queue of `capacity` jobs that hands groups to `sink`.
// With `emit_batch_records` it also appends "inproc_runtime_log_batch" records to
// "runtime_io_inproc.log" (every 30 s, every 5 s after a sink call of 100 ms or
// more). If the thread cannot start, write_errors becomes 1 and every submission
// to the handle is dropped.
LogWriterHandle spawn_log_writer(size_t capacity, LogSink sink, bool emit_batch_records,
                                 LogWriterClock clock = {});

// Queues `value` as one compact JSON line for <folder>/<file_name>; `file_name`
// must outlive the writer (a literal). Strings that are not UTF-8 are written
// with invalid bytes replaced (text::utf8_lossy's rule), never dropped. Never
// blocks; the line and the folder are copied into buffers the queue keeps, so a
// steady flow of records allocates nothing. Returns true when queued; false
// when refused: JSON of 262,144 bytes or more, 8 MiB already queued, queue full
// or writer gone (each counted in `dropped`).
bool submit_runtime_log(const LogWriterHandle& writer, const std::filesystem::path& folder,
                        std::string_view file_name, const nlohmann::json& value);

// Queues `line`, one line of text without its line feed, for
// <folder>/<file_name>, written exactly as given (no members are added, also
// when it reads as a JSON object). Never blocks; refused (counted in
// `dropped`) as submit_runtime_log refuses, and a text holding a line feed.
bool submit_runtime_log_line(const LogWriterHandle& writer, const std::filesystem::path& folder,
                             std::string_view file_name, std::string_view line);

// The four process-wide writers, each created on first use.
// Shared runtime writer: 2048 jobs, sink `append_runtime_log_record`, batch records.
const LogWriterHandle& shared_runtime_log_writer();
// Web view events, host samples, crash traces: 32 jobs each, sink
// `runtime_log_append` with 256 KiB per file and one older copy, no batch records.
const LogWriterHandle& webview_event_log_writer();
const LogWriterHandle& host_sample_log_writer();
const LogWriterHandle& crash_trace_log_writer();

// Appends `bytes` to <folder>/<file_name> under the process-wide runtime-log
// lock, rotating at 16 MiB with two older copies. Fails with
// "runtime log append lock poisoned" (code `runtime_log_lock_poisoned`) once a
// holder of the lock failed half-way, and with the appender's errors otherwise.
Result<void> append_runtime_log_record(const std::filesystem::path& folder,
                                       std::string_view file_name, std::string_view bytes);

// Appends `bytes` to <folder>/<file_name> (creating the folders 0700 and the file
// 0600), first rotating the file to its older copies when the append would take
// it past `max_bytes`. `keep` is 1 or 2. Refuses `bytes` longer than `max_bytes`
// with "log record exceeds configured maximum size" (code `invalid_input`) and
// leaves every file untouched; a failed rotation step leaves the current file
// as it was and writes nothing. Never waits on the name: a link, pipe or other
// non-regular file there is refused (open_private_append), not rotated.
Result<void> runtime_log_append(const std::filesystem::path& folder, std::string_view file_name,
                                std::string_view bytes, uint64_t max_bytes, unsigned keep);

// <path> with ".<n>" appended to its file name.
std::filesystem::path rotated_log_path(const std::filesystem::path& path, unsigned n);

// Moves `src` to `dst`. A file larger than `max_bytes` keeps only its last
// `max_bytes` bytes, cut to start after their first line feed (empty when they
// hold none); anything but a regular file (a link, a pipe) is renamed as it
// is, never opened or followed. Returns the first error met.
Result<void> move_log_capped(const std::filesystem::path& src, const std::filesystem::path& dst,
                             uint64_t max_bytes);

// For tests: marks the process-wide runtime-log lock as left by a failed holder.
void poison_runtime_log_lock_for_test();

}  // namespace orv
