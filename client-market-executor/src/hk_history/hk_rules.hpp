// The embedded rules of the Hong Kong index futures continuous contracts
// future:HKEX:HSI0 and future:HKEX:MHI0: the exchange calendar (closed dates,
// half days), the day, half-day and night sessions with their changes and
// overrides, and the source contracts and bar categories. Also the `Rules`
// record read from rules texts that HK requests carry, the HK trading session
// of a day (profile "hk-index-futures-v1"), and the source profile of any
// futures canonical. Local times are converted with a fixed +08:00 offset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "derive/session/trading_session.hpp"
#include "engine_error.hpp"

namespace cme {

class JsonRef;

struct HkCalendar {
  std::string valid_from;
  std::string valid_through;
  std::string previous_open_before_valid_from;
  std::vector<std::string> closed_dates;
  std::vector<std::string> half_days;
};

struct HkNightSession {
  std::string effective_from;
  std::string start;
  std::string end;
};

using HkSessionPair = std::pair<std::string, std::string>;  // start, end as "%H:%M"

struct HkRules {
  HkCalendar calendar;
  std::vector<HkSessionPair> day_sessions;
  HkSessionPair half_day_session;
  std::vector<HkNightSession> night_sessions;
  std::map<std::string, std::string> night_session_overrides;  // date text -> end
  std::vector<std::string> night_suspended_dates;
  std::map<std::string, std::uint16_t> categories;  // resolution text -> bar category
  std::string minute_source_contract;
  std::string daily_source_contract;
};

struct FuturesSourceProfile {
  std::string minute_source_contract;
  std::string daily_source_contract;
  std::string volume_unit;
  std::uint16_t minute_category = 0;
  std::uint16_t daily_category = 0;
};

// Reads a `Rules` record from a rules text or value, its date lists sorted; a
// failure is "json_invalid", also for rules beyond the reader's bounds (at
// most 16 day and 64 night sessions, 8,192 entries in each date list, twenty
// years of calendar) or whose session windows are out of order or overlap.
Result<HkRules> read_hk_rules(std::string_view text);
Result<HkRules> read_hk_rules_value(JsonRef value);
// The embedded rules, read once per process; nullptr when they do not read.
const HkRules* parse_hk_rules();
// Both members: the SHA-256 of the embedded text (computed on each call).
RuleIdentity embedded_hk_rule_identity();
// The HK session of a day under the embedded rules and identity; `AssetInvalid`
// when those rules are unavailable.
SessionResult<TradingSession> resolve_hk_trading_session(std::string_view canonical, std::string_view trading_day);
// The same under caller-supplied rules, date lists sorted as the readers leave
// them, and identity. Kinds `CanonicalInvalid`, `DateInvalid`,
// `CalendarUnavailable`, `RuleUnavailable`, `AssetInvalid`.
SessionResult<TradingSession> hk_session_context(const HkRules& rules, const RuleIdentity& identity,
                                                 std::string_view canonical, std::string_view trading_day);
// The embedded half days in ascending order (the asset's own); empty when the
// rules are unavailable.
std::vector<std::string> hk_rules_half_days();
// The source contracts, volume unit and bar categories of a futures canonical.
std::optional<FuturesSourceProfile> futures_source_profile(std::string_view canonical);

// True for exactly "future:HKEX:HSI0" and "future:HKEX:MHI0".
bool is_hk_index_canonical(std::string_view canonical);

}  // namespace cme
