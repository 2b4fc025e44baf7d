#include "backend/core/background_logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/guarded_mutex.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace detail {

// One slot of a writer's queue. Its strings keep their capacity from one line
// to the next: a submission copies into them and the writer swaps them out
// and back, so a steady flow of records allocates nothing and no thread frees
// what another thread's allocator arena holds.
struct LogJob {
  std::string folder;  // the folder's path text
  std::string line;    // serialised record with its final line feed
  uint64_t enqueued_us = 0;
  std::string_view file_name;
  bool stamp = true;  // an object gets the writer's members; else written as it is
};

// Bounded multi-producer ring of jobs with one consumer, without a lock on the
// way in: a submission takes a place (at most `capacity` jobs are in the ring,
// filled or being filled), then the next position, fills that slot and
// publishes it. The consumer takes published slots in position order and
// sleeps on a condition while the next one is not published; a submission
// takes the condition's mutex only to wake it.
struct LogQueue {
  struct Slot {
    std::atomic<uint64_t> published{0};  // its job's position + 1, once filled
    LogJob job;
  };

  LogQueue(size_t cap, std::function<uint64_t()> clock)
      : capacity(cap), monotonic_us(std::move(clock)), slots(std::max<size_t>(cap, 1)) {}

  // Copies the job into the next slot. False when full or when no consumer
  // exists.
  bool try_push(std::string_view folder, std::string_view file_name, std::string_view line, uint64_t enqueued_us,
                bool stamp) {
    if (!consumer_alive.load(std::memory_order_acquire)) return false;
    // Once a place is had, the slot at the next position has been emptied:
    // the job before in it was taken before its place was given back.
    if (queued.fetch_add(1, std::memory_order_acq_rel) >= capacity) {
      queued.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    const uint64_t position = tail.fetch_add(1, std::memory_order_relaxed);
    Slot& slot = slots[position % slots.size()];
    slot.job.folder.assign(folder);
    slot.job.line.assign(line);
    slot.job.enqueued_us = enqueued_us;
    slot.job.file_name = file_name;
    slot.job.stamp = stamp;
    // Published, then the sleeper looked for (both sequentially consistent,
    // against the consumer's "sleeping, then looked at the slot").
    slot.published.store(position + 1, std::memory_order_seq_cst);
    if (consumer_sleeping.load(std::memory_order_seq_cst)) {
      {
        std::lock_guard lock(sleep_mutex);
        consumer_sleeping.store(false, std::memory_order_relaxed);
      }
      ready.notify_one();
    }
    return true;
  }

  // Waits for a job, then takes further published jobs without waiting while
  // the batch holds fewer than `max_jobs` (batch.size()) jobs and fewer than
  // `max_bytes` line bytes, swapping each into batch[0..]. Sets `taken` and
  // returns the batch's byte total; takes nothing once every sender is gone
  // and nothing is queued.
  size_t pop_batch(std::vector<LogJob>& batch, size_t max_bytes, size_t& taken) {
    taken = 0;
    while (!head_ready(std::memory_order_acquire)) {
      std::unique_lock lock(sleep_mutex);
      consumer_sleeping.store(true, std::memory_order_seq_cst);
      if (head_ready(std::memory_order_seq_cst)) {
        consumer_sleeping.store(false, std::memory_order_relaxed);
        break;
      }
      if (senders_gone) {
        consumer_sleeping.store(false, std::memory_order_relaxed);
        return 0;
      }
      ready.wait(lock, [&] { return !consumer_sleeping.load(std::memory_order_relaxed); });
    }
    size_t bytes = 0;
    while (taken < batch.size() && (taken == 0 || bytes < max_bytes) && head_ready(std::memory_order_acquire)) {
      LogJob& job = slots[head % slots.size()].job;
      bytes += job.line.size();
      std::swap(batch[taken], job);
      ++head;
      ++taken;
    }
    queued.fetch_sub(taken, std::memory_order_release);
    return bytes;
  }

  void close_senders() {
    {
      std::lock_guard lock(sleep_mutex);
      senders_gone = true;
      consumer_sleeping.store(false, std::memory_order_relaxed);
    }
    ready.notify_all();
  }

  // Before the handle is given out: every submission is refused.
  void consumer_ended() { consumer_alive.store(false, std::memory_order_release); }

  bool head_ready(std::memory_order order) const {
    return slots[head % slots.size()].published.load(order) == head + 1;
  }

  const size_t capacity;
  const std::function<uint64_t()> monotonic_us;  // stamps enqueued_us
  std::vector<Slot> slots;
  alignas(64) std::atomic<uint64_t> queued{0};  // places taken and not given back
  alignas(64) std::atomic<uint64_t> tail{0};    // next position to fill
  alignas(64) uint64_t head = 0;                // next position to take (the consumer's)
  std::atomic<bool> consumer_sleeping{false};
  std::atomic<bool> consumer_alive{true};
  std::mutex sleep_mutex;
  std::condition_variable ready;
  bool senders_gone = false;  // under sleep_mutex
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
// Buffers that grew past these sizes for a rare large line or batch are given
// back after use instead of being kept for the next one.
constexpr size_t kKeptLineCapacity = 4096;
constexpr size_t kKeptScratchCapacity = 65'536;
constexpr size_t kKeptGroupCapacity = 65'536;
// Groups kept between batches (more only while one batch needs them).
constexpr size_t kKeptGroups = 16;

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

void release_if_larger(std::string& buffer, size_t kept_capacity) {
  if (buffer.capacity() > kept_capacity) std::string().swap(buffer);
}

// The lines of one target file within a batch. Kept from batch to batch with
// their buffer's capacity.
struct Group {
  std::string folder_text;  // as the first job of the batch gave it
  fs::path folder;
  std::string_view file_name;
  std::string bytes;
  uint64_t records = 0;
};

// The batch's groups by (folder, file name); folders that are the same path
// compared component by component share a group, as in an ordered map keyed
// by path.
class BatchGroups {
 public:
  Group& group_of(const std::string& folder_text, std::string_view file_name) {
    for (auto& g : groups_)
      if (g->file_name == file_name && g->folder_text == folder_text) return use(*g, folder_text, nullptr);
    fs::path folder(folder_text);
    for (auto& g : groups_)
      if (g->file_name == file_name && g->folder.compare(folder) == 0) return use(*g, folder_text, &folder);
    auto& added = groups_.emplace_back(std::make_unique<Group>());
    added->folder_text = folder_text;
    added->folder = std::move(folder);
    added->file_name = file_name;
    used_.push_back(added.get());
    return *added;
  }

  // The groups of this batch, folders compared component by component, then
  // file names in byte order.
  const std::vector<Group*>& in_key_order() {
    std::sort(used_.begin(), used_.end(), [](const Group* a, const Group* b) {
      const int c = a->folder.compare(b->folder);
      if (c != 0) return c < 0;
      return a->file_name < b->file_name;
    });
    return used_;
  }

  // Empties every group for the next batch; beyond kKeptGroups only this
  // batch's groups stay.
  void finish_batch() {
    for (Group* g : used_) {
      g->bytes.clear();
      release_if_larger(g->bytes, kKeptGroupCapacity);
      g->records = 0;
    }
    if (groups_.size() > kKeptGroups) {
      std::erase_if(groups_, [&](const std::unique_ptr<Group>& g) {
        return std::find(used_.begin(), used_.end(), g.get()) == used_.end();
      });
    }
    used_.clear();
  }

 private:
  // The group's first job of a batch names its folder.
  Group& use(Group& g, const std::string& folder_text, fs::path* parsed) {
    if (g.records == 0) {
      used_.push_back(&g);
      if (g.folder_text != folder_text) {
        g.folder_text = folder_text;
        g.folder = parsed ? std::move(*parsed) : fs::path(folder_text);
      }
    }
    return g;
  }

  std::vector<std::unique_ptr<Group>> groups_;
  std::vector<Group*> used_;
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

// A member to place into an object's text: its key and its value's text.
struct StampMember {
  std::string_view key;
  std::string_view value;
};

// In the compact text of an object written by the serialiser (members in
// ascending byte order of their keys), finds where each of `members` (keys in
// ascending order) belongs: the offset of the first member whose key sorts
// after it, or of the closing brace. False when the shortcut does not apply
// (a key is already present, a key holds an escape, or the text is not of
// that plain form).
bool sorted_member_slots(std::string_view text, const StampMember (&members)[2], size_t (&slots)[2]) {
  if (text.size() < 2 || text.front() != '{') return false;
  size_t next = 0;  // the first member whose slot is not found yet
  size_t i = 1;
  if (text[1] == '}') {
    slots[0] = slots[1] = 1;
    return true;
  }
  while (i < text.size() && text[i] == '"') {
    const size_t end = text.find('"', i + 1);
    if (end == kNoSlot) return false;
    const std::string_view key = text.substr(i + 1, end - i - 1);
    if (key.find('\\') != kNoSlot) return false;
    for (; next < 2; ++next) {
      const int order = key.compare(members[next].key);
      if (order == 0) return false;
      if (order < 0) break;
      slots[next] = i;
    }
    if (next == 2) return true;
    if (end + 1 >= text.size() || text[end + 1] != ':') return false;
    i = skip_json_value(text, end + 2);
    if (i == kNoSlot) return false;
    if (text[i] == '}') {
      for (; next < 2; ++next) slots[next] = i;
      return true;
    }
    if (text[i] != ',') return false;
    ++i;
  }
  return false;
}

// Appends `text` (an object's compact text) with `members` placed at their
// sorted places to `out`; false, `out` unchanged, when the shortcut does not
// apply.
bool append_with_members(std::string& out, std::string_view text, const StampMember (&members)[2]) {
  size_t slots[2];
  if (!sorted_member_slots(text, members, slots)) return false;
  size_t copied = 0;
  bool member_before = false;  // a member precedes the slot inside the object
  for (size_t m = 0; m < 2; ++m) {
    const size_t slot = slots[m];
    out.append(text.substr(copied, slot - copied));
    copied = slot;
    const bool at_end = text[slot] == '}';
    if (at_end && (slot != 1 || member_before)) out += ',';
    out += '"';
    out += members[m].key;
    out += "\":";
    out += members[m].value;
    if (!at_end) out += ',';
    member_before = true;
  }
  out.append(text.substr(copied));
  return true;
}

// Adds the writer's two members to a queued object; other lines pass unchanged.
// The members are spliced into the serialised text at their sorted places, the
// wait written as the generic serialiser writes a double; text where that
// shortcut does not apply is parsed, stamped and serialised again, which gives
// the same bytes.
void append_stamped(std::string& out, const std::string& line, uint64_t wait_us, const LogWriterClock& clock) {
  // Compact JSON text of an object always starts with its brace.
  if (line.empty() || line.front() != '{') {
    out += line;
    return;
  }
  const double wait_ms = static_cast<double>(wait_us) / 1000.0;
  const uint64_t epoch_ms = clock.wall_ms();
  char wait_text[64];
  char* const wait_end = nlohmann::detail::to_chars(wait_text, wait_text + sizeof wait_text, wait_ms);
  char epoch_text[24];
  const auto epoch_end = std::to_chars(epoch_text, epoch_text + sizeof epoch_text, epoch_ms).ptr;
  const StampMember members[2] = {
      {"log_queue_wait_ms", std::string_view(wait_text, static_cast<size_t>(wait_end - wait_text))},
      {"log_writer_epoch_ms", std::string_view(epoch_text, static_cast<size_t>(epoch_end - epoch_text))},
  };
  if (append_with_members(out, std::string_view(line.data(), line.size() - 1), members)) {
    out += '\n';
    return;
  }
  nlohmann::json value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) {
    out += line;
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
  // The batch's jobs, swapped with the queue's slots; their strings circulate.
  std::vector<detail::LogJob> batch(kMaxBatchJobs);
  BatchGroups groups;
  for (;;) {
    size_t taken = 0;
    const size_t batch_bytes = ctx.queue->pop_batch(batch, kMaxBatchBytes, taken);
    if (taken == 0) break;
    stats.in_flight_records.store(taken);

    for (size_t i = 0; i < taken; ++i) {
      const detail::LogJob& j = batch[i];
      const uint64_t now = ctx.clock.monotonic_us();
      const uint64_t wait_us = now > j.enqueued_us ? now - j.enqueued_us : 0;
      atomic_max(stats.max_queue_wait_us, wait_us);
      Group& group = groups.group_of(j.folder, j.file_name);
      group.records += 1;
      if (j.stamp) {
        append_stamped(group.bytes, j.line, wait_us, ctx.clock);
      } else {
        group.bytes += j.line;
      }
    }

    for (Group* group : groups.in_key_order()) {
      const uint64_t start = ctx.clock.monotonic_us();
      const Result<void> result = ctx.sink(group->folder, group->file_name, group->bytes);
      const uint64_t end = ctx.clock.monotonic_us();
      const uint64_t sink_us = end > start ? end - start : 0;
      if (result) {
        stats.written.fetch_add(group->records);
      } else {
        stats.write_errors.fetch_add(1);
        stats.write_failed_records.fetch_add(group->records);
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
          write_batch_record(ctx, group->folder, group->file_name, group->bytes.size(), sink_us);
        }
      }
    }
    groups.finish_batch();
    for (size_t i = 0; i < taken; ++i) release_if_larger(batch[i].line, kKeptLineCapacity);

    stats.queued_bytes.fetch_sub(batch_bytes);
    stats.queued_records.fetch_sub(taken);
    stats.completed.fetch_add(taken);
    stats.in_flight_records.store(0);
  }
}

// Each submitting thread's serialiser and the buffer it writes into, reused
// from record to record. Strings that are not UTF-8 are written with each
// maximal ill-formed subsequence replaced by U+FFFD (text::utf8_lossy's rule).
struct SubmitScratch {
  std::string text;
  nlohmann::detail::serializer<nlohmann::json> serializer{nlohmann::detail::output_adapter<char>(text), ' ',
                                                          nlohmann::json::error_handler_t::replace};
};

SubmitScratch& submit_scratch() {
  thread_local SubmitScratch scratch;
  return scratch;
}

// The submitting thread's line buffer, emptied; it is kept for the next record
// unless a rare large one grew it.
struct ScratchLine {
  std::string& line;
  explicit ScratchLine(std::string& text) : line(text) { line.clear(); }
  ~ScratchLine() { release_if_larger(line, kKeptScratchCapacity); }
};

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

bool submit_runtime_log(const LogWriterHandle& writer, const fs::path& folder, std::string_view file_name,
                        const nlohmann::json& value) {
  LogWriterStats& stats = *writer.stats_;
  SubmitScratch& scratch = submit_scratch();
  ScratchLine kept(scratch.text);
  std::string& line = kept.line;
  try {
    scratch.serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  } catch (const std::exception&) {
    return false;  // out of memory
  }
  if (line.size() > kMaxQueuedLineJson) {
    stats.dropped.fetch_add(1);
    return false;
  }
  line += '\n';
  return LogWriterHandle::queue_line(writer, folder, file_name, line, true);
}

bool submit_runtime_log_line(const LogWriterHandle& writer, const fs::path& folder, std::string_view file_name,
                             std::string_view text) {
  LogWriterStats& stats = *writer.stats_;
  if (text.size() > kMaxQueuedLineJson || text.find('\n') != std::string_view::npos) {
    stats.dropped.fetch_add(1);
    return false;
  }
  ScratchLine kept(submit_scratch().text);
  std::string& line = kept.line;
  line.assign(text);
  line += '\n';
  return LogWriterHandle::queue_line(writer, folder, file_name, line, false);
}

bool LogWriterHandle::queue_line(const LogWriterHandle& writer, const fs::path& folder, std::string_view file_name,
                                 std::string_view line, bool stamp) {
  LogWriterStats& stats = *writer.stats_;
  const uint64_t len = line.size();
  uint64_t queued = stats.queued_bytes.load();
  do {
    if (queued > kMaxQueuedBytes - len) {
      stats.dropped.fetch_add(1);
      return false;
    }
  } while (!stats.queued_bytes.compare_exchange_weak(queued, queued + len));
  stats.queued_records.fetch_add(1);
  const uint64_t enqueued_us = writer.queue_->monotonic_us();
  if (!writer.queue_->try_push(folder.native(), file_name, line, enqueued_us, stamp)) {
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

// Whether anything is under the name; a link is looked at, never followed,
// and neither is a link in place of a folder below the data folder.
bool name_exists(const fs::path& path, struct stat* st) {
  auto at = resolve_private_name(path);
  return at && ::fstatat(at->dir(), at->name(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<void> remove_file(const fs::path& path) { return remove_private_name(path); }

}  // namespace

fs::path rotated_log_path(const fs::path& path, unsigned n) {
  fs::path out = path;
  out += '.';
  out += std::to_string(n);
  return out;
}

Result<void> move_log_capped(const fs::path& src, const fs::path& dst, uint64_t max_bytes) {
  struct stat st{};
  auto at = resolve_private_name(src);
  if (!at) return std::unexpected(at.error());
  if (::fstatat(at->dir(), at->name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_os_error());
  const auto size = static_cast<uint64_t>(st.st_size);
  // Only a regular file is cut; anything else under the name (a link, a pipe)
  // moves as it is, never opened or followed.
  if (size <= max_bytes || !S_ISREG(st.st_mode)) {
    return rename_private_name(src, dst);
  }
  std::string tail(max_bytes, '\0');
  {
    auto opened = open_checked_file(src, FileReadRules{UINT64_MAX, false, true});
    if (!opened) return std::unexpected(opened.error());
    const int fd = opened->fd.release();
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
  if (auto removed = remove_file(dst); !removed && removed.error().code != "not_found") return removed;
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
  // A name that is not a regular file never rotates: the open below refuses it.
  if (name_exists(path, &st) && S_ISREG(st.st_mode)) {
    const auto size = static_cast<uint64_t>(st.st_size);
    const uint64_t total = size > UINT64_MAX - bytes.size() ? UINT64_MAX : size + bytes.size();
    if (total > max_bytes) {
      const fs::path older1 = rotated_log_path(path, 1);
      struct stat tmp{};
      if (keep >= 2) {
        const fs::path older2 = rotated_log_path(path, 2);
        if (name_exists(older2, &tmp)) {
          if (auto r = remove_file(older2); !r) return r;
        }
        if (name_exists(older1, &tmp)) {
          if (auto r = move_log_capped(older1, older2, max_bytes); !r) return r;
        }
      }
      if (name_exists(older1, &tmp)) {
        if (auto r = remove_file(older1); !r) return r;
      }
      if (name_exists(path, &tmp)) {
        if (auto r = move_log_capped(path, older1, max_bytes); !r) return r;
      }
    }
  }
  auto opened = open_private_append(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = opened->release();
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
