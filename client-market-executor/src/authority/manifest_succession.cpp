/*
 * Decides whether a candidate index may replace the installed one by comparing revisions, digests
 * and dates. check_manifest_succession first settles whether the pair is a calendar transition,
 * then follows that path or the ordinary chain. Both paths use the per-instrument check, and the
 * first failing test decides the error.
 */
#include "authority/manifest_succession.hpp"

#include "authority/authority_failure.hpp"
#include "authority/resolved_index.hpp"
#include "canonical_json.hpp"
#include "embedded_assets.hpp"

namespace cme {

AuthorityResult<void> check_stable_instrument_succession(const std::map<std::string, ResolvedInstrument>& installed,
                                                         const ResolvedAuthorityIndex& candidate) {
  // The walk goes over the candidate, so an instrument found only in the installed set is not
  // examined and may be dropped.
  for (const auto& [canonical, resolved] : candidate.instruments) {
    auto it = installed.find(canonical);
    if (it == installed.end()) continue;
    const StableInstrument& was = it->second.stable;
    const StableInstrument& now = resolved.stable;
    if (now.revision < was.revision) return authority_failure(AuthorityErrorKind::kStableInstrumentRevisionRollback, canonical);
    // A higher revision may change the other members freely; an equal one may change none.
    if (now.revision == was.revision && !stable_instrument_equals(now, was)) {
      return authority_failure(AuthorityErrorKind::kStableInstrumentRevisionFork, canonical);
    }
  }
  return {};
}

AuthorityResult<void> check_manifest_succession(const ResolvedAuthorityIndex& i, const ResolvedAuthorityIndex& c) {
  const std::string old_calendar = sha256_hex(embedded::cn_calendar_2021());
  const std::string deep_calendar = sha256_hex(embedded::cn_calendar_2021_depth_2010());
  // Dates are compared as text, which is date order for the form "2025-06-30". If one condition
  // fails, the ordinary chain applies.
  bool transition = i.calendar_sha256 == old_calendar && c.calendar_sha256 == deep_calendar &&
                    i.rule_sha256 == c.rule_sha256 && i.engine_abi == c.engine_abi &&
                    c.through_trading_date >= i.through_trading_date;
  if (transition) {
    // This must come before the revision test: a re-issue keeps its revision, and 5 against 5
    // would count as a rollback.
    bool reissue = c.release_revision == i.release_revision && c.generation == i.generation &&
                   c.through_trading_date == i.through_trading_date &&
                   c.previous_manifest_sha256 == i.previous_manifest_sha256;
    if (reissue) return check_stable_instrument_succession(i.instruments, c);
    if (c.manifest_sha256 == i.manifest_sha256) return {};
    if (c.release_revision <= i.release_revision) return authority_failure(AuthorityErrorKind::kAuthorityRevisionRollback);
    // Unlike the chain below, this path does not compare the candidate's previous manifest with
    // the installed one.
    return check_stable_instrument_succession(i.instruments, c);
  }
  if (c.manifest_sha256 == i.manifest_sha256) return {};
  if (c.release_revision <= i.release_revision) return authority_failure(AuthorityErrorKind::kAuthorityRevisionRollback);
  // Instruments come before the link, so a candidate failing both reports the instrument.
  if (auto st = check_stable_instrument_succession(i.instruments, c); !st) return st;
  if (c.previous_manifest_sha256 != i.manifest_sha256) return authority_failure(AuthorityErrorKind::kAuthorityManifestFork);
  return {};
}

}  // namespace cme
