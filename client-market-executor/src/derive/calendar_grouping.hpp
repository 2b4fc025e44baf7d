// Day, week and month bars of a derived resolution ("3D", "2W", "6M") from
// daily base rows: each row goes to the period holding its trading date, a
// period is emitted only when the base covers every open day it needs
// (verified no-trade days count as covered), and a complete period becomes
// one bar. An incomplete period before the request window is skipped; one
// inside it is refused.
#pragma once

#include <span>
#include <vector>

#include "derive/client_derivation_plan.hpp"
#include "derive/minute_bucketing.hpp"

namespace cme {

// Takes the kept rows, the plan, its calendar and profile segments, the
// instrument's first trading date, the terminal flag and the last date the
// source speaks for; returns the bars ordered by `t`. Codes: see the .cpp.
Result<std::vector<DerivedBar>> group_daily_by_calendar(std::span<const SourceRow> rows,
                                                        const ClientDerivationPlan& plan,
                                                        const CalendarAsset& calendar,
                                                        std::span<const RuleSegment> segments, Date first_trading_day,
                                                        bool terminal, Date last);

}  // namespace cme
