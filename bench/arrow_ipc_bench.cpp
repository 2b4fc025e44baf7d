// Decoding a 150,000-row, 9-column history bundle through the engine's Arrow IPC
// reader, plain and zstd, beside the reference work on the same bytes in the same
// run: a memcpy of the plain file, libzstd decompressing the same compressed
// buffers, and apache-arrow's tableFromIPC under Node reading the same files (the
// zstd one through the fzstd codec).
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arrow_ipc.hpp"
#include "arrow_ipc_test_writer.hpp"

namespace {

using namespace cme::testing;

constexpr int kRows = 150000;
constexpr int kBatchRows = 50000;

struct Frame {
  std::vector<std::uint8_t> compressed;
  std::size_t size = 0;
};

struct Bundle {
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> zstd;
  std::vector<Frame> frames;  // the compressed buffers of `zstd`
  std::size_t decoded_bytes = 0;
};

const Bundle& bundle() {
  static const Bundle b = [] {
    const std::vector<ArrowTestField> fields = {
        {"period", ArrowTestType::utf8},  {"t", ArrowTestType::int64},   {"o", ArrowTestType::float64},
        {"h", ArrowTestType::float64},    {"l", ArrowTestType::float64}, {"c", ArrowTestType::float64},
        {"v", ArrowTestType::int64},      {"amount", ArrowTestType::float64}, {"turnover", ArrowTestType::float64}};
    const std::array<const char*, 5> periods = {"1D", "60m", "30m", "15m", "5m"};
    std::uint64_t seed = 42;
    auto next = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::uint32_t>(seed >> 33);
    };
    std::vector<ArrowTestBatch> batches;
    double price = 12.34;
    for (int start = 0; start < kRows; start += kBatchRows) {
      ArrowTestTexts period;
      ArrowTestInts t, v;
      ArrowTestDoubles o, h, l, c, amount, turnover;
      for (int i = start; i < start + kBatchRows; ++i) {
        period.push_back(periods[static_cast<std::size_t>(i) * periods.size() / kRows]);
        t.push_back(1600000000 + std::int64_t{i} * 300);
        double open = price;
        price = std::max(0.01, price + (static_cast<int>(next() % 201) - 100) / 100.0);
        double close = price;
        o.push_back(open);
        c.push_back(close);
        h.push_back(std::max(open, close) + (next() % 20) / 100.0);
        l.push_back(std::min(open, close) - (next() % 20) / 100.0);
        std::int64_t volume = 1000 + next() % 1000000;
        v.push_back(volume);
        bool gap = next() % 100 == 0;
        amount.push_back(gap ? std::nullopt : std::optional<double>(volume * close));
        turnover.push_back(gap ? std::nullopt : std::optional<double>((next() % 10000) / 1000.0));
      }
      batches.push_back({{period, t, o, h, l, c, v, amount, turnover}});
    }
    Bundle out;
    out.plain = write_arrow_test_file(fields, batches);
    ArrowTestOptions zstd;
    zstd.zstd = true;
    zstd.tamper = [&out](ArrowTestBatchParts& p) {
      for (auto [offset, length] : p.buffers) {
        if (length == 0) continue;
        std::int64_t size;
        std::memcpy(&size, p.body.data() + offset, 8);
        const auto* frame = p.body.data() + offset + 8;
        out.frames.push_back(Frame{{frame, frame + length - 8}, static_cast<std::size_t>(size)});
        out.decoded_bytes += static_cast<std::size_t>(size);
      }
    };
    out.zstd = write_arrow_test_file(fields, batches, zstd);
    return out;
  }();
  return b;
}

// Decodes every batch of an opened file into `out`; aborts the benchmark on failure.
std::int64_t decode_all(benchmark::State& state, const cme::Result<cme::ArrowFile>& file,
                        std::vector<cme::ArrowRecordBatch>& out) {
  out.clear();
  if (!file) {
    state.SkipWithError(file.error().code.c_str());
    return 0;
  }
  std::int64_t rows = 0;
  for (std::size_t i = 0; i < file->num_batches(); ++i) {
    auto batch = file->read_batch(i);
    if (!batch) {
      state.SkipWithError(batch.error().code.c_str());
      return 0;
    }
    rows += batch->num_rows();
    benchmark::DoNotOptimize(batch->column(5).float64_values().data());
    out.push_back(std::move(*batch));
  }
  return rows;
}

void BM_MemcpyPlainFile(benchmark::State& state) {
  const auto& b = bundle();
  std::vector<std::uint8_t> dst(b.plain.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), b.plain.data(), b.plain.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.plain.size()));
}

// The reader's plain path as the callers use it: the file bytes copied into the
// reader, then every batch decoded.
void BM_DecodePlain(benchmark::State& state) {
  const auto& b = bundle();
  std::vector<cme::ArrowRecordBatch> batches;
  for (auto _ : state) {
    batches.clear();  // lets the allocator hand the previous round's memory back
    if (decode_all(state, cme::ArrowFile::open_copy(b.plain), batches) != kRows) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.plain.size()));
}

// The plain path on bytes already handed over (no copy): metadata, bounds and
// text checks only.
void BM_DecodePlainHandedOver(benchmark::State& state) {
  const auto& b = bundle();
  std::vector<cme::ArrowRecordBatch> batches;
  for (auto _ : state) {
    batches.clear();  // frees the previous round's file outside the timed part
    std::vector<std::uint8_t> bytes = b.plain;
    auto start = std::chrono::steady_clock::now();
    bool ok = decode_all(state, cme::ArrowFile::open(std::move(bytes)), batches) == kRows;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) break;
  }
}

void BM_ZstdAlone(benchmark::State& state) {
  const auto& b = bundle();
  std::vector<std::vector<std::uint8_t>> out;
  for (const Frame& f : b.frames) out.emplace_back(f.size);
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  for (auto _ : state) {
    for (std::size_t i = 0; i < b.frames.size(); ++i) {
      const Frame& f = b.frames[i];
      std::size_t n = ZSTD_decompressDCtx(dctx.get(), out[i].data(), f.size, f.compressed.data(), f.compressed.size());
      if (n != f.size) state.SkipWithError("zstd failed");
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.decoded_bytes));
}

void BM_DecodeZstd(benchmark::State& state) {
  const auto& b = bundle();
  std::vector<cme::ArrowRecordBatch> batches;
  for (auto _ : state) {
    batches.clear();  // lets the allocator hand the previous round's memory back
    if (decode_all(state, cme::ArrowFile::open_copy(b.zstd), batches) != kRows) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.decoded_bytes));
}

BENCHMARK(BM_MemcpyPlainFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePlainHandedOver)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ZstdAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeZstd)->Unit(benchmark::kMillisecond);

class CapturingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

struct NodeFigures {
  double plain_ms = -1;  // negative: not measured
  double zstd_ms = -1;
};

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// apache-arrow's tableFromIPC on the plain file and on the zstd file (fzstd codec),
// in ms per read.
NodeFigures node_reference() {
  NodeFigures figures;
  const std::string source = ORV_BENCH_SOURCE_DIR;
  const std::string node_dir = std::string(ORV_BENCH_BINARY_DIR) + "/node-arrow";
  std::string setup = "bash '" + source + "/scripts/setup-test-node.sh' '" + node_dir + "' >/dev/null 2>&1";
  if (std::system(setup.c_str()) != 0) {
    std::printf("apache-arrow reference: not available (npm install failed)\n");
    return figures;
  }
  char tmpl[] = "/tmp/orv-arrow-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return figures;
  const std::string plain = std::string(tmpl) + "/plain.arrow";
  const std::string zstd = std::string(tmpl) + "/zstd.arrow";
  write_file(plain, bundle().plain);
  write_file(zstd, bundle().zstd);
  std::string run = "node '" + source + "/bench/arrow_ipc_node_bench.cjs' '" + node_dir + "' '" + plain + "' '" + zstd + "'";
  if (FILE* p = ::popen(run.c_str(), "r")) {
    char line[512] = {};
    while (std::fgets(line, sizeof line, p)) {
      std::printf("apache-arrow tableFromIPC: %s", line);
      const char* at = std::strstr(line, "\"ms_per_read\":");
      if (!at) continue;
      double ms = std::atof(at + 14);
      if (std::strstr(line, "\"plain\"")) figures.plain_ms = ms;
      if (std::strstr(line, "\"zstd\"")) figures.zstd_ms = ms;
    }
    ::pclose(p);
  }
  std::remove(plain.c_str());
  std::remove(zstd.c_str());
  std::remove(tmpl);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto& b = bundle();
  std::printf("bundle: %d rows, 9 columns, %d batches; plain file %zu bytes, zstd file %zu bytes\n", kRows,
              kRows / kBatchRows, b.plain.size(), b.zstd.size());
  CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const NodeFigures node = node_reference();

  auto& ms = reporter.ms;
  auto ratio = [&](double a, double b) { return b > 0 ? a / b : 0.0; };
  const double plain = ms["BM_DecodePlain"];
  const double handed = ms["BM_DecodePlainHandedOver/manual_time"];
  const double zstd = ms["BM_DecodeZstd"];
  std::printf("\nplain decode (bytes copied in) / memcpy of the file: %.2fx (aim: within 2x)\n",
              ratio(plain, ms["BM_MemcpyPlainFile"]));
  std::printf("plain decode (bytes handed over) / memcpy of the file: %.2fx\n", ratio(handed, ms["BM_MemcpyPlainFile"]));
  std::printf("zstd decode / libzstd alone on the same buffers: %.2fx (aim: within 1.3x)\n",
              ratio(zstd, ms["BM_ZstdAlone"]));
  if (node.plain_ms > 0) {
    std::printf("apache-arrow plain / reader plain, bytes handed over: %.2fx; bytes copied in: %.2fx (above 1: the reader is faster)\n",
                ratio(node.plain_ms, handed), ratio(node.plain_ms, plain));
  }
  if (node.zstd_ms > 0) {
    std::printf("apache-arrow zstd (fzstd codec) / reader zstd: %.2fx\n", ratio(node.zstd_ms, zstd));
  }
  return 0;
}
