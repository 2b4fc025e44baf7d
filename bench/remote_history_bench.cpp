// The remote history hot paths beside their references in the same run:
// - decoding 1,000,000 rows of an ordinary and of a hot-pack history object
//   (zstd Arrow IPC) into engine rows, beside libzstd decompressing the same
//   compressed buffers (aim: within 1.5x);
// - a verified 64 MiB object download on loopback, beside
//   `curl -s <url> | sha256sum` of the same object (aim: within 1.2x);
// - an authority load of 67 documents (pointer, manifest, 66 artifacts read,
//   hashed and verified), beside one SHA-256 pass over the same files (aim:
//   within 4x): the repeated load, which finds the objects it verified last
//   time, and the first load of a cache, which verifies them.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arrow_ipc_test_writer.hpp"
#include "authority/authority_test_release.hpp"
#include "authority/manifest_verification.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/remote_history/descriptor_decode.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/object_download.hpp"
#include "canonical_json.hpp"
#include "bench_main.hpp"
#include "platform/async_runtime.hpp"
#include "platform/private_files.hpp"
#include "support/fake_http_server.hpp"

namespace {

using namespace cme::testing;

// Must be a multiple of kBatchRows, since make_object fills whole batches (20 here), and of 4,
// since a hot pack declares kRows / 4 rows for each period.
constexpr int kRows = 1000000;
constexpr int kBatchRows = 50000;

// One compressed buffer cut out of the Arrow file without its length prefix, plus the size it
// unpacks to. zstd_reference needs nothing else.
struct Frame {
  std::vector<std::uint8_t> compressed;
  std::size_t size = 0;
};

// An encoded file together with copies of its own compressed buffers, so the decoder and the plain
// zstd pass work on the same data.
struct ObjectFile {
  std::vector<std::uint8_t> bytes;
  std::vector<Frame> frames;
  std::size_t decoded_bytes = 0;
  orv::remote::ObjectDescriptor descriptor;
};

// Builds the column batches, then lets the writer's hook collect the compressed buffers while the
// file is written. Both kinds share the eight numeric columns; a hot pack puts a period column in
// front.
ObjectFile make_object(bool hot) {
  std::vector<ArrowTestField> fields;
  if (hot) fields.push_back({"period", ArrowTestType::large_utf8});
  for (auto [name, type] : std::initializer_list<std::pair<const char*, ArrowTestType>>{
           {"t", ArrowTestType::int64}, {"open", ArrowTestType::float64}, {"high", ArrowTestType::float64},
           {"low", ArrowTestType::float64}, {"close", ArrowTestType::float64}, {"vol", ArrowTestType::int64},
           {"open_interest", ArrowTestType::int64}, {"trading_date", ArrowTestType::int32}})
    fields.push_back({name, type});
  const char* periods[] = {"1m", "5m", "15m", "1d"};
  std::vector<ArrowTestBatch> batches;
  double price = 3500;
  for (int start = 0; start < kRows; start += kBatchRows) {
    ArrowTestTexts period;
    ArrowTestInts t, vol, oi, day;
    ArrowTestDoubles o, h, l, c;
    for (int i = start; i < start + kBatchRows; ++i) {
      // Hot packs hold four periods in blocks; each period's times rise.
      int p = hot ? (i * 4 / kRows) : 0;
      if (hot) period.push_back(periods[p]);
      t.push_back(1500000000 + std::int64_t{i} * 60);
      const double open = price;
      price += ((i * 7919) % 21 - 10) * 0.5;
      if (price < 100) price = 100;
      o.push_back(open);
      c.push_back(price);
      // High and low are taken around both open and close, so each bar is consistent. With the
      // price held at 100 or more, the low never falls under 99.
      h.push_back(std::max(open, price) + 1);
      l.push_back(std::min(open, price) - 1);
      vol.push_back(100 + i % 1000);
      oi.push_back(50000 + i % 777);
      day.push_back(20170101 + i / 400);
    }
    ArrowTestBatch b;
    if (hot) b.columns.push_back(period);
    // The column order must follow the field list above, with period first when hot, because
    // columns and fields are matched by position.
    b.columns.insert(b.columns.end(), {t, o, h, l, c, vol, oi, day});
    batches.push_back(std::move(b));
  }
  ObjectFile out;
  ArrowTestOptions opt;
  opt.zstd = true;
  // The hook only reads the parts here and leaves the file unchanged. It holds out by reference
  // and runs during write_arrow_test_file, so out.frames is filled once that call returns.
  opt.tamper = [&out](ArrowTestBatchParts& parts) {
    for (auto [offset, length] : parts.buffers) {
      // An empty buffer has no length prefix to read.
      if (length == 0) continue;
      std::int64_t size;
      // Arrow IPC puts the uncompressed length as a signed 64-bit number before each compressed
      // buffer. memcpy reads it without relying on alignment.
      std::memcpy(&size, parts.body.data() + offset, 8);
      // A length of -1 marks a buffer stored without compression, which zstd could not unpack.
      if (size < 0) continue;
      const auto* frame = parts.body.data() + offset + 8;
      // The frame starts after the 8-byte prefix, so a buffer of 1,000 bytes holds a frame of 992.
      out.frames.push_back(Frame{{frame, frame + length - 8}, static_cast<std::size_t>(size)});
      out.decoded_bytes += static_cast<std::size_t>(size);
    }
  };
  out.bytes = write_arrow_test_file(fields, batches, opt);
  out.descriptor.kind = hot ? "hot_pack" : "ordinary";
  out.descriptor.rows = kRows;
  // The descriptor has to agree with the generated rows: 250,000 for each period, with "1d" as the
  // last block.
  if (hot) {
    for (const char* p : periods) out.descriptor.rows_by_period[p] = kRows / 4;
    out.descriptor.requested_period = "1d";
    out.descriptor.requested_period_rows = kRows / 4;
    // The time of the last row, 1500000000 + 999,999 * 60 = 1559999940, which falls in the
    // requested "1d" block.
    out.descriptor.expected_latest = 1500000000 + std::int64_t{kRows - 1} * 60;
  }
  return out;
}

// Building a million rows is slow, so each file is made once on first use and then shared by its
// decode benchmark and its zstd reference.
const ObjectFile& ordinary_file() {
  static const ObjectFile f = make_object(false);
  return f;
}
const ObjectFile& hot_file() {
  static const ObjectFile f = make_object(true);
  return f;
}

void zstd_reference(benchmark::State& state, const ObjectFile& f) {
  std::vector<std::vector<std::uint8_t>> out;
  // Output buffers are sized before timing starts, so the loop measures decompression and not
  // allocation.
  for (const Frame& fr : f.frames) out.emplace_back(fr.size);
  // One context serves all frames, which avoids setting one up for each buffer.
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  for (auto _ : state) {
    for (std::size_t i = 0; i < f.frames.size(); ++i) {
      const Frame& fr = f.frames[i];
      // zstd returns either the decompressed size or an error code. Comparing with the expected
      // size catches both an error and a short frame.
      if (ZSTD_decompressDCtx(dctx.get(), out[i].data(), fr.size, fr.compressed.data(), fr.compressed.size()) !=
          fr.size)
        state.SkipWithError("zstd failed");
    }
    // Makes the compiler treat the output as read, so the writes cannot be dropped.
    benchmark::ClobberMemory();
  }
}

void BM_ZstdOrdinaryBuffers(benchmark::State& state) { zstd_reference(state, ordinary_file()); }
void BM_ZstdHotPackBuffers(benchmark::State& state) { zstd_reference(state, hot_file()); }

void BM_DecodeOrdinaryObject(benchmark::State& state) {
  const auto& f = ordinary_file();
  for (auto _ : state) {
    auto r = orv::remote::decode_ordinary_object(f.bytes, kRows);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r->rows.data());
  }
}

void BM_DecodeHotPackObject(benchmark::State& state) {
  const auto& f = hot_file();
  for (auto _ : state) {
    auto r = orv::remote::decode_hot_pack_object(f.bytes, f.descriptor);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r->periods.size());
  }
}

// ---- 64 MiB download ----------------------------------------------------

struct DownloadPeer {
  // Member order matters: sha is computed from body, and the server's handler reads body through
  // this. Destruction runs in reverse, so the server goes before the text it serves.
  std::string body = std::string(orv::remote::kMaxHistoryObjectBytes, 'q');
  std::string sha = cme::sha256_hex(std::string_view(body));
  orv::test::FakeHttpServer server{[this](const orv::test::FakeRequest&) {
    return orv::test::FakeReply{200, "", {}, body};
  }};
  // The handler ignores the path and answers any request with the same body.
  std::string url() const { return server.base_url() + "/futures/history/v1/big.arrow"; }
};

// The handler holds a pointer to the peer, so the peer must stay at one address; the static gives
// it that until exit.
DownloadPeer& download_peer() {
  static DownloadPeer p;
  return p;
}

void BM_VerifiedObjectGet64MiB(benchmark::State& state) {
  auto& peer = download_peer();
  // Created once outside the loop, so starting the runtime is not part of the download time.
  auto runtime = std::move(*orv::AsyncRuntime::create(1, 2));
  for (auto _ : state) {
    orv::remote::ObjectDownloadRequest req;
    req.url = peer.url();
    req.expected_bytes = peer.body.size();
    req.expected_sha256 = peer.sha;
    bool ok = false;
    // The coroutine works through references held by the lambda. Both lambda and request outlive
    // it because block_on finishes within the same pass.
    auto task = [&]() -> orv::Task<orv::Result<void>> {
      auto got = co_await orv::remote::verified_object_get(req);
      // The task itself reports success in either case; the outcome of the download travels
      // through ok.
      ok = got.has_value();
      co_return orv::Result<void>{};
    };
    (void)runtime->block_on(task());
    if (!ok) state.SkipWithError("download failed");
  }
}

void BM_CurlSha256sum64MiB(benchmark::State& state) {
  auto& peer = download_peer();
  // Starting the shell and both programs is part of this reference's time. The printed hash is
  // thrown away, since only the duration counts.
  const std::string command = "curl -s " + peer.url() + " | sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
  }
}

// ---- authority load -------------------------------------------------------

struct AuthorityFolder {
  std::filesystem::path root;
  std::shared_ptr<orv::remote::AuthorityCache> cache;
  std::vector<std::filesystem::path> files;
  TestSigner signer;
  AuthorityFolder() {
    // mkdtemp replaces the X letters in place, so this must be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/orv-authority-bench-XXXXXX";
    root = mkdtemp(tmpl);
    // signer is declared after cache but is already constructed, as members are set up before the
    // constructor body runs.
    cache = std::make_shared<orv::remote::AuthorityCache>(root / "futures-authority-v2", signer.key_set());
    auto release = ReleaseBuilder(200, 3).build(signer);
    auto index = cme::verify_market_manifest(release.manifest, release.artifacts, signer.key_set());
    auto shared = std::make_shared<const cme::ResolvedAuthorityIndex>(*index);
    // Held in a local until the constructor ends, so it covers both the install and the listing of
    // the objects.
    auto lock = cache->cache_lock().lock();
    (void)orv::remote::authority_cache_install_generation(*cache, release.manifest, release.artifacts, shared);
    // The pointer file and everything in the objects directory, so the SHA-256 reference covers
    // what the install put there.
    files.push_back(cache->root() / "current.json");
    for (auto& e : std::filesystem::directory_iterator(cache->objects_dir())) files.push_back(e.path());
  }
  ~AuthorityFolder() { std::filesystem::remove_all(root); }
};

AuthorityFolder& authority_folder() {
  static AuthorityFolder f;
  return f;
}

void BM_AuthorityLoad67Documents(benchmark::State& state) {
  auto& f = authority_folder();
  // Reports the real number of files, which shows if the generated release no longer has the size
  // in the benchmark's name.
  state.counters["documents"] = static_cast<double>(f.files.size());
  for (auto _ : state) {
    auto r = orv::remote::load_cached_futures_authority(*f.cache);
    if (!r) state.SkipWithError(r.error().debug_text().c_str());
  }
}

// The same load by a cache that has verified nothing yet (the first load
// after start, or after another generation was loaded): every document is
// verified, not only read and matched against its reference.
void BM_AuthorityFirstLoad67Documents(benchmark::State& state) {
  auto& f = authority_folder();
  for (auto _ : state) {
    // A new cache object over the same folder and keys: the files stay, but nothing is remembered
    // from an earlier pass. Its construction is inside the timing.
    orv::remote::AuthorityCache fresh(f.cache->root(), f.cache->keys());
    auto r = orv::remote::load_cached_futures_authority(fresh);
    if (!r) state.SkipWithError(r.error().debug_text().c_str());
  }
}

void BM_Sha256OfTheSameFiles(benchmark::State& state) {
  auto& f = authority_folder();
  for (auto _ : state) {
    for (const auto& p : f.files) {
      // The reading is timed too, since an authority load also has to read its files.
      auto bytes = orv::read_file(p);
      benchmark::DoNotOptimize(cme::sha256_hex(std::string_view(*bytes)));
    }
  }
}

// Registration order is running order, which puts each reference next to the benchmark it is
// compared with.
BENCHMARK(BM_ZstdOrdinaryBuffers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOrdinaryObject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZstdHotPackBuffers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHotPackObject)->Unit(benchmark::kMillisecond);
// A fixed count of five keeps the 64 MiB transfers bounded at 320 MiB for each of the two download
// benchmarks.
BENCHMARK(BM_CurlSha256sum64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_VerifiedObjectGet64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Sha256OfTheSameFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthorityLoad67Documents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuthorityFirstLoad67Documents)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return orv::bench::run_under_service_allocator(argc, argv); }
