// The engine entry's "delta" operation, request text to reply text per call,
// beside the reference of the same run: nlohmann-json parsing the same request
// and dumping the same reply.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "executor_api/executor_api.hpp"

namespace {

const std::string kDeltaRequest = R"({"operation":"delta","current":5,"base":5,"next":6})";

void BM_DeltaEntry(benchmark::State& state) {
  for (auto _ : state) {
    std::string reply = cme::execute_request_json(kDeltaRequest);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_DeltaEntry);

void BM_DeltaReferenceNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::json request = nlohmann::json::parse(kDeltaRequest);
    std::uint64_t current = request["current"].get<std::uint64_t>();
    std::uint64_t base = request["base"].get<std::uint64_t>();
    std::uint64_t next = request["next"].get<std::uint64_t>();
    const char* word = next > current ? (base == current ? "apply" : "snapshot_required") : "already_seen";
    nlohmann::json reply = {{"ok", true}, {"value", {{"disposition", word}}}};
    std::string text = reply.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DeltaReferenceNlohmann);

}  // namespace

BENCHMARK_MAIN();
