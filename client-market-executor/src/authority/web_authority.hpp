// The signed web authority root: a document binding a web release to four
// artifacts by exact bytes (the signed futures client manifest of its index,
// the instrument metadata, the rules text and the calendar text), and its
// verification into a VerifiedWebAuthority.
//
// Verification registers the rules text in the rules text store and makes the
// catalog bindings its metadata asks for; both stay whatever happens to the
// verified authority afterwards (also when it is not installed, or its
// install is refused). The key set is the caller's trust anchor, as for
// manifest verification.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "authority/overlay_resolution.hpp"
#include "authority/rule_stores.hpp"
#include "authority/web_instrument_metadata.hpp"
#include "authority_index_records.hpp"
#include "json_value.hpp"
#include "signed_document.hpp"

namespace cme {

inline constexpr std::string_view kWebAuthoritySchema = "cn-futures-web-authority-v2";
inline constexpr std::string_view kWebMetadataSchema = "cn-futures-web-metadata-v2";
inline constexpr std::size_t kCatalogBindingWarningLimit = 16;

struct WebAuthorityBody {
  std::string schema;
  std::uint64_t revision = 0;
  std::string previous_sha256;
  std::string source_manifest_sha256;
  ObjectRef index;
  ObjectRef metadata;
  ObjectRef rules;
  ObjectRef calendar;
  friend bool operator==(const WebAuthorityBody&, const WebAuthorityBody&) = default;
};

struct SignedWebAuthority {
  WebAuthorityBody payload;
  SignatureEnvelope signature;
};

struct VerifiedWebAuthority {
  WebAuthorityBody body;
  std::string root_sha256;
  ResolvedAuthorityIndex index;
  std::map<std::string, WebInstrumentMetadata> instruments;  // after the bucket filter
  std::vector<std::string> catalog_binding_warnings;         // at most 16, canonical order
  SharedRuleText rules_text;                                 // shared with the rules text store
};

// What the dispatcher hands over: the root text, the decoded artifacts, the
// decoded key set and the optional bucket selection.
struct WebAuthorityInput {
  std::string_view root_json;
  const std::vector<DecodedArtifact>& artifacts;
  const ExecutorKeySet& keys;
  const BucketSelection& stable_bucket_ids;
};

// Strict readers of the root and its body (object or positional array).
Result<SignedWebAuthority> parse_signed_web_authority(JsonRef v);
// The canonical text of the body (the signed message) and of the whole root.
std::string canonical_web_authority_body(const WebAuthorityBody& body);
std::string canonical_signed_web_authority(const SignedWebAuthority& root);

// The bytes of the one artifact with the wanted key: "web_authority_artifact_missing",
// or "web_authority_artifact_mismatch" for a second artifact with that key
// (even an identical one) or a reference, length or digest that differs.
Result<std::span<const std::uint8_t>> find_web_artifact(const std::vector<DecodedArtifact>& artifacts,
                                                        const ObjectRef& wanted);

// Verifies the root, its signature, its artifacts and its index manifest.
// Codes, in the order of the checks: "web_authority_json_invalid",
// "web_authority_root_invalid", "web_authority_encoding_invalid",
// "web_authority_key_unknown", "web_authority_signature_invalid",
// "web_authority_key_invalid", the artifact codes,
// "web_authority_metadata_invalid", "web_authority_rules_invalid",
// "derived_rule_store_unavailable", "web_authority_assets_mismatch",
// "web_authority_index:" + the manifest failure as `authority` renders it,
// "web_authority_index_binding_invalid", "web_authority_history_namespace_invalid".
// Catalog bindings that cannot be made become warnings, never failures.
Result<VerifiedWebAuthority> verify_web_authority(const WebAuthorityInput& input);

// The `web_authority` answer without install: `catalog_binding_warnings`
// (only when not empty), `index`, `instruments`, `root`, `root_sha256`.
JsonValue write_web_authority_response(VerifiedWebAuthority&& verified);

// The eight body members as an answer object (references as objects).
JsonValue write_web_authority_body(const WebAuthorityBody& body);

}  // namespace cme
