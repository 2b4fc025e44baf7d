// The gate through which HK index futures history from outside enters the
// engine: `build_hk_history_window` checks an `HkHistoryPayload` (the market
// router's server history or the CDN archive payload) against the source
// context and turns its rows into `HkChartBar` source rows.
//
// A payload passes only when its window (canonical, source resolution, range,
// count, the embedded rules identity, source contract) equals the source
// context and its window key proves it, it carries an epoch, a revision and a
// content hash over its rows, its rows are exactly what window selection
// keeps, and every row is a plausible bar of its trading day's HK session.
// Rows are read from the parsed payload in one pass; the content hash streams
// the canonical text of the columns into SHA-256 without building it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "derive/session/session_engine.hpp"
#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "hk_history/hk_chart_bar.hpp"
#include "hk_history/hk_rules.hpp"
#include "json_reader.hpp"
#include "json_lookup.hpp"

namespace cme {

inline constexpr std::string_view kHkSourceContract = "tdx-exhq-hk-index-l8-v1";
inline constexpr std::string_view kHkWindowKeyTag = "hk-history-window-v1:";
inline constexpr std::string_view kHkContentHashTag = "hk-history-content-v1:";

struct HkHistoryWindow {
  std::string canonical;
  std::string resolution;
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::uint64_t countback = 0;
  std::string price_mode;  // "unadjusted"
  RuleIdentity rules_identity;
  std::string source_contract;
  std::string history_key;
};

// Rules a payload carries, with the identity its sessions are built under.
using HkCarriedRules = std::optional<std::pair<HkRules, RuleIdentity>>;

// The answer of the gate. `ov_hk_futures` points into the payload's document:
// keep that document alive while the series is used.
struct HkSourceSeries {
  std::vector<HkChartBar> bars;
  bool no_data = false;
  JsonRef ov_hk_futures;
};

// Appends the canonical text of the window's eight described members.
void append_hk_window_object(std::string& out, const HkHistoryWindow& window);
// "hk-history-window-v1:" + SHA-256 of that text.
std::string hk_history_window_key(const HkHistoryWindow& window);
// {"calendar_sha256":...,"rules_sha256":...} as canonical text.
void append_rule_identity(std::string& out, const RuleIdentity& identity);
JsonValue write_rule_identity(const RuleIdentity& identity);

// The checks that need only the window: canonical, from <= to, countback
// 1..50,000, resolution set, price mode, contract length, hash forms, key.
bool check_hk_history_window(const HkHistoryWindow& window, std::string_view canonical);

// None: use the embedded rules (both identity members name them). Otherwise
// the `history_rules` of `ov_hk_futures`, whose canonical text must hash to
// `calendar_sha256` ("hk_history_rules_hash_invalid", also when absent) and
// which must read as HK rules within the reader's bounds, windows in order
// ("hk_history_rules_invalid").
Result<HkCarriedRules> read_hk_rules(JsonRef ov_hk_futures, const RuleIdentity& identity);

// The session of a trading day under carried rules, else under the engine
// (which answers the HK canonicals from the embedded rules).
SessionResult<TradingSession> hk_day_session(const HkCarriedRules& rules, const SessionEngine& engine,
                                             std::string_view canonical, std::string_view trading_day);

// The sessions of the trading days of one call, each resolved once (with the
// minute runs that make repeated bucket lookups cheap).
class HkDaySessions {
 public:
  struct Day {
    TradingSession session;
    SessionRuns runs;
  };
  HkDaySessions(const HkCarriedRules& rules, const SessionEngine& engine, std::string_view canonical)
      : rules_(rules), engine_(engine), canonical_(canonical) {}
  // The day's session, resolved on first use; none when it does not resolve.
  const Day* get(std::string_view day);
  // A day already resolved, or none.
  const Day* find(std::string_view day) const;
  struct MinuteSpan {
    std::int64_t first_end = 0;
    std::int64_t last_end = 0;
  };
  // The day's first and last minute ends (none when it has no minutes),
  // resolved afresh unless already known and not kept: a walk over every day
  // of a long period holds one session at a time. The session's error when
  // the day does not resolve.
  SessionResult<std::optional<MinuteSpan>> minute_span(std::string_view day) const;

 private:
  const HkCarriedRules& rules_;
  const SessionEngine& engine_;
  std::string canonical_;
  std::map<std::string, Day, std::less<>> cache_;
  const Day* last_ = nullptr;
};

// The gate (see the header comment); codes "hk_history_context_invalid",
// "hk_history_window_invalid", "hk_history_window_mismatch",
// "hk_history_version_invalid", "hk_history_arrays_invalid",
// "hk_history_hash_invalid", "hk_history_time_invalid",
// "hk_history_coverage_invalid", "hk_history_window_selection_invalid",
// "hk_history_rules_invalid", "hk_history_rules_hash_invalid",
// "hk_history_day_invalid", "hk_history_bounds_invalid",
// "hk_history_daily_volume_unknown", "hk_history_resolution_invalid",
// "hk_history_volume_invalid", "hk_history_facts_invalid".
Result<HkSourceSeries> build_hk_history_window(const FuturesReadContext& source_context, JsonRef payload);

}  // namespace cme
