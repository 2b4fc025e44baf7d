// The signed futures client manifest: its payload and stable bucket records,
// their strict readers and canonical texts, and the rules of its stable
// instruments and source compatibility edges.
//
// Every reader refuses unknown, repeated and missing members and also reads
// the positional array form; the canonical texts are those of
// authority/canonical_records.hpp, so a document is accepted only when its
// bytes equal the text written back from what was read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authority_index_records.hpp"
#include "json_reader.hpp"
#include "manifest_records.hpp"
#include "signed_document.hpp"

namespace cme {

inline constexpr std::string_view kManifestSchema = "futures-client-manifest-v2";
inline constexpr std::string_view kStableBucketSchema = "futures-stable-bucket-v2";
inline constexpr std::size_t kStableBucketCount = 64;

struct ManifestPayload {
  std::string schema;
  std::string generation;
  std::uint64_t release_revision = 0;
  std::string through_trading_date;
  std::string stable_set_sha256;
  std::vector<ObjectRef> stable_buckets;
  ObjectRef active_overlay;
  ObjectRef per_symbol_coverage_catalog;
  std::string market_profile_sha256;
  std::string rule_sha256;
  std::string calendar_sha256;
  std::string derivation_graph_sha256;
  std::string engine_abi;
  std::string previous_manifest_sha256;
  std::vector<SourceCompatibility> source_compatibility;
  friend bool operator==(const ManifestPayload&, const ManifestPayload&) = default;
};

struct SignedMarketManifest {
  ManifestPayload payload;
  SignatureEnvelope signature;
};

struct StableBucket {
  std::string schema;
  std::string bucket;  // two ASCII digits when valid
  std::map<std::string, StableInstrument> instruments;
};

// Strict readers (object or positional array).
Result<ManifestPayload> parse_manifest_payload(JsonRef v);
Result<SignedMarketManifest> parse_signed_market_manifest(JsonRef v);

// The signed message: the canonical text of the payload.
std::string canonical_manifest_payload(const ManifestPayload& payload);
// The canonical text of the whole document: `payload`, then `signature`.
std::string canonical_signed_manifest(const SignedMarketManifest& manifest);
std::string canonical_stable_bucket(const StableBucket& bucket);
// The canonical text of one stable instrument; its digest is the stable
// instrument identity the coverage catalog names.
std::string canonical_stable_instrument(const StableInstrument& instrument);

// A valid edge: the id, the seven contract members and `engine_abi` not
// empty, the three identities 64 lower-case hex; else
// SourceCompatibilityInvalid(edge_id).
AuthorityResult<void> check_source_compatibility(const SourceCompatibility& edge);

// sha256_hex of the canonical array of the references sorted by key.
std::string compute_stable_set_identity(const std::vector<ObjectRef>& stable_buckets);

// The bucket number a stable bucket key names in its second "/" segment: two
// characters reading as an unsigned decimal ("07", "+7") not above 63; none
// otherwise (the caller's StableSetMismatch).
std::optional<std::uint8_t> stable_bucket_number_of_key(std::string_view key);

// The low six bits of byte 3 of the SHA-256 digest of the canonical id.
std::uint8_t stable_bucket_of(std::string_view canonical);

// Reads a stable bucket artifact: Json(message) when unreadable,
// ObjectNotCanonical(key) when its bytes differ from its canonical text.
AuthorityResult<StableBucket> parse_stable_bucket(std::span<const std::uint8_t> bytes, std::string_view key);

// Schema and bucket identity of a read bucket whose reference key is `key`
// and names bucket `number`: StableBucketSchema(schema found), then
// StableBucketIdentity(key) for a `bucket` that is not two digits, that the
// key does not hold as "/<bucket>/", that differs from `number`, or a number
// already in `loaded`. On success `number` is added to `loaded`.
AuthorityResult<void> check_stable_bucket_identity(const StableBucket& bucket, std::string_view key,
                                                   std::uint8_t number, std::vector<bool>& loaded);

// The validity rules of a stable instrument filed under `key`:
// InstrumentIdentity(key), or the first failing history object's
// ObjectReferenceInvalid(object key).
AuthorityResult<void> check_stable_instrument(std::string_view key, const StableInstrument& instrument);

// Whether a date text has the form DDDD-DD-DD.
bool is_date_text(std::string_view text);

}  // namespace cme
