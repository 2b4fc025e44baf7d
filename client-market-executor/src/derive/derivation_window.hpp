// Executes one client derivation plan over verified base rows: checks the
// plan's source boundary and request against the caller's, resolves its rules
// profile and calendar, keeps the rows the rules cover, derives minute buckets
// or calendar periods, selects the request window and writes the derived
// history answer ({"s":"ok"|"no_data", t, td, o, h, l, c, v, oi,
// ov_futures_history}).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "derive/client_derivation_plan.hpp"
#include "derive/minute_bucketing.hpp"

namespace cme {

struct DerivationWindowInput {
  std::string_view canonical;
  std::string_view resolution;
  std::int64_t request_from = 0;
  std::int64_t request_to = 0;
  std::int64_t request_countback = 0;
  std::vector<SourceRow> rows;
  std::int32_t instrument_first_trading_date = 0;
  std::int32_t instrument_terminal_trading_date = 0;
  bool instrument_delisted = false;
  std::string_view generation;
  std::string_view through_trading_date;
};

// Takes a plan and the caller's inputs (rows consumed); returns the derived
// history answer or the first failing code.
Result<JsonValue> derive_history_window(const ClientDerivationPlan& plan, DerivationWindowInput input);

// Folds kept minute rows day by day into N-minute bars, ordered by `t`.
Result<std::vector<DerivedBar>> derive_minute_bars_by_day(std::span<const SourceRow> rows, const RuleProfile& profile,
                                                          std::uint16_t n, std::optional<Date> binding_start);

// The catalog binding start date of the canonical's rule key, or none.
std::optional<Date> canonical_binding_start_date(std::string_view canonical);

}  // namespace cme
