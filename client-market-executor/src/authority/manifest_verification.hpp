// Verification of a signed futures client manifest with the artifacts it
// references, into a ResolvedAuthorityIndex. All or nothing: the first failed
// check ends it with one AuthorityError and nothing is kept. The engine never
// fetches: every referenced object must be among the given artifacts.
//
// The key set is the caller's trust anchor: application callers build it from
// the application's own keyring, never from page or request input.
#pragma once

#include <string_view>
#include <vector>

#include "authority/overlay_resolution.hpp"
#include "authority_index_records.hpp"
#include "futures_requests.hpp"
#include "json_value.hpp"
#include "signed_document.hpp"

namespace cme {

// Runs, in order: reading (Json), schema and payload fields (ManifestSchema),
// the 66 references (ObjectReferenceInvalid, also for a repeated key), source
// compatibility, the signature over the canonical payload, the canonical
// document (ObjectNotCanonical("manifest")), the artifact map (a bad reference
// or InstrumentConflict("duplicate_artifact_key"), referenced or not), the
// stable set identity and selection (StableSetMismatch), the selected stable
// buckets, the overlay, the catalog, the resolution and the index with its
// content identity. Buckets outside `selection` are neither fetched nor read.
AuthorityResult<ResolvedAuthorityIndex> verify_market_manifest(std::string_view manifest_document,
                                                               const std::vector<DecodedArtifact>& artifacts,
                                                               const ExecutorKeySet& keys,
                                                               const BucketSelection& selection = std::nullopt);

// The same with every bucket, for artifacts whose bytes the caller has already
// matched against their own references (length and SHA-256, as the cache on
// disk does when it reads them): results and errors are those of
// verify_market_manifest, but the artifacts are not hashed a second time.
AuthorityResult<ResolvedAuthorityIndex> verify_market_manifest_of_checked_artifacts(
    std::string_view manifest_document, const std::vector<DecodedArtifact>& artifacts, const ExecutorKeySet& keys);

// The `authority` operation: check_executor_keys ("executor_key_invalid"),
// decode_request_artifacts ("executor_artifact_invalid"), verification with
// all buckets (its rendered AuthorityError as the code), then the index value.
Result<JsonValue> handle_authority_request(const AuthorityRequest& request);

}  // namespace cme
