#include "host_diagnostics/host_diagnostics.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "backend/market_packages/market_package_cache.hpp"
#include "platform/fake_window_shell.hpp"
#include "support/jsonl_file.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A sampler on a hand-moved clock whose main thread runs probes only when the
// test says so.
struct SamplerRig {
  std::chrono::steady_clock::time_point t0{};
  std::chrono::steady_clock::duration at{};
  std::vector<std::function<void()>> queued;
  bool refuse = false;
  std::vector<std::pair<std::string, json>> written;
  HostPressureSampler sampler{hooks()};

  SamplerHooks hooks() {
    SamplerHooks h;
    h.now = [this] { return t0 + at; };
    h.submit_main = [this](std::function<void()> job) {
      if (refuse) return false;
      queued.push_back(std::move(job));
      return true;
    };
    h.read_pressure = [] { return MemoryPressureReading{25, std::nullopt}; };
    h.write = [this](std::string_view file, const json& r) { written.emplace_back(std::string(file), r); };
    h.timestamp = [] { return std::string("2026-12-16T08:30:00+00:00"); };
    return h;
  }
  // Runs the queued probes on the "main thread" at the current time.
  void run_main() {
    auto jobs = std::move(queued);
    queued.clear();
    for (auto& j : jobs) j();
  }
  // A cycle at second `s`; returns the host events it wrote as "event delay_ms".
  Strings cycle_at(int s, bool* alive = nullptr) {
    at = std::chrono::seconds(s);
    written.clear();
    const bool ok = sampler.cycle();
    if (alive) *alive = ok;
    Strings out;
    EXPECT_EQ(written.at(0).first, kMemorySamplesLog);
    for (size_t i = 1; i < written.size(); ++i) {
      EXPECT_EQ(written[i].first, kWebviewEventsLog);
      const json& r = written[i].second;
      out.push_back(r["event"].get<std::string>() + " " + r["dispatch_delay_ms"].dump());
    }
    return out;
  }
};

TEST(HostSampler, StalledMainThreadIsDelayedAtThirtySecondsAndResumedAtForty) {
  SamplerRig rig;
  EXPECT_EQ(rig.cycle_at(0), Strings{});
  EXPECT_EQ(rig.queued.size(), 1u) << "the first cycle probes at once";
  // The main thread is blocked for 40 s right after the probe.
  EXPECT_EQ(rig.cycle_at(15), Strings{});
  EXPECT_EQ(rig.cycle_at(30), Strings{"macos_host_dispatch_delayed 30000"});
  EXPECT_EQ(rig.queued.size(), 1u) << "no second probe while one is outstanding";
  rig.at = 40s;
  rig.run_main();
  EXPECT_EQ(rig.cycle_at(45), Strings{"macos_host_dispatch_resumed 40000"});
  EXPECT_EQ(rig.queued.size(), 1u) << "the next probe follows in that cycle";
  // A probe that runs within 30 s writes nothing.
  rig.at = 50s;
  rig.run_main();
  EXPECT_EQ(rig.cycle_at(60), Strings{});
  // A late reply that no cycle saw as delayed (the sampler itself was late).
  rig.at = 95s;
  rig.run_main();
  EXPECT_EQ(rig.cycle_at(100), Strings{"macos_host_dispatch_late_reply 35000"});
  // The loop is gone: the sampler ends.
  rig.run_main();
  rig.refuse = true;
  bool alive = true;
  EXPECT_EQ(rig.cycle_at(115, &alive), Strings{"macos_host_dispatch_unavailable null"});
  EXPECT_FALSE(alive);
}

TEST(HostDiagnosticsRecords, MembersInByteOrder) {
  EXPECT_EQ(host_event_record("macos_host_dispatch_delayed", 30s + 999'999ns, "T", 42).dump(),
            R"({"dispatch_delay_ms":30000,"event":"macos_host_dispatch_delayed","pid":42,"ts":"T"})");
  EXPECT_EQ(host_event_record("macos_host_started", std::nullopt, "T", 42).dump(),
            R"({"dispatch_delay_ms":null,"event":"macos_host_started","pid":42,"ts":"T"})");
  const std::string main_key = market::digest_sha256_hex("main").substr(0, 16);
  EXPECT_EQ(window_event_record("main", "macos_webview_navigation_committed", "T", 7)->dump(),
            R"({"event":"macos_webview_navigation_committed","pid":7,"termination_reason":null,"ts":"T",)"
            R"("window_key":")" + main_key + R"(","window_role":"main"})");
  EXPECT_EQ((*window_event_record("workspace-ws_1", "e", "T", 7))["window_role"], "workspace");
  EXPECT_EQ((*window_event_record("workspace-ws_1", "e", "T", 7))["window_key"],
            market::digest_sha256_hex("workspace-ws_1").substr(0, 16));
  EXPECT_FALSE(window_event_record("popup", "e", "T", 7));
  EXPECT_FALSE(window_event_record("iwencai-login", "e", "T", 7));
  EXPECT_EQ(memory_pressure_sample({std::nullopt, 2}, "T", 9).dump(),
            R"({"event":"macos_memory_pressure_sample","host_pid":9,"sample_error":2,)"
            R"("system_pressure_level":null,"ts":"T"})");
  EXPECT_EQ(memory_pressure_sample({125, std::nullopt}, "T", 9).dump(),
            R"({"event":"macos_memory_pressure_sample","host_pid":9,"sample_error":null,)"
            R"("system_pressure_level":125,"ts":"T"})");
}

TEST(HostDiagnosticsRecords, MemoryPressureFromPsiFiles) {
  test::TempDir dir;
  struct Case {
    const char* text;
    MemoryPressureReading want;
  } cases[] = {
      {"some avg10=1.25 avg60=0.40 avg300=0.10 total=123\nfull avg10=0.50 avg60=0.00 avg300=0.00 total=9\n",
       {125, std::nullopt}},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", {0, std::nullopt}},
      {"some avg10=100.00 avg60=0 avg300=0 total=0\n", {10000, std::nullopt}},
      {"full avg10=1.00 avg60=0 avg300=0 total=0\n", {std::nullopt, 0}},
      {"some avg10=abc avg60=0\n", {std::nullopt, 0}},
      {"", {std::nullopt, 0}},
  };
  int n = 0;
  for (const auto& k : cases) {
    const auto path = dir.path() / ("psi" + std::to_string(n++));
    std::ofstream(path) << k.text;
    const auto got = read_memory_pressure(path);
    EXPECT_EQ(got.level, k.want.level) << k.text;
    EXPECT_EQ(got.error, k.want.error) << k.text;
  }
  const auto missing = read_memory_pressure(dir.path() / "absent");
  EXPECT_EQ(missing.level, std::nullopt);
  EXPECT_EQ(missing.error, ENOENT);
}

TEST(HostDiagnosticsCallbacks, PageLoadsLogMainAndWorkspaceWindowsAndReleasePagesOnStart) {
  test::TempDir dir;
  shell::FakeWindowShell shell;
  std::vector<std::pair<std::string, std::string>> released;
  int disposed = 0;
  shell.manage(std::make_shared<WindowPageRegistry>(
      WindowPageRegistry{[&](const std::string& label, std::string_view reason) {
        released.emplace_back(label, std::string(reason));
        return std::shared_ptr<void>(new int(1), [&](void* p) {
          delete static_cast<int*>(p);
          ++disposed;
        });
      }}));
  // Before the log folder is registered: no record, pages still released.
  on_webview_navigation(shell, "main", shell::PageLoadStage::started);
  shell.manage(std::make_shared<LogFolder>(LogFolder{dir.path()}));
  on_webview_navigation(shell, "main", shell::PageLoadStage::started);
  on_webview_navigation(shell, "main", shell::PageLoadStage::finished);
  on_webview_navigation(shell, "popup", shell::PageLoadStage::started);
  on_webcontent_terminated(shell, "workspace-ws_1");
  EXPECT_EQ(disposed, 0) << "disposal waits for the worker";
  shell.drain();
  EXPECT_EQ(disposed, 4);
  EXPECT_EQ(released, (std::vector<std::pair<std::string, std::string>>{
                          {"main", "navigation_started"},
                          {"main", "navigation_started"},
                          {"popup", "navigation_started"},
                          {"workspace-ws_1", "content_process_terminated"}}));
  webview_event_log(dir.path(), "test_marker");
  Strings events;
  for (const auto& r : test::jsonl_until(dir.path() / "macos_webview_events.log", "event", "test_marker")) {
    events.push_back(r.value("event", "?") + " " + r.value("window_role", "?"));
    EXPECT_TRUE(r.contains("log_queue_wait_ms")) << "written through the background writer";
  }
  EXPECT_EQ(events, (Strings{"macos_webview_navigation_committed main",
                             "macos_webview_navigation_finished main",
                             "macos_webcontent_terminated workspace"}));
}

TEST(HostDiagnosticsCallbacks, MainThreadPortRefusesOnceTheShellHasExited) {
  shell::FakeWindowShell shell;
  auto port = shell.main_thread_port();
  int ran = 0;
  EXPECT_TRUE(port->submit([&] { ++ran; }));
  shell.drain();
  EXPECT_EQ(ran, 1);
  shell.request_exit(0);
  EXPECT_FALSE(port->submit([&] { ++ran; }));
  shell.drain();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace orv
