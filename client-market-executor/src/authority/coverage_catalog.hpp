// The per-symbol coverage catalog of a futures client manifest: the coverage
// the authority publishes for each live instrument, down to its exact live
// objects. Bound by exact bytes like the overlay.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "authority/futures_manifest.hpp"
#include "authority_index_records.hpp"
#include "signed_document.hpp"

namespace cme {

inline constexpr std::string_view kCoverageCatalogSchema = "futures-per-symbol-coverage-v2";

struct CoverageCatalog {
  std::string schema;
  std::string generation;
  std::string base_stable_set_sha256;
  std::map<std::string, CoverageEntry> entries;  // a repeated key keeps its later entry
};

// Reads the catalog artifact: Json(message) when unreadable,
// ObjectNotCanonical(catalog_key) when its bytes are not its canonical text.
AuthorityResult<CoverageCatalog> decode_coverage_catalog(std::span<const std::uint8_t> bytes,
                                                         std::string_view catalog_key);

// The canonical text of a catalog.
std::string canonical_coverage_catalog(const CoverageCatalog& catalog);

// The catalog against the verified payload, in order: CoverageCatalogSchema,
// CoverageCatalogGeneration, CoverageCatalogBaseMismatch, then entry by entry
// in key order its members (CoverageEntryInvalid(key)) and its references
// (ObjectReferenceInvalid(reference key)). Every entry is checked, whatever
// its bucket.
AuthorityResult<void> check_coverage_catalog(const CoverageCatalog& catalog, const ManifestPayload& payload);

}  // namespace cme
