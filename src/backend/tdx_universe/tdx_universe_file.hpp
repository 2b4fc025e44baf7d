// The TDX universe file: the universe built from TDX quote servers, stored as
// one gzip-compressed JSON document (a Package with an extra `source` member)
// under the market data cache, as market-universe.json.gz (the catalog's
// source) and, after a successful catalog reload, market-universe-tdx.json.gz.
//
// Encoding is byte-stable: compact JSON with members in ascending byte order at
// every level, one gzip member at level 6 with mtime 0, no name, OS byte 255.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/market_packages/market_universe.hpp"
#include "platform/error.hpp"

namespace orv::tdx {

inline constexpr std::string_view kTdxUniverseSource = "tdx-7709-0x044d";

// RFC 3339 UTC with "+00:00"; fractional seconds left out when zero, else the
// shortest of 3, 6 or 9 digits that is exact.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// Builds and gzips {data_version: "tdx-" + catalog_day, rows, source,
// updated_at: now}. Fails only when the compressor does
// ("tdx_universe_gzip_write: ...", "tdx_universe_gzip_finish: ...").
Result<std::string> encode_tdx_universe(std::span<const market::UniverseRow> rows, std::string_view catalog_day,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The sibling temporary name of `target`: its last extension replaced by
// "tmp.<pid>.<UTC nanoseconds>" (market-universe.json.gz ->
// market-universe.json.tmp.<pid>.<ns>).
std::filesystem::path tdx_universe_temp_path(const std::filesystem::path& target);

// The error words of one durable private-file write.
struct DurableWriteWords {
  std::string_view no_parent, create_dir, create_temp, write_temp, sync_temp, replace;
};

// Replaces `target` by `bytes`: creates the parent folders (0700), a new 0600
// sibling temporary file (tdx_universe_temp_path; exclusive, no link followed,
// close-on-exec), writes and flushes it, and calls the durable replace. A
// target the durable replace refuses as untrusted (a link, a file others may
// write) is first moved aside as <stem>.corrupt-<ms>.json (move_name_aside).
// The temporary file is removed on every failure after it was created. Each
// failure is "<word>: <cause>" with the word from `words`.
Result<void> durable_write_private_file(const std::filesystem::path& target, std::string_view bytes,
                                        const DurableWriteWords& words);

// Replaces `target` by `bytes` so that readers see the old or the whole new
// content: a new 0600 sibling temporary file (exclusive, no link followed),
// flushed, then the durable replace. The temporary file is removed on every
// failure after it was created. Errors: "tdx_universe_target_has_no_parent",
// "tdx_universe_create_dir: ...", "tdx_universe_create_temp: ...",
// "tdx_universe_write_temp: ...", "tdx_universe_sync_temp: ...",
// "tdx_universe_replace: ...".
Result<void> write_tdx_universe(const std::filesystem::path& target, std::string_view bytes);

// write_tdx_universe on <app_data_dir>/runtime/market_data_cache/market-universe-tdx.json.gz;
// a failure is dropped.
void store_tdx_universe_copy(const std::filesystem::path& app_data_dir, std::string_view bytes);

}  // namespace orv::tdx
