// The market panorama: one reply with the four whole-market stock rankings,
// the top block ranking of one source and kind, the member table of one
// selected block and the day's limit-up and limit-down payload, assembled in
// process from the disk files; and the process-wide reply cache (20 s per
// entry, at most 64 entries) keyed by the page's query texts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "backend/sectors/reply_cache.hpp"
#include "platform/error.hpp"
#include "platform/http_extract.hpp"

namespace orv {
struct AppState;
}

namespace orv::sectors {

struct PanoramaQuery {
  std::optional<std::string> source, kind, block_id, block_name, force;
};

// Reads source, kind, block_id, block_name and force; a repeated key is the 400 rejection.
http::Extracted<PanoramaQuery> read_panorama_query(std::string_view raw_query);

// The cache key and assembly input: source (default "tdx") and kind (default
// "gn") trimmed and ASCII lower-cased, block id and name trimmed.
struct PanoramaCacheKey {
  std::string source, kind, block_id, block_name;
  auto operator<=>(const PanoramaCacheKey&) const = default;
};
PanoramaCacheKey panorama_cache_key(const PanoramaQuery& query);

// The limit payload as a JSON text with the text of its `error` member.
struct PanoramaLimitPayload {
  std::string json;
  std::string error;
};
// The payload when the sidecar's reply `body` is a JSON object whose `s` is
// "ok"; none otherwise.
std::optional<PanoramaLimitPayload> panorama_live_limit_payload(std::string_view body);
// The disk package of the limit lists, else the error object
// {"error":"limit latest unavailable","s":"error","sections":{}}.
PanoramaLimitPayload panorama_disk_limit_payload(const AppState& state);

// The panorama reply (a JSON text), or the failure of the snapshot, universe,
// fundamentals or block ranking reads. Blocking.
Result<std::string> assemble_panorama(const AppState& state, const PanoramaCacheKey& key,
                                      const PanoramaLimitPayload& limit);

// Finished replies by key: 20 s each, at most 64.
using PanoramaCache = ExpiringReplyCache<PanoramaCacheKey>;
inline constexpr std::size_t kPanoramaCacheCapacity = 64;
inline constexpr std::chrono::seconds kPanoramaCacheLifetime{20};

// The process-wide cache.
PanoramaCache& panorama_cache();

}  // namespace orv::sectors
