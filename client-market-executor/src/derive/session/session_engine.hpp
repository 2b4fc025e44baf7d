// The session engine: one rules asset and one calendar asset joined under their
// identities. Asked for a futures canonical and a trading day, it resolves the
// trading session: the applied profile, whether the day is open, and the end
// instant of every trading minute of the day, night session first (UTC+08:00).
// Also the futures canonical grammar, N-minute session buckets, the base period
// of a minute resolution, and the `session` operation's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "derive/rule_assets.hpp"
#include "derive/session/trading_session.hpp"
#include "json_value.hpp"

namespace cme {

struct SessionEngine {
  RuleAsset rules;  // catalog-binding assignments appended at load
  CalendarAsset calendar;
  RuleIdentity identity;
  DateSet closed;
  DateSet suspended;
};

// Loads an engine from a rules text and a calendar text; `AssetInvalid` when
// either does not read or the calendar's range or dates do not read.
SessionResult<SessionEngine> load_session_engine(std::string_view rules_json, std::string_view calendar_json);
// Loads the engine of an identity pair (the HK rules identity for both members
// loads the default pair). `AssetIdentityMismatch`, `AssetInvalid`.
SessionResult<SessionEngine> session_engine_for_identity(std::string_view rules_sha256,
                                                         std::string_view calendar_sha256);
// The default pair: rules "2026-11-27.1" with calendar "cn-futures-2021-v1".
SessionResult<SessionEngine> load_default_session_engine();

// The trading session of a canonical on a "%Y-%m-%d" day (zero-padded). The two
// HK canonicals are answered by the HK rules.
SessionResult<TradingSession> resolve_trading_session(const SessionEngine& engine, std::string_view canonical,
                                                      std::string_view trading_day);

// The end (or the start, one minute before its first minute end) of the N-minute
// session bucket holding a minute end of the session; none when t is not a minute
// end or N is 0.
std::optional<std::int64_t> session_bucket_end(const TradingSession& session, std::int64_t t, std::uint32_t n);
std::optional<std::int64_t> session_bucket_start(const TradingSession& session, std::int64_t t, std::uint32_t n);

// Positions of the first and last minute of the run holding each minute, for
// repeated bucket lookups over one session (built in one pass).
struct SessionRuns {
  std::vector<std::uint32_t> run_start;
  std::vector<std::uint32_t> run_end;
};
SessionRuns session_runs(const TradingSession& session);
// (start, end) of the N-minute bucket holding a minute end, as
// session_bucket_start and session_bucket_end give them; none alike.
std::optional<std::pair<std::int64_t, std::int64_t>> session_bucket_bounds(const TradingSession& session,
                                                                           const SessionRuns& runs, std::int64_t t,
                                                                           std::uint32_t n);

// The rule key of a futures canonical ("future:XSGE:RB2510" gives "XSGE:RB");
// `CanonicalInvalid` outside the grammar.
SessionResult<std::string> parse_futures_canonical(std::string_view canonical);
// 5 for a minute count text of 1..240 that is a multiple of 5, else 1.
int minute_base_period(std::string_view minutes);
// The text of base + k days when that day's session holds the target minute end.
std::optional<std::string> trading_day_holding_minute(const SessionEngine& engine, std::string_view canonical,
                                                      Date base, std::int64_t target, std::int64_t k);

// The `session` operation: the default pair loaded afresh, then the session.
SessionResult<TradingSession> session_operation(std::string_view canonical, std::string_view trading_day);
// The answer object: canonical_id, trading_day, profile_id, identity
// {rules_sha256, calendar_sha256}, is_trading_day, minute_ends.
JsonValue write_session_answer(const TradingSession& session);

}  // namespace cme
