/*
 * Turns a signed market manifest and its artifacts into a resolved index, stopping at the first
 * check that fails. verify_manifest does the work in a fixed order: the document's fields and
 * signature come first, then the stable buckets, the overlay and the catalog are fetched and
 * checked, and finally the three are resolved into the instruments of the index. The two functions
 * that call it differ in bucket selection and in whether the fetch hashes the artifacts.
 * handle_authority_request prepares keys and artifacts for it and writes the answer.
 */
#include "authority/manifest_verification.hpp"

#include <map>

#include "authority/active_overlay.hpp"
#include "authority/authority_failure.hpp"
#include "authority/canonical_records.hpp"
#include "authority/coverage_catalog.hpp"
#include "authority/futures_manifest.hpp"
#include "authority/resolved_index.hpp"
#include "canonical_json.hpp"

namespace cme {

namespace {

// Failures here share one error kind, so the caller does not learn which field was wrong. The
// previous manifest digest is required too: an empty one is refused.
AuthorityResult<void> check_payload_fields(const ManifestPayload& p) {
  if (p.schema != kManifestSchema || p.generation.empty() || p.release_revision == 0 ||
      p.through_trading_date.empty() || p.engine_abi.empty() || p.stable_buckets.size() != kStableBucketCount) {
    return authority_failure(AuthorityErrorKind::kManifestSchema);
  }
  for (const std::string* s : {&p.stable_set_sha256, &p.market_profile_sha256, &p.rule_sha256, &p.calendar_sha256,
                               &p.derivation_graph_sha256, &p.previous_manifest_sha256}) {
    if (!is_lower_hex_sha256(*s)) return authority_failure(AuthorityErrorKind::kManifestSchema);
  }
  return {};
}

AuthorityResult<void> check_references(const ManifestPayload& p) {
  // One set spans the buckets, the overlay and the catalog, so a key used in two roles is refused.
  // It holds views of the keys in p, which outlives it.
  std::set<std::string_view> seen;
  auto check = [&](const ObjectRef& r) -> AuthorityResult<void> {
    if (auto st = check_object_ref(r); !st) return st;
    if (!seen.insert(r.key).second) return authority_failure(AuthorityErrorKind::kObjectReferenceInvalid, r.key);
    return {};
  };
  for (const ObjectRef& r : p.stable_buckets) {
    if (auto st = check(r); !st) return st;
  }
  if (auto st = check(p.active_overlay); !st) return st;
  return check(p.per_symbol_coverage_catalog);
}

using ArtifactsByKey = std::map<std::string_view, const DecodedArtifact*, std::less<>>;

// fetch_referenced_object, except that artifacts the caller matched against
// their own references already (`digests_checked`) are not hashed again: an
// artifact whose reference equals `ref` then has bytes of ref's digest.
AuthorityResult<std::span<const std::uint8_t>> fetch_object(const ObjectRef& ref, const ArtifactsByKey& by_key,
                                                            bool digests_checked) {
  if (!digests_checked) return fetch_referenced_object(ref, by_key);
  if (auto st = check_object_ref(ref); !st) return std::unexpected(st.error());
  auto it = by_key.find(ref.key);
  if (it == by_key.end()) return authority_failure(AuthorityErrorKind::kObjectMissing, ref.key);
  const DecodedArtifact& a = *it->second;
  // Without hashing, the artifact's declared reference must still equal ref in full, and its real
  // length must match. Both failures give the same error.
  if (!(a.reference == ref) || a.bytes.size() != ref.bytes) {
    return authority_failure(AuthorityErrorKind::kObjectBytesMismatch, ref.key);
  }
  // The span points into the caller's artifact and is valid only while that buffer lives
  // unchanged.
  return std::span<const std::uint8_t>(a.bytes);
}

// A selection of nullopt means all buckets. digests_checked may be true only if the caller has
// already matched the bytes of each artifact to that artifact's own reference.
AuthorityResult<ResolvedAuthorityIndex> verify_manifest(std::string_view text,
                                                        const std::vector<DecodedArtifact>& artifacts,
                                                        const ExecutorKeySet& keys, const BucketSelection& selection,
                                                        bool digests_checked) {
  // 1. Read.
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return authority_failure(AuthorityErrorKind::kJson, doc.error().detail);
  auto manifest = parse_signed_market_manifest(doc->root());
  if (!manifest) return authority_failure(AuthorityErrorKind::kJson, manifest.error().detail);
  // p refers into manifest, so manifest has to stay in place until the index is built.
  const ManifestPayload& p = manifest->payload;
  // 2-5. Schema, fields, references, source compatibility.
  if (auto st = check_payload_fields(p); !st) return std::unexpected(st.error());
  if (auto st = check_references(p); !st) return std::unexpected(st.error());
  if (p.source_compatibility.empty()) return authority_failure(AuthorityErrorKind::kManifestSchema);
  for (const SourceCompatibility& e : p.source_compatibility) {
    if (auto st = check_source_compatibility(e); !st) return std::unexpected(st.error());
  }
  // 6. Signature over the canonical payload; 7. the document is that payload
  // and the envelope, written once.
  std::string canonical_document = "{\"payload\":";
  canonical_document += canonical_manifest_payload(p);
  // The prefix {"payload": is 11 characters long, so the view starts at the payload itself. It
  // points into canonical_document and must be used before the next append, which may move the
  // buffer.
  std::string_view message = std::string_view(canonical_document).substr(11);
  if (auto st = verify_document_signature(manifest->signature, keys, message); !st) return std::unexpected(st.error());
  canonical_document += ",\"signature\":";
  canonical::append_envelope(canonical_document, manifest->signature);
  canonical_document += '}';
  // The signature covers the rebuilt payload, not the received text. This comparison ties the two
  // together: added white space or reordered members are refused even when the signature holds.
  // The digest taken next from text is therefore that of the canonical form.
  if (canonical_document != text) return authority_failure(AuthorityErrorKind::kObjectNotCanonical, "manifest");
  // 8. Identity.
  std::string manifest_sha256 = sha256_hex(text);
  // 9. Artifact map.
  ArtifactsByKey by_key;
  // An artifact that the manifest does not name is accepted, but its reference must be well formed
  // and its key unique. The map keeps views and pointers into artifacts, so that vector must not
  // change meanwhile.
  for (const DecodedArtifact& a : artifacts) {
    if (auto st = check_object_ref(a.reference); !st) return std::unexpected(st.error());
    if (!by_key.emplace(a.reference.key, &a).second) {
      return authority_failure(AuthorityErrorKind::kInstrumentConflict, "duplicate_artifact_key");
    }
  }
  // 10. Stable set identity; 11. selection.
  if (compute_stable_set_identity(p.stable_buckets) != p.stable_set_sha256) {
    return authority_failure(AuthorityErrorKind::kStableSetMismatch);
  }
  std::vector<bool> wanted(kStableBucketCount, selection.has_value() ? false : true);
  if (selection) {
    // An empty selection is an error and is not read as "all buckets", which is what nullopt
    // means.
    if (selection->empty()) return authority_failure(AuthorityErrorKind::kStableSetMismatch);
    for (std::uint8_t b : *selection) {
      // The range test must come before wanted is indexed with b.
      if (b >= kStableBucketCount) return authority_failure(AuthorityErrorKind::kStableSetMismatch);
      wanted[b] = true;
    }
  }
  // 12. Stable buckets.
  std::map<std::string, StableInstrument> stable;
  std::vector<bool> loaded(kStableBucketCount, false);
  for (const ObjectRef& ref : p.stable_buckets) {
    auto number = stable_bucket_number_of_key(ref.key);
    if (!number) return authority_failure(AuthorityErrorKind::kStableSetMismatch);
    // A bucket outside the selection is not fetched, so its artifact may be absent.
    if (!wanted[*number]) continue;
    auto bytes = fetch_object(ref, by_key, digests_checked);
    if (!bytes) return std::unexpected(bytes.error());
    auto bucket = parse_stable_bucket(*bytes, ref.key);
    if (!bucket) return std::unexpected(bucket.error());
    if (auto st = check_stable_bucket_identity(*bucket, ref.key, *number, loaded); !st) {
      return std::unexpected(st.error());
    }
    for (auto& [key, instrument] : bucket->instruments) {
      if (auto st = check_stable_instrument(key, instrument); !st) return std::unexpected(st.error());
      // Under a selection, an instrument must also belong, by stable_bucket_of, to the bucket it
      // was read from.
      if (selection && stable_bucket_of(key) != *number) {
        return authority_failure(AuthorityErrorKind::kStableBucketIdentity, key);
      }
      // emplace alone would silently keep the first of two instruments with the same key, so a
      // duplicate across buckets is refused here.
      if (stable.contains(key)) return authority_failure(AuthorityErrorKind::kInstrumentConflict, key);
      stable.emplace(key, std::move(instrument));
    }
  }
  // 13. Selection complete.
  if (loaded != wanted) return authority_failure(AuthorityErrorKind::kStableSetMismatch);
  // 14. Overlay.
  auto overlay_bytes = fetch_object(p.active_overlay, by_key, digests_checked);
  if (!overlay_bytes) return std::unexpected(overlay_bytes.error());
  auto overlay = decode_active_overlay(*overlay_bytes, p.active_overlay.key);
  if (!overlay) return std::unexpected(overlay.error());
  if (auto st = check_overlay_header(*overlay, p); !st) return std::unexpected(st.error());
  // 15. Catalog.
  auto catalog_bytes = fetch_object(p.per_symbol_coverage_catalog, by_key, digests_checked);
  if (!catalog_bytes) return std::unexpected(catalog_bytes.error());
  auto catalog = decode_coverage_catalog(*catalog_bytes, p.per_symbol_coverage_catalog.key);
  if (!catalog) return std::unexpected(catalog.error());
  if (auto st = check_coverage_catalog(*catalog, p); !st) return std::unexpected(st.error());
  // 16. Resolution.
  auto instruments = resolve_overlay_instruments(*overlay, *catalog, stable, selection);
  if (!instruments) return std::unexpected(instruments.error());
  // 17. Index.
  ResolvedAuthorityIndex index;
  index.generation = p.generation;
  index.release_revision = p.release_revision;
  index.manifest_sha256 = std::move(manifest_sha256);
  index.previous_manifest_sha256 = p.previous_manifest_sha256;
  index.through_trading_date = p.through_trading_date;
  index.rule_sha256 = p.rule_sha256;
  index.calendar_sha256 = p.calendar_sha256;
  index.engine_abi = p.engine_abi;
  index.stable_set_sha256 = p.stable_set_sha256;
  index.overlay_revision = overlay->overlay_revision;
  // The fetch matched the catalog bytes against this digest.
  index.coverage_catalog_sha256 = p.per_symbol_coverage_catalog.sha256;
  index.instruments = std::move(*instruments);
  index.source_compatibility = p.source_compatibility;
  // This comes last, when the fields assigned above are in place; on failure the index is dropped.
  if (auto st = index_content_identity(index); !st) return std::unexpected(st.error());
  return index;
}

}  // namespace

AuthorityResult<ResolvedAuthorityIndex> verify_market_manifest(std::string_view text,
                                                               const std::vector<DecodedArtifact>& artifacts,
                                                               const ExecutorKeySet& keys,
                                                               const BucketSelection& selection) {
  return verify_manifest(text, artifacts, keys, selection, false);
}

// The caller must have matched each artifact's bytes to the digest in its own reference, because
// they are not hashed again here. There is no selection, so every stable bucket must be present.
AuthorityResult<ResolvedAuthorityIndex> verify_market_manifest_of_checked_artifacts(
    std::string_view text, const std::vector<DecodedArtifact>& artifacts, const ExecutorKeySet& keys) {
  return verify_manifest(text, artifacts, keys, std::nullopt, true);
}

// Keys are checked before artifacts are decoded, so a request with both wrong reports the keys.
// Those two errors are passed on as they are, while a verification failure is first rendered to
// text.
Result<JsonValue> handle_authority_request(const AuthorityRequest& request) {
  auto keys = check_executor_keys(request.public_keys);
  if (!keys) return std::unexpected(keys.error());
  auto artifacts = decode_request_artifacts(request.artifacts);
  if (!artifacts) return std::unexpected(artifacts.error());
  auto index = verify_market_manifest(request.manifest_json, *artifacts, *keys);
  if (!index) return fail(render_authority_error(index.error()));
  return write_authority_answer(std::move(*index));
}

}  // namespace cme
