/*
 * Decides for each incoming snapshot or update whether it is applied, already seen or refused, and
 * keeps the resulting session under its owner. Store access goes through with_store, which holds
 * the lock for the whole body; only validation works without it. An apply looks up the owner,
 * orders the request by trading day and symbol revision, and compares it with the stored data in
 * check_against_stored. An update is then merged into the stored session in place, while a
 * snapshot is built apart, completed by carry_over when it is for the same source day, and moved
 * in last.
 */
#include "futures_session/futures_source_session_store.hpp"

#include <exception>
#include <utility>
#include <map>
#include <string>

#include "futures_session/futures_source_snapshot_checks.hpp"
#include "guarded_mutex.hpp"

namespace cme {
namespace {

struct SourceSessionStore {
  // std::less<> lets find take the owner's string_view without building a std::string first.
  std::map<std::string, SourceSessionState, std::less<>> sessions;  // owners in byte order
};

// A local static is constructed on first use, once even when several threads arrive together.
GuardedMutex<SourceSessionStore>& store() {
  static GuardedMutex<SourceSessionStore> instance;
  return instance;
}

constexpr std::string_view kUnavailable = "futures_source_store_unavailable";

// Runs a body under the store lock. An exception inside leaves the store
// unusable (the sessions may be half-changed) and answers its unavailable code.
template <class Body>
auto with_store(Body body) -> decltype(body(std::declval<SourceSessionStore&>())) {
  auto guard = store().lock();
  if (!guard) return fail(std::string(kUnavailable));
  try {
    // A refusal returned by the body is a normal result and leaves the store usable; only an
    // exception poisons it.
    return body(**guard);
  } catch (const std::exception&) {
    // Poisoned while the guard is still held, so no other thread can enter between the failure and
    // the mark.
    guard->poison();
    return fail(std::string(kUnavailable));
  }
}

// Same trading day, rules and source contract; the catalog and symbol
// revisions do not count.
bool same_source_day(const FuturesViewIdentity& a, const FuturesViewIdentity& b) {
  // The canonical name is not compared because the caller has already refused a different one.
  return a.trading_day == b.trading_day && a.rules == b.rules && a.source_contract == b.source_contract;
}

JsonValue already_seen() {
  JsonValue o = JsonValue::object();
  o.set("outcome", "already_seen");
  return o;
}

// Reads the session after the change, so the flags include what carry_over or a merge left in it.
JsonValue applied(std::string_view owner, const SourceSessionState& s) {
  JsonValue o = JsonValue::object();
  o.set("outcome", "applied");
  o.set("owner", std::string(owner));
  o.set("identity", write_futures_view_identity(s.identity));
  o.set("minute_revision", s.minute.minute_revision);
  o.set("recovery_needed", s.minute.recovery_needed);
  o.set("quote_recovery_needed", s.quote_recovery_needed);
  return o;
}

// The checks a change of a stored session passes before it is built: native
// daily revisions, minute revision, (snapshots only) an exact re-send at the
// stored symbol revision, and no trade through the data's no-trade bound.
Result<void> check_against_stored(const SourceSessionState& e, const FuturesViewIdentity& identity,
                                  const FuturesSourceUpdate& data, bool resend_check) {
  // Daily revisions are compared only when the request brings a new, sound bar and one is stored.
  // With revision 3 stored, 2 is a regression, 3 with a different bar is a conflict, and 4 passes.
  if (data.native_daily_changed && !data.native_daily_recovery_needed && data.native_daily && e.native_daily) {
    if (data.native_daily->revision < e.native_daily->revision) {
      return fail("futures_source_daily_revision_regression");
    }
    if (data.native_daily->revision == e.native_daily->revision && *data.native_daily != *e.native_daily &&
        !e.native_daily_recovery_needed) {
      return fail("futures_source_daily_revision_conflict");
    }
  }
  const FuturesMinuteUpdate& m = data.minute;
  // Minutes flagged for recovery are exempt from the revision order; in a snapshot, carry_over
  // puts the stored ones in their place.
  if (!m.recovery_needed && m.minute_revision < e.minute.minute_revision) {
    return fail("futures_source_minute_revision_regression");
  }
  if (resend_check && identity.symbol_revision == e.identity.symbol_revision && !m.recovery_needed &&
      !e.minute.recovery_needed) {
    // The sizes must match too, so that a re-send which merely leaves out a stored minute does not
    // pass as a repeat.
    const bool repeats = m.minute_revision == e.minute.minute_revision && data.quote == e.quote &&
                         m.minutes.size() == e.minute.minutes.size() &&
                         !minute_update_conflicts(m.minutes, e.minute.minutes);
    if (!repeats) return fail("futures_source_revision_conflict");
  }
  if (m.no_trade_through && has_trade_through(e.minute.minutes, *m.no_trade_through)) {
    return fail("futures_source_no_trade_conflict");
  }
  return {};
}

// What a same-source-day snapshot keeps of the stored session E in its new
// state N: the daily bar it does not replace, the minutes while its own need
// recovery, and a five-minute stream it does not clearly advance.
void carry_over(SourceSessionState& n, SourceSessionState& e, bool daily_kept) {
  // Parts are moved out of E from here on, so the caller must be past its last refusal and must
  // overwrite E right afterwards.
  if (daily_kept) n.native_daily = std::move(e.native_daily);
  if (n.minute.recovery_needed) {
    n.minute = std::move(e.minute);
    // The stored minutes may have been marked sound, so the flag is set again to keep the need for
    // recovery visible.
    n.minute.recovery_needed = true;
  }
  if (e.native_five) {
    const SourceMinuteState& old = *e.native_five;
    // With revision 4 stored, a sound stream at 5 wins. At 4 it wins if its bars are equal or the
    // stored stream needs recovery, and at 3 it loses.
    const bool keep_new = n.native_five && !n.native_five->recovery_needed &&
                          (n.native_five->minute_revision > old.minute_revision ||
                           (n.native_five->minute_revision == old.minute_revision &&
                            (old.recovery_needed || n.native_five->minutes == old.minutes)));
    if (!keep_new) {
      n.native_five = std::move(e.native_five);
      n.native_five->recovery_needed = true;
    }
  }
}

Result<JsonValue> apply_source_session_locked(SourceSessionStore& s, std::string_view owner, FuturesViewIdentity& identity,
                               FuturesSourceUpdate& data, std::optional<std::uint64_t> base_revision) {
  auto it = s.sessions.find(owner);
  if (it == s.sessions.end()) {
    // Asked before the capacity, so an update for an unknown owner is told to send a snapshot even
    // when the store is full.
    if (base_revision) return fail("futures_source_snapshot_required");
    if (s.sessions.size() >= kSourceSessionOwnerLimit) return fail("futures_source_owner_capacity");
    // Built before it is inserted, so a refused snapshot takes up no place.
    Result<SourceSessionState> built = validate_futures_source_snapshot(std::move(identity), std::move(data));
    if (!built) return std::unexpected(built.error());
    it = s.sessions.emplace(std::string(owner), std::move(*built)).first;
    return applied(owner, it->second);
  }
  SourceSessionState& e = it->second;
  // An owner stays tied to one canonical name until it releases the session, even across trading
  // days.
  if (identity.canonical != e.identity.canonical) return fail("futures_source_owner_identity_mismatch");
  // Days written year first, such as 2026-01-05, sort in calendar order. The symbol revision plays
  // no part: an earlier day is old news at any revision.
  if (identity.trading_day < e.identity.trading_day) return already_seen();
  const bool same_day = same_source_day(identity, e.identity);

  if (base_revision) {
    if (!same_day) return fail("futures_source_snapshot_required");
    // Staleness is settled before the base. With 5 stored, an update to 5 is already seen whatever
    // its base, while an update to 6 on base 4 needs a snapshot.
    if (identity.symbol_revision <= e.identity.symbol_revision) return already_seen();
    if (*base_revision != e.identity.symbol_revision) return fail("futures_source_snapshot_required");
    if (Result<void> ok = check_against_stored(e, identity, data, false); !ok) return std::unexpected(ok.error());
    // Works on the stored session itself, so an exception here could leave it half-merged;
    // with_store then closes the store.
    if (Result<void> ok = apply_source_update(e, identity, std::move(data)); !ok) return std::unexpected(ok.error());
    return applied(owner, e);
  }

  if (!same_day) {
    // A new trading day, other rules or another source: nothing carries over.
    Result<SourceSessionState> built = validate_futures_source_snapshot(std::move(identity), std::move(data));
    if (!built) return std::unexpected(built.error());
    // The symbol revision may fall here, since a new source day is not measured against the old
    // one.
    e = std::move(*built);
    return applied(owner, e);
  }
  // An equal revision goes on to the re-send check and can still answer applied.
  if (identity.symbol_revision < e.identity.symbol_revision) return already_seen();
  if (Result<void> ok = check_against_stored(e, identity, data, true); !ok) return std::unexpected(ok.error());
  // Must be read before data is moved away on the next line.
  const bool daily_kept = !data.native_daily_changed || data.native_daily_recovery_needed;
  Result<SourceSessionState> built = validate_futures_source_snapshot(std::move(identity), std::move(data));
  if (!built) return std::unexpected(built.error());
  carry_over(*built, e, daily_kept);
  e = std::move(*built);
  return applied(owner, e);
}

}  // namespace

Result<JsonValue> apply_source_session(std::string_view owner, FuturesViewIdentity identity, FuturesSourceUpdate data,
                                       std::optional<std::uint64_t> base_revision) {
  // Checked before the lock, so a bad owner gets this code even when the store is unusable.
  if (owner.empty() || owner.size() > kSourceSessionOwnerMaxBytes) return fail("futures_source_owner_invalid");
  return with_store([&](SourceSessionStore& s) { return apply_source_session_locked(s, owner, identity, data, base_revision); });
}

Result<JsonValue> view_source_session(std::string_view owner) {
  return with_store([&](SourceSessionStore& s) -> Result<JsonValue> {
    auto it = s.sessions.find(owner);
    if (it == s.sessions.end()) return fail("futures_source_snapshot_required");
    const SourceMinuteState& minute = it->second.minute;
    JsonValue out = write_source_session_state(it->second);
    JsonValue last;
    if (minute.observed_through) {
      // Finds the first minute past the bound and steps back one. With minutes 0, 1 and 3 observed
      // through 2, it lands on 3 and answers 1; if nothing lies before it, the value stays null.
      auto after = minute.minutes.upper_bound(*minute.observed_through);
      if (after != minute.minutes.begin()) last = JsonValue(std::prev(after)->first);
    }
    out.set("last_source_bar_end", std::move(last));
    return out;
  });
}

Result<JsonValue> release_source_session(std::string_view owner) {
  return with_store([&](SourceSessionStore& s) -> Result<JsonValue> {
    auto it = s.sessions.find(owner);
    const bool released = it != s.sessions.end();
    if (released) s.sessions.erase(it);
    JsonValue out = JsonValue::object();
    out.set("released", released);
    return out;
  });
}

Result<JsonValue> validate_source_session_snapshot(FuturesSourceSnapshot snapshot) {
  Result<SourceSessionState> built =
      validate_futures_source_snapshot(std::move(snapshot.identity), std::move(snapshot.data));
  if (!built) return std::unexpected(built.error());
  return write_source_session_state(*built);
}

Result<SourceSessionState> lookup_source_snapshot(std::string_view owner) {
  return with_store([&](SourceSessionStore& s) -> Result<SourceSessionState> {
    auto it = s.sessions.find(owner);
    if (it == s.sessions.end()) return fail("futures_source_snapshot_required");
    return it->second;
  });
}

void reset_source_session_store_for_testing() { store().reset_for_testing(); }

void hold_source_session_lock_for_testing(void (*body)()) {
  // Locks directly and not through with_store, so an exception from the body reaches the caller
  // and is not turned into an error code.
  auto guard = store().lock();
  if (guard) body();
}

}  // namespace cme
