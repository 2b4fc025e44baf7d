// Pieces shared by the engine's signed documents (the futures client manifest
// and the web authority root): the signature envelope, object references and
// their check, request artifacts, the executor key set, the authority error
// with its rendering, and the signature check itself.
//
// The signed message is always the canonical text of the payload record
// (canonical_json.hpp); signatures are Ed25519 (ed25519.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ed25519.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

enum class AuthorityErrorKind : std::uint8_t {
  kJson,
  kCanonicalEncoding,
  kManifestSchema,
  kSignatureAlgorithm,
  kSignatureKeyUnknown,
  kSignatureEncoding,
  kSignatureInvalid,
  kObjectReferenceInvalid,
  kObjectMissing,
  kObjectBytesMismatch,
  kObjectShaMismatch,
  kObjectNotCanonical,
  kStableSetMismatch,
  kStableBucketSchema,
  kStableBucketIdentity,
  kOverlaySchema,
  kOverlayGeneration,
  kOverlayBaseMismatch,
  kOverlayRevision,
  kCoverageCatalogSchema,
  kCoverageCatalogGeneration,
  kCoverageCatalogBaseMismatch,
  kCoverageCatalogMismatch,
  kCoverageEntryInvalid,
  kInstrumentIdentity,
  kInstrumentConflict,
  kInstrumentTombstoneUnknown,
  kSourceCompatibilityInvalid,
  kAuthorityRevisionRollback,
  kAuthorityManifestFork,
  kStableInstrumentRevisionRollback,
  kStableInstrumentRevisionFork,
};

// The one error of manifest verification; `text` is used by the text variants.
struct AuthorityError {
  AuthorityErrorKind kind;
  std::string text;
  friend bool operator==(const AuthorityError&, const AuthorityError&) = default;
};

// The variant's name ("ManifestSchema").
std::string_view authority_error_name(AuthorityErrorKind kind);
// True for the variants that carry a text.
bool authority_error_has_text(AuthorityErrorKind kind);
// `Name` or `Name("text")` with `"`, `\` and control characters (C0, DEL, C1)
// escaped; the code the authority operation answers with.
std::string render_authority_error(const AuthorityError& error);

template <class T>
using AuthorityResult = std::expected<T, AuthorityError>;

// Strict record: object or array of the three strings.
struct SignatureEnvelope {
  std::string algorithm;
  std::string key_id;
  std::string signature_base64url;
  friend bool operator==(const SignatureEnvelope&, const SignatureEnvelope&) = default;
};

// Strict record: object or array [key, bytes, sha256].
struct ObjectRef {
  std::string key;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// Request record (open): object or array [reference, bytes_base64].
struct Artifact {
  ObjectRef reference;
  std::string bytes_base64;
};

struct DecodedArtifact {
  ObjectRef reference;
  std::vector<std::uint8_t> bytes;
};

// Key id -> 32-byte Ed25519 public key, ordered by key id.
using ExecutorKeySet = std::map<std::string, Ed25519PublicKey>;

Result<SignatureEnvelope> parse_signature_envelope(JsonRef v);
Result<ObjectRef> parse_object_ref(JsonRef v);
Result<Artifact> read_artifact(JsonRef v);
// A JSON array of artifacts, each in either form.
Result<std::vector<Artifact>> read_artifacts(JsonRef v);
// The `public_keys` member: an object of key id -> base64 text.
Result<std::map<std::string, std::string>> read_public_keys(JsonRef v);

// Canonical objects: envelope members `algorithm`, `key_id`,
// `signature_base64url`; reference members `bytes`, `key`, `sha256`.
JsonValue write_signature_envelope(const SignatureEnvelope& envelope);
JsonValue write_object_ref(const ObjectRef& ref);
// Sets the member `signature` of `object` to the envelope's object.
void write_signature_member(JsonValue& object, const SignatureEnvelope& envelope);

// Decodes every key (standard base64, padding required, exactly 32 bytes);
// the first failure gives "executor_key_invalid". Curve points are checked
// only when a key is used.
Result<ExecutorKeySet> check_executor_keys(const std::map<std::string, std::string>& keys);
// Decodes every artifact's `bytes_base64` (standard base64, padding required);
// the first failure gives "executor_artifact_invalid". Keeps request order.
Result<std::vector<DecodedArtifact>> decode_request_artifacts(const std::vector<Artifact>& artifacts);
// The key of `key_id` (exact match), or null.
const Ed25519PublicKey* find_executor_key(const ExecutorKeySet& keys, std::string_view key_id);

// The reference check: key not empty, not starting with "/", no ".." anywhere,
// bytes at least 1, sha256 exactly 64 lower-case hex characters; otherwise
// ObjectReferenceInvalid(key).
AuthorityResult<void> check_object_ref(const ObjectRef& ref);

// Checks `envelope` over `message` (the canonical payload text) in order:
// algorithm "Ed25519" (SignatureAlgorithm), known key id
// (SignatureKeyUnknown), key decodes as a point (SignatureEncoding),
// signature is unpadded URL-safe base64 of exactly 64 bytes
// (SignatureEncoding), Ed25519 verification (SignatureInvalid).
AuthorityResult<void> verify_document_signature(const SignatureEnvelope& envelope, const ExecutorKeySet& keys,
                                                std::string_view message);

// The bytes of the object `ref` names, from the artifacts by key: the
// reference check, then ObjectMissing, ObjectBytesMismatch (reference or
// length differ), ObjectShaMismatch.
AuthorityResult<std::vector<std::uint8_t>> fetch_referenced_object(
    const ObjectRef& ref, const std::map<std::string, DecodedArtifact, std::less<>>& artifacts_by_key);
// The same over artifacts held elsewhere; the bytes are viewed, not copied.
AuthorityResult<std::span<const std::uint8_t>> fetch_referenced_object(
    const ObjectRef& ref, const std::map<std::string_view, const DecodedArtifact*, std::less<>>& artifacts_by_key);

}  // namespace cme
