// The resolved authority index's canonical text, content identity and answer
// value, and the equality of stable instrument records.
//
// `content_sha256` is sha256_hex of the index's canonical text written with
// `content_sha256` empty: map order cannot change it, list order and every
// member value can.
#pragma once

#include <string>

#include "authority_index_records.hpp"
#include "json_value.hpp"
#include "signed_document.hpp"

namespace cme {

// The canonical text of the index (CanonicalEncoding cannot occur for
// records read by the engine's reader).
AuthorityResult<std::string> write_index_canonical_text(const ResolvedAuthorityIndex& index);

// Clears `content_sha256`, writes the canonical text and sets the member to
// its digest.
AuthorityResult<void> index_content_identity(ResolvedAuthorityIndex& index);

// The JSON value form of the index (the `authority` answer and the `index`
// member of the web authority answer).
JsonValue resolved_authority_index_value(const ResolvedAuthorityIndex& index);

// The `authority` answer: the value form; the record is released.
JsonValue write_authority_answer(ResolvedAuthorityIndex&& index);

// All nine members equal; sealed objects as maps of equal lists of equal
// objects (an absent value equals only an absent one).
bool stable_instrument_equals(const StableInstrument& a, const StableInstrument& b);

}  // namespace cme
