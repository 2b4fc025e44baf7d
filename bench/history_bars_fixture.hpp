// The sidecar's source-capabilities answer for a historical one-minute A-share
// request, as the /history benchmarks serve it: `n` bars over whole sessions
// of weekdays (09:31-11:30 and 13:01-15:00 Beijing), prices on a 0.01 grid
// walking at random, whole lots, and an outstanding-share timeline.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace orv::bench {

inline constexpr int64_t kHistoryFirstDay = 1704153600;  // 2024-01-02 00:00 UTC, a Tuesday

struct HistoryBarFixture {
  nlohmann::json rows = nlohmann::json::array();
  int64_t from = kHistoryFirstDay;
  int64_t to = 0;
};

// `n` bars from kHistoryFirstDay on; `to` lies an hour past the last bar.
inline HistoryBarFixture make_history_bars(int64_t n) {
  HistoryBarFixture f;
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> tick(-3, 3);
  std::uniform_int_distribution<int> lots(5, 4000);
  int64_t cents = 1034;
  int64_t made = 0;
  for (int64_t day = kHistoryFirstDay; made < n; day += 86400) {
    const int64_t weekday = (day / 86400 + 4) % 7;  // 0 Sunday
    if (weekday == 0 || weekday == 6) continue;
    for (int m = 0; m < 240 && made < n; ++m, ++made) {
      const int64_t minute = m < 120 ? 90 + m : 300 + (m - 120);  // minutes after 00:00 UTC
      const int64_t t = day + (minute + 1) * 60;
      const int64_t open = cents;
      cents = std::max<int64_t>(100, cents + tick(rng));
      const int64_t high = std::max(open, cents) + (tick(rng) > 1 ? 1 : 0);
      const int64_t low = std::min(open, cents) - (tick(rng) < -1 ? 1 : 0);
      const double volume = 100.0 * lots(rng);
      f.rows.push_back({{"t", t},
                        {"o", open / 100.0},
                        {"h", high / 100.0},
                        {"l", low / 100.0},
                        {"c", cents / 100.0},
                        {"v", volume},
                        {"a", std::round(volume * cents) / 100.0}});
      f.to = t;
    }
  }
  f.to += 3600;  // past the last bar, still long ago
  return f;
}

// What the sidecar answers: its stage timings, the native bars and the
// outstanding-share timeline that turnover is computed from.
inline std::string history_capabilities_answer(const HistoryBarFixture& bars) {
  nlohmann::json answer = {
      {"s", "ok"},
      {"_elapsed_ms", 41.7},
      {"request_class", "main_visible"},
      {"detail",
       {{"native_history_bars", bars.rows},
        {"outstanding_share_timeline",
         nlohmann::json::array({{{"date", "2023-06-30"}, {"outstanding_share", 2.9352e10}},
                                {{"date", "2024-01-31"}, {"outstanding_share", 2.9410e10}}})}}},
      {"pytdx",
       {{"source_capabilities_history_host_before", "127.0.0.1:7709"},
        {"source_capabilities_history_host_after", "127.0.0.1:7709"},
        {"outstanding_shares_included", true},
        {"outstanding_shares_elapsed_ms", 3.1},
        {"native_history_elapsed_ms", 37.9},
        {"native_history_rows", static_cast<int64_t>(bars.rows.size())},
        {"native_history_error", nullptr},
        {"native_history_source_exhausted", false},
        {"native_history_allow_parallel", true}}}};
  return answer.dump();
}

// The chart's GET /history target for all of the fixture's bars.
inline std::string history_bars_target(const HistoryBarFixture& bars, std::string_view token) {
  const std::string n = std::to_string(bars.rows.size());
  return "/history?symbol=600000&resolution=1&from=" + std::to_string(bars.from) + "&to=" + std::to_string(bars.to) +
         "&countback=" + n + "&request_class=main_visible&ov_local_history_token=" + std::string(token);
}

}  // namespace orv::bench
