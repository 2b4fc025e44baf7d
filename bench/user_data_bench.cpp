// The user data stores' hot paths, each beside a reference in the same run.
// - BM_CanonicalSymbolKey: canonical_symbol_key over 1,000,000 mixed inputs
//   (HK index futures, forex pairs, US equities, A-share codes, junk);
//   BM_ReferenceRe2SymbolForms: RE2 matching the same three forms over the
//   same inputs (one precompiled set of patterns, anchored, case-insensitive).
// - BM_NotesCreate: POST /user/notes into a 5,000-note store (about 8 MB) end
//   to end through the real router on loopback; BM_ReferenceNotesParseDumpWrite:
//   nlohmann-json parse + dump of the same file plus write_state_file_atomically
//   of its bytes.
// - BM_ChartTemplatesSave: PUT /user_state/orv_save_load of a 100 MB body;
//   BM_ReferenceTemplatesParseDumpWrite: parse + dump + atomic write of the same
//   bytes. `peak_rss_mb` is the process's peak resident size after the run.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/state_file_writer.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "backend/user_data/symbol_key.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using nlohmann::json;

// The service is started with this token and the timed requests carry the same one in
// x-ov-local-auth.
constexpr const char* kToken = "dXNlci1kYXRhLWJlbmNoLXRva2Vu";

// Built on the first call and kept until exit, so both symbol benchmarks read the same strings and
// neither times the building.
const std::vector<std::string>& symbol_inputs() {
  static const std::vector<std::string> inputs = [] {
    // Nine of the 16 forms match one of the RE2 patterns below, across upper and lower case, ':'
    // and '.', prefixes and outer blanks. The patterns refuse the rest, some narrowly: OTC:EURUS
    // has five letters where six are needed, and XNAS: has no ticker.
    const char* forms[] = {"HKEX:HSI0", "hkex.mhil8", "future:HKEX:HSIL8", "OTC:EURUSD", "forex:otc.usdjpy",
                           "XNAS:AAPL", "nasdaq.msft", " NYSE:BRK.B ", "equity:arca:spy", "sh600000",
                           "600000", "SZ.000001", "index:SSE:000001", "OTC:EURUS", "XNAS:", "crypto:btcusdt"};
    std::vector<std::string> v;
    // A fixed seed gives the same sequence in each run, so the results of different runs can be
    // compared.
    std::mt19937 rng(7);
    for (int i = 0; i < 1000000; ++i) v.push_back(forms[rng() % std::size(forms)]);
    return v;
  }();
  return inputs;
}

void BM_CanonicalSymbolKey(benchmark::State& state) {
  const auto& in = symbol_inputs();
  for (auto _ : state) {
    std::size_t keyed = 0;
    for (const auto& s : in) keyed += user_data::canonical_symbol_key(s).has_value();
    benchmark::DoNotOptimize(keyed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CanonicalSymbolKey)->Unit(benchmark::kMillisecond);

void BM_ReferenceRe2SymbolForms(benchmark::State& state) {
  const auto& in = symbol_inputs();
  RE2::Options opt;
  opt.set_case_sensitive(false);
  // Compiled outside the timed loop. FullMatch anchors at both ends, so outer blanks need the \s*
  // on each side.
  RE2 hk(R"(\s*(?:future:)?hkex[:.](hsi0|hsil8|mhi0|mhil8)\s*)", opt);
  RE2 fx(R"(\s*(?:forex:)?otc[:.]([a-z]{6})\s*)", opt);
  RE2 us(R"(\s*(?:equity:)?(xnas|nasdaq|xnys|nyse|arcx|arca|xase|amex|bats)[:.]([a-z0-9._-]{1,64})\s*)", opt);
  for (auto _ : state) {
    std::size_t keyed = 0;
    for (const auto& s : in) {
      std::string a, b;
      // The patterns are tried in turn and the first match ends the search: HKEX:HSI0 costs one
      // try, while sh600000 fails all three. Filling the captured strings is part of the timed
      // work.
      if (RE2::FullMatch(s, hk, &a) || RE2::FullMatch(s, fx, &a) || RE2::FullMatch(s, us, &a, &b)) ++keyed;
    }
    benchmark::DoNotOptimize(keyed);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ReferenceRe2SymbolForms)->Unit(benchmark::kMillisecond);

// The real service with its data in a temporary folder.
struct StoreService {
  // Declared before the server, so the folders exist when the router is built and outlive the
  // server on destruction.
  test::TempDir data, logs;
  test::LoopbackServer server{[this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
                                // The router is built by a callback because the service's inputs
                                // include the port the server listens on.
                                return build_router(make_app_state(
                                    history::testing::history_service_inputs(port, kToken, logs.path(), data.path(), 1)));
                              },
                              4};
};

std::string notes_file_text() {
  json doc{{"notes", json::array()}, {"s", "ok"}, {"updated_at", 1}, {"version", 1}};
  for (int i = 0; i < 5000; ++i) {
    doc["notes"].push_back(json{{"body", std::string(1500, 'b')},
                                {"created_at", 1700000000000 + i},
                                {"id", "note_" + std::to_string(i)},
                                {"symbol", "600000"},
                                {"tags", json::array({"a", "b"})},
                                {"title", "title " + std::to_string(i)},
                                {"updated_at", 1700000000000 + i}});
  }
  // dump writes object keys in sorted order and without blanks, so parsing this text and dumping
  // it again gives the same bytes.
  return doc.dump();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void BM_NotesCreate(benchmark::State& state) {
  StoreService svc;
  std::string text = notes_file_text();
  write_text(svc.data.path() / "user_state" / "notes.json", text);
  test::HttpTestClient client(svc.server.port());
  const test::HeaderList headers = {{"x-ov-local-auth", kToken}, {"content-type", "application/json"}};
  std::string body = R"({"title":"bench","symbol":"XNAS:AAPL","body":")" + std::string(1500, 'c') + R"("})";
  for (auto _ : state) {
    auto r = client.request("POST", "/user/notes", headers, body);
    if (r.status != 200) state.SkipWithError("create failed");
  }
  // Size of the seeded file; the notes added by the timed requests are not in it.
  state.counters["file_mb"] = static_cast<double>(text.size()) / 1e6;
}
// Wall time, because the service works on other threads, whose CPU time the benchmark thread's own
// clock would miss.
BENCHMARK(BM_NotesCreate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceNotesParseDumpWrite(benchmark::State& state) {
  test::TempDir dir;
  auto path = dir.path() / "notes.json";
  std::string text = notes_file_text();
  write_text(path, text);
  for (auto _ : state) {
    // Each round reads the file the previous one wrote. That file keeps its size, whereas the
    // store in BM_NotesCreate gains a note per request.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    json v = json::parse(bytes);
    std::string out = v.dump();
    // A result that tests true means the write failed.
    if (write_state_file_atomically(path, out, "notes")) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_ReferenceNotesParseDumpWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string templates_body() {
  json store = json::object();
  for (int i = 0; i < 1000; ++i) {
    json chart = json::array();
    // One point dumps to 498 bytes and a comma, so 200 points in each of 1,000 charts make about
    // 99.8 MB.
    for (int k = 0; k < 200; ++k) chart.push_back(json{{"t", 1700000000 + k}, {"v", std::string(475, 'v')}});
    store["chart_" + std::to_string(i)] = std::move(chart);
  }
  return json{{"store", std::move(store)}}.dump();
}

void BM_ChartTemplatesSave(benchmark::State& state) {
  StoreService svc;
  std::string body = templates_body();
  test::HttpTestClient client(svc.server.port());
  const test::HeaderList headers = {{"x-ov-local-auth", kToken}, {"content-type", "application/json"}};
  for (auto _ : state) {
    auto r = client.request("PUT", "/user_state/orv_save_load", headers, body);
    if (r.status != 200) state.SkipWithError("save failed");
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["body_mb"] = static_cast<double>(body.size()) / 1e6;
  // ru_maxrss is the high-water mark of the whole process: it includes the JSON tree that
  // templates_body built and whatever benchmarks run earlier in the same process needed. Linux
  // reports it in KiB, so this counter is in MiB, while body_mb counts millions of bytes.
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
// Exactly three saves, instead of a count the library picks by running time.
BENCHMARK(BM_ChartTemplatesSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReferenceTemplatesParseDumpWrite(benchmark::State& state) {
  test::TempDir dir;
  std::string body = templates_body();
  for (auto _ : state) {
    // The body is parsed from memory, with no file read. The tree is built and freed inside the
    // loop, so both are timed.
    json v = json::parse(body);
    std::string out = v.dump();
    if (write_state_file_atomically(dir.path() / "orv_save_load.json", out, "orv_save_load")) {
      state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_ReferenceTemplatesParseDumpWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
