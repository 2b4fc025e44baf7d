/*
 * Builds signed releases in memory, damages them in a chosen way and compares the rendered outcome
 * of verification with a pinned text, so the order of the checks is tested as well as their
 * presence. A test can damage a release at three depths: in the finished Release, in the artifact
 * texts that seal() then references and signs, or in the builder's records before build(). The
 * deeper the edit, the more outer checks still pass, which is how a row reaches the check it is
 * about. Where the artifacts still match their own references, the mutation table and the
 * checked-artifacts test also run the entry point that skips hashing and expect the same answer.
 */
#include "authority/manifest_verification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "authority/authority_test_release.hpp"
#include "authority/canonical_records.hpp"
#include "authority/resolved_index.hpp"
#include "canonical_json.hpp"
#include "futures_requests.hpp"
#include "json_value.hpp"

namespace cme {
namespace {

using testing::Release;
using testing::ReleaseBuilder;
using testing::TestSigner;

// One signer serves all callers, so a release signed in one place verifies against the key_set()
// taken in another. It is made on the first call and lives until the program ends.
const TestSigner& signer() {
  static const TestSigner s;
  return s;
}

// Folds success and failure into one string, so a table row can compare either with a plain
// literal. The keys and the selection are parameters because some tests pass an empty or wrong key
// set, or only some buckets.
std::string verification_outcome(const Release& r, const ExecutorKeySet& keys, const BucketSelection& selection = std::nullopt) {
  auto index = verify_market_manifest(r.manifest, r.artifacts, keys, selection);
  return index ? "ok" : render_authority_error(index.error());
}
std::string verification_outcome(const Release& r) { return verification_outcome(r, signer().key_set()); }

// True when every artifact's bytes match its own reference (length and
// digest), as the cache on disk guarantees before it verifies.
bool artifacts_match_their_references(const Release& r) {
  // The length is compared first, so a digest is computed only for artifacts whose length already
  // agrees.
  return std::all_of(r.artifacts.begin(), r.artifacts.end(), [](const DecodedArtifact& a) {
    return a.bytes.size() == a.reference.bytes &&
           sha256_hex(std::span<const std::uint8_t>(a.bytes)) == a.reference.sha256;
  });
}

// verify_market_manifest_of_checked_artifacts must answer what
// verify_market_manifest answers whenever its precondition holds.
void expect_same_outcome_for_checked_artifacts(const Release& r, const std::string& outcome, const char* name) {
  // A release outside the precondition is skipped without a failure. The row "one byte more" is
  // such a case: the bytes no longer match their reference, so only the full entry point is tested
  // there.
  if (!artifacts_match_their_references(r)) return;
  auto index = verify_market_manifest_of_checked_artifacts(r.manifest, r.artifacts, signer().key_set());
  EXPECT_EQ(index ? "ok" : render_authority_error(index.error()), outcome) << name;
  // For a failure the rendered text is all there is to compare; only two successes have indexes to
  // hold against each other.
  if (!index || outcome != "ok") return;
  auto reference = verify_market_manifest(r.manifest, r.artifacts, signer().key_set());
  ASSERT_TRUE(reference) << name;
  // The content identity is a digest over the index's canonical text, so equal digests stand in
  // for comparing all instruments.
  EXPECT_EQ(index->content_sha256, reference->content_sha256) << name;
  EXPECT_EQ(index->manifest_sha256, reference->manifest_sha256) << name;
}

// The first instrument of a bucket that holds at least one.
std::string first_instrument_in(const ReleaseBuilder& b, unsigned bucket) {
  for (const auto& [canonical, s] : b.stable) {
    if (stable_bucket_of(canonical) == bucket) return canonical;
  }
  // An empty result means that no instrument of the builder hashes to this bucket. The caller must
  // test for it before using the result as a key.
  return {};
}

// The overlay text with members in declared order instead of sorted order.
std::string overlay_in_declared_order(const ReleaseBuilder& b, const std::string& base) {
  // Only the outer members are out of order: the instruments go through the canonical writers, so
  // they can't be the cause of a refusal. The base has to be passed in, because it is written
  // straight into the text.
  std::string instruments;
  canonical::append_named_map(instruments, b.overlay_entries,
                              [](std::string& o, const ActiveCoverage& a) { canonical::append_active_coverage(o, a); });
  return "{\"schema\":\"futures-active-overlay-v2\",\"generation\":\"" + b.payload.generation +
         "\",\"overlay_revision\":1,\"base_stable_set_sha256\":\"" + base + "\",\"previous_manifest_sha256\":\"" +
         b.payload.previous_manifest_sha256 + "\",\"instruments\":" + instruments + "}";
}

// Replaces the first occurrence only. A missing `from` is a test failure, since otherwise a
// mutation could change nothing and its row would test an undamaged release. The assertion leaves
// this function only; the calling lambda runs on.
void replace_once(std::string& text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(ManifestVerification, RoundTripOfAGeneratedRelease) {
  ReleaseBuilder b(200, 3);
  Release r = b.build(signer());
  auto index = verify_market_manifest(r.manifest, r.artifacts, signer().key_set());
  ASSERT_TRUE(index) << render_authority_error(index.error());
  EXPECT_EQ(index->instruments.size(), 200u);
  // The manifest's identity covers the document text as received, signature included, and not just
  // the payload that was signed.
  EXPECT_EQ(index->manifest_sha256, sha256_hex(r.manifest));
  EXPECT_EQ(index->coverage_catalog_sha256, r.payload.per_symbol_coverage_catalog.sha256);
  EXPECT_EQ(index->overlay_revision, 1u);
  const ResolvedInstrument& one = index->instruments.at(testing::instrument_canonical(4));
  // The three source records must reach the index unchanged, so they are compared with what the
  // builder held before anything was written as text.
  EXPECT_EQ(one.stable, b.stable.at(testing::instrument_canonical(4)));
  EXPECT_EQ(one.active, b.overlay_entries.at(testing::instrument_canonical(4)));
  EXPECT_EQ(one.coverage, b.catalog_entries.at(testing::instrument_canonical(4)));

  // The identity is the digest of the generic canonical text with an empty identity.
  ResolvedAuthorityIndex cleared = *index;
  // The identity is itself a member of the index and can't be part of its own input, so it is
  // emptied before the text is written.
  cleared.content_sha256.clear();
  EXPECT_EQ(index->content_sha256, sha256_hex(write_canonical_json(write_resolved_authority_index(cleared))));

  // The `authority` answer reads back equal.
  AuthorityRequest request{r.manifest, {}, signer().public_keys()};
  for (const DecodedArtifact& a : r.artifacts) request.artifacts.push_back(Artifact{a.reference, encode_base64_standard(a.bytes)});
  // This covers the whole trip: base64 artifacts are decoded and verified, the index becomes a
  // JSON value, then text, and is parsed and read again. The final comparison with the index
  // obtained directly shows that nothing is lost on the way.
  auto answer = handle_authority_request(request);
  ASSERT_TRUE(answer) << answer.error().code;
  auto doc = JsonDocument::parse(write_json(*answer));
  ASSERT_TRUE(doc);
  auto back = read_resolved_authority_index(doc->root());
  ASSERT_TRUE(back) << back.error().detail;
  EXPECT_EQ(*back, *index);
}

TEST(ManifestVerification, ContentIdentityFollowsValuesNotInsertionOrder) {
  ReleaseBuilder b(20, 3);
  Release r = b.build(signer());
  auto index = verify_market_manifest(r.manifest, r.artifacts, signer().key_set());
  ASSERT_TRUE(index);
  ResolvedAuthorityIndex reversed = *index;
  reversed.instruments.clear();
  // Filling the container back to front gives the same values by another history, and the identity
  // must not notice.
  for (auto it = index->instruments.rbegin(); it != index->instruments.rend(); ++it) reversed.instruments.insert(*it);
  ASSERT_TRUE(index_content_identity(reversed));
  EXPECT_EQ(reversed.content_sha256, index->content_sha256);
  ASSERT_TRUE(index_content_identity(reversed));  // recomputing clears the member first
  EXPECT_EQ(reversed.content_sha256, index->content_sha256);

  // The counterpart: the order of objects inside one period's list is part of the value. Swapping
  // two of them must therefore change the identity, although inserting instruments in another
  // order doesn't.
  ResolvedAuthorityIndex swapped = *index;
  auto& list = swapped.instruments.begin()->second.stable.sealed_objects.at("1m");
  // The swap needs two elements, and indexing past the end of the list would be undefined.
  ASSERT_GE(list.size(), 2u);
  std::swap(list[0], list[1]);
  ASSERT_TRUE(index_content_identity(swapped));
  EXPECT_NE(swapped.content_sha256, index->content_sha256);
}

// One mutation per row; the expected code pins which check fails first.
struct Mutation {
  const char* name;
  // Receives the builder and the release already built from it. A row may edit the release in
  // place or assign a new one built from the edited builder or texts; only the release is verified
  // afterwards.
  std::function<void(ReleaseBuilder&, Release&)> apply;
  // An empty text means a reader failure, for which the loop checks just the variant and the
  // position.
  std::string expected;
};

TEST(ManifestVerification, FirstFailureOfEachMutation) {
  const TestSigner& s = signer();
  // The row lambdas capture these strings and the signer by reference, so they must stay alive
  // until the loop below has run.
  const std::string b7 = testing::bucket_key(7);
  const std::string b12 = testing::bucket_key(12);
  const std::string overlay(testing::kOverlayKey);
  const std::vector<Mutation> rows = {
      {"bad schema and bad signature", [&](ReleaseBuilder&, Release& r) {
         // Two faults at once: the answer ManifestSchema shows that the payload fields are checked
         // before the signature. The text edit has to follow resign(), which writes the manifest
         // anew and would wipe it out.
         r.payload.schema = "futures-client-manifest-v1";
         r.resign(s);
         replace_once(r.manifest, "\"signature_base64url\":\"", "\"signature_base64url\":\"AAAA");
       }, "ManifestSchema"},
      {"re-indented with a good signature", [&](ReleaseBuilder&, Release& r) { replace_once(r.manifest, "{\"payload\":", "{\n  \"payload\": "); },
       "ObjectNotCanonical(\"manifest\")"},
      {"re-indented with a bad signature", [&](ReleaseBuilder&, Release& r) {
         // The signature covers the canonical payload, not the text as sent, so the added
         // whitespace alone leaves it good, as the row before shows. Changing the revision from 1
         // to 2 breaks it, and SignatureInvalid proves that the signature is checked before the
         // form of the document.
         replace_once(r.manifest, "{\"payload\":", "{\n  \"payload\": ");
         replace_once(r.manifest, "\"release_revision\":1", "\"release_revision\":2");
       }, "SignatureInvalid"},
      {"members in declared order", [&](ReleaseBuilder&, Release& r) {
         // The payload is signed properly and read properly; only the two outer members are
         // swapped. The canonical document puts "payload" before "signature", so rewriting it
         // gives another text.
         SignedMarketManifest m{r.payload, s.envelope(canonical_manifest_payload(r.payload))};
         std::string sig;
         canonical::append_envelope(sig, m.signature);
         r.manifest = "{\"signature\":" + sig + ",\"payload\":" + canonical_manifest_payload(r.payload) + "}";
       }, "ObjectNotCanonical(\"manifest\")"},
      {"positional form", [&](ReleaseBuilder&, Release& r) {
         // The reader accepts an array in place of the object and the signature holds, so the
         // comparison with the canonical document is what refuses this form.
         std::string sig;
         canonical::append_envelope(sig, s.envelope(canonical_manifest_payload(r.payload)));
         r.manifest = "[" + canonical_manifest_payload(r.payload) + "," + sig + "]";
       }, "ObjectNotCanonical(\"manifest\")"},
      {"text after the document", [&](ReleaseBuilder&, Release& r) { r.manifest += "x"; }, ""},
      {"63 stable buckets", [&](ReleaseBuilder&, Release& r) { r.payload.stable_buckets.pop_back(); r.resign(s); }, "ManifestSchema"},
      {"upper-case previous manifest", [&](ReleaseBuilder&, Release& r) { r.payload.previous_manifest_sha256 = std::string(64, 'A'); r.resign(s); }, "ManifestSchema"},
      {"overlay key repeats a bucket key", [&](ReleaseBuilder&, Release& r) { r.payload.active_overlay.key = b7; r.resign(s); },
       "ObjectReferenceInvalid(\"" + b7 + "\")"},
      {"edge without price mode", [&](ReleaseBuilder&, Release& r) { r.payload.source_compatibility[0].price_mode.clear(); r.resign(s); },
       "SourceCompatibilityInvalid(\"edge-main\")"},
      {"lower-case algorithm", [&](ReleaseBuilder&, Release& r) { replace_once(r.manifest, "\"Ed25519\"", "\"ed25519\""); }, "SignatureAlgorithm"},
      {"duplicate unreferenced artifact", [&](ReleaseBuilder&, Release& r) {
         // The manifest doesn't reference this key, and the reference is well formed with a length
         // of 1. That leaves the repeated key as the cause, and shows that the artifact map is
         // checked beyond what the manifest uses.
         DecodedArtifact extra{ObjectRef{"extra/one", 1, std::string(64, 'a')}, {'x'}};
         r.artifacts.push_back(extra);
         r.artifacts.push_back(extra);
       }, "InstrumentConflict(\"duplicate_artifact_key\")"},
      {"unreferenced artifact of 0 bytes", [&](ReleaseBuilder&, Release& r) {
         // The digest is well formed, so the length of 0 is what makes the reference bad, even
         // though the byte list is empty too.
         r.artifacts.push_back(DecodedArtifact{ObjectRef{"extra/zero", 0, std::string(64, 'a')}, {}});
       }, "ObjectReferenceInvalid(\"extra/zero\")"},
      {"bucket artifact missing", [&](ReleaseBuilder&, Release& r) {
         // The manifest still references the bucket; only its bytes are withheld. The error
         // carries the missing key so a caller can tell which object to supply.
         std::erase_if(r.artifacts, [&](const DecodedArtifact& a) { return a.reference.key == b12; });
       }, "ObjectMissing(\"" + b12 + "\")"},
      {"one byte more", [&](ReleaseBuilder&, Release& r) { r.artifact(b7)->bytes.push_back(' '); }, "ObjectBytesMismatch(\"" + b7 + "\")"},
      {"a flipped byte", [&](ReleaseBuilder&, Release& r) { r.artifact(b7)->bytes[3] ^= 1; }, "ObjectShaMismatch(\"" + b7 + "\")"},
      {"wrong stable set identity", [&](ReleaseBuilder&, Release& r) { r.payload.stable_set_sha256 = std::string(64, 'e'); r.resign(s); },
       "StableSetMismatch"},
      {"bucket 12 artifact says 13", [&](ReleaseBuilder& b, Release& r) {
         // seal() makes references and signature from the edited texts, so lengths, digests and
         // the stable set identity agree again. What remains wrong is the bucket's own number, 13
         // inside an object listed as bucket 12. The later rows that use seal() rest on the same
         // effect.
         auto texts = b.artifact_texts();
         replace_once(texts[b12], "{\"bucket\":\"12\"", "{\"bucket\":\"13\"");
         r = b.seal(texts, s);
       }, "StableBucketIdentity(\"" + b12 + "\")"},
      {"overlay with a final newline", [&](ReleaseBuilder& b, Release& r) {
         // Whitespace after the value is still valid JSON, so reading succeeds and the difference
         // shows up only against the rewritten text.
         auto texts = b.artifact_texts();
         texts[overlay] += "\n";
         r = b.seal(texts, s);
       }, "ObjectNotCanonical(\"" + overlay + "\")"},
      {"overlay entry without correction_reason", [&](ReleaseBuilder& b, Release& r) {
         // A left-out correction_reason reads the same as null, but the canonical text writes the
         // null, so the two texts differ.
         auto texts = b.artifact_texts();
         replace_once(texts[overlay], "\"correction_reason\":null,", "");
         r = b.seal(texts, s);
       }, "ObjectNotCanonical(\"" + overlay + "\")"},
      {"overlay in declared order", [&](ReleaseBuilder& b, Release& r) {
         // This first build is needed only for its stable set identity, which the handwritten
         // overlay must already contain. With a wrong base the row would hold a second fault.
         Release good = b.build(s);
         auto texts = b.artifact_texts();
         texts[overlay] = overlay_in_declared_order(b, good.payload.stable_set_sha256);
         r = b.seal(texts, s);
       }, "ObjectNotCanonical(\"" + overlay + "\")"},
      {"overlay instrument given twice", [&](ReleaseBuilder& b, Release& r) {
         // The reader lets the repeated key through, and both copies hold the same value, so no
         // value check could notice it. The rewritten text has the entry once, and that difference
         // refuses it.
         auto texts = b.artifact_texts();
         std::string first = "\"" + b.overlay_entries.begin()->first + "\":";
         canonical::append_active_coverage(first, b.overlay_entries.begin()->second);
         replace_once(texts[overlay], "\"instruments\":{", "\"instruments\":{" + first + ",");
         r = b.seal(texts, s);
       }, "ObjectNotCanonical(\"" + overlay + "\")"},
      {"overlay entry with an extra member", [&](ReleaseBuilder& b, Release& r) {
         // An unknown member stops the reader itself, so the answer is a Json failure and the
         // canonical comparison isn't reached.
         auto texts = b.artifact_texts();
         replace_once(texts[overlay], "\"correction_reason\":null,", "\"correction_reason\":null,\"note\":1,");
         r = b.seal(texts, s);
       }, ""},
      {"overlay revision 0", [&](ReleaseBuilder& b, Release& r) {
         // Zero can be read as a revision and is refused by a check of its own. The next row's -1
         // can't be read at all and ends as a Json failure.
         auto texts = b.artifact_texts();
         replace_once(texts[overlay], "\"overlay_revision\":1", "\"overlay_revision\":0");
         r = b.seal(texts, s);
       }, "OverlayRevision"},
      {"overlay revision -1", [&](ReleaseBuilder& b, Release& r) {
         auto texts = b.artifact_texts();
         replace_once(texts[overlay], "\"overlay_revision\":1", "\"overlay_revision\":-1");
         r = b.seal(texts, s);
       }, ""},
      {"overlay wrong schema and not canonical", [&](ReleaseBuilder& b, Release& r) {
         // With a wrong schema and a trailing space together, the canonical form is reported
         // first. The next row drops the space, and only then does the schema error appear.
         auto texts = b.artifact_texts();
         replace_once(texts[overlay], "futures-active-overlay-v2", "futures-active-overlay-v1");
         texts[overlay] += " ";
         r = b.seal(texts, s);
       }, "ObjectNotCanonical(\"" + overlay + "\")"},
      {"overlay wrong schema", [&](ReleaseBuilder& b, Release& r) {
         auto texts = b.artifact_texts();
         replace_once(texts[overlay], "futures-active-overlay-v2", "futures-active-overlay-v1");
         r = b.seal(texts, s);
       }, "OverlaySchema"},
      {"overlay names another previous manifest", [&](ReleaseBuilder& b, Release& r) {
         auto texts = b.artifact_texts();
         // Changing the third digit keeps the digest well formed, so it is refused for differing
         // from the previous manifest named in the payload. The search text relies on the
         // builder's digest starting with 333.
         replace_once(texts[overlay], "\"previous_manifest_sha256\":\"333", "\"previous_manifest_sha256\":\"334");
         r = b.seal(texts, s);
       }, "OverlayRevision"},
      {"overlay of another generation", [&](ReleaseBuilder& b, Release& r) {
         auto texts = b.artifact_texts();
         replace_once(texts[overlay], "\"generation\":\"" + b.payload.generation + "\"", "\"generation\":\"other-gen\"");
         r = b.seal(texts, s);
       }, "OverlayGeneration"},
      {"overlay on another stable set", [&](ReleaseBuilder& b, Release& r) {
         auto texts = b.artifact_texts();  // seal() fills an empty base only
         replace_once(texts[overlay], "\"base_stable_set_sha256\":\"\"",
                      "\"base_stable_set_sha256\":\"" + std::string(64, '0') + "\"");
         r = b.seal(texts, s);
       }, "OverlayBaseMismatch"},
      {"overlay revision 2 of release revision 1", [&](ReleaseBuilder& b, Release& r) {
         // Revision 2 is valid by itself; what refuses it is its relation to the manifest's
         // release revision of 1.
         auto texts = b.artifact_texts();
         replace_once(texts[overlay], "\"overlay_revision\":1", "\"overlay_revision\":2");
         r = b.seal(texts, s);
       }, "OverlayRevision"},
      {"catalog generation and base differ", [&](ReleaseBuilder& b, Release& r) {
         // Both values are wrong and the generation is reported, so it is checked before the base.
         // The base is filled in here because seal() would put the right one into an empty place.
         auto texts = b.artifact_texts();
         const std::string catalog(testing::kCatalogKey);
         replace_once(texts[catalog], "\"generation\":\"cn-futures-gen-1\"", "\"generation\":\"cn-futures-gen-2\"");
         replace_once(texts[catalog], "\"base_stable_set_sha256\":\"\"", "\"base_stable_set_sha256\":\"" + std::string(64, 'f') + "\"");
         r = b.seal(texts, s);
       }, "CoverageCatalogGeneration"},
      {"catalog in declared order", [&](ReleaseBuilder& b, Release& r) {
         // As for the overlay, a good build supplies the stable set identity, so member order is
         // the only difference.
         Release good = b.build(s);
         std::string entries;
         canonical::append_named_map(entries, b.catalog_entries,
                                     [](std::string& o, const CoverageEntry& e) { canonical::append_coverage_entry(o, e); });
         auto texts = b.artifact_texts();
         texts[std::string(testing::kCatalogKey)] =
             "{\"schema\":\"futures-per-symbol-coverage-v2\",\"generation\":\"cn-futures-gen-1\",\"base_stable_set_sha256\":\"" +
             good.payload.stable_set_sha256 + "\",\"entries\":" + entries + "}";
         r = b.seal(texts, s);
       }, "ObjectNotCanonical(\"" + std::string(testing::kCatalogKey) + "\")"},
      {"catalog entry with an extra member", [&](ReleaseBuilder& b, Release& r) {
         auto texts = b.artifact_texts();
         replace_once(texts[std::string(testing::kCatalogKey)], "\"completeness_proof_sha256\"", "\"a\":1,\"completeness_proof_sha256\"");
         r = b.seal(texts, s);
       }, ""},
      {"catalog entry under another key", [&](ReleaseBuilder& b, Release& r) {
         // The record moves to a key that its own canonical name contradicts. The edit is made in
         // the builder's records, so build() writes a canonical catalog around it, and the error
         // names the key rather than the record's canonical.
         auto e = b.catalog_entries.begin()->second;
         b.catalog_entries.erase(b.catalog_entries.begin());
         b.catalog_entries["future:XDCE:ZZ0000"] = e;
         r = b.build(s);
       }, "CoverageEntryInvalid(\"future:XDCE:ZZ0000\")"},
  };
  for (const Mutation& row : rows) {
    // A fresh builder and release for each row keep one row's edits from reaching the next.
    ReleaseBuilder b(12, 3);
    Release r = b.build(s);
    row.apply(b, r);
    std::string got = verification_outcome(r);
    expect_same_outcome_for_checked_artifacts(r, got, row.name);
    if (row.expected.empty()) {
      // Reader failures: the variant and the position; the wording is the reader's.
      EXPECT_TRUE(got.starts_with("Json(") && got.find(" at line 1 column ") != std::string::npos)
          << row.name << ": " << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.name;
    }
  }
}

TEST(ManifestVerification, ReaderFailuresNameTheirVariant) {
  // Rows whose expected text above is left to the reader: pin the variant.
  ReleaseBuilder b(4, 2);
  Release r = b.build(signer());
  Release trailing = r;
  trailing.manifest += "x";
  // Stricter than the table above: this also pins the reason given for the failure.
  EXPECT_TRUE(verification_outcome(trailing).starts_with("Json(\"trailing characters at line 1 column "));
  Release pad_sig = r;
  auto at = pad_sig.manifest.find("\"signature_base64url\":\"");
  // The 23 is the length of the search text, so the second search starts at the signature's first
  // character and finds its closing quote. The padding sign goes just before that quote, and the
  // signature characters themselves stay unchanged.
  auto end = pad_sig.manifest.find('"', at + 23);
  pad_sig.manifest.insert(end, "=");
  EXPECT_EQ(verification_outcome(pad_sig), "SignatureEncoding");
  // With no keys at all, the key named in the signature can't be found, which is a different
  // answer from a signature that doesn't match.
  EXPECT_EQ(verification_outcome(r, ExecutorKeySet{}), "SignatureKeyUnknown");
}

TEST(ManifestVerification, BucketSelection) {
  ReleaseBuilder b(200, 2);
  Release r = b.build(signer());
  // Only bucket 07 is fetched: the other 63 bucket artifacts may be absent.
  Release only7 = r;
  // Only bucket artifacts are removed. The overlay and the catalog must stay, because they are
  // read whatever the selection is.
  std::erase_if(only7.artifacts, [](const DecodedArtifact& a) {
    return a.reference.key.starts_with("futures-stable/") && a.reference.key != testing::bucket_key(7);
  });
  auto index = verify_market_manifest(only7.manifest, only7.artifacts, signer().key_set(), std::set<std::uint8_t>{7});
  ASSERT_TRUE(index) << render_authority_error(index.error());
  ASSERT_FALSE(index->instruments.empty());
  for (const auto& [canonical, resolved] : index->instruments) EXPECT_EQ(stable_bucket_of(canonical), 7) << canonical;
  // The same artifacts without a selection fail, and the error names bucket 0, the first one
  // missing.
  EXPECT_EQ(verification_outcome(only7), "ObjectMissing(\"" + testing::bucket_key(0) + "\")");

  // An instrument filed in bucket 07 that hashes elsewhere.
  const std::string stray = first_instrument_in(b, 9);
  ASSERT_FALSE(stray.empty());
  auto texts = b.artifact_texts();
  // The bucket is parsed, extended and written canonically again, so its form is right and only
  // the place of the added instrument is wrong.
  StableBucket bucket = parse_stable_bucket(testing::as_bytes(texts[testing::bucket_key(7)]), "k").value();
  bucket.instruments.emplace(stray, b.stable.at(stray));
  texts[testing::bucket_key(7)] = canonical_stable_bucket(bucket);
  Release strayed = b.seal(texts, signer());
  // Bucket 09 isn't read here, so the instrument's second copy can't be seen. The error must come
  // from hashing its name and getting 9 instead of 7.
  EXPECT_EQ(verification_outcome(strayed, signer().key_set(), std::set<std::uint8_t>{7}), "StableBucketIdentity(\"" + stray + "\")");
  // Without a selection the same instrument in two buckets is a conflict.
  EXPECT_EQ(verification_outcome(strayed), "InstrumentConflict(\"" + stray + "\")");

  // A selection holding 64, or an empty one, fails before any bucket is fetched.
  Release none = r;
  std::erase_if(none.artifacts, [](const DecodedArtifact& a) { return a.reference.key.starts_with("futures-stable/"); });
  // With all bucket artifacts gone, a later check of the selection would show up as ObjectMissing.
  // Buckets run from 0 to 63, so 64 is the first number outside, and the valid 7 beside it doesn't
  // help.
  EXPECT_EQ(verification_outcome(none, signer().key_set(), std::set<std::uint8_t>{7, 64}), "StableSetMismatch");
  // An empty set is not the same as no selection: no selection means all buckets, while an empty
  // set is refused.
  EXPECT_EQ(verification_outcome(none, signer().key_set(), std::set<std::uint8_t>{}), "StableSetMismatch");
}

TEST(ManifestVerification, OverlayResolutionRefusals) {
  const TestSigner& s = signer();
  struct Row {
    const char* name;
    // Edits the records before build(), so texts, references and signature all fit the edited
    // state and the failure comes from comparing the records with each other.
    std::function<void(ReleaseBuilder&)> edit;
    // Empty means success here, unlike in the mutation table, where it stands for a reader
    // failure.
    std::string expected;
  };
  const std::string first = testing::instrument_canonical(0);
  const std::string second = testing::instrument_canonical(1);
  const std::vector<Row> rows = {
      {"tombstone of an unknown instrument", [](ReleaseBuilder& b) {
         // The entry is a copy of a good one under a name that no stable bucket holds, so there is
         // nothing for the tombstone to remove.
         ActiveCoverage t = b.overlay_entries.begin()->second;
         t.canonical = "future:XDCE:ZZ9999";
         t.tombstone = true;
         b.overlay_entries[t.canonical] = t;
       }, "InstrumentTombstoneUnknown(\"future:XDCE:ZZ9999\")"},
      {"stable instrument the overlay leaves out", [&](ReleaseBuilder& b) {
         // Overlay and catalog agree with each other here. The stable record is left over once the
         // overlay has been walked, and that leftover is the mismatch.
         b.overlay_entries.erase(first);
         b.catalog_entries.erase(first);
       }, "CoverageCatalogMismatch"},
      {"tombstoned instrument keeps its catalog entry", [&](ReleaseBuilder& b) { b.overlay_entries[first].tombstone = true; },
       "CoverageCatalogMismatch"},
      {"tombstoned instrument without catalog entry", [&](ReleaseBuilder& b) {
         // Of 12 stable instruments 11 are resolved, and the catalog now lists 11 too. In the row
         // before, the entry was kept, so the catalog counted 12 and was refused.
         b.overlay_entries[first].tombstone = true;
         b.catalog_entries.erase(first);
       }, ""},
      {"overlay revision equal to the stable one", [&](ReleaseBuilder& b) { b.overlay_entries[first].revision = b.stable[first].revision; },
       "OverlayRevision"},
      {"overlay key differs from its canonical", [&](ReleaseBuilder& b) { b.overlay_entries[first].canonical = second; },
       "InstrumentIdentity(\"" + first + "\")"},
      {"catalog lists an object twice", [&](ReleaseBuilder& b) {
         // The object lists are compared with their repeats, so listing one object twice makes the
         // catalog's side one longer than the overlay's.
         auto& refs = b.catalog_entries[first].object_refs;
         refs.push_back(refs.front());
       }, "CoverageCatalogMismatch"},
      {"catalog misses the hot pack", [&](ReleaseBuilder& b) {
         // The row depends on instrument 4 having a hot pack; for one without, nothing would be
         // erased and the release would pass.
         const std::string hot = testing::instrument_canonical(4);
         auto& refs = b.catalog_entries[hot].object_refs;
         std::erase_if(refs, [](const ObjectRef& r) { return r.key.find("/hot/") != std::string::npos; });
       }, "CoverageCatalogMismatch"},
      {"object at the start with another first date", [&](ReleaseBuilder& b) {
         b.stable[first].sealed_objects.at("1m").front().first_trading_date = 20240103;
         // The catalog entry is rebuilt because it holds the digest of the stable record. With the
         // old entry that digest would fail first, with the same error kind, and the date rule
         // would go untested.
         b.catalog_entries[first] = ReleaseBuilder::entry_for(b.stable[first], b.overlay_entries[first]);
       }, "CoverageCatalogMismatch"},
      {"stable identity the catalog does not name", [&](ReleaseBuilder& b) { b.stable[first].source_start_reason = "history_source_start_verified"; },
       "CoverageCatalogMismatch"},
      {"current 1d object with a trading month", [&](ReleaseBuilder& b) {
         auto& o = b.overlay_entries[first].current_objects.at("1d").front();
         o.trading_month = "2401";
         b.catalog_entries[first] = ReleaseBuilder::entry_for(b.stable[first], b.overlay_entries[first]);
       }, "ObjectReferenceInvalid(\"futures/history/v1/objects/" + first + "/1.arrow\")"},
      {"instrument with nothing at all", [](ReleaseBuilder& b) {
         // No start time, no objects and no hot pack is a permitted state, and the coverage check
         // ends early for it. The overlay entry still needs a price mode, source contract and
         // selected dates, which it gets by copying another instrument's entry.
         StableInstrument s;
         s.canonical = "future:XDCE:QZ1";
         s.revision = 1;
         s.source_start_reason = "current_source_verified";
         ActiveCoverage a = b.overlay_entries.begin()->second;
         a.canonical = s.canonical;
         a.current_objects.clear();
         a.hot_pack.reset();
         b.stable[s.canonical] = s;
         b.overlay_entries[s.canonical] = a;
         b.catalog_entries[s.canonical] = ReleaseBuilder::entry_for(s, a);
       }, ""},
  };
  for (const Row& row : rows) {
    ReleaseBuilder b(12, 2);
    row.edit(b);
    Release r = b.build(s);
    EXPECT_EQ(verification_outcome(r), row.expected.empty() ? "ok" : row.expected) << row.name;
  }
}

TEST(ManifestVerification, AuthorityRequestCodesComeFirst) {
  ReleaseBuilder b(3, 2);
  Release r = b.build(signer());
  AuthorityRequest request{r.manifest, {}, signer().public_keys()};
  for (const DecodedArtifact& a : r.artifacts) request.artifacts.push_back(Artifact{a.reference, encode_base64_standard(a.bytes)});
  AuthorityRequest url_key = request;
  std::string url = url_key.public_keys.begin()->second;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  // An Ed25519 public key has 32 bytes, which is 43 base64 characters and one "=". Cutting there
  // makes the text differ from the standard form even if the key holds neither "+" nor "/".
  url_key.public_keys.begin()->second = url.substr(0, url.find('='));  // no padding
  EXPECT_EQ(handle_authority_request(url_key).error().code, "executor_key_invalid");
  AuthorityRequest bad_artifact = request;
  // One "=" too many breaks the encoding while the reference stays right, so the code comes from
  // decoding and not from verification.
  bad_artifact.artifacts.front().bytes_base64 += "=";
  EXPECT_EQ(handle_authority_request(bad_artifact).error().code, "executor_artifact_invalid");
  AuthorityRequest no_keys = request;
  // An empty key list is no malformed key. It passes the first step, and the code is therefore the
  // rendered verification error.
  no_keys.public_keys.clear();
  EXPECT_EQ(handle_authority_request(no_keys).error().code, "SignatureKeyUnknown");
}

// Any changed byte of the signed document or of a referenced artifact is
// refused, never accepted and never a crash.
TEST(ManifestVerification, EveryChangedByteIsRefused) {
  ReleaseBuilder b(6, 2);
  const Release r = b.build(signer());
  // The fixed seed changes the same bytes in each run, so the number printed with a failure is
  // enough to repeat it.
  std::uint32_t seed = 12345;
  // A linear congruential generator on wrapping 32-bit arithmetic. The comma operator steps the
  // seed and then yields its upper 24 bits, because the low bits of such a generator repeat after
  // a short period.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int i = 0; i < 120; ++i) {
    Release changed = r;
    if (i % 2 == 0) {
      // The mask lies between 1 and 255. A mask of 0 would leave the byte as it was, and the round
      // would wrongly expect a refusal.
      changed.manifest[next() % changed.manifest.size()] ^= static_cast<char>(1 + next() % 255);
    } else {
      DecodedArtifact& a = changed.artifacts[next() % changed.artifacts.size()];
      a.bytes[next() % a.bytes.size()] ^= static_cast<std::uint8_t>(1 + next() % 255);
    }
    // Which error appears depends on where the byte falls, so only success is ruled out.
    EXPECT_NE(verification_outcome(changed), "ok") << i;
  }
}

// The cache's entry point against the full one: changed bytes of the manifest,
// and artifacts changed together with their own references (so they still
// match them, as every artifact read back from the cache does), give the same
// outcome; an unchanged release the same index.
TEST(ManifestVerification, CheckedArtifactsGiveTheSameOutcomes) {
  ReleaseBuilder b(6, 2);
  const Release r = b.build(signer());
  expect_same_outcome_for_checked_artifacts(r, "ok", "unchanged");
  std::uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int i = 0; i < 120; ++i) {
    Release changed = r;
    if (i % 2 == 0) {
      changed.manifest[next() % changed.manifest.size()] ^= static_cast<char>(1 + next() % 255);
    } else {
      DecodedArtifact& a = changed.artifacts[next() % changed.artifacts.size()];
      a.bytes[next() % a.bytes.size()] ^= static_cast<std::uint8_t>(1 + next() % 255);
      // The artifact now matches its own reference again, and its length hasn't changed. The
      // signed manifest still holds the old digest, so the release must be refused even by the
      // entry point that doesn't hash the bytes.
      a.reference.sha256 = sha256_hex(std::span<const std::uint8_t>(a.bytes));
    }
    const std::string outcome = verification_outcome(changed);
    EXPECT_NE(outcome, "ok") << i;
    // Needed because the helper below returns silently when the precondition is broken; without
    // this check a round could pass without comparing anything.
    ASSERT_TRUE(artifacts_match_their_references(changed)) << i;
    expect_same_outcome_for_checked_artifacts(changed, outcome, std::to_string(i).c_str());
  }
}

TEST(ManifestVerification, ReleaseSignedByTheOpensslCommand) {
  testing::OpensslCliSigner cli;
  // A missing command fails the test instead of skipping it, so the check against a second signing
  // implementation can't drop out unnoticed.
  ASSERT_TRUE(cli.ok()) << "the openssl command is needed (scripts/install-deps.sh)";
  ReleaseBuilder b(30, 2);
  Release r = b.build(cli);
  EXPECT_EQ(verification_outcome(r, cli.key_set()), "ok");
  EXPECT_EQ(verification_outcome(r, signer().key_set()), "SignatureKeyUnknown");
  // The right key id with another signer's public key: the lookup succeeds and the signature check
  // itself must fail, unlike the unknown id just above.
  ExecutorKeySet wrong{{cli.key_id(), signer().public_key()}};
  EXPECT_EQ(verification_outcome(r, wrong), "SignatureInvalid");
}

}  // namespace
}  // namespace cme
