// The diagnostics archive's log work (tails of 28 JSON-lines logs of 256 KiB,
// redacted and packed into the tar buffer) beside a generic parse and dump of
// the same lines with nlohmann-json; and file_sha256 of a 100 MB file beside
// the sha256sum program on the same file, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/diagnostics/diagnostics_package.hpp"
#include "backend/diagnostics/log_export.hpp"
#include "backend/diagnostics/package_archive.hpp"
#include "backend/diagnostics/runtime_snapshot.hpp"

namespace {
namespace fs = std::filesystem;

fs::path bench_folder() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "orv-diag-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path d(pattern);
    std::string lines;
    for (int i = 0; lines.size() < 262'144; ++i)
      lines += R"({"eventEpochMs":)" + std::to_string(1700000000000 + i) +
               R"(,"level":"info","source":"chart","message":"bar update","url":"http://127.0.0.1:9001/?token=abc)" +
               std::to_string(i) + R"(","details":{"symbol":"SH600000","path":"/home/user/x"}})" "\n";
    lines.resize(262'144);
    int n = 0;
    for (auto name : orv::diagnostics::diagnostic_log_list()) std::ofstream(d / name, std::ios::binary) << lines;
    for (const char* name : {"account_network.log", "account_network.log.1"})
      std::ofstream(d / name, std::ios::binary) << lines;
    (void)n;
    std::ofstream big(d / "big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i) big << block;
    return d;
  }();
  return dir;
}

void BM_DiagnosticsLogArchive(benchmark::State& state) {
  const fs::path dir = bench_folder();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string archive;
    auto files = orv::diagnostics::export_fixed_logs(archive, dir, dir, "run-token");
    orv::diagnostics::append_coverage_and_optional_logs(archive, dir, std::move(files), "run-token");
    orv::diagnostics::finish_diagnostics_archive(archive);
    bytes = archive.size();
    benchmark::DoNotOptimize(archive.data());
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiagnosticsLogArchive)->Unit(benchmark::kMillisecond);

// Reference: read the same 28 tails and parse + dump every line generically.
void BM_NlohmannParseDumpSameLines(benchmark::State& state) {
  const fs::path dir = bench_folder();
  for (auto _ : state) {
    size_t out = 0;
    std::vector<std::string> names(orv::diagnostics::diagnostic_log_list().begin(),
                                   orv::diagnostics::diagnostic_log_list().end());
    names.push_back("account_network.log");
    names.push_back("account_network.log.1");
    for (const auto& name : names) {
      auto text = orv::diagnostics::read_log_tail(dir / name, 262'144);
      size_t pos = 0;
      while (text && pos < text->size()) {
        size_t nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        auto v = nlohmann::json::parse(text->substr(pos, nl - pos), nullptr, false);
        if (!v.is_discarded()) out += v.dump().size();
        pos = nl + 1;
      }
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_NlohmannParseDumpSameLines)->Unit(benchmark::kMillisecond);

void BM_FileSha256_100MB(benchmark::State& state) {
  const fs::path file = bench_folder() / "big.bin";
  for (auto _ : state) benchmark::DoNotOptimize(orv::diagnostics::file_sha256(file));
  state.SetBytesProcessed(state.iterations() * 100 * (1 << 20));
}
BENCHMARK(BM_FileSha256_100MB)->Unit(benchmark::kMillisecond);

// Reference: the sha256sum program over the same file (process start included).
void BM_Sha256sumProgram_100MB(benchmark::State& state) {
  const std::string cmd = "sha256sum " + (bench_folder() / "big.bin").string() + " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(state.iterations() * 100 * (1 << 20));
}
BENCHMARK(BM_Sha256sumProgram_100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
