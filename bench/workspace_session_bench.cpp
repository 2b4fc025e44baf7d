// The workspace session and native storage hot paths, each beside a reference
// in the same run, under the service's allocator settings (bench_main.hpp;
// ORV_BENCH_DEFAULT_ALLOCATOR=1 measures under glibc's defaults).
// - BM_ChartTabsPut / BM_ChartTabsGet: PUT of one workspace state and GET of the
//   profile, end to end on loopback, over a store of 50 workspaces (about 2 MB);
//   `p50_ms` is the median of the iterations. BM_ReferenceBareWrite: the same
//   file bytes through a temporary file and durable_replace alone.
//   BM_StoreInProcess: the store read into the typed records and rendered back;
//   BM_ReferenceNlohmannStore: nlohmann-json parse + dump of the same file.
// - BM_LargeValuePut / BM_LargeValueGet: a 256 MiB value, sent and fetched by a
//   curl child process so that the figure `peak_rss_mb` is the service's own;
//   BM_ReferenceAtomicWrite / BM_ReferencePlainRead: write_state_file_atomically
//   of the bytes and a plain read of the file.
//   BM_LargeValuePutInProcess: the put's own work on 64 KiB pieces, no HTTP.
// - BM_ChartLayoutSave: PUT /user_state/chart_layout of a 50 MB layout
//   (BM_ChartLayoutSaveInProcess: the same save without HTTP);
//   BM_ReferenceLayoutParseDump: nlohmann parse + dump of the same body.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/durable_file.hpp"
#include "backend/core/state_file_writer.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "backend/workspace/chart_layout.hpp"
#include "backend/workspace/large_values.hpp"
#include "backend/workspace/workspace_records.hpp"
#include "backend/workspace/workspace_tabs.hpp"
#include "bench_main.hpp"
#include "support/loopback_http.hpp"
#include "support/run_task.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using nlohmann::json;

// Handed to the service when it is built and sent back in the x-ov-local-auth header by the HTTP
// client and by curl, so one constant keeps both sides in step.
constexpr const char* kToken = "d29ya3NwYWNlLWJlbmNoLXRva2Vu";

// One whole service on a loopback port with its own data and log directories. The directories are
// declared before the server because the router callback reads their paths, and because members
// are destroyed in reverse order: the server goes first, the directories after it. The router is
// built inside the callback since the service inputs need the port.
struct WsService {
  test::TempDir data, logs;
  test::LoopbackServer server{[this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
                                return build_router(make_app_state(
                                    history::testing::history_service_inputs(port, kToken, logs.path(), data.path(), 1)));
                              },
                              4};
};

std::string ws_state_text(std::size_t bytes, int seed) {
  // The filler is one letter picked by the seed: 7 gives 'h', 27 wraps round to 'b'. The result is
  // a little longer than the requested size because of the JSON around the filler.
  json state = {{"storage", {{"orv_chart_state_v6", std::string(bytes, static_cast<char>('a' + seed % 26))}}},
                {"version", 1}};
  return state.dump();
}

// 50 workspaces of about 40 KB each, as the service would write them.
std::string ws_store_text() {
  // getenv gives null when the variable is unset; the fallback keeps a null pointer out of the
  // JSON string built below.
  const char* instance = std::getenv("ORVANTA_APP_INSTANCE_ID");
  json tabs = json::array();
  // 50 states of 40,000 filler characters come to about 2 MB. The tabs start at revision 1 and
  // owner generation 1, the values the first PUT body sends, and the PUT benchmarks address the
  // fourth tab, ws_bench3.
  for (int i = 0; i < 50; ++i) {
    tabs.push_back(json{{"id", "ws_bench" + std::to_string(i)},
                        {"title", "工作区 " + std::to_string(i + 1)},
                        {"revision", 1},
                        {"updated_at", 1},
                        {"detached", false},
                        {"window_owner", "main"},
                        {"window_state", "docked"},
                        {"owner_generation", 1},
                        {"owner_instance_id", instance ? instance : "test-instance"},
                        {"state", json::parse(ws_state_text(40000, i))}});
  }
  // The in-process benchmarks pass this profile key, anonymous, to the workspace functions, so the
  // two must stay equal.
  json store = {{"version", 1}, {"profiles", {{"anonymous", {{"active_id", "ws_bench0"}, {"tabs", tabs}}}}}};
  return store.dump();
}

void ws_write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // caller sends its first request.
  std::ofstream(p, std::ios::binary) << text;
}

// Works on a copy, so sorting leaves the caller's samples in order. With an even count it returns
// the upper of the two middle samples: for 60 values that is index 30, the 31st smallest. No
// samples give 0.
double ws_median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ChartTabsPut(benchmark::State& state) {
  WsService svc;
  const std::string text = ws_store_text();
  ws_write(svc.data.path() / "user_state" / "workspace_session.json", text);
  test::HttpTestClient client(svc.server.port());
  const test::HeaderList headers = {{"x-ov-local-auth", kToken}};
  // Starts at the revision of the seeded store and goes up by one per PUT, so the 60 bodies carry
  // 1 to 60. Changing the seeded revision means changing this too.
  uint64_t revision = 1;
  std::vector<double> ms;
  for (auto _ : state) {
    // The body is put together before t0, so p50_ms covers the request alone, while the time the
    // library reports for an iteration also includes building this text.
    std::string body = R"({"revision":)" + std::to_string(revision) +
                       R"(,"owner_generation":1,"window_owner":"main","state":)" + ws_state_text(40000, 7) + "}";
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.request("PUT", "/workspace/chart-tabs/ws_bench3", headers, body);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError(("put failed: " + r.body).c_str());
    ++revision;
  }
  state.counters["p50_ms"] = ws_median_ms(ms);
  state.counters["file_mb"] = static_cast<double>(text.size()) / 1e6;
}
// Wall time is reported because the calling thread mostly waits for the server, and its CPU time
// would leave that wait out. The fixed count makes the library run the loop with 60 iterations
// instead of searching for a number, so the median has a known sample size.
BENCHMARK(BM_ChartTabsPut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

void BM_ChartTabsGet(benchmark::State& state) {
  WsService svc;
  // Arg 1: the 50-workspace store; arg 0: a store of one small workspace.
  const std::string text = state.range(0) == 1 ? ws_store_text() : std::string();
  // With arg 0 the text is empty and no store file is written here, so that run measures the
  // answer for a data directory without one.
  if (!text.empty()) ws_write(svc.data.path() / "user_state" / "workspace_session.json", text);
  test::HttpTestClient client(svc.server.port());
  const test::HeaderList headers = {{"x-ov-local-auth", kToken}};
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.request("GET", "/workspace/chart-tabs", headers);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError("get failed");
  }
  state.counters["p50_ms"] = ws_median_ms(ms);
  // Scales the median by the store size so that stores of different sizes compare: 10 ms over 2 MB
  // gives 5. It is left out without a store, where the divisor would be 0.
  if (!text.empty()) state.counters["p50_ms_per_mb"] = ws_median_ms(ms) / (static_cast<double>(text.size()) / 1e6);
}
BENCHMARK(BM_ChartTabsGet)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

// Declared ahead because the next benchmark needs it; the definition stands with the large-value
// helpers below.
int ws_curl(const std::string& args);

// The same GET from a curl child process (another client, for comparison).
void BM_ChartTabsGetCurl(benchmark::State& state) {
  WsService svc;
  ws_write(svc.data.path() / "user_state" / "workspace_session.json", ws_store_text());
  const std::string url = "http://127.0.0.1:" + std::to_string(svc.server.port()) + "/workspace/chart-tabs";
  // Each iteration starts a shell and a curl process, so the figure includes process start-up as
  // well as the GET.
  for (auto _ : state) {
    if (ws_curl(url) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_ChartTabsGetCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The route bodies alone (no HTTP), on the same store.
void BM_ChartTabsBodiesInProcess(benchmark::State& state) {
  test::TempDir dir;
  const std::string text = ws_store_text();
  ws_write(dir.path() / "user_state" / "workspace_session.json", text);
  uint64_t revision = 1;
  // Arg 1 measures the save, arg 0 the read.
  const bool put = state.range(0) == 1;
  for (auto _ : state) {
    if (put) {
      // There is no separate clock in this benchmark, so building the body counts towards the
      // save's time.
      std::string body = R"({"revision":)" + std::to_string(revision++) +
                         R"(,"owner_generation":1,"window_owner":"main","state":)" + ws_state_text(40000, 7) + "}";
      auto r = workspace::save_workspace_state(dir.path(), "anonymous", "ws_bench3", std::move(body));
      if (r.status != 200) state.SkipWithError("put failed");
    } else {
      auto r = workspace::read_workspace_session(dir.path(), "anonymous");
      if (r.status != 200) state.SkipWithError("get failed");
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_ChartTabsBodiesInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

void BM_ReferenceBareWrite(benchmark::State& state) {
  test::TempDir dir;
  const std::string text = ws_store_text();
  const auto target = dir.path() / "workspace_session.json";
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The same temporary name is used in each iteration and O_EXCL refuses an existing file, so
    // the loop relies on durable_replace having moved the previous one away.
    auto temp = dir.path() / "workspace_session.tmp-1";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::size_t done = 0;
    while (done < text.size()) {
      // write may accept fewer bytes than asked for, so the loop goes on from the count already
      // written until the whole text is out.
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    ::close(fd);
    // The replace falls inside the timed interval together with the fsync and close above it, so
    // the samples hold the full cost of a durable write.
    if (!durable_replace(temp, target)) state.SkipWithError("durable_replace failed");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["p50_ms"] = ws_median_ms(ms);
}
BENCHMARK(BM_ReferenceBareWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

void BM_StoreInProcess(benchmark::State& state) {
  const std::string text = ws_store_text();
  for (auto _ : state) {
    // The parser gets its own copy of the text in each iteration, and that copy is part of the
    // measured time.
    auto store = workspace::parse_workspace_store(std::string(text));
    if (!store) state.SkipWithError("parse failed");
    std::string out;
    for (const auto& [key, profile] : store->profiles) workspace::append_profile_file(out, profile);
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes of the input text, not of the rendered output. The nlohmann reference counts
  // the same way, so the two throughput figures can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StoreInProcess)->Unit(benchmark::kMillisecond);

void BM_ReferenceNlohmannStore(benchmark::State& state) {
  const std::string text = ws_store_text();
  for (auto _ : state) {
    auto doc = json::parse(text);
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceNlohmannStore)->Unit(benchmark::kMillisecond);

// 268,435,456 bytes, which still fits the 32-bit unsigned shift, and a whole multiple of the 1 MiB
// pieces in ws_write_value.
constexpr std::size_t kValueBytes = 256u << 20;

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is the high-water mark of the
// whole process and does not fall again: a benchmark that held a large string earlier in the same
// run raises the figure of later ones. RUSAGE_SELF leaves child processes out, which is why curl
// does the transfers.
double ws_peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Written in 1 MiB pieces, so that the value never sits in this process whole.
void ws_write_value(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  const std::string piece(1u << 20, 'v');
  // 256 rounds of 1 MiB. The division drops a remainder, so a value size that is not a multiple of
  // the piece would come out short.
  for (std::size_t i = 0; i < kValueBytes / piece.size(); ++i) out << piece;
}

std::filesystem::path ws_value_file(const test::TempDir& dir) {
  auto p = dir.path() / "value.txt";
  if (!std::filesystem::exists(p)) ws_write_value(p);
  return p;
}

// Runs curl through the shell and returns the status from std::system; callers only compare it
// with 0. The arguments are pasted in as they are, so they must already be fit for the shell. The
// noproxy option keeps loopback requests away from a proxy set in the environment.
int ws_curl(const std::string& args) {
  std::string cmd = "curl -s -o /dev/null --noproxy '*' -H 'x-ov-local-auth: " + std::string(kToken) + "' " + args;
  return std::system(cmd.c_str());
}

void BM_LargeValuePut(benchmark::State& state) {
  WsService svc;
  test::TempDir src;
  const auto file = ws_value_file(src);
  // The key is the same in each iteration, so the second and third PUT replace a value that is
  // already stored.
  const std::string url = "http://127.0.0.1:" + std::to_string(svc.server.port()) + "/user_state/large_values/lv_bench1";
  for (auto _ : state) {
    // Streamed from the file (-T), as a page sends a value it holds: curl does
    // not first read the whole file into its own memory.
    if (ws_curl("-T " + file.string() + " " + url) != 0) state.SkipWithError("curl failed");
  }
  state.counters["peak_rss_mb"] = ws_peak_rss_mb();
  // In MiB, giving 256, whereas file_mb and body_mb elsewhere divide by 1e6.
  state.counters["value_mb"] = static_cast<double>(kValueBytes) / (1 << 20);
}
BENCHMARK(BM_LargeValuePut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A request body handed over in the server's 64 KiB pieces.
class WsPieceBody final : public http::BodyStream {
 public:
  explicit WsPieceBody(const std::string& bytes) : bytes_(bytes) {}
  // Hands out consecutive slices and marks the end with an empty one. For 100,000 bytes the calls
  // return 65,536, then 34,464, then 0 bytes; substr accepts a start equal to the size, so further
  // calls also give an empty string.
  Task<Result<std::string>> next_chunk() override {
    std::size_t n = std::min<std::size_t>(bytes_.size() - at_, 64 * 1024);
    std::string piece = bytes_.substr(at_, n);
    at_ += n;
    co_return piece;
  }
  // The full length, however much has already been handed out.
  std::optional<std::uint64_t> announced_length() const override { return bytes_.size(); }

 private:
  // A reference, so the 256 MiB string is not held twice; the string must outlive the body.
  const std::string& bytes_;
  std::size_t at_ = 0;
};

// The put's own work (no HTTP): the value streamed in 64 KiB pieces through
// the checks into the file.
void BM_LargeValuePutInProcess(benchmark::State& state) {
  test::TempDir logs, data;
  // The state is built without router or server, so put_large_value is called directly and no
  // socket is involved.
  auto app = make_app_state(history::testing::history_service_inputs(1, kToken, logs.path(), data.path(), 1));
  const std::string bytes(kValueBytes, 'v');
  for (auto _ : state) {
    http::Request req;
    req.method = "PUT";
    // 512 MiB plus 1 KiB, well above the 256 MiB value, so the limit does not end the put early.
    req.body_limit = 512u * 1024 * 1024 + 1024;
    // A new body for each iteration, because the read position is not rewound.
    req.body = std::make_shared<WsPieceBody>(bytes);
    auto res = test::run_task([&] { return workspace::put_large_value(app, "lv_bench1", req); });
    if (res.status != 200) state.SkipWithError(("put failed: " + res.body).c_str());
  }
}
BENCHMARK(BM_LargeValuePutInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_LargeValueGet(benchmark::State& state) {
  WsService svc;
  // The value is placed straight into the service's data directory, under its key plus .txt. No
  // upload comes first, so the peak memory figure is not raised by a put in this benchmark.
  ws_write_value(svc.data.path() / "user_state" / "large_values" / "lv_bench1.txt");
  const std::string url = "http://127.0.0.1:" + std::to_string(svc.server.port()) + "/user_state/large_values/lv_bench1";
  for (auto _ : state) {
    if (ws_curl(url) != 0) state.SkipWithError("curl failed");
  }
  state.counters["peak_rss_mb"] = ws_peak_rss_mb();
}
BENCHMARK(BM_LargeValueGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReferenceAtomicWrite(benchmark::State& state) {
  test::TempDir dir;
  const std::string bytes(kValueBytes, 'v');
  for (auto _ : state) {
    // Unlike the other checks here, a result that tests true is the failure.
    if (write_state_file_atomically(dir.path() / "lv_ref.txt", bytes, "large_value")) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_ReferenceAtomicWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReferencePlainRead(benchmark::State& state) {
  test::TempDir dir;
  // Written before the loop starts, so creating the file is not part of the measured read.
  const auto file = ws_value_file(dir);
  for (auto _ : state) {
    auto bytes = user_data::read_whole_file(file);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReferencePlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Builds 2,000 sources with 24,000 characters of points each, 48 MB of filler, which the
// surrounding JSON brings to about 50 MB.
std::string ws_layout_body() {
  json sources = json::array();
  for (int i = 0; i < 2000; ++i) {
    sources.push_back(json{{"type", "Study"},
                           {"id", "s" + std::to_string(i)},
                           {"metaInfo", {{"id", "Volume@tv-basicstudies"},
                                         {"plots", {{{"id", "plot_0"}, {"type", "line"}}}},
                                         {"styles", {{"plot_0", {{"title", "Volume"}}}}}}},
                           {"state", {{"styles", {{"plot_0", {{"color", "#fff"}}}}}, {"points", std::string(24000, 'p')}}}});
  }
  // The extra braces make one-element arrays, so the sources sit at
  // chart.charts[0].panes[0].sources.
  json layout = {{"chart", {{"charts", {{{"panes", {{{"sources", sources}}}}}}}}}};
  return json{{"state", layout}}.dump();
}

void BM_ChartLayoutSave(benchmark::State& state) {
  WsService svc;
  // Built once outside the loop; each iteration saves the same layout over the previous one.
  const std::string body = ws_layout_body();
  test::HttpTestClient client(svc.server.port());
  const test::HeaderList headers = {{"x-ov-local-auth", kToken}, {"content-type", "application/json"}};
  for (auto _ : state) {
    auto r = client.request("PUT", "/user_state/chart_layout", headers, body);
    if (r.status != 200) state.SkipWithError("save failed");
  }
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_ChartLayoutSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The save's own work (no HTTP): parse, cleaning, render and the atomic write.
void BM_ChartLayoutSaveInProcess(benchmark::State& state) {
  test::TempDir logs, data;
  auto app = make_app_state(history::testing::history_service_inputs(1, kToken, logs.path(), data.path(), 1));
  const std::string body = ws_layout_body();
  for (auto _ : state) {
    auto res = test::run_task([&] { return workspace::save_chart_layout(app, body); });
    if (res.status != 200) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_ChartLayoutSaveInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Has neither the cleaning nor the file write, so its distance from the in-process save shows what
// those steps and a different parser cost.
void BM_ReferenceLayoutParseDump(benchmark::State& state) {
  const std::string body = ws_layout_body();
  for (auto _ : state) {
    auto doc = json::parse(body);
    std::string out = doc.dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReferenceLayoutParseDump)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// Takes the place of BENCHMARK_MAIN, so that the registered benchmarks run through the allocator
// set-up.
int main(int argc, char** argv) { return orv::bench::run_under_service_allocator(argc, argv); }
