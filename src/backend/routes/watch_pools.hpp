// The watch-pool routes: GET/POST /market/watch-pools, PUT/DELETE
// /market/watch-pools/:pool_id, GET/POST /market/watch-pools/:pool_id/members,
// DELETE /market/watch-pools/:pool_id/members/:symbol and GET/POST
// /user_state/watch_pools/sync. The storage route guard serialises them on the
// store file's key; the work runs on the blocking pool.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts the nine routes.
void mount_watch_pools(http::Router& router, const AppStateHandle& state);

}  // namespace orv
