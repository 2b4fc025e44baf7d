// The block views computed in process: GET /market/blocks/:block_id/members
// (a block's member table), GET /market/blocks/rankings (the blocks of one
// catalogue ranked), each forwarded to the sidecar on force=1 or when the
// local answer cannot be built, and GET /market/blocks/:block_id/member-heat
// (the members' heat with bars from the sidecar, cached 60 s).
#pragma once

#include "backend/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the three routes.
void mount_sector_blocks(http::Router& router, const AppStateHandle& state);

}  // namespace orv
