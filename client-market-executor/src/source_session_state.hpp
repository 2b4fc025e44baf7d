// A live futures source session as the engine reports it: the view identity,
// the one-minute series (its members placed directly in the state object),
// the optional native five-minute series, quote, and native daily bar.
//
// Writers build JsonValue objects (members kept in byte order of their names;
// the engine entry renders them with write_json). The identity, minute and
// native daily records also have readers, for the source snapshots that carry
// them (positional order: bar, revision, source_contract,
// source_record_sha256, sample_started_at_ns, completed).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

struct TradingSession;

// Object or array of exactly 2.
struct RuleIdentity {
  std::string rules_sha256;
  std::string calendar_sha256;
  friend bool operator==(const RuleIdentity&, const RuleIdentity&) = default;
};

// Object or array of exactly 6.
struct FuturesViewIdentity {
  std::string canonical;
  std::string trading_day;
  RuleIdentity rules;
  std::string catalog_revision;
  std::string source_contract;
  std::uint64_t symbol_revision = 0;
  friend bool operator==(const FuturesViewIdentity&, const FuturesViewIdentity&) = default;
};

// Object or array of exactly 7 (`open_interest` present, null for none).
struct FuturesMinute {
  std::int64_t bar_end = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
  std::optional<double> open_interest;
  friend bool operator==(const FuturesMinute&, const FuturesMinute&) = default;
};

// Object or array of exactly 6, positional order bar, revision,
// source_contract, source_record_sha256, sample_started_at_ns, completed.
struct FuturesNativeDaily {
  std::uint64_t revision = 0;
  std::string source_contract;
  std::string source_record_sha256;
  std::string sample_started_at_ns;  // decimal nanoseconds as text
  bool completed = false;
  FuturesMinute bar;
  friend bool operator==(const FuturesNativeDaily&, const FuturesNativeDaily&) = default;
};

struct SourceMinuteState {
  std::uint64_t minute_revision = 0;
  std::optional<std::uint64_t> snapshot_revision;
  std::optional<std::string> snapshot_sample_started_at_ns;
  std::optional<std::string> source_sample_started_at_ns;  // left out of the object when absent
  std::map<std::int64_t, FuturesMinute> minutes;           // keyed by bar_end
  std::optional<std::int64_t> observed_through;
  std::optional<std::int64_t> completed_through;
  std::optional<std::int64_t> session_end;
  std::optional<std::int64_t> no_trade_through;
  bool recovery_needed = false;
};

struct SourceSessionState {
  FuturesViewIdentity identity;
  SourceMinuteState minute;                   // the one-minute series
  std::optional<SourceMinuteState> native_five;
  std::optional<JsonValue> quote;             // stored JSON value, written unchanged
  std::optional<JsonValue> quote_source;
  bool quote_recovery_needed = false;
  std::optional<FuturesNativeDaily> native_daily;
  bool native_daily_recovery_needed = false;
  // The session of the identity's canonical and trading day, resolved when the
  // state was built; shared by copies, never changed, never written out.
  std::shared_ptr<const TradingSession> trading_session;
};

// `canonical`, `trading_day`, `rules` {rules_sha256, calendar_sha256},
// `catalog_revision`, `source_contract`, `symbol_revision`.
JsonValue write_futures_view_identity(const FuturesViewIdentity& identity);
// `bar_end`, the five numbers (null when not finite) and `open_interest`
// (null when absent or not finite).
JsonValue write_futures_minute(const FuturesMinute& minute);
JsonValue write_futures_native_daily(const FuturesNativeDaily& daily);
// Sets `minutes`: each minute under the decimal text of its bar_end.
void write_source_minutes_field(JsonValue& object, const std::map<std::int64_t, FuturesMinute>& minutes);
// Sets `native_daily`: the record's object, or null.
void write_native_daily_field(JsonValue& object, const std::optional<FuturesNativeDaily>& daily);
// Sets `minute_ends`: the list of minute end times in order.
void write_minute_ends_field(JsonValue& object, const std::vector<std::int64_t>& minute_ends);
// The ten members of a minute series as an object.
JsonValue write_source_minute_state(const SourceMinuteState& state);
// The whole state object. The source-session operations answer
// "futures_source_encode" when this fails; building a JsonValue cannot fail.
JsonValue write_source_session_state(const SourceSessionState& state);

Result<RuleIdentity> read_rule_identity(JsonRef v);
Result<FuturesViewIdentity> read_futures_view_identity(JsonRef v);
Result<FuturesMinute> read_futures_minute(JsonRef v);
// A JSON array of minutes, in the order given.
Result<std::vector<FuturesMinute>> read_futures_minutes(JsonRef v);
Result<FuturesNativeDaily> read_futures_native_daily(JsonRef v);

}  // namespace cme
