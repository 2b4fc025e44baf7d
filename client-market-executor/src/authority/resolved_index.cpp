/*
 * Turns a resolved index into canonical text, a digest over that text and a JSON value; the value
 * carries whatever digest is stored at that moment.
 */
#include "authority/resolved_index.hpp"

#include "authority/canonical_records.hpp"
#include "canonical_json.hpp"

namespace cme {

AuthorityResult<std::string> write_index_canonical_text(const ResolvedAuthorityIndex& index) {
  std::string out;
  out.reserve(128);  // grows as the members are written
  canonical::append_resolved_index(out, index);
  return out;
}

AuthorityResult<void> index_content_identity(ResolvedAuthorityIndex& index) {
  // If writing the text fails, the old digest is already gone and the member stays empty.
  index.content_sha256.clear();
  auto text = write_index_canonical_text(index);
  if (!text) return std::unexpected(text.error());
  index.content_sha256 = sha256_hex(*text);
  return {};
}

JsonValue resolved_authority_index_value(const ResolvedAuthorityIndex& index) {
  return write_resolved_authority_index(index);
}

JsonValue write_authority_answer(ResolvedAuthorityIndex&& index) {
  // Moving into a local frees the record's memory on return, whatever the lifetime of the caller's
  // object.
  ResolvedAuthorityIndex owned = std::move(index);
  return resolved_authority_index_value(owned);
}

bool stable_instrument_equals(const StableInstrument& a, const StableInstrument& b) { return a == b; }

}  // namespace cme
