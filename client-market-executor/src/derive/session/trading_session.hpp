// The trading session of a futures canonical on one trading day, the identity
// pair of the rules it was resolved under, and the session failure kinds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "source_session_state.hpp"  // RuleIdentity

namespace cme {

// Failure kinds, in this order; their names are the `session` operation's codes.
enum class SessionError {
  kCanonicalInvalid,
  kAssetInvalid,
  kDateInvalid,
  kCalendarUnavailable,
  kRuleUnavailable,
  kRuleAmbiguous,
  kAssetIdentityMismatch,
};

// "CanonicalInvalid", "AssetInvalid", ... as the `session` operation answers.
std::string_view session_error_name(SessionError e);

template <class T>
using SessionResult = std::expected<T, SessionError>;

struct TradingSession {
  std::string canonical_id;  // as asked
  std::string trading_day;   // as asked, "%Y-%m-%d"
  std::string profile_id;
  RuleIdentity identity;
  bool is_trading_day = false;
  std::vector<std::int64_t> minute_ends;  // strictly increasing Unix seconds
};

inline constexpr std::string_view kHkProfileId = "hk-index-futures-v1";

}  // namespace cme
