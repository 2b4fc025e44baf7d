#include "backend/background_logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/guarded_mutex.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace detail {

struct LogJob {
  fs::path folder;
  std::string line;  // serialised record with its final line feed
  uint64_t enqueued_us = 0;
  std::string_view file_name;
};

// Bounded multi-producer queue with one consumer.
struct LogQueue {
  LogQueue(size_t cap, std::function<uint64_t()> clock) : capacity(cap), monotonic_us(std::move(clock)) {}

  // False when full or when no consumer exists.
  bool try_push(LogJob&& job) {
    std::lock_guard lock(mutex);
    if (!consumer_alive || jobs.size() >= capacity) return false;
    jobs.push_back(std::move(job));
    ready.notify_one();
    return true;
  }

  // Waits for a job, then takes further queued jobs without waiting while the
  // batch holds fewer than `max_jobs` jobs and fewer than `max_bytes` line bytes.
  // Returns the batch's byte total; 0 once every sender is gone and nothing is
  // queued.
  size_t pop_batch(std::vector<LogJob>& batch, size_t max_jobs, size_t max_bytes) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !jobs.empty() || senders_gone; });
    size_t bytes = 0;
    while (!jobs.empty() && (batch.empty() || (batch.size() < max_jobs && bytes < max_bytes))) {
      bytes += jobs.front().line.size();
      batch.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
    return bytes;
  }

  void close_senders() {
    std::lock_guard lock(mutex);
    senders_gone = true;
    ready.notify_all();
  }

  void consumer_ended() {
    std::lock_guard lock(mutex);
    consumer_alive = false;
    jobs.clear();
  }

  const size_t capacity;
  const std::function<uint64_t()> monotonic_us;  // stamps enqueued_us
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<LogJob> jobs;
  bool senders_gone = false;
  bool consumer_alive = true;
};

// Shared by every copy of a handle; its end tells the consumer to finish.
struct LogSender {
  explicit LogSender(std::shared_ptr<LogQueue> q) : queue(std::move(q)) {}
  ~LogSender() { queue->close_senders(); }
  std::shared_ptr<LogQueue> queue;
};

}  // namespace detail

namespace {

constexpr size_t kMaxBatchJobs = 64;
constexpr size_t kMaxBatchBytes = 524'288;
constexpr uint64_t kSlowSinkUs = 100'000;
constexpr uint64_t kFastBatchRecordSecs = 30;
constexpr uint64_t kSlowBatchRecordSecs = 5;
constexpr std::string_view kBatchRecordFile = "runtime_io_inproc.log";

uint64_t steady_us() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t system_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void atomic_max(std::atomic<uint64_t>& slot, uint64_t value) {
  uint64_t seen = slot.load(std::memory_order_relaxed);
  while (value > seen && !slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

struct GroupKey {
  fs::path folder;
  std::string_view file_name;
  bool operator<(const GroupKey& other) const {
    const int c = folder.compare(other.folder);  // component by component
    if (c != 0) return c < 0;
    return file_name < other.file_name;
  }
};

struct Group {
  std::string bytes;
  uint64_t records = 0;
};

struct WriterContext {
  std::shared_ptr<detail::LogQueue> queue;
  std::shared_ptr<LogWriterStats> stats;
  LogSink sink;
  bool emit_batch_records;
  LogWriterClock clock;
};

constexpr size_t kNoSlot = std::string_view::npos;

// Skips one JSON value of compact text starting at `i`; returns the offset just
// after it, or kNoSlot when the text ends first.
size_t skip_json_value(std::string_view text, size_t i) {
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return kNoSlot;
      ++i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      --depth;
      ++i;
    } else if (c == ',' && depth == 0) {
      return i;
    } else {
      ++i;
    }
    if (depth == 0 && i < text.size() && (text[i] == ',' || text[i] == '}' || text[i] == ']')) {
      return i;
    }
  }
  return kNoSlot;
}

// In the compact text of an object written by the serialiser (members in
// ascending byte order of their keys), finds the offset where a member `key`
// belongs. Returns kNoSlot when the shortcut does not apply (the key is already
// present, a key holds an escape, or the text is not of that plain form).
size_t sorted_member_slot(std::string_view text, std::string_view key) {
  if (text.size() < 2 || text.front() != '{') return kNoSlot;
  if (text[1] == '}') return 1;
  size_t i = 1;
  while (i < text.size() && text[i] == '"') {
    const size_t end = text.find('"', i + 1);
    if (end == kNoSlot) return kNoSlot;
    const std::string_view member = text.substr(i + 1, end - i - 1);
    if (member.find('\\') != kNoSlot) return kNoSlot;
    const int order = member.compare(key);
    if (order == 0) return kNoSlot;
    if (order > 0) return i;
    if (end + 1 >= text.size() || text[end + 1] != ':') return kNoSlot;
    i = skip_json_value(text, end + 2);
    if (i == kNoSlot) return kNoSlot;
    if (text[i] == '}') return i;
    if (text[i] != ',') return kNoSlot;
    ++i;
  }
  return kNoSlot;
}

// Inserts "key":value at its sorted place; false when the shortcut does not apply.
bool insert_sorted_member(std::string& text, std::string_view key, const std::string& value) {
  const size_t slot = sorted_member_slot(text, key);
  if (slot == kNoSlot) return false;
  std::string member = "\"";
  member += key;
  member += "\":";
  member += value;
  if (text[slot] == '}') {
    if (slot != 1) member.insert(0, 1, ',');
  } else {
    member += ',';
  }
  text.insert(slot, member);
  return true;
}

// Adds the writer's two members to a queued object; other lines pass unchanged.
// The members are spliced into the serialised text at their sorted places; text
// where that shortcut does not apply is parsed, stamped and serialised again,
// which gives the same bytes.
void append_stamped(std::string& out, const detail::LogJob& job, uint64_t wait_us,
                    const LogWriterClock& clock) {
  // Compact JSON text of an object always starts with its brace.
  if (job.line.empty() || job.line.front() != '{') {
    out += job.line;
    return;
  }
  const double wait_ms = static_cast<double>(wait_us) / 1000.0;
  const uint64_t epoch_ms = clock.wall_ms();
  std::string text(job.line.data(), job.line.size() - 1);  // without its line feed
  if (insert_sorted_member(text, "log_queue_wait_ms", nlohmann::json(wait_ms).dump()) &&
      insert_sorted_member(text, "log_writer_epoch_ms", std::to_string(epoch_ms))) {
    out += text;
    out += '\n';
    return;
  }
  nlohmann::json value = nlohmann::json::parse(job.line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) {
    out += job.line;
    return;
  }
  value["log_queue_wait_ms"] = wait_ms;
  value["log_writer_epoch_ms"] = epoch_ms;
  out += value.dump();
  out += '\n';
}

void write_batch_record(WriterContext& ctx, const fs::path& folder, std::string_view file_name,
                        size_t group_bytes, uint64_t sink_us) {
  LogWriterStats& stats = *ctx.stats;
  nlohmann::json record = {
      {"bytes", group_bytes},
      {"dropped", stats.dropped.load()},
      {"epoch_ms", ctx.clock.wall_ms()},
      {"event", "inproc_runtime_log_batch"},
      {"file", std::string(file_name)},
      {"max_queue_wait_ms", static_cast<double>(stats.max_queue_wait_us.load()) / 1000.0},
      {"sink_elapsed_ms", static_cast<double>(sink_us) / 1000.0},
      {"write_errors", stats.write_errors.load()},
  };
  std::string line = record.dump();
  line += '\n';
  if (!ctx.sink(folder, kBatchRecordFile, line)) stats.write_errors.fetch_add(1);
}

void writer_loop(WriterContext ctx) {
  // Linux caps thread names at 15 bytes.
  pthread_setname_np(pthread_self(), std::string("runtime-log-writer").substr(0, 15).c_str());
  LogWriterStats& stats = *ctx.stats;
  uint64_t last_batch_record_us = ctx.clock.monotonic_us();
  std::vector<detail::LogJob> batch;
  for (;;) {
    batch.clear();
    const size_t batch_bytes = ctx.queue->pop_batch(batch, kMaxBatchJobs, kMaxBatchBytes);
    if (batch.empty()) break;
    stats.in_flight_records.store(batch.size());

    std::map<GroupKey, Group> groups;
    for (const detail::LogJob& j : batch) {
      const uint64_t now = ctx.clock.monotonic_us();
      const uint64_t wait_us = now > j.enqueued_us ? now - j.enqueued_us : 0;
      atomic_max(stats.max_queue_wait_us, wait_us);
      Group& group = groups[GroupKey{j.folder, j.file_name}];
      group.records += 1;
      append_stamped(group.bytes, j, wait_us, ctx.clock);
    }

    for (const auto& [key, group] : groups) {
      const uint64_t start = ctx.clock.monotonic_us();
      const Result<void> result = ctx.sink(key.folder, key.file_name, group.bytes);
      const uint64_t end = ctx.clock.monotonic_us();
      const uint64_t sink_us = end > start ? end - start : 0;
      if (result) {
        stats.written.fetch_add(group.records);
      } else {
        stats.write_errors.fetch_add(1);
        stats.write_failed_records.fetch_add(group.records);
      }
      stats.last_sink_us.store(sink_us);
      atomic_max(stats.max_sink_us, sink_us);
      if (ctx.emit_batch_records) {
        const uint64_t interval = sink_us >= kSlowSinkUs ? kSlowBatchRecordSecs : kFastBatchRecordSecs;
        const uint64_t now = ctx.clock.monotonic_us();
        const uint64_t elapsed_secs =
            now > last_batch_record_us ? (now - last_batch_record_us) / 1'000'000 : 0;
        if (elapsed_secs >= interval) {
          last_batch_record_us = now;
          write_batch_record(ctx, key.folder, key.file_name, group.bytes.size(), sink_us);
        }
      }
    }

    stats.queued_bytes.fetch_sub(batch_bytes);
    stats.queued_records.fetch_sub(batch.size());
    stats.completed.fetch_add(batch.size());
    stats.in_flight_records.store(0);
  }
}

}  // namespace

LogWriterHandle spawn_log_writer(size_t capacity, LogSink sink, bool emit_batch_records,
                                 LogWriterClock clock) {
  if (!clock.monotonic_us) clock.monotonic_us = steady_us;
  if (!clock.wall_ms) clock.wall_ms = system_ms;
  LogWriterHandle handle;
  handle.queue_ = std::make_shared<detail::LogQueue>(capacity, clock.monotonic_us);
  handle.sender_ = std::make_shared<detail::LogSender>(handle.queue_);
  handle.stats_ = std::make_shared<LogWriterStats>();
  WriterContext ctx{handle.queue_, handle.stats_, std::move(sink), emit_batch_records,
                    std::move(clock)};
  try {
    std::thread(writer_loop, std::move(ctx)).detach();
  } catch (const std::exception&) {
    handle.stats_->write_errors.fetch_add(1);
    handle.queue_->consumer_ended();
  }
  return handle;
}

bool submit_runtime_log(const LogWriterHandle& writer, fs::path folder, std::string_view file_name,
                        const nlohmann::json& value) {
  LogWriterStats& stats = *writer.stats_;
  detail::LogJob job;
  try {
    job.line = value.dump();
  } catch (const std::exception&) {
    return false;  // e.g. a string that is not UTF-8
  }
  if (job.line.size() > kMaxQueuedLineJson) {
    stats.dropped.fetch_add(1);
    return false;
  }
  job.line += '\n';
  const uint64_t len = job.line.size();
  uint64_t queued = stats.queued_bytes.load();
  do {
    if (queued > kMaxQueuedBytes - len) {
      stats.dropped.fetch_add(1);
      return false;
    }
  } while (!stats.queued_bytes.compare_exchange_weak(queued, queued + len));
  stats.queued_records.fetch_add(1);
  job.folder = std::move(folder);
  job.file_name = file_name;
  job.enqueued_us = writer.queue_->monotonic_us();
  if (!writer.queue_->try_push(std::move(job))) {
    stats.queued_bytes.fetch_sub(len);
    stats.queued_records.fetch_sub(1);
    stats.dropped.fetch_add(1);
    return false;
  }
  stats.accepted.fetch_add(1);
  return true;
}

// ---------------------------------------------------------------------------
// Files with rotation.

namespace {

struct RuntimeLogLock {};

// Never destroyed: writer threads may still append while the process exits.
GuardedMutex<RuntimeLogLock>& runtime_log_lock() {
  static auto* lock = new GuardedMutex<RuntimeLogLock>();
  return *lock;
}

bool exists_following_links(const fs::path& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0;
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

fs::path rotated_log_path(const fs::path& path, unsigned n) {
  fs::path out = path;
  out += '.';
  out += std::to_string(n);
  return out;
}

Result<void> move_log_capped(const fs::path& src, const fs::path& dst, uint64_t max_bytes) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return std::unexpected(last_os_error());
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= max_bytes) {
    if (::rename(src.c_str(), dst.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
  }
  std::string tail(max_bytes, '\0');
  {
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    size_t got = 0;
    const off_t start = static_cast<off_t>(size - max_bytes);
    while (got < tail.size()) {
      const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const Error err = last_os_error();
        ::close(fd);
        return std::unexpected(err);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    tail.resize(got);
  }
  const size_t cut = tail.find('\n');
  const std::string_view copy =
      cut == std::string::npos ? std::string_view{} : std::string_view(tail).substr(cut + 1);
  // The older name is replaced by a freshly created private file.
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  if (auto written = write_new_private_file(dst, copy, /*sync=*/false); !written) return written;
  return remove_file(src);
}

Result<void> runtime_log_append(const fs::path& folder, std::string_view file_name,
                                std::string_view bytes, uint64_t max_bytes, unsigned keep) {
  if (bytes.size() > max_bytes) {
    return fail("invalid_input", "log record exceeds configured maximum size");
  }
  if (auto made = create_private_dirs(folder); !made) return made;
  const fs::path path = folder / file_name;
  struct stat st{};
  if (exists_following_links(path, &st)) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t total = size > UINT64_MAX - bytes.size() ? UINT64_MAX : size + bytes.size();
    if (total > max_bytes) {
      const fs::path older1 = rotated_log_path(path, 1);
      struct stat tmp{};
      if (keep >= 2) {
        const fs::path older2 = rotated_log_path(path, 2);
        if (exists_following_links(older2, &tmp)) {
          if (auto r = remove_file(older2); !r) return r;
        }
        if (exists_following_links(older1, &tmp)) {
          if (auto r = move_log_capped(older1, older2, max_bytes); !r) return r;
        }
      }
      if (exists_following_links(older1, &tmp)) {
        if (auto r = remove_file(older1); !r) return r;
      }
      if (exists_following_links(path, &tmp)) {
        if (auto r = move_log_capped(path, older1, max_bytes); !r) return r;
      }
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  Result<void> result = write_all(fd, bytes);
  if (::close(fd) != 0 && result) result = std::unexpected(last_os_error());
  return result;
}

Result<void> append_runtime_log_record(const fs::path& folder, std::string_view file_name,
                                       std::string_view bytes) {
  auto guard = runtime_log_lock().lock();
  if (!guard) return fail("runtime_log_lock_poisoned", "runtime log append lock poisoned");
  return runtime_log_append(folder, file_name, bytes, kSharedLogMaxBytes, 2);
}

void poison_runtime_log_lock_for_test() {
  if (auto guard = runtime_log_lock().lock()) guard->poison();
}

// ---------------------------------------------------------------------------
// The process-wide writers, never released (queued records are lost at exit).

namespace {

Result<void> small_log_sink(const fs::path& folder, std::string_view file_name,
                            std::string_view bytes) {
  return runtime_log_append(folder, file_name, bytes, kSmallLogMaxBytes, 1);
}

}  // namespace

const LogWriterHandle& shared_runtime_log_writer() {
  static const auto* writer = new LogWriterHandle(spawn_log_writer(2048, append_runtime_log_record, true));
  return *writer;
}

const LogWriterHandle& webview_event_log_writer() {
  static const auto* writer = new LogWriterHandle(spawn_log_writer(32, small_log_sink, false));
  return *writer;
}

const LogWriterHandle& host_sample_log_writer() {
  static const auto* writer = new LogWriterHandle(spawn_log_writer(32, small_log_sink, false));
  return *writer;
}

const LogWriterHandle& crash_trace_log_writer() {
  static const auto* writer = new LogWriterHandle(spawn_log_writer(32, small_log_sink, false));
  return *writer;
}

}  // namespace orv
