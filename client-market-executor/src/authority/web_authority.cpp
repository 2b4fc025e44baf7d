/*
 * Verifies a signed web authority and turns it into an index, instrument metadata and a share of
 * the rules text. The root must be byte for byte its own canonical form, and its signature is
 * checked before any artifact is looked up. Artifacts are then matched by key, size and digest,
 * the rules and calendar are loaded, and the index manifest is verified and compared with the
 * metadata. Two steps change process-wide stores: registering the rules text midway and binding
 * catalog entries at the end. The writers at the bottom build the JSON answer.
 */
#include "authority/web_authority.hpp"

#include <algorithm>

#include "authority/canonical_records.hpp"
#include "authority/futures_manifest.hpp"
#include "authority/manifest_verification.hpp"
#include "authority/resolved_index.hpp"
#include "base64.hpp"
#include "canonical_json.hpp"
#include "derive/session/session_engine.hpp"
#include "ed25519.hpp"

namespace cme {

namespace {

// The position of a name here is the field number switched on in parse_body, so both must be
// reordered together; the same holds for the root and metadata tables and their readers.
constexpr FieldSpec kBodyFields[] = {{"schema"},   {"revision"}, {"previous_sha256"}, {"source_manifest_sha256"},
                                     {"index"},    {"metadata"}, {"rules"},           {"calendar"}};
constexpr RecordShape kBodyShape{"struct WebAuthorityBody", kBodyFields, true};
constexpr FieldSpec kRootFields[] = {{"payload"}, {"signature"}};
constexpr RecordShape kRootShape{"struct SignedWebAuthority", kRootFields, true};
constexpr FieldSpec kMetadataFields[] = {{"schema"}, {"source_manifest_sha256"}, {"instruments"}};
constexpr RecordShape kMetadataShape{"struct Metadata", kMetadataFields, true};

constexpr std::string_view kWebPrefix = "futures/web-v2/";
constexpr std::string_view kObjectPrefixes[] = {"futures/history/v1/objects/", "futures/web-v2/objects/"};
constexpr std::string_view kHotPrefixes[] = {"futures/history/v1/hot/", "futures/web-v2/hot/"};

struct MetadataDocument {
  std::string schema;
  std::string source_manifest_sha256;
  std::map<std::string, WebInstrumentMetadata> instruments;
};

Result<WebAuthorityBody> parse_body(JsonRef v) {
  WebAuthorityBody b;
  auto st = decode_record(v, kBodyShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(b.schema, read_text(x));
      case 1: return assign(b.revision, read_u64(x));
      case 2: return assign(b.previous_sha256, read_text(x));
      case 3: return assign(b.source_manifest_sha256, read_text(x));
      case 4: return assign(b.index, parse_object_ref(x));
      case 5: return assign(b.metadata, parse_object_ref(x));
      case 6: return assign(b.rules, parse_object_ref(x));
      // Takes field 7, the calendar; a field added to the table would also land here unless it
      // gets its own case.
      default: return assign(b.calendar, parse_object_ref(x));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return b;
}

Result<MetadataDocument> parse_metadata(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return std::unexpected(doc.error());
  MetadataDocument m;
  auto st = decode_record(doc->root(), kMetadataShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(m.schema, read_text(x));
      case 1: return assign(m.source_manifest_sha256, read_text(x));
      default: return assign(m.instruments, read_map(x, read_web_instrument_metadata));
    }
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return m;
}

// The prefix alone is not enough: "futures/web-v2/../x" starts correctly and is refused for its
// "..". Zero-length objects are refused too.
bool web_reference_ok(const ObjectRef& r) {
  return r.key.starts_with(kWebPrefix) && r.key.find("..") == std::string::npos && r.bytes > 0 &&
         is_lower_hex_sha256(r.sha256);
}

bool has_prefix(std::string_view key, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return key.starts_with(p); });
}

// Covers sealed objects, live objects and the optional hot pack of every instrument; one key
// outside the accepted prefixes fails the whole index. An instrument without objects or hot pack
// passes.
bool history_namespaces_ok(const ResolvedAuthorityIndex& index) {
  auto objects_ok = [](const SealedObjectMap& map) {
    for (const auto& [period, list] : map) {
      for (const HistoryObject& o : list) {
        if (!has_prefix(o.key, kObjectPrefixes)) return false;
      }
    }
    return true;
  };
  for (const auto& [canonical, r] : index.instruments) {
    if (!objects_ok(r.stable.sealed_objects) || !objects_ok(r.active.current_objects)) return false;
    if (r.active.hot_pack && !has_prefix(r.active.hot_pack->key, kHotPrefixes)) return false;
  }
  return true;
}

// A string member of a catalog entry object, or none.
std::optional<std::string> entry_text(const JsonValue& entry, std::string_view name) {
  // Expects an object, which the caller checks first. A member of another type counts as absent,
  // the same as a missing one.
  const auto& members = entry.as_object();
  auto it = members.find(name);
  if (it == members.end() || it->second.type() != JsonType::kString) return std::nullopt;
  return it->second.as_string();
}

// Binding problems do not fail the verification; they come back as canonicals in metadata key
// order.
std::vector<std::string> bind_catalog_entries(const std::map<std::string, WebInstrumentMetadata>& instruments) {
  std::vector<std::string> warnings;
  for (const auto& [canonical, meta] : instruments) {
    if (!meta.catalog_entry || meta.catalog_entry->is_null()) continue;
    std::optional<std::string> profile, listing, id;
    if (meta.catalog_entry->is_object()) {
      profile = entry_text(*meta.catalog_entry, "session_profile_id");
      listing = entry_text(*meta.catalog_entry, "listing_date");
      id = entry_text(*meta.catalog_entry, "instrument_id");
    }
    // An entry lacking either text, or one that is not an object, asks for no binding and is
    // skipped without a warning.
    if (!listing || !profile) continue;
    // The identity test comes first, so an entry naming another instrument never reaches the
    // store. A missing id leads to a warning as well.
    if (id && *id == canonical && bind_catalog_profile(canonical, *profile, *listing)) continue;
    // The limit caps the list alone; later entries are still bound after it is full.
    if (warnings.size() < kCatalogBindingWarningLimit) warnings.push_back(canonical);
  }
  return warnings;
}

}  // namespace

Result<SignedWebAuthority> parse_signed_web_authority(JsonRef v) {
  SignedWebAuthority r;
  auto st = decode_record(v, kRootShape, [&](std::size_t f, JsonRef x) -> Status {
    return f == 0 ? assign(r.payload, parse_body(x)) : assign(r.signature, parse_signature_envelope(x));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

// Members are written in alphabetical order without spaces. The result is compared with the
// received bytes and is also the signed message, so any change in order or spelling makes existing
// roots fail.
std::string canonical_web_authority_body(const WebAuthorityBody& b) {
  using namespace canonical;
  std::string out = "{\"calendar\":";
  append_object_ref(out, b.calendar);
  out += ",\"index\":";
  append_object_ref(out, b.index);
  out += ",\"metadata\":";
  append_object_ref(out, b.metadata);
  out += ",\"previous_sha256\":";
  append_string(out, b.previous_sha256);
  out += ",\"revision\":";
  out += std::to_string(b.revision);
  out += ",\"rules\":";
  append_object_ref(out, b.rules);
  out += ",\"schema\":";
  append_string(out, b.schema);
  out += ",\"source_manifest_sha256\":";
  append_string(out, b.source_manifest_sha256);
  out += '}';
  return out;
}

// Verification assembles this same text itself because it needs the offset where the payload ends;
// the two must stay in step.
std::string canonical_signed_web_authority(const SignedWebAuthority& r) {
  std::string out = "{\"payload\":";
  out += canonical_web_authority_body(r.payload);
  out += ",\"signature\":";
  canonical::append_envelope(out, r.signature);
  out += '}';
  return out;
}

// The returned span points into the artifact list and is valid only while that list is alive and
// unchanged.
Result<std::span<const std::uint8_t>> find_web_artifact(const std::vector<DecodedArtifact>& artifacts,
                                                        const ObjectRef& wanted) {
  auto same_key = [&](const DecodedArtifact& a) { return a.reference.key == wanted.key; };
  auto it = std::find_if(artifacts.begin(), artifacts.end(), same_key);
  if (it == artifacts.end()) return fail("web_authority_artifact_missing");
  // A second artifact with the wanted key is refused even if its bytes are identical, so the
  // choice never depends on list order.
  if (std::find_if(std::next(it), artifacts.end(), same_key) != artifacts.end()) {
    return fail("web_authority_artifact_mismatch");
  }
  // The artifact's declared size and digest are checked, then its real bytes. The hash comes last,
  // so it is computed only once all cheaper comparisons have passed.
  if (it->reference.bytes != wanted.bytes || it->reference.sha256 != wanted.sha256 ||
      it->bytes.size() != wanted.bytes || sha256_hex(std::span<const std::uint8_t>(it->bytes)) != wanted.sha256) {
    return fail("web_authority_artifact_mismatch");
  }
  return std::span<const std::uint8_t>(it->bytes);
}

// The first failing step decides the error code, so moving a step can change what callers see for
// an input with several faults.
Result<VerifiedWebAuthority> verify_web_authority(const WebAuthorityInput& in) {
  // 1. Read.
  auto doc = JsonDocument::parse(in.root_json, JsonSource::kDocument);
  if (!doc) return fail("web_authority_json_invalid");
  auto root = parse_signed_web_authority(doc->root());
  // Shape errors give the same code as unparsable text; the detailed error is dropped.
  if (!root) return fail("web_authority_json_invalid");
  const WebAuthorityBody& body = root->payload;
  // 2. Field rules.
  if (body.schema != kWebAuthoritySchema || body.revision == 0 || !is_lower_hex_sha256(body.previous_sha256) ||
      !is_lower_hex_sha256(body.source_manifest_sha256) || root->signature.algorithm != "Ed25519") {
    return fail("web_authority_root_invalid");
  }
  // 3. Canonical root, written once; its payload part is the signed message (8).
  std::string canonical_root = "{\"payload\":";
  canonical_root += canonical_web_authority_body(body);
  // Marks the end of the body inside the full text, so the signed part can be cut out later
  // without writing it again.
  const std::size_t payload_end = canonical_root.size();
  canonical_root += ",\"signature\":";
  canonical::append_envelope(canonical_root, root->signature);
  canonical_root += '}';
  // Extra whitespace, reordered members or a different spelling of a value all fail here, even if
  // the parsed content is the same.
  if (canonical_root != in.root_json) return fail("web_authority_root_invalid");
  // 4. References.
  for (const ObjectRef* r : {&body.index, &body.metadata, &body.rules, &body.calendar}) {
    if (!web_reference_ok(*r)) return fail("web_authority_root_invalid");
  }
  // 5-9. Key, signature text, key point, signature.
  const Ed25519PublicKey* key = find_executor_key(in.keys, root->signature.key_id);
  if (!key) return fail("web_authority_key_unknown");
  auto sig = decode_base64url_nopad(root->signature.signature_base64url);
  if (!sig) return fail("web_authority_signature_invalid");
  if (!ed25519_public_key_decodes(*key)) return fail("web_authority_key_invalid");
  // The opening {"payload": is 11 characters long. With a body of 500 characters payload_end is
  // 511, and the view covers the 500 from offset 11, without the signature.
  std::string_view message = std::string_view(canonical_root).substr(11, payload_end - 11);
  // Must precede the copy, which writes as many bytes as were decoded into the fixed-size
  // signature.
  if (sig->size() != 64) return fail("web_authority_signature_invalid");
  Ed25519Signature s;
  std::copy(sig->begin(), sig->end(), s.begin());
  if (!ed25519_verify(*key, message, s)) return fail("web_authority_signature_invalid");
  // 10. Metadata.
  auto metadata_bytes = find_web_artifact(in.artifacts, body.metadata);
  // Lookup failures pass through with their own code, missing or mismatch, while unreadable
  // metadata gets a code of its own below.
  if (!metadata_bytes) return std::unexpected(metadata_bytes.error());
  auto metadata = parse_metadata(*metadata_bytes);
  if (!metadata) return fail("web_authority_metadata_invalid");
  // 11. Index, rules, calendar.
  auto index_bytes = find_web_artifact(in.artifacts, body.index);
  if (!index_bytes) return std::unexpected(index_bytes.error());
  std::string index_text(reinterpret_cast<const char*>(index_bytes->data()), index_bytes->size());
  auto rules_bytes = find_web_artifact(in.artifacts, body.rules);
  if (!rules_bytes) return std::unexpected(rules_bytes.error());
  auto calendar_bytes = find_web_artifact(in.artifacts, body.calendar);
  if (!calendar_bytes) return std::unexpected(calendar_bytes.error());
  // Rules and calendar are views of the artifact bytes, not copies; the store makes its own copy
  // of the rules on registration.
  std::string_view rules_text(reinterpret_cast<const char*>(rules_bytes->data()), rules_bytes->size());
  std::string_view calendar_text(reinterpret_cast<const char*>(calendar_bytes->data()), calendar_bytes->size());
  // 12. Session engine; 13. the rules text is registered from here on.
  auto engine = load_session_engine(rules_text, calendar_text);
  if (!engine) return fail("web_authority_rules_invalid");
  // Done only after the engine accepted the text. If a later step fails, this local share is
  // dropped, but the text can remain stored until a registration of a new text purges it.
  auto shared_rules = register_rule_text(rules_text);
  if (!shared_rules) return std::unexpected(shared_rules.error());
  // 14. Assets.
  if (body.rules.sha256 != engine->identity.rules_sha256 || body.calendar.sha256 != engine->identity.calendar_sha256 ||
      metadata->schema != kWebMetadataSchema || metadata->source_manifest_sha256 != body.source_manifest_sha256) {
    // Ties the loaded engine to the digests in the signed root, and the metadata to the same
    // source manifest as the root.
    return fail("web_authority_assets_mismatch");
  }
  // 15. Bucket filter.
  if (in.stable_bucket_ids) {
    // Uses the same selection that is passed to the index verification below. Without it a
    // restricted run would compare a partial index with full metadata and fail on the count.
    std::erase_if(metadata->instruments,
                  [&](const auto& e) { return !in_bucket_selection(in.stable_bucket_ids, e.first); });
  }
  // 16. Index manifest.
  auto index = verify_market_manifest(index_text, in.artifacts, in.keys, in.stable_bucket_ids);
  // The prefix keeps the index's own error visible behind this step's code.
  if (!index) return fail("web_authority_index:" + render_authority_error(index.error()));
  // 17. Index binding.
  bool bound = index->release_revision == body.revision && index->rule_sha256 == body.rules.sha256 &&
               index->calendar_sha256 == body.calendar.sha256 &&
               index->instruments.size() == metadata->instruments.size();
  if (bound) {
    // Equal sizes were checked above, so this iterator cannot pass the end while walking beside
    // the index. Index keys A, C against metadata keys A, B have the same count but fail at the
    // second pair.
    auto m = metadata->instruments.begin();
    for (const auto& [canonical, resolved] : index->instruments) {
      // The key is compared with the canonical inside the record too, so a record filed under
      // another instrument's key is refused.
      if (m->first != canonical || m->second.canonical != canonical ||
          (m->second.instrument_kind != "continuous" && m->second.instrument_kind != "month")) {
        bound = false;
        break;
      }
      ++m;
    }
  }
  if (!bound) return fail("web_authority_index_binding_invalid");
  // 18. History namespaces.
  if (!history_namespaces_ok(*index)) return fail("web_authority_history_namespace_invalid");
  // 19. Catalog bindings; 20. identity.
  VerifiedWebAuthority out;
  // Runs after the last check that can refuse, so a rejected authority binds nothing. It also has
  // to come before the metadata instruments are moved out below.
  out.catalog_binding_warnings = bind_catalog_entries(metadata->instruments);
  out.body = body;
  // Covers the full root text with its signature, not just the signed body.
  out.root_sha256 = sha256_hex(in.root_json);
  out.index = std::move(*index);
  out.instruments = std::move(metadata->instruments);
  // While the caller keeps this share, the store cannot purge the text.
  out.rules_text = std::move(*shared_rules);
  return out;
}

JsonValue write_web_authority_body(const WebAuthorityBody& b) {
  JsonValue o = JsonValue::object();
  o.set("calendar", write_object_ref(b.calendar));
  o.set("index", write_object_ref(b.index));
  o.set("metadata", write_object_ref(b.metadata));
  o.set("previous_sha256", b.previous_sha256);
  o.set("revision", b.revision);
  o.set("rules", write_object_ref(b.rules));
  o.set("schema", b.schema);
  o.set("source_manifest_sha256", b.source_manifest_sha256);
  return o;
}

JsonValue write_web_authority_response(VerifiedWebAuthority&& verified) {
  // Taking the record into a local frees it on return, once the answer has been built.
  VerifiedWebAuthority v = std::move(verified);
  JsonValue out = JsonValue::object();
  // With no warnings the member is left out, not written as an empty list.
  if (!v.catalog_binding_warnings.empty()) {
    JsonValue warnings = JsonValue::array();
    for (const std::string& w : v.catalog_binding_warnings) warnings.push_back(w);
    out.set("catalog_binding_warnings", std::move(warnings));
  }
  out.set("index", resolved_authority_index_value(v.index));
  out.set("instruments", write_web_instruments(v.instruments));
  // Writes the body alone; neither the signature nor the rules text is part of the answer.
  out.set("root", write_web_authority_body(v.body));
  out.set("root_sha256", v.root_sha256);
  return out;
}

}  // namespace cme
