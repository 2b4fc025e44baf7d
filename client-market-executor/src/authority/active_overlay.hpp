// The active overlay of a futures client manifest: the live coverage of each
// instrument laid over its sealed stable record, or a tombstone retiring it.
// Bound by exact bytes: decoding reads it strictly, writes it back in
// canonical form and refuses any difference.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "authority/futures_manifest.hpp"
#include "authority_index_records.hpp"
#include "signed_document.hpp"

namespace cme {

inline constexpr std::string_view kActiveOverlaySchema = "futures-active-overlay-v2";

struct ActiveOverlay {
  std::string schema;
  std::string generation;
  std::uint64_t overlay_revision = 0;
  std::string base_stable_set_sha256;
  std::string previous_manifest_sha256;
  std::map<std::string, ActiveCoverage> instruments;  // a repeated key keeps its later record
};

// Reads the overlay artifact: Json(message at line L column C) when it is not
// a readable overlay (unknown, repeated or missing members, wrong types, text
// after it), ObjectNotCanonical(overlay_key) when its bytes are not its
// canonical text.
AuthorityResult<ActiveOverlay> decode_active_overlay(std::span<const std::uint8_t> bytes, std::string_view overlay_key);

// The canonical text of an overlay.
std::string canonical_active_overlay(const ActiveOverlay& overlay);

// The overlay against the verified payload, in order: OverlaySchema,
// OverlayGeneration, OverlayBaseMismatch, OverlayRevision (revision 0, other
// than the release revision, or another previous manifest).
AuthorityResult<void> check_overlay_header(const ActiveOverlay& overlay, const ManifestPayload& payload);

}  // namespace cme
