// Whether a newly verified futures authority release may replace the
// installed one: the ordinary chain of releases (higher release revision,
// chained previous manifest, no stable instrument rolled back or forked), and
// the transition from the calendar "cn-futures-2021-v1" to
// "cn-futures-2021-v1-daily-depth-2010", which may re-issue the same release.
#pragma once

#include <map>
#include <string>

#include "authority_index_records.hpp"
#include "signed_document.hpp"

namespace cme {

// For each candidate instrument (canonical order) also installed: a lower
// stable revision is StableInstrumentRevisionRollback(canonical), an equal
// revision with any other member different StableInstrumentRevisionFork(canonical).
AuthorityResult<void> check_stable_instrument_succession(const std::map<std::string, ResolvedInstrument>& installed,
                                                         const ResolvedAuthorityIndex& candidate);

// Success, AuthorityRevisionRollback, AuthorityManifestFork or an instrument
// failure. The calendar identities are computed from the embedded calendars.
AuthorityResult<void> check_manifest_succession(const ResolvedAuthorityIndex& installed,
                                                const ResolvedAuthorityIndex& candidate);

}  // namespace cme
