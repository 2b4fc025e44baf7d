// The identity object of a derived history answer (`ov_futures_history`):
// which rules, calendar, base objects and request produced the bars, when the
// last published session closed and when the next one opens. The two times are
// resolved under the embedded default calendar and are null when anything
// does not match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "derive/client_derivation_plan.hpp"
#include "trading_date.hpp"

namespace cme {

struct DerivedIdentityContext {
  std::string_view canonical;
  std::string_view resolution;
  const ClientDerivationPlan* plan = nullptr;
  std::string_view generation;
  std::string_view through_trading_date;  // "%Y-%m-%d"
  std::optional<Date> next_open_day;  // none: past the calendar, not known
  std::int64_t request_from = 0;
  std::int64_t request_to = 0;
  std::int64_t request_countback = 0;
};

// The identity object; never fails.
JsonValue write_derived_identity(const DerivedIdentityContext& context);

// The end of the last minute of the day's session; none when the rules are
// unknown, the session does not resolve, its profile differs or it is empty.
std::optional<std::int64_t> session_close_time(std::string_view canonical, std::string_view profile_id,
                                               std::string_view rules_sha256, std::string_view trading_day);
// The start of the first minute of the next open day's session, when the
// calendar version is the default one and `next_open` is that day; else none
// (also when the next open day is not known).
std::optional<std::int64_t> next_session_open_time(std::string_view canonical, std::string_view profile_id,
                                                   std::string_view rules_sha256, std::string_view calendar_version,
                                                   std::string_view trading_day,
                                                   std::optional<std::string_view> next_open);

}  // namespace cme
