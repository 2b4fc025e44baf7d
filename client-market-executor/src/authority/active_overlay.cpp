#include "authority/active_overlay.hpp"

#include "authority/authority_failure.hpp"
#include "authority/canonical_records.hpp"
#include "json_reader.hpp"

namespace cme {

namespace {

constexpr FieldSpec kOverlayFields[] = {{"schema"},
                                        {"generation"},
                                        {"overlay_revision"},
                                        {"base_stable_set_sha256"},
                                        {"previous_manifest_sha256"},
                                        {"instruments"}};
constexpr RecordShape kOverlayShape{"struct ActiveOverlay", kOverlayFields, true};


}  // namespace

std::string canonical_active_overlay(const ActiveOverlay& o) {
  using namespace canonical;
  std::string out;
  out.reserve(1024 + o.instruments.size() * 1024);
  out += "{\"base_stable_set_sha256\":";
  append_string(out, o.base_stable_set_sha256);
  out += ",\"generation\":";
  append_string(out, o.generation);
  out += ",\"instruments\":";
  append_named_map(out, o.instruments, [](std::string& s, const ActiveCoverage& a) { append_active_coverage(s, a); });
  out += ",\"overlay_revision\":";
  out += std::to_string(o.overlay_revision);
  out += ",\"previous_manifest_sha256\":";
  append_string(out, o.previous_manifest_sha256);
  out += ",\"schema\":";
  append_string(out, o.schema);
  out += '}';
  return out;
}

AuthorityResult<ActiveOverlay> decode_active_overlay(std::span<const std::uint8_t> bytes, std::string_view overlay_key) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return authority_failure(AuthorityErrorKind::kJson, doc.error().detail);
  ActiveOverlay o;
  auto st = decode_record(doc->root(), kOverlayShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(o.schema, read_text(x));
      case 1: return assign(o.generation, read_text(x));
      case 2: return assign(o.overlay_revision, read_u64(x));
      case 3: return assign(o.base_stable_set_sha256, read_text(x));
      case 4: return assign(o.previous_manifest_sha256, read_text(x));
      default: return assign(o.instruments, read_map(x, read_active_coverage));
    }
  });
  if (!st) return authority_failure(AuthorityErrorKind::kJson, st.error().detail);
  if (canonical_active_overlay(o) != text) {
    return authority_failure(AuthorityErrorKind::kObjectNotCanonical, std::string(overlay_key));
  }
  return o;
}

AuthorityResult<void> check_overlay_header(const ActiveOverlay& o, const ManifestPayload& p) {
  if (o.schema != kActiveOverlaySchema) return authority_failure(AuthorityErrorKind::kOverlaySchema);
  if (o.generation != p.generation) return authority_failure(AuthorityErrorKind::kOverlayGeneration);
  if (o.base_stable_set_sha256 != p.stable_set_sha256) {
    return authority_failure(AuthorityErrorKind::kOverlayBaseMismatch);
  }
  if (o.overlay_revision == 0 || o.overlay_revision != p.release_revision ||
      o.previous_manifest_sha256 != p.previous_manifest_sha256) {
    return authority_failure(AuthorityErrorKind::kOverlayRevision);
  }
  return {};
}

}  // namespace cme
