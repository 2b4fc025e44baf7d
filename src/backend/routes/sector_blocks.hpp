// The block views computed in process from the disk quote snapshot and the
// block catalogue: a block's member table and member heat, the block rankings
// with their terrain, the day's rotation series, and the bubble and star map.
// The members, rankings, rotation and star-map routes hand over to the sidecar
// where the local answer cannot be built (or on force=1); terrain and bubble
// answer 503 instead.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts GET /market/blocks/:block_id/members, /market/blocks/:block_id/member-heat,
// /market/blocks/rankings, /market/blocks/terrain, /market/blocks/rotation,
// /market/blocks/bubble and /market/blocks/star-map.
void mount_sector_blocks(http::Router& router, const AppStateHandle& state);

}  // namespace orv
