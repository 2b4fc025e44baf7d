// The latest limit-up and limit-down lists from the `limit` feature package:
// its sections `ths` and `dc` hold rows inline or point to dated shard files
// beside the package, each with a declared size and SHA-256 digest. Only the
// newest shard of a section is read; a shard that fails its check is still
// used, and the reply says so (`stale` true and "<section>:shard_sha_mismatch_fallback").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/market_data/quote_snapshot.hpp"
#include "platform/error.hpp"

namespace cme {
class JsonDocument;
}

namespace orv::market {

// One shard file as read: its size and digest, and its parsed document when
// it gunzips and parses.
struct LimitShardFile {
  std::uint64_t size = 0;
  std::string sha256;
  std::shared_ptr<const cme::JsonDocument> document;  // null: not gzip JSON
};

// Takes a shard file's path. Returns its size, digest and document; fails only
// when the file cannot be read.
Result<LimitShardFile> decode_limit_shard(const std::filesystem::path& path);

// The reply object of the latest limit lists as a JSON text (members in byte
// order: as_of_date, data_version, error, kind, s, sections, source, stale,
// updated_at). Fails only when the package itself cannot be had; a stale
// package is read and reported as `stale`.
Result<std::string> read_limit_shards(const std::filesystem::path& root, WallTime now);

}  // namespace orv::market
