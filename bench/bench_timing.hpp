// Per-request timing shared by the loopback benchmarks: samples in
// milliseconds, their percentiles as counters, and the two references that
// several benchmarks set beside their own figures.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "platform/outbound_http.hpp"

namespace orv::bench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// p50/p90/p99 of the samples (milliseconds) as counters.
inline void report_percentiles(benchmark::State& st, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  st.counters["p50_ms"] = at(0.50);
  st.counters["p90_ms"] = at(0.90);
  st.counters["p99_ms"] = at(0.99);
}

// Reference: GET `url` with the service's own outbound client (fresh
// settings), each reply `expected_bytes` long; stops with `failure` otherwise.
inline void run_service_client_get(benchmark::State& st, const std::string& url, size_t expected_bytes,
                                   const char* failure) {
  auto client = fresh_client_builder().build();
  if (!client) {
    st.SkipWithError(client.error().message.c_str());
    return;
  }
  net::HttpRequest request;
  request.url = url;
  std::vector<double> samples;
  for (auto _ : st) {
    const auto start = Clock::now();
    auto r = (*client)->send(request);
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!r || r->status != 200 || r->body.size() != expected_bytes) {
      st.SkipWithError(failure);
      return;
    }
    samples.push_back(ms_between(start, end));
  }
  report_percentiles(st, std::move(samples));
}

// Reference: nlohmann-json parse and dump of `text`.
inline void run_json_parse_dump(benchmark::State& st, const std::string& text) {
  std::vector<double> samples;
  for (auto _ : st) {
    const auto start = Clock::now();
    nlohmann::json value = nlohmann::json::parse(text);
    std::string again = value.dump();
    const auto end = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - start).count());
    benchmark::DoNotOptimize(again.data());
    samples.push_back(ms_between(start, end));
  }
  report_percentiles(st, std::move(samples));
}

}  // namespace orv::bench
