#include "ashare_period/ashare_forward_adjustment.hpp"

#include <algorithm>
#include <cmath>

namespace cme {

void forward_adjust_ashare_bars(std::vector<AsharePeriodBar>& bars, const std::vector<AshareQfqEvent>& events) {
  if (bars.empty()) return;
  std::vector<AshareQfqEvent> kept;
  for (const auto& e : events) {
    if (std::isfinite(e.ratio) && e.ratio > 0) kept.push_back(e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.ex_ts < b.ex_ts; });
  const std::size_t n = kept.size();
  // Composite of the events from k on: p -> (p - scale_sum[k]) / product[k].
  std::vector<double> product(n + 1, 1.0), scale_sum(n + 1, 0.0);
  for (std::size_t k = n; k-- > 0;) {
    product[k] = kept[k].ratio * product[k + 1];
    const volatile double scaled = kept[k].ratio * scale_sum[k + 1];  // no fused multiply-add
    scale_sum[k] = kept[k].adjustment + scaled;
  }
  for (auto& bar : bars) {
    const auto c = static_cast<std::size_t>(
        std::upper_bound(kept.begin(), kept.end(), bar.t, [](std::int64_t t, const auto& e) { return t < e.ex_ts; }) -
        kept.begin());
    if (c >= n) continue;
    for (auto* p : {&bar.open, &bar.high, &bar.low, &bar.close}) {
      if (*p) *p = (**p - scale_sum[c]) / product[c];
    }
  }
}

}  // namespace cme
