// Mounts the user-state bucket routes: /user_state/signal_batches_sync and /user_state/orv_save_load. Decodes the request, calls the store, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_user_state(http::Router& router, const AppStateHandle& state);

}  // namespace orv
