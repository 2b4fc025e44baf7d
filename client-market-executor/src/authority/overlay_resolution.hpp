// Overlay instrument resolution: the last step of manifest verification. Each
// overlay instrument of the bucket selection is retired (tombstone) or joined
// with its stable record and its catalog entry, which must agree with it down
// to the exact set of live objects and the time span they cover; nothing may
// be left over on either side.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "authority/active_overlay.hpp"
#include "authority/coverage_catalog.hpp"
#include "authority_index_records.hpp"
#include "manifest_records.hpp"
#include "signed_document.hpp"

namespace cme {

// Bucket numbers 0..63 a verification is restricted to; none: all 64.
using BucketSelection = std::optional<std::set<std::uint8_t>>;

// True when all buckets are selected or the canonical's stable bucket is in
// the set (an empty set selects nothing).
bool in_bucket_selection(const BucketSelection& selection, std::string_view canonical);
// The catalog entries whose key is in the selection.
std::size_t count_selected_catalog_entries(const CoverageCatalog& catalog, const BucketSelection& selection);

// YYYYMMDD of a "DDDD-DD-DD" text (month and day not range-checked), or none.
std::optional<std::int32_t> trading_date_number(std::string_view text);

// One live instrument's three views agree: catalog members, stable identity,
// non-empty coverage members, stable dates, valid live objects, the same live
// object set, and the time span of the objects. CoverageCatalogMismatch,
// CanonicalEncoding or ObjectReferenceInvalid(object key).
AuthorityResult<void> check_instrument_coverage(const StableInstrument& stable, const ActiveCoverage& active,
                                                const CoverageEntry& entry);

// Walks the overlay in key order within the selection, moving live coverage
// and stable records into the result and removing them from `stable`:
// InstrumentIdentity(key), InstrumentTombstoneUnknown(key), OverlayRevision,
// CoverageCatalogMismatch (no entry, disagreement, left-over stable records,
// or a selected catalog entry without resolved instrument), or the
// failure of check_instrument_coverage. Consumes `overlay` and `stable`.
AuthorityResult<std::map<std::string, ResolvedInstrument>> resolve_overlay_instruments(
    ActiveOverlay& overlay, const CoverageCatalog& catalog, std::map<std::string, StableInstrument>& stable,
    const BucketSelection& selection);

}  // namespace cme
