// HK index futures server history, request text to reply text: a 50,000-row
// "15" payload served at "15" (rows passed through) and at "30" (bars built,
// window selected, derived hash), each beside the reference of the same run:
// nlohmann-json parsing the same request and dumping the same reply, plus
// sha256_hex of the request text.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "canonical_json.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_server_history.hpp"
#include "hk_history/hk_test_payload.hpp"
#include "json_value.hpp"

namespace {

using nlohmann::json;
using namespace cme;

// Compares the engine's handling of a Hong Kong futures history request with generic JSON work on
// the same texts. For each resolution, a request and its reply are prepared once and cached, then
// shared by the engine run and its reference run. The preparation also proves that the request can
// be served, which the timed engine loop relies on when it dereferences each result unchecked.
struct Input {
  std::string request;
  std::string reply;
};

// Returning a reference into the cache is sound because std::map keeps its elements in place when
// others are added.
const Input& input(const std::string& resolution) {
  static std::map<std::string, Input> cache;
  auto it = cache.find(resolution);
  if (it != cache.end()) return it->second;
  std::int64_t to = testing::hk_time("2027-04-30", 16, 30);
  auto context = testing::hk_context(resolution, to - 86400 * 7, to, resolution == "15" ? 50000 : 24999);
  auto source = *validate_hk_history_context(context);
  // The rows are always "15" rows and are generated once for both resolutions, so a "30" request
  // makes the engine build its bars from them.
  static const auto rows = testing::hk_rows("15", "2024-01-01", "2027-04-30");
  json payload = testing::hk_payload(source, rows);
  json request = {{"operation", "hk_server_history"},
                  {"context", json::parse(write_json(write_futures_read_context(context)))},
                  {"payload", payload}};
  Input in;
  in.request = request.dump();
  auto doc = *JsonDocument::parse(in.request);
  auto view = *read_hk_server_history_request_view(doc.root());
  auto answer = serve_hk_server_history(view.context, view.payload, view.source_owner);
  // A failure here aborts the whole program, so no timing is taken from a request that cannot be
  // served.
  if (!answer) {
    std::fprintf(stderr, "serve failed: %s\n", answer.error().code.c_str());
    std::abort();
  }
  in.reply = write_hk_chart_answer(*answer);
  std::fprintf(stderr, "resolution %s: %zu payload rows, request %zu bytes, reply %zu bytes\n", resolution.c_str(),
               payload["t"].size(), in.request.size(), in.reply.size());
  // The move comes last, after the sizes have been printed from the same object.
  return cache.emplace(resolution, std::move(in)).first->second;
}

void engine(benchmark::State& state, const std::string& resolution) {
  // The first call for a resolution does the slow preparation, so it must stay outside the loop.
  const Input& in = input(resolution);
  for (auto _ : state) {
    auto doc = JsonDocument::parse(in.request);
    auto view = read_hk_server_history_request_view(doc->root());
    auto answer = serve_hk_server_history(view->context, view->payload, view->source_owner);
    std::string reply = write_hk_chart_answer(*answer);
    benchmark::DoNotOptimize(reply);
  }
  // Throughput counts request bytes only; the reference does the same, which keeps the two rates
  // comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.request.size()));
}

void reference(benchmark::State& state, const std::string& resolution) {
  const Input& in = input(resolution);
  // Parsed once up front, so the loop times only the dump of the reply.
  json reply = json::parse(in.reply);
  for (auto _ : state) {
    json request = json::parse(in.request);
    std::string digest = sha256_hex(in.request);
    std::string out = reply.dump();
    benchmark::DoNotOptimize(request);
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.request.size()));
}

BENCHMARK_CAPTURE(engine, hk_server_history_15_at_15, std::string("15"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reference, nlohmann_parse_dump_sha256_15, std::string("15"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine, hk_server_history_15_at_30, std::string("30"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reference, nlohmann_parse_dump_sha256_30, std::string("30"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
