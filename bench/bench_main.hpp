// The main() of the benchmark programs that measure under the service's
// allocator settings, as its process entry applies them at start-up.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/allocator_tuning.hpp"

namespace orv::bench {

// Tunes the allocator as the service does (ORV_BENCH_DEFAULT_ALLOCATOR=1 keeps
// glibc's defaults), then runs the benchmarks; returns main's exit status.
inline int run_under_service_allocator(int argc, char** argv) {
  if (!std::getenv("ORV_BENCH_DEFAULT_ALLOCATOR")) orv::tune_process_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace orv::bench
