/*
 * Turns the JSON parts of a signed document into typed records, checks them, and writes them back
 * as JSON objects. The parse and read functions check only shape and type; key text and artifact
 * text then become bytes through base64 decoding. Signature verification picks its key from the
 * decoded key set, while object fetching ties a reference to artifact bytes by length and SHA-256.
 * Shape and decoding failures travel as Result errors, verification failures as AuthorityError
 * values. Nothing is remembered between calls.
 */
#include "signed_document.hpp"

#include <algorithm>

#include "base64.hpp"
#include "canonical_json.hpp"

namespace cme {

namespace {

// Indexed by the numeric value of AuthorityErrorKind, so order and length must match the enum
// exactly: value 7, kObjectReferenceInvalid, picks the eighth name. A kind inserted in one list
// alone would shift the names after it.
constexpr std::string_view kErrorNames[] = {
    "Json",
    "CanonicalEncoding",
    "ManifestSchema",
    "SignatureAlgorithm",
    "SignatureKeyUnknown",
    "SignatureEncoding",
    "SignatureInvalid",
    "ObjectReferenceInvalid",
    "ObjectMissing",
    "ObjectBytesMismatch",
    "ObjectShaMismatch",
    "ObjectNotCanonical",
    "StableSetMismatch",
    "StableBucketSchema",
    "StableBucketIdentity",
    "OverlaySchema",
    "OverlayGeneration",
    "OverlayBaseMismatch",
    "OverlayRevision",
    "CoverageCatalogSchema",
    "CoverageCatalogGeneration",
    "CoverageCatalogBaseMismatch",
    "CoverageCatalogMismatch",
    "CoverageEntryInvalid",
    "InstrumentIdentity",
    "InstrumentConflict",
    "InstrumentTombstoneUnknown",
    "SourceCompatibilityInvalid",
    "AuthorityRevisionRollback",
    "AuthorityManifestFork",
    "StableInstrumentRevisionRollback",
    "StableInstrumentRevisionFork",
};

// The position of a field in these lists is the index that decode_record hands to its callback,
// and also the field's place in the array form. Reordering a list means changing the matching
// callback too.
constexpr FieldSpec kEnvelopeFields[] = {{"algorithm"}, {"key_id"}, {"signature_base64url"}};
constexpr RecordShape kEnvelopeShape{"struct SignatureEnvelope", kEnvelopeFields, true};
constexpr FieldSpec kRefFields[] = {{"key"}, {"bytes"}, {"sha256"}};
constexpr RecordShape kRefShape{"struct ObjectRef", kRefFields, true};
// No third value here, unlike the two shapes above: an artifact may carry extra members, while the
// reference nested in it stays strict.
constexpr FieldSpec kArtifactFields[] = {{"reference"}, {"bytes_base64"}};
constexpr RecordShape kArtifactShape{"struct Artifact", kArtifactFields};

AuthorityError error(AuthorityErrorKind kind, std::string text = {}) { return AuthorityError{kind, std::move(text)}; }

}  // namespace

std::string_view authority_error_name(AuthorityErrorKind kind) { return kErrorNames[static_cast<std::size_t>(kind)]; }

// A new kind that carries text must be listed here; otherwise it falls to the default and
// rendering drops its text.
bool authority_error_has_text(AuthorityErrorKind kind) {
  switch (kind) {
    case AuthorityErrorKind::kJson:
    case AuthorityErrorKind::kCanonicalEncoding:
    case AuthorityErrorKind::kObjectReferenceInvalid:
    case AuthorityErrorKind::kObjectMissing:
    case AuthorityErrorKind::kObjectBytesMismatch:
    case AuthorityErrorKind::kObjectShaMismatch:
    case AuthorityErrorKind::kObjectNotCanonical:
    case AuthorityErrorKind::kStableBucketSchema:
    case AuthorityErrorKind::kStableBucketIdentity:
    case AuthorityErrorKind::kCoverageEntryInvalid:
    case AuthorityErrorKind::kInstrumentIdentity:
    case AuthorityErrorKind::kInstrumentConflict:
    case AuthorityErrorKind::kInstrumentTombstoneUnknown:
    case AuthorityErrorKind::kSourceCompatibilityInvalid:
    case AuthorityErrorKind::kStableInstrumentRevisionRollback:
    case AuthorityErrorKind::kStableInstrumentRevisionFork:
      return true;
    default:
      return false;
  }
}

std::string render_authority_error(const AuthorityError& e) {
  std::string out(authority_error_name(e.kind));
  if (!authority_error_has_text(e.kind)) return out;
  static const char* kHex = "0123456789abcdef";
  out += "(\"";
  for (std::size_t i = 0; i < e.text.size(); ++i) {
    const char c = e.text[i];
    // Comparisons and shifts below need the unsigned value; where char is signed, a byte such as
    // 0xC3 would be negative and count as less than 0x20.
    unsigned char u = static_cast<unsigned char>(c);
    // A C1 control (U+0080..U+009F, UTF-8 C2 80..C2 9F) is escaped as one
    // character, like the C0 ones.
    if (u == 0xC2 && i + 1 < e.text.size()) {
      const auto next = static_cast<unsigned char>(e.text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += "\\u{";
        out += kHex[next >> 4];
        out += kHex[next & 0xF];
        out += '}';
        // The second byte has been consumed; without this step it would be output again as a lone
        // continuation byte.
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

Result<SignatureEnvelope> parse_signature_envelope(JsonRef v) {
  SignatureEnvelope e;
  // Must follow the order of kEnvelopeFields, since the same index selects the field there and the
  // target here.
  std::string* members[] = {&e.algorithm, &e.key_id, &e.signature_base64url};
  auto st = decode_record(v, kEnvelopeShape, [&](std::size_t f, JsonRef x) { return assign(*members[f], read_text(x)); });
  if (!st) return std::unexpected(std::move(st.error()));
  return e;
}

// Accepts any text as key or hash; callers that rely on the reference need check_object_ref as
// well.
Result<ObjectRef> parse_object_ref(JsonRef v) {
  ObjectRef r;
  auto st = decode_record(v, kRefShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(r.key, read_text(x));
      case 1: return assign(r.bytes, read_u64(x));
      default: return assign(r.sha256, read_text(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

Result<Artifact> read_artifact(JsonRef v) {
  Artifact a;
  auto st = decode_record(v, kArtifactShape, [&](std::size_t f, JsonRef x) -> Status {
    return f == 0 ? assign(a.reference, parse_object_ref(x)) : assign(a.bytes_base64, read_text(x));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return a;
}

Result<std::vector<Artifact>> read_artifacts(JsonRef v) { return read_list(v, read_artifact); }

Result<std::map<std::string, std::string>> read_public_keys(JsonRef v) { return read_map(v, read_text); }

JsonValue write_signature_envelope(const SignatureEnvelope& e) {
  JsonValue o = JsonValue::object();
  o.set("algorithm", e.algorithm);
  o.set("key_id", e.key_id);
  o.set("signature_base64url", e.signature_base64url);
  return o;
}

// Members are set in alphabetical order, which differs from the key, bytes, sha256 order of the
// array form.
JsonValue write_object_ref(const ObjectRef& r) {
  JsonValue o = JsonValue::object();
  o.set("bytes", r.bytes);
  o.set("key", r.key);
  o.set("sha256", r.sha256);
  return o;
}

void write_signature_member(JsonValue& object, const SignatureEnvelope& envelope) {
  object.set("signature", write_signature_envelope(envelope));
}

Result<ExecutorKeySet> check_executor_keys(const std::map<std::string, std::string>& keys) {
  ExecutorKeySet out;
  for (const auto& [id, text] : keys) {
    auto bytes = decode_base64_standard(text);
    // The length must be checked before the copy, because the target array holds exactly 32 bytes.
    // One bad entry refuses the whole set; an empty map gives an empty set.
    if (!bytes || bytes->size() != 32) return fail("executor_key_invalid");
    Ed25519PublicKey k;
    std::copy(bytes->begin(), bytes->end(), k.begin());
    out.emplace(id, k);
  }
  return out;
}

Result<std::vector<DecodedArtifact>> decode_request_artifacts(const std::vector<Artifact>& artifacts) {
  std::vector<DecodedArtifact> out;
  out.reserve(artifacts.size());
  for (const Artifact& a : artifacts) {
    auto bytes = decode_base64_standard(a.bytes_base64);
    if (!bytes) return fail("executor_artifact_invalid");
    // The reference is carried along unchecked. Its claimed length and hash are first compared
    // with these bytes in fetch_from.
    out.push_back(DecodedArtifact{a.reference, std::move(*bytes)});
  }
  return out;
}

const Ed25519PublicKey* find_executor_key(const ExecutorKeySet& keys, std::string_view key_id) {
  // ExecutorKeySet uses the default comparator, which cannot look up a string_view, hence the
  // temporary string. The returned pointer refers into the set and lasts only as long as that
  // entry.
  auto it = keys.find(std::string(key_id));
  return it == keys.end() ? nullptr : &it->second;
}

AuthorityResult<void> check_object_ref(const ObjectRef& ref) {
  // The empty test comes first because front() needs at least one character. The search for ".."
  // is a plain substring match, so "futures/a..b" is refused too.
  bool ok = !ref.key.empty() && ref.key.front() != '/' && ref.key.find("..") == std::string::npos && ref.bytes >= 1 &&
            is_lower_hex_sha256(ref.sha256);
  if (!ok) return std::unexpected(error(AuthorityErrorKind::kObjectReferenceInvalid, ref.key));
  return {};
}

AuthorityResult<void> verify_document_signature(const SignatureEnvelope& envelope, const ExecutorKeySet& keys,
                                                std::string_view message) {
  if (envelope.algorithm != "Ed25519") return std::unexpected(error(AuthorityErrorKind::kSignatureAlgorithm));
  const Ed25519PublicKey* key = find_executor_key(keys, envelope.key_id);
  if (!key) return std::unexpected(error(AuthorityErrorKind::kSignatureKeyUnknown));
  if (!ed25519_public_key_decodes(*key)) return std::unexpected(error(AuthorityErrorKind::kSignatureEncoding));
  auto sig = decode_base64url_nopad(envelope.signature_base64url);
  // The size test guards the copy into the fixed 64-byte array. A bad key and a bad signature text
  // both report SignatureEncoding.
  if (!sig || sig->size() != 64) return std::unexpected(error(AuthorityErrorKind::kSignatureEncoding));
  Ed25519Signature s;
  std::copy(sig->begin(), sig->end(), s.begin());
  if (!ed25519_verify(*key, message, s)) return std::unexpected(error(AuthorityErrorKind::kSignatureInvalid));
  return {};
}

namespace {

AuthorityResult<std::span<const std::uint8_t>> fetch_from(const ObjectRef& ref, const DecodedArtifact* a) {
  if (a == nullptr) return std::unexpected(error(AuthorityErrorKind::kObjectMissing, ref.key));
  // Two claims are tested: the artifact's own reference must equal the requested one, and the real
  // byte count must fit it. A differing sha256 claim therefore gives ObjectBytesMismatch, not
  // ObjectShaMismatch.
  if (!(a->reference == ref) || a->bytes.size() != ref.bytes) {
    return std::unexpected(error(AuthorityErrorKind::kObjectBytesMismatch, ref.key));
  }
  // Reached only when the references agree, so a mismatch here means the content differs from what
  // both claim.
  if (sha256_hex(std::span<const std::uint8_t>(a->bytes)) != ref.sha256) {
    return std::unexpected(error(AuthorityErrorKind::kObjectShaMismatch, ref.key));
  }
  return std::span<const std::uint8_t>(a->bytes);
}

}  // namespace

AuthorityResult<std::vector<std::uint8_t>> fetch_referenced_object(
    const ObjectRef& ref, const std::map<std::string, DecodedArtifact, std::less<>>& artifacts_by_key) {
  if (auto st = check_object_ref(ref); !st) return std::unexpected(st.error());
  auto it = artifacts_by_key.find(ref.key);
  auto bytes = fetch_from(ref, it == artifacts_by_key.end() ? nullptr : &it->second);
  if (!bytes) return std::unexpected(bytes.error());
  // Copies the bytes, so the result does not depend on the map afterwards.
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

AuthorityResult<std::span<const std::uint8_t>> fetch_referenced_object(
    const ObjectRef& ref, const std::map<std::string_view, const DecodedArtifact*, std::less<>>& artifacts_by_key) {
  if (auto st = check_object_ref(ref); !st) return std::unexpected(st.error());
  auto it = artifacts_by_key.find(ref.key);
  // A null pointer stored in the map is reported as ObjectMissing, just like an absent key. The
  // returned span stays valid only while the artifact's byte vector is alive and unchanged.
  return fetch_from(ref, it == artifacts_by_key.end() ? nullptr : it->second);
}

}  // namespace cme
