// The terrain view of a block ranking: the ranked rows of the page grouped
// into six strength bands by their change of the day, each with its count,
// mean change, total amount and first 24 blocks.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backend/sectors/block_rankings.hpp"

namespace orv::sectors {

// The band key of a change: none "unknown"; >= 3 "strong_up"; > 0.3 "up";
// >= -0.3 "flat"; > -3 "down"; else "strong_down".
std::string_view terrain_bucket(const MaybeNumber& change_pct);

// The six bands (JSON array text) over `rows`, in band-table order.
std::string build_terrain_bands(std::span<const RankedBlock> rows);

// The terrain reply (a JSON text) of a ranking: its members plus "bands" and "view".
std::string block_terrain_json(const BlockRankingsReply& reply);

}  // namespace orv::sectors
