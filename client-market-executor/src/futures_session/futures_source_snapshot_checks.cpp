/*
 * Folds the updates of a live futures source into a session state and refuses those that break the
 * trading rules. validate_futures_source_snapshot settles rules, identity and trading session,
 * then passes a blank state to apply_source_update, which can also fold later updates into an
 * existing state. Both minute streams go through apply_minute_update, which tests coverage and
 * then the minutes against the session's minute ends before it writes. The one-minute stream is
 * the last step that can refuse a whole update, so it has to stay ahead of the other writes to the
 * state.
 */
#include "futures_session/futures_source_snapshot_checks.hpp"

#include <algorithm>
#include <cmath>

#include "derive/session/session_engine.hpp"
#include "hk_history/hk_rules.hpp"

namespace cme {
namespace {

// Doubles hold every whole number up to this limit exactly; above it a count may already have been
// rounded.
constexpr double kMaxWholeNumber = 9'007'199'254'740'991.0;  // 2^53 - 1

// NaN and infinity fail at isfinite. 2.5 fails because its floor is 2, while -0.0 passes because
// it compares equal to 0.
bool whole_count(double v) { return std::isfinite(v) && v >= 0 && std::floor(v) == v && v <= kMaxWholeNumber; }

// Finite prices, high and low bounding the others, a whole volume and open
// interest within 2^53 - 1.
bool minute_bar_valid(const FuturesMinute& m) {
  // NaN has to be ruled out first, because max and min give answers that depend on argument order
  // when an input is NaN.
  for (double p : {m.open, m.high, m.low, m.close}) {
    if (!std::isfinite(p)) return false;
  }
  return m.high >= std::max({m.open, m.close, m.low}) && m.low <= std::min({m.open, m.close, m.high}) &&
         whole_count(m.volume) && (!m.open_interest || whole_count(*m.open_interest));
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The binary search relies on minute_ends being in ascending order.
bool is_minute_end(const TradingSession& session, std::int64_t t) {
  return std::binary_search(session.minute_ends.begin(), session.minute_ends.end(), t);
}

// A minute end of the session that closes an n-minute bucket.
bool is_bucket_end(const TradingSession& session, std::int64_t t, std::uint32_t n) {
  if (!is_minute_end(session, t)) return false;
  // A minute inside a bucket yields the end of that bucket, which differs from t, so with n = 5
  // only the closing minute passes.
  const std::optional<std::int64_t> end = session_bucket_end(session, t, n);
  return end && *end == t;
}

Result<void> check_native_daily(const FuturesNativeDaily& daily, const TradingSession& session) {
  const auto refuse = [] { return fail("futures_source_native_daily_invalid"); };
  const std::optional<std::uint64_t> sample_ns = read_unsigned_decimal(daily.sample_started_at_ns);
  if (!sample_ns || *sample_ns == 0) return refuse();
  // back() below needs a non-empty list, so a day without minutes cannot carry a daily bar.
  if (session.minute_ends.empty()) return refuse();
  const std::int64_t last_end = session.minute_ends.back();
  if (daily.bar.bar_end != last_end) return refuse();
  const std::optional<FuturesSourceProfile> profile = futures_source_profile(session.canonical_id);
  if (!profile || daily.source_contract != profile->daily_source_contract) return refuse();
  if (daily.revision == 0) return refuse();
  // A bar sampled at or after the session's last minute end is final.
  const bool sampled_after_close =
      last_end <= 0 || static_cast<std::uint64_t>(last_end) <= *sample_ns / 1'000'000'000ULL;
  // The sample time is cut to whole seconds, so one nanosecond before the close still counts as
  // before it. The flag must agree both ways: a completed bar sampled early is refused, and so is
  // an open bar sampled at the close. The last_end <= 0 test keeps a negative time from turning
  // into a huge unsigned number in the cast.
  if (daily.completed != sampled_after_close) return refuse();
  if (!lower_hex64(daily.source_record_sha256)) return refuse();
  if (!minute_bar_valid(daily.bar)) return refuse();
  return {};
}

Result<void> check_coverage(const FuturesMinuteUpdate& u, const TradingSession& session, std::uint32_t n) {
  const auto refuse = [] { return fail("futures_source_coverage_invalid"); };
  // With minute revision 4, snapshot revisions 1 to 4 pass, while 0 and 5 are refused.
  if (u.snapshot_revision && (*u.snapshot_revision < 1 || *u.snapshot_revision > u.minute_revision)) return refuse();
  if (u.snapshot_revision.has_value() != u.snapshot_sample_started_at_ns.has_value()) return refuse();
  if (u.snapshot_sample_started_at_ns) {
    const std::optional<std::uint64_t> ns = read_unsigned_decimal(*u.snapshot_sample_started_at_ns);
    if (!ns || *ns == 0) return refuse();
  }
  // last_source_bar_end, completed_through and no_trade_through each need observed_through and may
  // not lie after it. The last two are not compared with each other.
  if (u.last_source_bar_end && (!u.observed_through || *u.observed_through < *u.last_source_bar_end)) return refuse();
  const std::vector<std::int64_t>& s = session.minute_ends;
  if (u.session_end && (s.empty() || *u.session_end != s.back())) return refuse();
  if (u.completed_through && (!u.observed_through || *u.completed_through > *u.observed_through)) return refuse();
  if (u.no_trade_through && (!u.observed_through || *u.no_trade_through > *u.observed_through)) return refuse();
  for (const std::optional<std::int64_t>& bound :
       {u.observed_through, u.completed_through, u.no_trade_through, u.last_source_bar_end}) {
    if (!bound) continue;
    // A day without minutes accepts no bound at all. In the five-minute stream a bound must close
    // a five-minute bucket, not just a minute.
    if (s.empty() || !is_bucket_end(session, *bound, n)) return refuse();
  }
  // Valid minutes are distinct minute ends of the session, so a longer list can be refused before
  // walking it.
  if (u.minutes.size() > s.size()) return refuse();
  return {};
}

Result<void> check_minutes(const FuturesMinuteUpdate& u, const TradingSession& session, std::uint32_t n) {
  std::optional<std::int64_t> previous;
  for (const FuturesMinute& m : u.minutes) {
    // The strict comparison refuses duplicates as well as disorder; emplace_hint in
    // apply_minute_update would silently drop a duplicate. The no-trade bound is inclusive, so a
    // minute ending exactly on it must have volume 0.
    const bool ok = (!previous || m.bar_end > *previous) && is_bucket_end(session, m.bar_end, n) && minute_bar_valid(m) &&
                    !(u.no_trade_through && m.bar_end <= *u.no_trade_through && m.volume != 0);
    if (!ok) return fail("futures_source_minute_invalid");
    previous = m.bar_end;
  }
  return {};
}

// An empty stream: revision 0, no bounds, no minutes, waiting for recovery.
SourceMinuteState empty_stream() {
  SourceMinuteState s;
  // While this mark is set, apply_minute_update does not compare an equal revision with the stored
  // minutes.
  s.recovery_needed = true;
  return s;
}

}  // namespace

std::optional<std::uint64_t> read_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the last digit is 6, the
    // limit is 1844674407370955160 and value is 1844674407370955161, so it is refused; a last
    // digit of 5 raises the limit by one and passes.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool minute_update_conflicts(const std::vector<FuturesMinute>& update,
                             const std::map<std::int64_t, FuturesMinute>& stored) {
  for (const FuturesMinute& m : update) {
    auto it = stored.find(m.bar_end);
    // Only the update's minutes are looked up, so stored minutes that it leaves out are no
    // conflict.
    if (it == stored.end()) return true;
    const FuturesMinute& s = it->second;
    if (m.open != s.open || m.high != s.high || m.low != s.low || m.close != s.close || m.volume != s.volume ||
        m.open_interest != s.open_interest) {
      return true;
    }
  }
  return false;
}

bool has_trade_through(const std::map<std::int64_t, FuturesMinute>& stored, std::int64_t t) {
  // upper_bound finds the first minute after t, which keeps a minute ending exactly at t in the
  // range.
  const auto end = stored.upper_bound(t);
  return std::any_of(stored.begin(), end, [](const auto& entry) { return entry.second.volume > 0; });
}

Result<void> apply_minute_update(SourceMinuteState& stream, FuturesMinuteUpdate u, const TradingSession& session,
                                 std::uint32_t n) {
  // Revisions are compared only in the five-minute stream, and only for updates that do not ask
  // for recovery.
  if (n == 5 && !u.recovery_needed) {
    // An equal revision may only repeat what is stored.
    if (u.minute_revision < stream.minute_revision) return fail("futures_source_minute_revision_conflict");
    // A stream waiting for recovery may receive different minutes under its current revision, but
    // still no lower revision.
    if (u.minute_revision == stream.minute_revision && !stream.recovery_needed && !u.minutes.empty() &&
        minute_update_conflicts(u.minutes, stream.minutes)) {
      return fail("futures_source_minute_revision_conflict");
    }
  }
  // An update that is skipped further down must still pass these checks.
  if (Result<void> ok = check_coverage(u, session, n); !ok) return ok;
  if (Result<void> ok = check_minutes(u, session, n); !ok) return ok;
  // A replacement discards the stored minutes, so an old trade cannot contradict its bound; a
  // merge keeps them and has to agree with them.
  if (!u.replace_minutes && u.no_trade_through && has_trade_through(stream.minutes, *u.no_trade_through)) {
    return fail("futures_source_no_trade_conflict");
  }

  // An update that asks for recovery on a stream holding minutes is skipped:
  // only the session end and the recovery mark change.
  const bool skipped = u.recovery_needed && (!u.replace_minutes || !stream.minutes.empty());
  // A merge that asks for recovery is skipped on an empty stream too. Only a replacement of an
  // empty stream is stored with the mark set, which lets a first snapshot keep its minutes while
  // recovery is pending.
  if (!skipped) {
    if (u.replace_minutes) {
      std::map<std::int64_t, FuturesMinute> fresh;
      for (FuturesMinute& m : u.minutes) fresh.emplace_hint(fresh.end(), m.bar_end, std::move(m));
      stream.minutes = std::move(fresh);
    } else {
      for (FuturesMinute& m : u.minutes) stream.minutes.insert_or_assign(m.bar_end, std::move(m));
    }
    // These fields are taken over as they are, so a bound missing from the update clears the
    // stored one.
    stream.minute_revision = u.minute_revision;
    stream.snapshot_revision = u.snapshot_revision;
    stream.snapshot_sample_started_at_ns = std::move(u.snapshot_sample_started_at_ns);
    stream.observed_through = u.observed_through;
    stream.completed_through = u.completed_through;
    stream.no_trade_through = u.no_trade_through;
    // Unlike the bounds, a missing sample time leaves the stored one in place.
    if (!u.recovery_needed && u.source_sample_started_at_ns) {
      stream.source_sample_started_at_ns = std::move(u.source_sample_started_at_ns);
    }
  }
  stream.recovery_needed = u.recovery_needed;
  stream.session_end = u.session_end;
  return {};
}

Result<void> apply_source_update(SourceSessionState& state, const FuturesViewIdentity& identity,
                                 FuturesSourceUpdate u) {
  if (!state.trading_session) return fail("futures_source_session_invalid");
  const TradingSession& session = *state.trading_session;
  // The daily bar is checked whenever it is present, even if native_daily_changed is false and it
  // will not be stored.
  if (u.native_daily) {
    if (Result<void> ok = check_native_daily(*u.native_daily, session); !ok) return ok;
  }
  if (u.delivery != kSourceSessionDelivery) return fail("futures_source_coverage_invalid");
  if (Result<void> ok = apply_minute_update(state.minute, std::move(u.minute), session, 1); !ok) return ok;

  if (u.native_five) {
    if (u.native_five_source_contract == kNativeFiveSourceContract) {
      // The stream is created before its first update is tried, so a refused first update leaves
      // an empty stream marked for recovery.
      if (!state.native_five) state.native_five = empty_stream();
      if (!apply_minute_update(*state.native_five, std::move(*u.native_five), session, 5)) {
        state.native_five->recovery_needed = true;
      }
    } else if (state.native_five) {
      // Data under another contract is dropped; it marks an existing stream but does not create
      // one.
      state.native_five->recovery_needed = true;
    }
  }
  if (u.quote_changed) state.quote = std::move(u.quote);
  state.quote_source = std::move(u.quote_source);
  state.identity = identity;
  state.quote_recovery_needed = u.quote_recovery_needed;
  // A set change flag without a bar removes the stored bar. While recovery is needed a stored bar
  // is kept and the new one dropped, but with nothing stored the new one is taken.
  if (u.native_daily_changed && !(u.native_daily_recovery_needed && state.native_daily)) {
    state.native_daily = std::move(u.native_daily);
  }
  state.native_daily_recovery_needed = u.native_daily_recovery_needed;
  return {};
}

Result<SourceSessionState> validate_futures_source_snapshot(FuturesViewIdentity identity, FuturesSourceUpdate update) {
  // A blank state has no minutes to merge into and no earlier quote to keep.
  if (!update.minute.replace_minutes || !update.quote_changed) return fail("futures_source_snapshot_invalid");
  SessionResult<SessionEngine> engine =
      session_engine_for_identity(identity.rules.rules_sha256, identity.rules.calendar_sha256);
  if (!engine) return fail("futures_source_rules_invalid");
  // The HK index futures carry their own rules; every other canonical the
  // engine's rules and calendar.
  const RuleIdentity expected = is_hk_index_canonical(identity.canonical) ? embedded_hk_rule_identity() : engine->identity;
  // The engine lookup accepts the HK pair as well, so this comparison is what ties a rule pair to
  // its canonical.
  if (identity.rules != expected) return fail("futures_source_identity_invalid");
  const std::optional<FuturesSourceProfile> profile = futures_source_profile(identity.canonical);
  if (!profile || identity.source_contract != profile->minute_source_contract || identity.symbol_revision == 0) {
    return fail("futures_source_identity_invalid");
  }
  SessionResult<TradingSession> session = resolve_trading_session(*engine, identity.canonical, identity.trading_day);
  if (!session) return fail("futures_source_session_invalid");

  SourceSessionState state;
  state.identity = identity;
  state.minute = empty_stream();
  // Both marks hold only until apply_source_update replaces them with the update's own.
  state.quote_recovery_needed = true;
  state.native_daily_recovery_needed = true;
  state.trading_session = std::make_shared<const TradingSession>(std::move(*session));
  if (Result<void> ok = apply_source_update(state, identity, std::move(update)); !ok) return std::unexpected(ok.error());
  return state;
}

}  // namespace cme
