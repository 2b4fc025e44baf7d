/*
 * Writes diagnostic records about the host process and its webview windows, and retires a window's
 * registered pages when their document goes away. Navigation and process-loss handlers log first,
 * then have the registry detach the pages and a shell worker dispose of them. A separate sampler
 * thread repeats one cycle: it records memory pressure, then times a probe job on the main thread
 * to notice stalls. The sampler and its probe share a small locked reply slot, and at most one
 * probe is outstanding. Record builders take time and process id as arguments, so their output
 * depends on the input alone.
 */
#include "host_diagnostics/host_diagnostics.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "platform/time_format.hpp"

namespace orv {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

// Half the stall limit, so a probe that goes unanswered is normally reported on the second cycle
// after it was sent.
constexpr auto kSamplePeriod = std::chrono::seconds(15);
constexpr auto kStallLimit = std::chrono::seconds(30);

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Whole seconds of a non-negative duration reach the stall limit.
bool stalled(steady_clock::duration d) {
  // The cast truncates: 29.9 s counts as 29 and is not a stall, while 30.0 s is.
  return std::chrono::duration_cast<std::chrono::seconds>(d) >= kStallLimit;
}

// The instants come from a replaceable clock hook; a reply dated before its probe counts as no
// delay.
steady_clock::duration not_negative(steady_clock::duration d) {
  return d < steady_clock::duration::zero() ? steady_clock::duration::zero() : d;
}

// The "avg10=" figure of the "some" line, in hundredths of a percent.
std::optional<std::int32_t> parse_psi_some_avg10(std::string_view text) {
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // Other lines, such as "full", carry an avg10 figure too and must not be taken for this one.
    if (!line.starts_with("some ")) continue;
    const size_t at = line.find("avg10=");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(at + 6);
    // Without a following space, find() gives npos and substr() keeps the rest of the line.
    value = value.substr(0, value.find(' '));
    double percent = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), percent);
    // The number must fill the whole field: "1.5x" stops early and is rejected, as are values
    // outside 0 to 100.
    if (ec != std::errc{} || end != value.data() + value.size() || !std::isfinite(percent) ||
        percent < 0 || percent > 100) {
      return std::nullopt;
    }
    // For example, 12.34 becomes 1234. Rounding matters because the product may fall just below
    // the whole number.
    return static_cast<std::int32_t>(std::lround(percent * 100));
  }
  return std::nullopt;
}

}  // namespace

json host_event_record(std::string_view event, std::optional<std::chrono::nanoseconds> delay,
                       std::string_view ts, std::uint32_t pid) {
  json record = json::object();
  if (delay) {
    // Negative delays become 0 and the division drops part milliseconds, so 1,999,999 ns is
    // written as 1.
    const auto ns = std::max<std::int64_t>(0, delay->count());
    record["dispatch_delay_ms"] = static_cast<std::uint64_t>(ns / 1'000'000);
  } else {
    record["dispatch_delay_ms"] = nullptr;
  }
  record["event"] = std::string(event);
  record["pid"] = pid;
  record["ts"] = std::string(ts);
  return record;
}

std::optional<json> window_event_record(std::string_view label, std::string_view event,
                                        std::string_view ts, std::uint32_t pid) {
  std::string role;
  if (label == "main") {
    role = "main";
  } else if (label.starts_with("workspace-")) {
    role = "workspace";
  } else {
    // Windows with other labels get no record; the caller must handle the empty result.
    return std::nullopt;
  }
  json record = json::object();
  record["event"] = std::string(event);
  record["pid"] = pid;
  record["termination_reason"] = nullptr;
  record["ts"] = std::string(ts);
  // The record identifies the window by the first 16 characters of the label's digest and leaves
  // the label itself out.
  record["window_key"] = market::digest_sha256_hex(label).substr(0, 16);
  record["window_role"] = role;
  return record;
}

MemoryPressureReading read_memory_pressure(const std::filesystem::path& psi_file) {
  const int fd = ::open(psi_file.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open or read carries its errno, which the sample later writes as sample_error.
  if (fd < 0) return {std::nullopt, errno};
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close(), which may itself change errno.
      const int err = errno;
      ::close(fd);
      return {std::nullopt, err};
    }
    // Bounds the text: a block is added while at most 4096 bytes are held, so it cannot grow past
    // 4096 + 512 = 4608 bytes.
    if (n == 0 || text.size() > 4096) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto level = parse_psi_some_avg10(text);
  // The file was read but not understood: there is no level and no errno, so the sample shows null
  // for both.
  if (!level) return {std::nullopt, 0};
  return {level, std::nullopt};
}

json memory_pressure_sample(const MemoryPressureReading& reading, std::string_view ts,
                            std::uint32_t pid) {
  json record = json::object();
  record["event"] = "macos_memory_pressure_sample";
  record["host_pid"] = pid;
  record["sample_error"] = reading.error ? json(*reading.error) : json(nullptr);
  record["system_pressure_level"] = reading.level ? json(*reading.level) : json(nullptr);
  record["ts"] = std::string(ts);
  return record;
}

void webview_event_log(const std::filesystem::path& log_folder, std::string_view event,
                       std::optional<std::chrono::nanoseconds> delay) {
  (void)submit_runtime_log(webview_event_log_writer(), log_folder, kWebviewEventsLog,
                           host_event_record(event, delay, rfc3339_utc_now(), own_pid()));
}

void window_webview_event_log(const std::filesystem::path& log_folder, std::string_view label,
                              std::string_view event) {
  auto record = window_event_record(label, event, rfc3339_utc_now(), own_pid());
  if (!record) return;
  (void)submit_runtime_log(webview_event_log_writer(), log_folder, kWebviewEventsLog, *record);
}

void shell_webview_event_log(const shell::WindowShell& shell, std::string_view event) {
  // A shell without a LogFolder state logs nothing, and callers need not check for it.
  if (auto folder = shell.state<LogFolder>()) webview_event_log(folder->path, event);
}

void shell_window_event_log(const shell::WindowShell& shell, std::string_view label,
                            std::string_view event) {
  if (auto folder = shell.state<LogFolder>()) window_webview_event_log(folder->path, label, event);
}

void release_pages_for_window(shell::WindowShell& shell, const std::string& label,
                              std::string_view reason) {
  // The registry is optional. Its release function detaches the window's pages right here on the
  // calling thread; only dropping the returned handle is left to the worker.
  auto registry = shell.state<WindowPageRegistry>();
  if (!registry || !registry->release) return;
  std::shared_ptr<void> pages = registry->release(label, reason);
  if (!pages) return;
  // Disposal may be slow; it happens on a worker, not on the main thread.
  shell.spawn([pages = std::move(pages)]() mutable { pages.reset(); });
}

void on_webview_navigation(shell::WindowShell& shell, const std::string& label,
                           shell::PageLoadStage stage) {
  const bool started = stage == shell::PageLoadStage::started;
  shell_window_event_log(shell, label,
                         started ? "macos_webview_navigation_committed"
                                 : "macos_webview_navigation_finished");
  // Pages go at the start because they belong to the old document. By the finished stage the new
  // document may have begun pages of its own, and those must stay.
  if (started) release_pages_for_window(shell, label, "navigation_started");
}

void on_webcontent_terminated(shell::WindowShell& shell, const std::string& label) {
  shell_window_event_log(shell, label, "macos_webcontent_terminated");
  release_pages_for_window(shell, label, "content_process_terminated");
}

// The reply channel: room for one monotonic instant.
struct HostPressureSampler::Reply {
  // The probe writes from the main thread and the cycle reads from the sampler's thread.
  std::mutex mu;
  std::optional<steady_clock::time_point> instant;
};

// The slot is shared and not a plain member, because a probe still queued on the main thread may
// outlive the sampler.
HostPressureSampler::HostPressureSampler(SamplerHooks hooks)
    : hooks_(std::move(hooks)), reply_(std::make_shared<Reply>()) {}

// Returns false when the main thread takes no more jobs, which ends the sampling loop. Take a
// probe sent at 0 s: if a cycle at 30 s finds no reply, it writes the delayed event, and a reply
// from 31 s picked up at 45 s writes the resumed event with a delay of 31 s.
bool HostPressureSampler::cycle() {
  const std::uint32_t pid = own_pid();
  auto host_event = [&](std::string_view event, std::optional<steady_clock::duration> delay) {
    hooks_.write(kWebviewEventsLog, host_event_record(event, delay, hooks_.timestamp(), pid));
  };
  // Written before the probe is looked at, so a memory sample is recorded even in a cycle that
  // finds the main thread stalled.
  hooks_.write(kMemorySamplesLog,
               memory_pressure_sample(hooks_.read_pressure(), hooks_.timestamp(), pid));
  const auto now = hooks_.now();
  std::optional<steady_clock::time_point> replied;
  {
    std::lock_guard lock(reply_->mu);
    // Taking the instant empties the slot, so one reply cannot be counted for the next probe as
    // well.
    replied = std::exchange(reply_->instant, std::nullopt);
  }
  if (pending_ && replied) {
    // Measured to the moment the probe ran, not to the cycle that noticed it, which may come up to
    // a whole period later.
    const auto delay = not_negative(*replied - *pending_);
    if (delayed_) {
      // Without a delayed event before it, a slow reply is a late one: the probe passed the limit
      // and ran between two cycles.
      host_event("macos_host_dispatch_resumed", delay);
    } else if (stalled(delay)) {
      host_event("macos_host_dispatch_late_reply", delay);
    }
  } else if (pending_) {
    const auto elapsed = not_negative(now - *pending_);
    // The flag limits the delayed event to one for each outstanding probe, however many cycles the
    // stall lasts.
    if (!delayed_ && stalled(elapsed)) {
      delayed_ = true;
      host_event("macos_host_dispatch_delayed", elapsed);
    }
    return true;  // no new probe while one is outstanding
  }
  // Captures the slot and a copy of the clock instead of the sampler, so it can still run after
  // the sampler is gone.
  auto probe = [reply = reply_, clock = hooks_.now] {
    // Read before locking, so a wait for the mutex does not add to the delay.
    const auto ran = clock();
    std::lock_guard lock(reply->mu);
    reply->instant = ran;
  };
  if (!hooks_.submit_main(std::move(probe))) {
    host_event("macos_host_dispatch_unavailable", std::nullopt);
    return false;
  }
  // This instant was read before the submit, so time spent in the main thread's queue counts
  // towards the delay.
  pending_ = now;
  delayed_ = false;
  return true;
}

SamplerHooks host_sampler_hooks(std::shared_ptr<shell::MainThreadPort> port,
                                std::filesystem::path log_folder) {
  SamplerHooks hooks;
  hooks.now = [] { return steady_clock::now(); };
  hooks.submit_main = [port = std::move(port)](std::function<void()> job) {
    // A null port counts as a refused job, which ends the sampler after its first cycle.
    return port && port->submit(std::move(job));
  };
  hooks.read_pressure = [] { return read_memory_pressure(); };
  hooks.write = [folder = std::move(log_folder)](std::string_view file, const json& record) {
    const LogWriterHandle& writer =
        file == kMemorySamplesLog ? host_sample_log_writer() : webview_event_log_writer();
    // The writer keeps the name past this call: hand it the constant, not `file`.
    (void)submit_runtime_log(writer, folder,
                             file == kMemorySamplesLog ? kMemorySamplesLog : kWebviewEventsLog,
                             record);
  };
  hooks.timestamp = [] { return rfc3339_utc_now(); };
  return hooks;
}

void host_diagnostics_start(shell::WindowShell& shell, const std::filesystem::path& log_folder) {
  try {
    // The port is fetched on the calling thread and moved into the new one with the hooks, so the
    // detached thread does not refer to the shell.
    std::thread([hooks = host_sampler_hooks(shell.main_thread_port(), log_folder)]() mutable {
      // The system keeps at most 15 bytes of a thread's name.
      pthread_setname_np(pthread_self(), std::string("macos-host-diagnostics").substr(0, 15).c_str());
      HostPressureSampler sampler(std::move(hooks));
      while (sampler.cycle()) std::this_thread::sleep_for(kSamplePeriod);
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws std::system_error when no thread can be started; the failure is logged
    // and startup goes on without sampling.
    webview_event_log(log_folder, "macos_host_sampler_start_failed");
  }
}

}  // namespace orv
