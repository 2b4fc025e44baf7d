// Mounts PUT, GET and DELETE /user_state/large_values/:id. Decodes the request,
// calls the large-value store, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_large_values(http::Router& router, const AppStateHandle& state);

}  // namespace orv
