// The growth of the work on outside input: every row of the growth table
// (tests/support/growth_table.hpp) run at its n and at 16n, the median of
// several runs of each back to back. Per row it prints both medians, their
// ratio (linear work gives about 16, a scan inside a scan about 256; over 32
// is a fault) and the peak of the heap held during a run per input byte, at n
// and at 16n (a figure that grows with n is a fault too). The reference of the
// same run, first: a generic parse of the same kind of text.
//
// Each row runs in a child process of its own, forked from the program before
// any row ran: a row meets the heap, the data folder and the service state as
// it would alone, never what earlier rows left (a full run gave rows over 32
// that gave 15-29 alone). In the child the row runs once at n and once at 16n
// before it is timed, so first-use state and the clock's own ramp are out of
// both medians. Times are the CPU time of the row's process (all its
// threads), not the wall clock: on a shared machine the wall clock of a run of
// a few milliseconds swung three- to fivefold with the load of other
// processes, and which rows of a full run went over 32 changed from run to
// run (the same rows gave 13-31 alone moments later).
//
// The child's heap is faulted in before it is timed, at n as at 16n: no block
// comes from a mapping of its own and freed memory stays in the heap, so the
// warm runs fault in what the timed runs reuse. Glibc maps a block of its own
// (past a size limit) only when no free chunk of the heap is large enough:
// the buffers at n came from free chunks the warm runs had faulted in and
// those at 16n from fresh mappings, faulted in page by page at every run,
// with the limit fixed at 128 KiB as with glibc's rising one. Timed runs
// faulted 0 pages at n and 55835 at 16n ("quote snapshot, many rows") and
// gave 35-52-fold where the instructions (cachegrind) grew 14-16-fold; with
// the heap faulted in, 18-25-fold. Each line prints the page faults of a
// timed run at both sizes (none when the heap was faulted in; a row that
// maps memory of its own shows it there).
//
//   growth_bench [--runs=K] [--row=TEXT] [--divide=D] [--one-process]
//     K runs of each size (default 5); only rows whose name holds TEXT; each
//     row's n divided by D (to see a slow row's ratio in reasonable time);
//     every row in this one process, one after another, each with a context
//     of its own (to see what the heap earlier rows left does to a row).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/growth_inputs.hpp"
#include "support/growth_table.hpp"

namespace {

// The bytes the heap holds through operator new, and their peak since reset.
std::atomic<std::int64_t> g_held{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t held = g_held.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t seen = g_peak.load(std::memory_order_relaxed);
  while (held > seen && !g_peak.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
  }
}

void note_free(void* p) {
  if (p) g_held.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size ? size : 1);
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using orv::test::GrowthContext;
using orv::test::GrowthRow;

struct Measure {
  double median_seconds = 0;
  double peak_per_byte = 0;
  long median_faults = 0;  // page faults of one run
  bool accepted = false;
};

// The CPU time of this process, all its threads: a row's process does the
// row's work only, and time the machine gave to other processes is not in it.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The page faults of this process so far (minor and major).
long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

template <class Run>
Measure measure(int runs, std::size_t input_bytes, Run run) {
  std::vector<double> times;
  std::vector<long> faults;
  std::int64_t peak = 0;
  bool accepted = true;
  for (int i = 0; i < runs; ++i) {
    const std::int64_t base = g_held.load();
    g_peak = base;
    const long faults_before = page_faults();
    const double start = cpu_seconds();
    accepted = run() && accepted;
    times.push_back(cpu_seconds() - start);
    faults.push_back(page_faults() - faults_before);
    peak = std::max(peak, g_peak.load() - base);
  }
  std::sort(times.begin(), times.end());
  std::sort(faults.begin(), faults.end());
  return {times[times.size() / 2], static_cast<double>(peak) / static_cast<double>(std::max<std::size_t>(1, input_bytes)),
          faults[faults.size() / 2], accepted};
}

void print_line(std::string_view name, std::size_t n, const Measure& small, const Measure& large, bool flag) {
  const double ratio = small.median_seconds > 0 ? large.median_seconds / small.median_seconds : 0;
  std::printf("%-52.52s %8zu %10.3f %10.3f %7.1f %9.2f %9.2f %8ld %8ld %s%s\n", std::string(name).c_str(), n,
              small.median_seconds * 1e3, large.median_seconds * 1e3, ratio, small.peak_per_byte,
              large.peak_per_byte, small.median_faults, large.median_faults, flag && ratio > 32 ? "OVER-32" : "",
              flag && !(small.accepted) ? " refused-at-n" : "");
}

// A child's exit status: 0 when the row's ratio is within 32-fold.
constexpr int kRowOver = 3;

// Measures one row in this (child) process and prints its line.
int run_row(const GrowthRow& row, int runs, std::size_t divide) {
  GrowthContext context;
  const std::size_t n = std::max<std::size_t>(1, row.n / divide);
  const std::string small = row.generate(n), large = row.generate(16 * n);
  auto drive = [&](const std::string& in) { return row.drive(context, in) == orv::test::GrowthOutcome::kAccepted; };
  (void)drive(small);  // warm: first-use state, caches, the clock
  (void)drive(large);
  const Measure a = measure(runs, small.size(), [&] { return drive(small); });
  const Measure b = measure(runs, large.size(), [&] { return drive(large); });
  print_line(row.name, n, a, b, true);
  std::fflush(stdout);
  return a.median_seconds > 0 && b.median_seconds / a.median_seconds > 32 ? kRowOver : 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every block from the heap, and the heap never given back: the warm runs
  // fault in the pages the timed runs reuse.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  int runs = 5;
  std::string only;
  std::size_t divide = 1;
  bool one_process = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--runs=")) runs = std::max(1, std::atoi(argv[i] + 7));
    else if (arg.starts_with("--row=")) only = std::string(arg.substr(6));
    else if (arg.starts_with("--divide=")) divide = std::max(1, std::atoi(argv[i] + 9));
    else if (arg == "--one-process") one_process = true;
    else if (arg.starts_with("--benchmark_")) continue;  // bench/run_all.sh's flag for the other programs
    else {
      std::fprintf(stderr, "usage: %s [--runs=K] [--row=TEXT] [--divide=D] [--one-process]\n", argv[0]);
      return 2;
    }
  }
  std::printf("%-52s %8s %10s %10s %7s %9s %9s %8s %8s\n", "row", "n", "n ms", "16n ms", "ratio", "peak/B n", "peak/B 16n",
              "flt n", "flt 16n");

  // The reference: a generic tree of the same kind of text, at n and 16n
  // (left out when only some rows run).
  int over = 0, failed = 0;
  auto in_child = [&](std::string_view name, auto work) {
    std::fflush(stdout);
    if (one_process) {
      const int status = work();
      if (status == kRowOver) ++over;
      return;
    }
    const pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (child == 0) std::_Exit(work());
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kRowOver) ++over;
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      std::printf("%-52.52s ended without its figures (status %d)\n", std::string(name).c_str(), status);
    }
  };
  if (only.empty())
    in_child("(reference)", [&] {
      const std::size_t n = std::max<std::size_t>(1, 20000 / divide);
      const std::string small = orv::test::mixed_json(n), large = orv::test::mixed_json(16 * n);
      auto parse = [](const std::string& text) { return !nlohmann::json::parse(text).is_discarded(); };
      (void)parse(small);
      (void)parse(large);
      const Measure a = measure(runs, small.size(), [&] { return parse(small); });
      const Measure b = measure(runs, large.size(), [&] { return parse(large); });
      print_line("(reference: nlohmann::json::parse)", n, a, b, false);
      std::fflush(stdout);
      return 0;
    });

  for (const GrowthRow& row : orv::test::growth_table()) {
    if (!only.empty() && std::string_view(row.name).find(only) == std::string_view::npos) continue;
    in_child(row.name, [&] { return run_row(row, runs, divide); });
  }
  if (failed) std::printf("rows that ended without figures: %d\n", failed);
  std::printf("rows over 32-fold: %d\n", over);
  return 0;
}
