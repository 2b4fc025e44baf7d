// The rotation series of one source and kind: today's rotation snapshots read
// back (block_rotation), with the latest window, the rank changes against the
// previous snapshot and a 30-minute baseline, the rank and change series of
// the leading blocks over the last 24 snapshots, and the day's rotation events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "backend/market_data/quote_snapshot.hpp"
#include "json_reader.hpp"
#include "platform/error.hpp"
#include "platform/http_extract.hpp"

namespace orv::sectors {

struct RotationQuery {
  std::optional<std::string> source, kind;
  std::optional<std::uint64_t> limit, top;
};

// Reads source, kind, limit and top; a repeated key or a limit/top that is
// not an unsigned decimal is the 400 rejection.
http::Extracted<RotationQuery> read_rotation_query(std::string_view raw_query);

// The instant of an entry's `ts` (RFC 3339 with "Z" or a numeric offset) in
// Unix seconds; 0 when it is missing or does not parse.
std::int64_t rotation_ts_seconds(cme::JsonRef entry);

// Block id to rank (9999 when not an integer) over the rows of an entry; a
// later row of one id wins.
std::unordered_map<std::string, std::int64_t> rotation_rank_map(cme::JsonRef entry);

// The series reply (a JSON text) of today's file; fails only when the file
// exists and cannot be read or parsed.
Result<std::string> build_rotation_series(const std::filesystem::path& app_data_dir, const RotationQuery& query,
                                          market::WallTime now);

}  // namespace orv::sectors
