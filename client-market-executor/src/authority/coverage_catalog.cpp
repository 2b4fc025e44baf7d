/*
 * Turns the bytes of a coverage catalog into a record, writes a record back as canonical text, and
 * holds a record against a manifest payload. Decoding parses the JSON, fills the record member by
 * member, then accepts it only when the text written back equals the input byte for byte. It does
 * not run the check against the payload, so a caller must do that as a second step before relying
 * on the entries.
 */
#include "authority/coverage_catalog.hpp"

#include "authority/authority_failure.hpp"
#include "authority/canonical_records.hpp"
#include "canonical_json.hpp"
#include "json_reader.hpp"

namespace cme {

namespace {

// The position of a name is the index the decode callback switches on: 0 is `schema`, and 3,
// `entries`, falls to `default`. Reorder both together.
constexpr FieldSpec kCatalogFields[] = {{"schema"}, {"generation"}, {"base_stable_set_sha256"}, {"entries"}};
constexpr RecordShape kCatalogShape{"struct CoverageCatalog", kCatalogFields, true};


}  // namespace

std::string canonical_coverage_catalog(const CoverageCatalog& c) {
  using namespace canonical;
  std::string out;
  out.reserve(1024 + c.entries.size() * 1024);
  // Members go out in byte order of their names, not in struct order; moving one changes which
  // documents decode.
  out += "{\"base_stable_set_sha256\":";
  append_string(out, c.base_stable_set_sha256);
  out += ",\"entries\":";
  append_named_map(out, c.entries, [](std::string& s, const CoverageEntry& e) { append_coverage_entry(s, e); });
  out += ",\"generation\":";
  append_string(out, c.generation);
  out += ",\"schema\":";
  append_string(out, c.schema);
  out += '}';
  return out;
}

AuthorityResult<CoverageCatalog> decode_coverage_catalog(std::span<const std::uint8_t> bytes,
                                                         std::string_view catalog_key) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return authority_failure(AuthorityErrorKind::kJson, doc.error().detail);
  CoverageCatalog c;
  auto st = decode_record(doc->root(), kCatalogShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(c.schema, read_text(x));
      case 1: return assign(c.generation, read_text(x));
      case 2: return assign(c.base_stable_set_sha256, read_text(x));
      default: return assign(c.entries, read_map(x, read_coverage_entry));
    }
  });
  if (!st) return authority_failure(AuthorityErrorKind::kJson, st.error().detail);
  // The map keeps one value per key, so a document that repeats an entry key differs from the text
  // written back and is refused here, as is one with extra blanks.
  if (canonical_coverage_catalog(c) != text) {
    return authority_failure(AuthorityErrorKind::kObjectNotCanonical, std::string(catalog_key));
  }
  return c;
}

AuthorityResult<void> check_coverage_catalog(const CoverageCatalog& c, const ManifestPayload& p) {
  if (c.schema != kCoverageCatalogSchema) return authority_failure(AuthorityErrorKind::kCoverageCatalogSchema);
  if (c.generation != p.generation) return authority_failure(AuthorityErrorKind::kCoverageCatalogGeneration);
  if (c.base_stable_set_sha256 != p.stable_set_sha256) {
    return authority_failure(AuthorityErrorKind::kCoverageCatalogBaseMismatch);
  }
  for (const auto& [key, e] : c.entries) {
    bool ok = key == e.canonical && !e.price_mode.empty() && !e.source_contract.empty() &&
              is_lower_hex_sha256(e.stable_instrument_sha256) && !e.selected_first_trading_date.empty() &&
              !e.selected_last_trading_date.empty() && is_lower_hex_sha256(e.completeness_proof_sha256);
    // Members are judged before references, so an entry bad in both reports its own key.
    if (!ok) return authority_failure(AuthorityErrorKind::kCoverageEntryInvalid, key);
    for (const ObjectRef& r : e.object_refs) {
      if (auto st = check_object_ref(r); !st) return st;
    }
  }
  return {};
}

}  // namespace cme
