// Signed futures authority verification: a generated release of 2,000
// instruments (about 10 history objects each) verified into its resolved
// index with the index identity, beside nlohmann-json parsing and dumping the
// same artifact texts plus sha256_hex of their bytes in the same run. Also
// the web authority store's install of a fourth such root: the whole call,
// the longest time it held the store's lock, and the longest wait of a reader
// looking a root up meanwhile (scheduling on a busy machine adds to it).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "authority/authority_test_release.hpp"
#include "authority/manifest_verification.hpp"
#include "authority/rule_stores.hpp"
#include "authority/web_authority_store.hpp"
#include "canonical_json.hpp"

namespace {

using cme::testing::Release;
using cme::testing::ReleaseBuilder;

constexpr int kInstruments = 2000;
constexpr int kObjects = 10;

const cme::testing::TestSigner& signer() {
  static const cme::testing::TestSigner s;
  return s;
}

const Release& release() {
  static const Release r = ReleaseBuilder(kInstruments, kObjects).build(signer());
  return r;
}

void BM_VerifyRelease(benchmark::State& state) {
  const Release& r = release();
  const cme::ExecutorKeySet keys = signer().key_set();
  std::size_t bytes = r.manifest.size();
  for (const auto& a : r.artifacts) bytes += a.bytes.size();
  for (auto _ : state) {
    auto index = cme::verify_market_manifest(r.manifest, r.artifacts, keys);
    if (!index || index->instruments.size() != kInstruments) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(index);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_VerifyRelease)->Unit(benchmark::kMillisecond)->Iterations(8);

// Reference: nlohmann-json parse and dump of every artifact text and the
// manifest, and sha256_hex of their bytes.
void BM_NlohmannParseDumpSha(benchmark::State& state) {
  const Release& r = release();
  std::vector<std::string_view> texts = {r.manifest};
  for (const auto& a : r.artifacts) texts.emplace_back(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
  std::size_t bytes = 0;
  for (auto t : texts) bytes += t.size();
  for (auto _ : state) {
    for (std::string_view t : texts) {
      auto j = nlohmann::json::parse(t);
      std::string dumped = j.dump();
      benchmark::DoNotOptimize(dumped);
      benchmark::DoNotOptimize(cme::sha256_hex(t));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannParseDumpSha)->Unit(benchmark::kMillisecond)->Iterations(8);

// Four verified web roots over the same 2,000 instruments, revisions 1..4.
const std::vector<cme::VerifiedWebAuthority>& web_roots() {
  static const std::vector<cme::VerifiedWebAuthority> roots = [] {
    std::vector<cme::VerifiedWebAuthority> out;
    for (std::uint64_t rev = 1; rev <= 4; ++rev) {
      Release r = ReleaseBuilder(kInstruments, kObjects, rev).build(signer());
      cme::testing::WebReleaseBuilder wb(r);
      std::vector<std::string> all;
      for (int i = 0; i < kInstruments; ++i) all.push_back(cme::testing::instrument_canonical(i));
      wb.set_metadata_for(all);
      cme::testing::WebRelease w = wb.build(signer());
      const cme::ExecutorKeySet keys = signer().key_set();
      const cme::BucketSelection none;
      auto v = cme::verify_web_authority(cme::WebAuthorityInput{w.root_json, w.artifacts, keys, none});
      if (!v) std::abort();
      out.push_back(std::move(*v));
    }
    return out;
  }();
  return roots;
}

void BM_InstallFourthRoot(benchmark::State& state) {
  const auto& roots = web_roots();
  double longest_wait_ms = 0;
  double longest_hold_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cme::reset_web_authority_store_for_testing();
    for (int i = 0; i < 3; ++i) {
      cme::VerifiedWebAuthority copy = roots[static_cast<std::size_t>(i)];
      (void)cme::install_web_authority(std::move(copy), std::nullopt);
    }
    cme::VerifiedWebAuthority fourth = roots[3];
    const std::string probe = roots[0].root_sha256;
    std::atomic<bool> done{false};
    double wait_ms = 0;
    std::thread reader([&] {
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(cme::web_authority_store_get(probe));
        wait_ms = std::max(wait_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    state.ResumeTiming();
    auto answer = cme::install_web_authority(std::move(fourth), std::nullopt);
    state.PauseTiming();
    done.store(true);
    reader.join();
    if (!answer) state.SkipWithError(answer.error().code.c_str());
    longest_wait_ms = std::max(longest_wait_ms, wait_ms);
    longest_hold_ms = std::max(longest_hold_ms, static_cast<double>(cme::web_authority_store_last_install_hold_ns()) / 1e6);
    state.ResumeTiming();
  }
  state.counters["lock_hold_ms_max"] = longest_hold_ms;
  state.counters["reader_wait_ms_max"] = longest_wait_ms;
}
BENCHMARK(BM_InstallFourthRoot)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
