// The service's memory under concurrent /history requests for many bars: the
// real `orvanta --headless` of this build with its shipped stand-in sidecar,
// which answers the source-capabilities request with N one-minute bars, and
// C clients that each send GET /history for all N bars on a connection of
// their own at the same moment.
// - BM_HistoryConcurrentPeakMemory/N/C: wall time of the whole batch; as
//   counters the service's peak resident set (VmHWM) after the batch, its
//   resident set when idle before the batch (the reference: the process with
//   its catalog loaded and one such request served) and after it, and the
//   bytes of one reply and of the sidecar's answer.
// Each case runs a service process of its own, so that its peak is its own.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <barrier>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_main.hpp"
#include "bench_timing.hpp"
#include "history_bars_fixture.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using nlohmann::json;

// A /proc/<pid>/status figure in MiB ("VmHWM", "VmRSS"); -1 when unread.
double status_mib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1)) / 1024.0;  // kB
  return -1;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The headless service on free ports over a data folder whose universe lists
// 600000 as a Shanghai stock, its stand-in sidecar answering with `answer`.
class HeadlessService {
 public:
  explicit HeadlessService(const std::string& answer) {
    json universe = {{"rows", test::synthetic_universe_rows(1400, 200, 50, "bench")}};
    test::write_gz_file(test::market_cache_file(data_.path(), "market-universe.json.gz"), universe.dump());
    const auto answers = data_.path() / "standin-answers.json";
    {
      std::ofstream out(answers, std::ios::binary);
      out << R"({"/history/shadow/cancel": {}, "/history/shadow/source-capabilities": )" << answer << "}";
    }
    port_ = static_cast<std::uint16_t>(test::free_loopback_port());
    const std::string sidecar_port = std::to_string(test::free_loopback_port());
    ::setenv("ORVANTA_APP_DATA_DIR", data_.path().c_str(), 1);
    ::setenv("HOME", data_.path().c_str(), 1);
    ::setenv("ORVANTA_INPROC_PORT", std::to_string(port_).c_str(), 1);
    ::setenv("ORVANTA_PYTHON_FALLBACK_PORT", sidecar_port.c_str(), 1);
    ::setenv("ORVANTA_STANDIN_ANSWERS", answers.c_str(), 1);
    process_ = test::ChildProcess::spawn({std::string(ORV_BENCH_BINARY_DIR) + "/orvanta", "--headless"},
                                         data_.path() / "service.log");
    ready_ = test::wait_for_port(port_, std::chrono::seconds(20));
    token_ = read_text(data_.path() / "local_history_token").substr(0, 43);
  }
  bool ready() const { return ready_ && token_.size() == 43; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  const std::string& token() const { return token_; }
  std::string log() const { return read_text(data_.path() / "service.log"); }

 private:
  test::TempDir data_;
  std::uint16_t port_ = 0;
  test::ChildProcess process_;
  bool ready_ = false;
  std::string token_;
};

// Empty when `r` is N bars served by the native engine, else what is wrong.
std::string reply_problem(const test::HttpReply& r, size_t bars) {
  if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body.substr(0, 200);
  const std::string* engine = r.header("x-orvanta-history-engine");
  if (!engine || *engine != "inproc-pytdx-native") return "engine " + (engine ? *engine : std::string("none"));
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("t") || body["t"].size() != bars) return "the reply does not hold every bar";
  return {};
}

void BM_HistoryConcurrentPeakMemory(benchmark::State& st) {
  const int64_t bars = st.range(0);
  const auto clients = static_cast<size_t>(st.range(1));
  const bench::HistoryBarFixture fixture = bench::make_history_bars(bars);
  const std::string answer = bench::history_capabilities_answer(fixture);
  HeadlessService service(answer);
  if (!service.ready()) {
    st.SkipWithError(("the service did not start: " + service.log()).c_str());
    return;
  }
  const std::string target = bench::history_bars_target(fixture, service.token());
  // One request first: the catalog is loaded and the engine has run once.
  size_t reply_bytes = 0;
  {
    test::HttpTestClient client(service.port());
    test::HttpReply first = client.request("GET", target);
    if (std::string problem = reply_problem(first, fixture.rows.size()); !problem.empty()) {
      st.SkipWithError(problem.c_str());
      return;
    }
    reply_bytes = first.body.size();
  }
  const double idle_rss = status_mib(service.pid(), "VmRSS");
  const double idle_peak = status_mib(service.pid(), "VmHWM");
  std::string failure;
  for (auto _ : st) {
    std::vector<std::string> problems(clients);
    std::barrier start(static_cast<std::ptrdiff_t>(clients + 1));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients; ++i)
      threads.emplace_back([&, i] {
        test::HttpTestClient client(service.port());
        start.arrive_and_wait();
        problems[i] = reply_problem(client.request("GET", target), fixture.rows.size());
      });
    start.arrive_and_wait();
    const auto began = bench::Clock::now();
    for (auto& t : threads) t.join();
    st.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - began).count());
    for (const auto& p : problems)
      if (!p.empty()) failure = p;
  }
  if (!failure.empty()) {
    st.SkipWithError(failure.c_str());
    return;
  }
  st.counters["peak_rss_mib"] = status_mib(service.pid(), "VmHWM");
  st.counters["peak_rss_before_mib"] = idle_peak;
  st.counters["idle_rss_mib"] = idle_rss;
  st.counters["after_rss_mib"] = status_mib(service.pid(), "VmRSS");
  st.counters["reply_mib"] = static_cast<double>(reply_bytes) / (1 << 20);
  st.counters["answer_mib"] = static_cast<double>(answer.size()) / (1 << 20);
}

BENCHMARK(BM_HistoryConcurrentPeakMemory)
    ->Args({10000, 16})
    ->Args({100000, 1})
    ->Args({100000, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return orv::bench::run_under_service_allocator(argc, argv); }
