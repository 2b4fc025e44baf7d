/*
 * Hands each manifest record to the engine's own parser and returns the result unchanged, errors
 * included. The object reference list runs the single-reference parser on each element, so an
 * entry meets the same rules in either form.
 */
#include "backend/remote_history/manifest_readers.hpp"

namespace orv::remote {

cme::Result<cme::ManifestPayload> read_manifest_payload(cme::JsonRef v) { return cme::parse_manifest_payload(v); }
cme::Result<cme::SignatureEnvelope> read_signature_envelope(cme::JsonRef v) {
  return cme::parse_signature_envelope(v);
}
cme::Result<cme::ObjectRef> read_object_ref(cme::JsonRef v) { return cme::parse_object_ref(v); }
cme::Result<std::vector<cme::ObjectRef>> read_object_ref_list(cme::JsonRef v) {
  return cme::read_list(v, [](cme::JsonRef e) { return cme::parse_object_ref(e); });
}
cme::Result<std::vector<cme::SourceCompatibility>> read_source_compatibility_list(cme::JsonRef v) {
  return cme::read_source_compatibility(v);
}

}  // namespace orv::remote
