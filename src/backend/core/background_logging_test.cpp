/*
 * Tests two layers of runtime logging with GoogleTest: a writer thread fed through
 * `submit_runtime_log`, and the functions that append to, rotate and move log files on disk. The
 * writer tests replace the disk with an in-memory sink, so they check queue limits, batching,
 * ordering and the exact bytes without touching a file. Many of them share one sequence: a first
 * job stalls the writer inside the sink, further records queue up behind it, and the release lets
 * the writer take those as one batch. They then wait for the `completed` counter before reading
 * the recorded calls, because the writer runs on its own thread. Where time matters, a fake clock
 * held in a shared atomic is moved by hand. The append tests use real files in a temporary folder.
 */
#include "backend/core/background_logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/private_files.hpp"
#include "platform/unique_fd.hpp"
#include "support/allocation_hooks.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// One call of the sink, held as owned copies: the file name and bytes arrive as string views, and
// the tests look at them after the call has returned.
struct SinkCall {
  fs::path folder;
  std::string file;
  std::string bytes;
};

// A sink that records its calls and can hold the writer inside the first call.
struct RecordingSink {
  std::mutex mutex;
  std::vector<SinkCall> calls;
  // When set, the first call signals `entered` and then blocks until `release` is fulfilled. Set
  // it before the writer is spawned, as the writer thread reads it without the mutex.
  bool stall_first = false;
  // A promise can be fulfilled once and hand out its future once, so a `RecordingSink` serves a
  // single stall and each test calls `get_future` on it a single time.
  std::promise<void> entered;
  std::promise<void> release;
  // Has to stay declared after `release`: members are initialised in declaration order, and this
  // one takes its future from that promise.
  std::shared_future<void> released = release.get_future().share();
  // Makes calls for `b.log` return an error. The call is recorded before it fails, so it still
  // shows up in `snapshot`.
  bool fail_file_b = false;
  std::function<void()> during_call;  // runs inside every call

  // The returned lambda captures `this`, so the object has to outlive the writer that uses it; the
  // tests declare the `RecordingSink` before the writer handle, which is therefore destroyed
  // first.
  LogSink sink() {
    return [this](const fs::path& folder, std::string_view file, std::string_view bytes) -> Result<void> {
      bool first;
      {
        // The lock covers the recording alone. Stalling while holding it would block any
        // `snapshot` taken during the stall, and `during_call` would run under it too.
        std::lock_guard lock(mutex);
        first = calls.empty();
        calls.push_back({folder, std::string(file), std::string(bytes)});
      }
      if (first && stall_first) {
        entered.set_value();
        released.wait();
      }
      if (during_call) during_call();
      if (fail_file_b && file == "b.log") return fail("io_error", "disk gone");
      return {};
    };
  }
  // Returns a copy made under the lock, since the writer thread may append to `calls` while a test
  // is still reading the result.
  std::vector<SinkCall> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Waits (bounded, two minutes) until the writer has finished `n` jobs.
void wait_completed(const LogWriterHandle& writer, uint64_t n) {
  for (int i = 0; i < 120'000 && writer.stats().completed.load() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(writer.stats().completed.load(), n);
}

// A JSON string value whose serialised line (quotes and line feed included) is
// exactly `line_bytes` long.
json string_of_line_length(size_t line_bytes) { return json(std::string(line_bytes - 3, 'x')); }

// Probes both limits from each side while the writer is stalled, so that no bytes leave the count
// between a submission and its check. A refused line must raise `dropped` by one and leave
// `queued_bytes` as it was; an accepted one adds its JSON length plus one for the line feed.
TEST(LogWriterTest, RefusesLinesAtTheLengthLimitAndPastTheByteBudget) {
  RecordingSink rec;
  rec.stall_first = true;
  LogWriterHandle writer = spawn_log_writer(2048, rec.sink(), false);
  const fs::path folder = "/nonexistent-folder";
  // The stalling job keeps the writer inside its first sink call; its bytes stay
  // counted until the batch finishes.
  ASSERT_TRUE(submit_runtime_log(writer, folder, "a.log", json(1)));
  // From here on the first job has left the queue and sits in the sink, so whatever is submitted
  // next cannot join its batch.
  rec.entered.get_future().wait();

  // Steps in order: JSON length of the probe (without line feed), accepted?
  // Between the steps the queue is topped up to `fill_to` bytes first.
  struct Step {
    const char* name;
    uint64_t fill_to;  // 0: no top-up
    size_t json_bytes;
    bool accepted;
  };
  // The steps build on each other, so their order matters. With the line feed, 262,143 bytes of
  // JSON make a line of 262,144, the longest accepted. The third step fills to 8,388,600: a line
  // of 9 bytes would reach 8,388,609 and is refused. That refusal changes nothing, so the last
  // step's line of 8 bytes lands exactly on 8,388,608, the value of `kMaxQueuedBytes`.
  const Step steps[] = {
      {"longest line", 0, 262'143, true},
      {"one byte too long", 0, 262'144, false},
      {"budget exceeded by one", 8'388'600, 9 - 1, false},
      {"budget exactly reached", 0, 8 - 1, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Tops up with lines of the greatest length and a shorter last one. The count starts at
    // 262,146 (2 bytes for the stalled `1` and its line feed, 262,144 from the first step), which
    // leaves 8,126,454 bytes: 30 full lines and one of 262,134. That remainder is well above the 3
    // bytes `string_of_line_length` needs.
    for (uint64_t q; step.fill_to > 0 && (q = writer.stats().queued_bytes.load()) < step.fill_to;) {
      const size_t line = static_cast<size_t>(std::min<uint64_t>(step.fill_to - q, 262'144));
      ASSERT_TRUE(submit_runtime_log(writer, folder, "a.log", string_of_line_length(line)));
    }
    if (step.fill_to > 0) ASSERT_EQ(writer.stats().queued_bytes.load(), step.fill_to);
    const uint64_t bytes_before = writer.stats().queued_bytes.load();
    const uint64_t dropped_before = writer.stats().dropped.load();
    // `json_bytes` excludes the line feed while the helper's argument includes it, hence the plus
    // one. The check on `dump` below guards that arithmetic.
    const json probe = string_of_line_length(step.json_bytes + 1);
    ASSERT_EQ(probe.dump().size(), step.json_bytes);
    EXPECT_EQ(submit_runtime_log(writer, folder, "a.log", probe), step.accepted);
    EXPECT_EQ(writer.stats().dropped.load(), dropped_before + (step.accepted ? 0 : 1));
    EXPECT_EQ(writer.stats().queued_bytes.load(),
              bytes_before + (step.accepted ? step.json_bytes + 1 : 0));
  }
  EXPECT_EQ(writer.stats().queued_bytes.load(), kMaxQueuedBytes);
  rec.release.set_value();
  // Waits for the accepted count and not for the number of submissions, since refused lines never
  // complete.
  wait_completed(writer, writer.stats().accepted.load());
  EXPECT_EQ(writer.stats().queued_bytes.load(), 0u);
  EXPECT_EQ(writer.stats().queued_records.load(), 0u);
}

// Fills the queue by record count instead of bytes. The job held in the sink has left its slot, so
// 2048 more fit, yet it still counts as queued: 1 + 2048 = 2049 records. The next submission finds
// no slot, and the record and byte counts must both return to their values from before it.
TEST(LogWriterTest, FullQueueDropsAndGivesBackTheReservation) {
  RecordingSink rec;
  rec.stall_first = true;
  LogWriterHandle writer = spawn_log_writer(2048, rec.sink(), false);
  ASSERT_TRUE(submit_runtime_log(writer, "/f", "a.log", json(0)));
  rec.entered.get_future().wait();
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(submit_runtime_log(writer, "/f", "a.log", json(i)));
  const uint64_t bytes = writer.stats().queued_bytes.load();
  const uint64_t records = writer.stats().queued_records.load();
  EXPECT_EQ(records, 2049u);
  EXPECT_FALSE(submit_runtime_log(writer, "/f", "a.log", json(7)));
  EXPECT_EQ(writer.stats().dropped.load(), 1u);
  EXPECT_EQ(writer.stats().queued_bytes.load(), bytes);
  EXPECT_EQ(writer.stats().queued_records.load(), records);
  EXPECT_EQ(writer.stats().accepted.load(), 2049u);
  rec.release.set_value();
  wait_completed(writer, 2049);
  EXPECT_EQ(writer.stats().written.load(), 2049u);
}

// Covers which records are stamped, how a batch is split into sink calls, and how one failing
// group is counted. Records are submitted with files and folders interleaved; the sink must get
// one call per folder and file, sorted by folder and then file, with the submission order kept
// inside each.
TEST(LogWriterTest, StampsObjectsOnlyAndGroupsByFileInKeyOrder) {
  RecordingSink rec;
  rec.stall_first = true;
  rec.fail_file_b = true;
  LogWriterHandle writer = spawn_log_writer(64, rec.sink(), false);
  ASSERT_TRUE(submit_runtime_log(writer, "/stall", "s.log", json(0)));
  rec.entered.get_future().wait();
  // Queued together: one batch, two files in one folder, one in a second folder.
  ASSERT_TRUE(submit_runtime_log(writer, "/f", "b.log", json{{"event", "b1"}}));
  ASSERT_TRUE(submit_runtime_log(writer, "/f", "c.log", json::array({1, 2})));
  ASSERT_TRUE(submit_runtime_log(writer, "/f", "b.log", json("plain text")));
  ASSERT_TRUE(submit_runtime_log(writer, "/f", "c.log", json{{"z", 1}, {"a", 2}}));
  ASSERT_TRUE(submit_runtime_log(writer, "/e", "z.log", json{{"log_queue_wait_ms", "caller"}}));
  ASSERT_TRUE(submit_runtime_log(writer, "/f", "b.log", json(3.5)));
  rec.release.set_value();
  wait_completed(writer, 7);

  const auto calls = rec.snapshot();
  // Call 0 is the stalled job. The six queued records give three more: `/e` `z.log`, then `/f`
  // `b.log`, then `/f` `c.log`, although `/e` was submitted fifth.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].folder, "/e");
  EXPECT_EQ(calls[2].file, "b.log");
  EXPECT_EQ(calls[3].file, "c.log");

  // Splits on line feeds and drops them. The expectation at the end fails if bytes remain after
  // the last line feed, which would mean a line was left unterminated.
  auto lines_of = [](const std::string& bytes) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(bytes.substr(start, nl - start));
    }
    EXPECT_EQ(start, bytes.size()) << "every line ends with a line feed";
    return out;
  };
  const auto b = lines_of(calls[2].bytes);
  ASSERT_EQ(b.size(), 3u);
  const json stamped = json::parse(b[0]);
  // Three members: the caller's `event` and the two stamps. The array, string and number records
  // checked below come through without any.
  EXPECT_EQ(stamped.size(), 3u);
  EXPECT_TRUE(stamped["log_queue_wait_ms"].is_number_float());
  EXPECT_TRUE(stamped["log_writer_epoch_ms"].is_number_unsigned());
  // The stamps go to their sorted places among the keys: after `event` here, and between `a` and
  // `z` in the `c.log` object, which was submitted with `z` first.
  EXPECT_EQ(b[0].rfind("{\"event\":\"b1\",\"log_queue_wait_ms\":", 0), 0u) << b[0];
  EXPECT_EQ(b[1], "\"plain text\"");
  EXPECT_EQ(b[2], "3.5");
  const auto c = lines_of(calls[3].bytes);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], "[1,2]");
  EXPECT_EQ(c[1].rfind("{\"a\":2,\"log_queue_wait_ms\":", 0), 0u) << c[1];
  // The caller had set this member to a string; the writer's number has to replace it.
  EXPECT_TRUE(json::parse(lines_of(calls[1].bytes)[0])["log_queue_wait_ms"].is_number());

  // b.log failed, the other groups were written.
  EXPECT_EQ(writer.stats().completed.load(), 7u);
  // Written are the stalled record, the one for `z.log` and the two for `c.log`: 1 + 1 + 2 = 4.
  // The three `b.log` records fail together in one sink call, so `write_errors` rises by one while
  // `write_failed_records` rises by three.
  EXPECT_EQ(writer.stats().written.load(), 4u);
  EXPECT_EQ(writer.stats().write_failed_records.load(), 3u);
  EXPECT_EQ(writer.stats().write_errors.load(), 1u);
  EXPECT_EQ(writer.stats().in_flight_records.load(), 0u);
}

// Compares the writer's output with what the JSON library itself produces, so the expected text is
// computed and not typed in. The cases put keys before, between and after the stamped names, use
// the stamped names themselves, and place quotes, braces and brackets inside strings, where a
// naive search for the end of the object would go wrong.
TEST(LogWriterTest, StampedObjectsEqualParseSetAndSerialise) {
  // Each object comes out exactly as parsing it, setting the two members and
  // serialising it again would write it.
  const json cases[] = {
      json::object(),
      {{"event", "x"}},
      {{"a", 1}, {"z", "last"}},
      {{"log_r", true}, {"log_a", nullptr}, {"m", {{"nested", {1, "}", "]", "\"q\""}}}}},
      {{"log_queue_wait_ms", "set by the caller"}, {"b", 2}},
      {{"log_writer_epoch_ms", 5}},
      {{"key\"quoted", 1}, {"zz", 2}},
      {{"\u00e9t\u00e9", "caf\u00e9"}, {"LOG", -3.25e-7}, {"s", "a,b:{c}\\"}},
      {{"arr", json::array({json::object(), json::array(), 1.5})}, {"n", 18446744073709551615u}},
  };
  // Shared ownership, because the clock's lambda is handed to the writer and reads this value from
  // the writer thread while the test changes it.
  auto now_us = std::make_shared<std::atomic<uint64_t>>(5'000'000);
  LogWriterClock clock{[now_us] { return now_us->load(); }, [] { return uint64_t{1'700'000'000'123}; }};
  RecordingSink rec;
  rec.stall_first = true;
  LogWriterHandle writer = spawn_log_writer(64, rec.sink(), false, clock);
  ASSERT_TRUE(submit_runtime_log(writer, "/stall", "s.log", json(0)));
  rec.entered.get_future().wait();
  for (const json& c : cases) ASSERT_TRUE(submit_runtime_log(writer, "/f", "a.log", c));
  // The time moves after the last submission and before the release, so each record was queued at
  // 5,000,000 and is taken at 5,001,234 microseconds. Moving it after the release would race with
  // the writer taking the batch.
  now_us->fetch_add(1'234);  // every queued job waited 1.234 ms
  rec.release.set_value();
  wait_completed(writer, 1 + std::size(cases));
  std::string expected;
  for (const json& c : cases) {
    json stamped = c;
    stamped["log_queue_wait_ms"] = 1.234;
    stamped["log_writer_epoch_ms"] = uint64_t{1'700'000'000'123};
    expected += stamped.dump() + "\n";
  }
  const auto calls = rec.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].bytes, expected);
}

// Array records are used because they are written without stamps, so each line parses back to just
// its thread and its index. With 8 threads of 3000 lines, 24,000 lines pass through a queue of 16.
TEST(LogWriterTest, LinesFromManyThreadsArriveOnceEachInTheirThreadsOrder) {
  // A small ring wrapped many times over by threads submitting at once; a
  // full queue is waited out, so that every line is written.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  RecordingSink rec;
  LogWriterHandle writer = spawn_log_writer(16, rec.sink(), false);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const json line = json::array({t, i});
        // Repeats the same line until it is accepted, which keeps each thread's lines in order.
        // Refused attempts raise `dropped`, so the test makes no claim about that counter.
        while (!submit_runtime_log(writer, "/f", t % 2 ? "odd.log" : "even.log", line))
          std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  wait_completed(writer, uint64_t{kThreads} * kPerThread);
  // The index expected next from each thread. Demanding exactly that index catches a lost, a
  // repeated and a reordered line alike. Each thread writes to a single file, so its order must
  // hold across batches and sink calls.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (const SinkCall& call : rec.snapshot()) {
    size_t start = 0;
    for (size_t nl; (nl = call.bytes.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
      const json line = json::parse(call.bytes.substr(start, nl - start));
      const int t = line[0], i = line[1];
      ASSERT_EQ(call.file, t % 2 ? "odd.log" : "even.log");
      ASSERT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
    }
  }
  EXPECT_EQ(lines, size_t{kThreads} * kPerThread);
  EXPECT_EQ(writer.stats().queued_records.load(), 0u);
  EXPECT_EQ(writer.stats().queued_bytes.load(), 0u);
}

using AllocationCounts = test::AllocationHooks;

// Warms the queue and the writer up until their buffers have grown to size, then counts
// allocations on both threads over 1000 further records and expects none.
TEST(LogWriterTest, QueuesAndWritesRecordsWithoutAllocatingPerRecord) {
  if (!AllocationCounts::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  // A sink that names the writer thread and keeps nothing; its first call
  // waits until it is released.
  std::atomic<bool> named{false};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  LogSink sink = [&](const fs::path&, std::string_view, std::string_view) -> Result<void> {
    // `exchange` returns the old value, so just the first call registers the writer thread for the
    // hooks and stalls.
    if (!named.exchange(true)) {
      AllocationCounts::watched.store(pthread_self());
      entered.set_value();
      released.wait();
    }
    return {};
  };
  LogWriterHandle writer = spawn_log_writer(64, sink, false);
  const fs::path folder = "/nonexistent-folder/logs";
  // Built once, outside the counted section, so that making the JSON value does not show up as an
  // allocation.
  const json record = {{"event", "history_request"}, {"symbol", "equity:SH:600000"}, {"elapsed_ms", 12.5},
                       {"status", 200}};
  uint64_t submitted = 0;
  auto submit_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      // Room in the queue first, so that nothing is dropped.
      while (writer.stats().queued_records.load() >= 48) std::this_thread::sleep_for(std::chrono::microseconds(50));
      ASSERT_TRUE(submit_runtime_log(writer, folder, "a.log", record));
      ++submitted;
    }
    // Draining the queue before returning matters for the measurement: the writer's work on the
    // last records falls inside the counted section, and no warm-up work spills into it.
    wait_completed(writer, submitted);
  };
  // Every slot and buffer of the queue and the writer has held such a line
  // once: a full queue taken as one batch (the largest), then the usual flow.
  // (Without the full batch, a batch larger than any before, as a loaded
  // machine makes, hands the queue buffers that never held a line.)
  ASSERT_TRUE(submit_runtime_log(writer, folder, "a.log", record));
  entered.get_future().wait();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(submit_runtime_log(writer, folder, "a.log", record));
  release.set_value();
  // The stalled record plus the 64 that filled the queue. They were submitted directly, so the
  // counter `submit_some` relies on is set by hand.
  submitted = 65;
  wait_completed(writer, submitted);
  submit_some(1000);
  ASSERT_TRUE(named.load());
  // Both counts are cleared before counting is switched on, so allocations made during the warm-up
  // are left out.
  AllocationCounts::here = 0;
  AllocationCounts::on_watched.store(0);
  AllocationCounts::watching.store(true);
  AllocationCounts::counting_here = true;
  submit_some(1000);
  AllocationCounts::counting_here = false;
  AllocationCounts::watching.store(false);
  EXPECT_EQ(AllocationCounts::here, 0u) << "allocations on the submitting thread";
  EXPECT_EQ(AllocationCounts::on_watched.load(), 0u) << "allocations on the writer thread";
  // 65 + 1000 + 1000 = 2065 records, none of them dropped or failed. This rules out a clean count
  // that came from records not being written.
  EXPECT_EQ(writer.stats().written.load(), submitted);
}

// The bytes a writer gives each record of `records`, stamped with a queue wait
// of `wait_us` microseconds and `epoch_ms` (one writer, one batch, one file).
struct GoldenRecord {
  json value;
  uint64_t wait_us;
};

// Lets each record have its own queue wait by setting the clock back before submitting it and
// restoring it before the release. The records must fit the queue of 64, as the writer is stalled
// while they are submitted. EXPECT is used in place of ASSERT because ASSERT cannot return from a
// function with a result.
std::vector<std::string> written_lines(const std::vector<GoldenRecord>& records, uint64_t epoch_ms) {
  // The start is high enough that subtracting a wait cannot wrap below zero; the longest one used
  // is 1,234,567,890,123,456 microseconds.
  auto now_us = std::make_shared<std::atomic<uint64_t>>(10'000'000'000'000'000);
  LogWriterClock clock{[now_us] { return now_us->load(); }, [epoch_ms] { return epoch_ms; }};
  RecordingSink rec;
  rec.stall_first = true;
  LogWriterHandle writer = spawn_log_writer(64, rec.sink(), false, clock);
  EXPECT_TRUE(submit_runtime_log(writer, "/stall", "s.log", json(0)));
  rec.entered.get_future().wait();
  const uint64_t release_at = now_us->load();
  for (const GoldenRecord& r : records) {
    now_us->store(release_at - r.wait_us);  // enqueued this long before the writer takes it
    EXPECT_TRUE(submit_runtime_log(writer, "/f", "golden.log", r.value));
  }
  now_us->store(release_at);
  rec.release.set_value();
  wait_completed(writer, 1 + records.size());
  const auto calls = rec.snapshot();
  std::vector<std::string> lines;
  // One call for the stalled job and one for the batch are expected. Otherwise the result is
  // empty, and the callers' check on the number of lines stops them before they index into it.
  if (calls.size() != 2) {
    ADD_FAILURE() << "sink calls: " << calls.size();
    return lines;
  }
  const std::string& bytes = calls[1].bytes;
  size_t start = 0;
  for (size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(bytes.substr(start, nl - start));
  EXPECT_EQ(start, bytes.size()) << "every line ends with a line feed";
  return lines;
}

TEST(LogWriterTest, WritesEachRecordByteForByteAsPinned) {
  // The lines as this writer has always written them: the two members at their
  // sorted places, the wait as the generic writer renders a double, the epoch
  // as an unsigned integer, other values as queued.
  struct Case {
    GoldenRecord record;
    const char* line;
  };
  // Each entry is a record, its wait in microseconds and the exact line. The waits check how the
  // milliseconds are rendered: 0 gives `0.0`, 10 gives `0.01`, 1,000,000 gives `1000.0`, and
  // 100,000,000,000,000 gives `100000000000.0` without an exponent. Keys sort by byte value, so
  // `LOG` comes before the stamps and a key starting with a non-ASCII letter comes after `s`.
  const Case cases[] = {
      {{json::object(), 0}, R"({"log_queue_wait_ms":0.0,"log_writer_epoch_ms":1700000000123})"},
      {{{{"event", "x"}}, 1}, R"({"event":"x","log_queue_wait_ms":0.001,"log_writer_epoch_ms":1700000000123})"},
      {{{{"a", 1}, {"z", "last"}}, 1'234},
       R"({"a":1,"log_queue_wait_ms":1.234,"log_writer_epoch_ms":1700000000123,"z":"last"})"},
      {{{{"log_r", true}, {"log_a", nullptr}, {"m", {{"nested", {1, "}", "]", "\"q\""}}}}}, 999},
       R"({"log_a":null,"log_queue_wait_ms":0.999,"log_r":true,"log_writer_epoch_ms":1700000000123,"m":{"nested":[1,"}","]","\"q\""]}})"},
      {{{{"log_queue_wait_ms", "set by the caller"}, {"b", 2}}, 10},
       R"({"b":2,"log_queue_wait_ms":0.01,"log_writer_epoch_ms":1700000000123})"},
      {{{{"log_writer_epoch_ms", 5}}, 100}, R"({"log_queue_wait_ms":0.1,"log_writer_epoch_ms":1700000000123})"},
      {{{{"key\"quoted", 1}, {"zz", 2}}, 1'000'000},
       R"({"key\"quoted":1,"log_queue_wait_ms":1000.0,"log_writer_epoch_ms":1700000000123,"zz":2})"},
      {{{{"\u00e9t\u00e9", "caf\u00e9"}, {"LOG", -3.25e-7}, {"s", "a,b:{c}\\"}}, 123'456'789},
       "{\"LOG\":-3.25e-07,\"log_queue_wait_ms\":123456.789,\"log_writer_epoch_ms\":1700000000123,"
       "\"s\":\"a,b:{c}\\\\\",\"\u00e9t\u00e9\":\"caf\u00e9\"}"},
      {{{{"arr", json::array({json::object(), json::array(), 1.5})}, {"n", 18446744073709551615u}}, 7},
       R"({"arr":[{},[],1.5],"log_queue_wait_ms":0.007,"log_writer_epoch_ms":1700000000123,"n":18446744073709551615})"},
      {{{{"event", "history_request"}, {"elapsed_ms", 12.5}, {"seq", 3}, {"status", 200}}, 45'678},
       R"({"elapsed_ms":12.5,"event":"history_request","log_queue_wait_ms":45.678,"log_writer_epoch_ms":1700000000123,"seq":3,"status":200})"},
      {{{{"log_queue_wait_ms", 1}, {"log_writer_epoch_ms", 2}, {"x", "\n\t\u0001"}}, 3},
       R"({"log_queue_wait_ms":0.003,"log_writer_epoch_ms":1700000000123,"x":"\n\t\u0001"})"},
      {{{{"a\\b", 1}}, 2}, R"({"a\\b":1,"log_queue_wait_ms":0.002,"log_writer_epoch_ms":1700000000123})"},
      {{{{"\u007f", 0}, {"log_z", -1}, {"m", json::object()}}, 100'000'000'000'000},
       "{\"log_queue_wait_ms\":100000000000.0,\"log_writer_epoch_ms\":1700000000123,\"log_z\":-1,\"m\":{},\"\x7f\":0}"},
      {{{{"big", 1e300}, {"tiny", 5e-324}}, 1'234'567'890'123'456},
       R"({"big":1e+300,"log_queue_wait_ms":1234567890123.456,"log_writer_epoch_ms":1700000000123,"tiny":5e-324})"},
      {{json::array({1, 2}), 5}, "[1,2]"},
      {{json("plain text"), 5}, "\"plain text\""},
      {{json(3.5), 5}, "3.5"},
      {{json(nullptr), 5}, "null"},
      {{json(true), 5}, "true"},
  };
  std::vector<GoldenRecord> records;
  for (const Case& c : cases) records.push_back(c.record);
  const std::vector<std::string> lines = written_lines(records, 1'700'000'000'123);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << "case " << i;

  // The epoch as written at both ends of its range.
  struct Epoch {
    uint64_t ms;
    const char* line;
  };
  const Epoch epochs[] = {
      {0, R"({"event":"e","log_queue_wait_ms":0.0,"log_writer_epoch_ms":0})"},
      {18446744073709551615u, R"({"event":"e","log_queue_wait_ms":0.0,"log_writer_epoch_ms":18446744073709551615})"},
  };
  // 0 and the largest 64-bit unsigned value; a conversion to a signed type or to a double on the
  // way would change the second.
  for (const Epoch& e : epochs) {
    const auto written = written_lines({{{{"event", "e"}}, 0}}, e.ms);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], e.line);
  }
}

// A record holding text that is not UTF-8 (a raw query, a file name) is
// written, never dropped: each maximal ill-formed subsequence becomes one
// U+FFFD, in values and in member names alike.
TEST(LogWriterTest, TextThatIsNotUtf8IsWrittenWithReplacements) {
  // U+FFFD encoded in UTF-8. The expected lines are joined with it at run time, which is why
  // `line` is a `std::string` here.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    GoldenRecord record;
    std::string line;
  };
  // How many replacements appear depends on where a sequence breaks. `E2 82` is a valid start cut
  // short and gives one. In `C0 AF ED A0 80` no byte continues the one before it validly, so it
  // gives five, and the four-byte character after it survives. `F4 90` gives two, since `90` may
  // not follow `F4`.
  const Case cases[] = {
      {{{{"raw_query", "symbol=600000&x=\xFF"}}, 0},
       R"({"log_queue_wait_ms":0.0,"log_writer_epoch_ms":7,"raw_query":"symbol=600000&x=)" + r + "\"}"},
      {{{{"s", "a\xE2\x82"}}, 0}, R"({"log_queue_wait_ms":0.0,"log_writer_epoch_ms":7,"s":"a)" + r + "\"}"},
      {{{{"s", "\xC0\xAF\xED\xA0\x80\xF0\x9F\x98\x80"}}, 0},
       R"({"log_queue_wait_ms":0.0,"log_writer_epoch_ms":7,"s":")" + r + r + r + r + r + "\xF0\x9F\x98\x80\"}"},
      {{{{"k\xF4\x90", 1}}, 0}, "{\"k" + r + r + R"(":1,"log_queue_wait_ms":0.0,"log_writer_epoch_ms":7})"},
      {{json("\x80"), 0}, "\"" + r + "\""},
  };
  std::vector<GoldenRecord> records;
  for (const Case& c : cases) records.push_back(c.record);
  const std::vector<std::string> lines = written_lines(records, 7);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << "case " << i;
}

// The extra record about a batch depends on the sink's duration and on the time passed. The cases
// bracket two limits: with a sink of 150 ms the record appears between 4 and 6 seconds, with one
// of 1 ms between 29 and 31. The third argument of `spawn_log_writer` is true here; the other
// tests pass false and rely on exact sink calls.
TEST(LogWriterTest, BatchRecordsFollowSinkDuration) {
  struct Case {
    const char* name;
    uint64_t sink_us;       // how long each sink call takes on the fake clock
    uint64_t idle_secs;     // fake time between thread start and the record
    bool batch_record;
  };
  const Case cases[] = {
      {"slow sink after 6 s", 150'000, 6, true},
      {"slow sink after 4 s", 150'000, 4, false},
      {"fast sink after 29 s", 1'000, 29, false},
      {"fast sink after 31 s", 1'000, 31, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now_us = std::make_shared<std::atomic<uint64_t>>(1'000'000);
    LogWriterClock clock{[now_us] { return now_us->load(); }, [] { return uint64_t{1'700'000'000'000}; }};
    RecordingSink rec;
    // Each sink call advances the fake clock by the duration of the case, so the writer measures a
    // slow or fast sink without real waiting.
    rec.during_call = [now_us, d = c.sink_us] { now_us->fetch_add(d); };
    LogWriterHandle writer = spawn_log_writer(16, rec.sink(), true, clock);
    // Let the thread take its start instant before the clock moves.
    ASSERT_TRUE(submit_runtime_log(writer, "/f", "a.log", json{{"event", "warm"}}));
    wait_completed(writer, 1);
    // Taken after the warm-up so that the checks below count just the calls caused by the second
    // record.
    const size_t warm_calls = rec.snapshot().size();
    now_us->fetch_add(c.idle_secs * 1'000'000);
    ASSERT_TRUE(submit_runtime_log(writer, "/f", "a.log", json{{"event", "x"}}));
    wait_completed(writer, 2);
    const auto calls = rec.snapshot();
    ASSERT_GE(calls.size(), warm_calls + 1);
    // One further call is the record itself; a second one is the batch record that follows it.
    const bool has_record = calls.size() == warm_calls + 2;
    EXPECT_EQ(has_record, c.batch_record);
    if (has_record) {
      const SinkCall& r = calls.back();
      EXPECT_EQ(r.folder, "/f");
      EXPECT_EQ(r.file, "runtime_io_inproc.log");
      const json rec_json = json::parse(r.bytes);
      EXPECT_EQ(rec_json["event"], "inproc_runtime_log_batch");
      EXPECT_EQ(rec_json["file"], "a.log");
      // The size refers to the data call just before, including the stamps and the line feed the
      // writer added.
      EXPECT_EQ(rec_json["bytes"], calls[calls.size() - 2].bytes.size());
      EXPECT_EQ(rec_json["epoch_ms"], 1'700'000'000'000u);
      EXPECT_DOUBLE_EQ(rec_json["sink_elapsed_ms"].get<double>(), c.sink_us / 1000.0);
      // The batch record carries its own `epoch_ms` and is not stamped like a submitted object.
      EXPECT_FALSE(rec_json.contains("log_queue_wait_ms"));
      EXPECT_EQ(r.bytes.back(), '\n');
    }
  }
}

// ---------------------------------------------------------------------------

std::string read_all(const fs::path& p) {
  auto text = read_file(p);
  return text ? *text : std::string("<missing>");
}

// Removes an existing file first, so the private file is created afresh with exactly these bytes.
void write_raw(const fs::path& p, const std::string& bytes) {
  fs::remove(p);
  ASSERT_TRUE(write_new_private_file(p, bytes, false));
}

TEST(RuntimeLogAppendTest, RotatesAtTheCapAndKeepsOlderCopies) {
  test::TempDir tmp;
  const fs::path dir = tmp.path() / "logs" / "deep";
  const fs::path cur = dir / "x.log";

  // A missing folder is made with its parents; files and folders are private.
  ASSERT_TRUE(runtime_log_append(dir, "x.log", std::string(90, 'a'), 100, 2));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cur.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 90 + 10 = 100 fits; one more byte rotates.
  ASSERT_TRUE(runtime_log_append(dir, "x.log", std::string(10, 'b'), 100, 2));
  EXPECT_EQ(fs::file_size(cur), 100u);
  EXPECT_FALSE(fs::exists(rotated_log_path(cur, 1)));
  // 100 + 1 exceeds the cap of 100, so the full file becomes copy 1 and the new record starts an
  // empty file. Rotation happens before the write, so a record is not split over two files.
  ASSERT_TRUE(runtime_log_append(dir, "x.log", "c", 100, 2));
  EXPECT_EQ(read_all(cur), "c");
  EXPECT_EQ(fs::file_size(rotated_log_path(cur, 1)), 100u);

  // Too long a record: refused, nothing touched.
  const auto too_long = runtime_log_append(tmp.path() / "never", "x.log", std::string(101, 'd'), 100, 2);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "log record exceeds configured maximum size");
  EXPECT_FALSE(fs::exists(tmp.path() / "never"));
}

TEST(RuntimeLogAppendTest, KeepDecidesWhatHappensToOlderCopies) {
  struct Case {
    unsigned keep;
    const char* older1;
    const char* older2;
  };
  const Case cases[] = {{2, "current\n", "one\n"}, {1, "current\n", "two\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    test::TempDir tmp;
    const fs::path cur = tmp.path() / "x.log";
    write_raw(cur, "current\n");
    write_raw(rotated_log_path(cur, 1), "one\n");
    write_raw(rotated_log_path(cur, 2), "two\n");
    ASSERT_TRUE(runtime_log_append(tmp.path(), "x.log", "new\n", 10, c.keep));
    EXPECT_EQ(read_all(cur), "new\n");
    EXPECT_EQ(read_all(rotated_log_path(cur, 1)), c.older1);
    EXPECT_EQ(read_all(rotated_log_path(cur, 2)), c.older2);
  }
}

TEST(RuntimeLogAppendTest, CappedMoveKeepsTheTailFromALineBoundary) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t max;
    std::string expected;
  };
  // The last 100 bytes start at offset 200, inside the line of `b`: 44 of them and a line feed,
  // then the 55 bytes of the `c` line. The cut line is dropped up to its line feed, which leaves
  // 55 bytes.
  const std::string lines = std::string(194, 'a') + "\n" + std::string(49, 'b') + "\n" +
                            std::string(54, 'c') + "\n";  // 300 bytes
  const Case cases[] = {
      {"small file is renamed whole", "abc\n", 100, "abc\n"},
      {"tail cut after its first line feed", lines, 100, std::string(54, 'c') + "\n"},
      {"tail without line feed gives an empty copy", std::string(300, 'z'), 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    // Guards the table itself: a case is either within the cap of 100 or exactly 300 bytes, so a
    // miscounted string shows up here and not as a puzzling result below.
    ASSERT_EQ(c.content.size() > 100, c.content.size() == 300);
    write_raw(tmp.path() / "src", c.content);
    ASSERT_TRUE(move_log_capped(tmp.path() / "src", tmp.path() / "dst", c.max));
    EXPECT_FALSE(fs::exists(tmp.path() / "src"));
    EXPECT_EQ(read_all(tmp.path() / "dst"), c.expected);
  }
}

// A pipe, folder or link under a log's name is refused at once, without
// waiting for a reader and without writing through it; other logs go on.
TEST(RuntimeLogAppendTest, RefusesANameThatIsNotARegularFileWithoutWaiting) {
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path name = dir / "x.log";
  const fs::path outside = dir / "outside.txt";
  write_raw(outside, std::string(300, 'o'));
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  // The two pipe cases differ in how opening behaves: without a reader, a blocking open for
  // writing would hang, while with one it succeeds, so the pipe has to be recognised by its file
  // type. The linked file has 300 bytes, far over the small cap used below.
  const Case cases[] = {
      {"pipe with a reader", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(name); }},
      {"link to a large file", [&] { fs::create_symlink(outside, name); }},
      {"pipe without a reader", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    UniqueFd reader;
    if (std::string_view(c.what) == "pipe with a reader") {
      // `O_NONBLOCK` lets the read end open at once although no writer exists; a plain open would
      // wait for one.
      reader = UniqueFd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader.valid());
    }
    const auto appended = append_runtime_log_record(dir, "x.log", "line\n");
    ASSERT_FALSE(appended);
    // The exact code is checked just for the pipe with a reader; the other cases require a refusal
    // of whatever kind.
    if (reader.valid()) EXPECT_EQ(appended.error().code, "file_not_regular");
    // Small caps: a rotation would be due if the name were followed.
    EXPECT_FALSE(runtime_log_append(dir, "x.log", "line\n", 10, 2));
    EXPECT_FALSE(fs::exists(rotated_log_path(name, 1)));
    if (reader.valid()) {
      char buf[16];
      // A read of 0 means the pipe is empty and no write end is open. Written bytes would give a
      // positive count, and a write end still held open would give -1.
      EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 0) << "nothing was written into the pipe";
    }
    EXPECT_EQ(read_all(outside), std::string(300, 'o'));
    ASSERT_TRUE(append_runtime_log_record(dir, "other.log", "fine\n"));
    std::error_code ec;
    // Frees the name for the next case. Removing a link leaves its target alone, so `outside`
    // stays in place for later checks.
    fs::remove(name, ec);
  }
  // One line for each of the four cases, showing that a refused name does not disturb appends to
  // another log in the same folder.
  EXPECT_EQ(read_all(dir / "other.log"), "fine\nfine\nfine\nfine\n");
}

TEST(RuntimeLogAppendTest, SharedAppenderRefusesEverythingOncePoisoned) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_TRUE(append_runtime_log_record(dir, "a.log", "one\n"));
  // In a child process: the lock stays broken for the rest of the process.
  // The child runs the test again from its start, in a folder of its own that
  // it removes itself: it ends without destructors.
  EXPECT_EXIT(
      {
        poison_runtime_log_lock_for_test();
        const auto first = append_runtime_log_record(dir, "a.log", "two\n");
        const auto second = append_runtime_log_record(dir, "a.log", "three\n");
        const bool ok = !first && !second &&
                        first.error().message == "runtime log append lock poisoned" &&
                        read_all(dir / "a.log") == "one\n";
        std::error_code ec;
        fs::remove_all(dir, ec);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orv
