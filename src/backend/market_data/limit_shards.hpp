// The latest limit-up and limit-down lists from the `limit` feature package:
// its sections `ths` and `dc` hold rows inline or point to dated shard files
// beside the package, each with a declared size and SHA-256 digest. Only the
// newest shard of a section is read; a shard that fails its check is still
// used, and the reply says so (`stale` true and "<section>:shard_sha_mismatch_fallback").
#pragma once

#include <filesystem>
#include <string>

#include "backend/market_data/quote_snapshot.hpp"
#include "platform/error.hpp"

namespace orv::market {

// The reply object of the latest limit lists as a JSON text (members in byte
// order: as_of_date, data_version, error, kind, s, sections, source, stale,
// updated_at). Fails only when the package itself cannot be had; a stale
// package is read and reported as `stale`.
Result<std::string> read_limit_shards(const std::filesystem::path& root, WallTime now);

}  // namespace orv::market
