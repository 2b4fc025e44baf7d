// Readers of the signed futures manifest records as the bootstrap downloads
// them. The records are the engine's own (`ManifestPayload`,
// `SignatureEnvelope`, `ObjectRef`, `SourceCompatibility`) and so are their
// strict readers: unknown members refused with the expected names, duplicates
// and missing members named, the positional array form accepted, integers
// non-negative and within 64 bits. No reader judges a value; the engine's
// verification does.
#pragma once

#include <vector>

#include "authority/futures_manifest.hpp"
#include "json_reader.hpp"
#include "manifest_records.hpp"
#include "signed_document.hpp"

namespace orv::remote {

cme::Result<cme::ManifestPayload> read_manifest_payload(cme::JsonRef v);
cme::Result<cme::SignatureEnvelope> read_signature_envelope(cme::JsonRef v);
cme::Result<cme::ObjectRef> read_object_ref(cme::JsonRef v);
cme::Result<std::vector<cme::ObjectRef>> read_object_ref_list(cme::JsonRef v);
cme::Result<std::vector<cme::SourceCompatibility>> read_source_compatibility_list(cme::JsonRef v);

}  // namespace orv::remote
