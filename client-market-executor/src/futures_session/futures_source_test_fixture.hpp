// Source snapshots shared by the source-session tests: future:XSGE:RB2510 on
// 2025-11-04 under the embedded rules and calendar (night session 21:00-23:00
// of the previous open day, then the day session to 15:00).
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "futures_source_records.hpp"
#include "hk_history/hk_rules.hpp"

namespace cme::testing {

inline constexpr const char* kRb = "future:XSGE:RB2510";
inline constexpr const char* kDay = "2025-11-04";

inline const TradingSession& rb_session() {
  static const TradingSession s = *resolve_trading_session(*load_default_session_engine(), kRb, kDay);
  return s;
}
// The i-th minute end of the day's session.
inline std::int64_t end_at(std::size_t i) { return rb_session().minute_ends.at(i); }
inline std::int64_t last_end() { return rb_session().minute_ends.back(); }

inline FuturesViewIdentity rb_identity(std::uint64_t symbol_revision = 1, std::string day = kDay) {
  FuturesViewIdentity id;
  id.canonical = kRb;
  id.trading_day = std::move(day);
  id.rules = {embedded_rules_identity_current(), embedded_calendar_identity()};
  id.catalog_revision = "catalog-1";
  id.source_contract = futures_source_profile(kRb)->minute_source_contract;
  id.symbol_revision = symbol_revision;
  return id;
}

inline FuturesMinute source_minute(std::int64_t bar_end, double volume = 1, double close = 100) {
  return FuturesMinute{bar_end, 100, std::max(100.0, close), std::min(100.0, close), close, volume, 5000};
}

// A full snapshot of the given minutes at minute revision 1, observed through
// the last of them.
inline FuturesSourceUpdate full_snapshot(std::vector<FuturesMinute> minutes = {}, std::uint64_t minute_revision = 1) {
  FuturesSourceUpdate u;
  u.delivery = "source_session_v2";
  u.quote_changed = true;
  u.quote = JsonValue::object();
  u.quote->set("last", 100);
  u.minute.minute_revision = minute_revision;
  u.minute.replace_minutes = true;
  if (!minutes.empty()) u.minute.observed_through = minutes.back().bar_end;
  u.minute.minutes = std::move(minutes);
  return u;
}

// A well-formed native daily bar of the day at a revision.
inline FuturesNativeDaily native_daily(std::uint64_t revision = 1, bool completed = false) {
  FuturesNativeDaily d;
  d.revision = revision;
  d.source_contract = futures_source_profile(kRb)->daily_source_contract;
  d.source_record_sha256 = std::string(64, 'a');
  const std::int64_t close = last_end();
  d.sample_started_at_ns = std::to_string((completed ? close : close - 600) * 1'000'000'000LL);
  d.completed = completed;
  d.bar = source_minute(close, 10);
  return d;
}

}  // namespace cme::testing
