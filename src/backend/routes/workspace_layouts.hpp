// Mounts the workspace layouts routes: /workspace/layouts, /workspace/layouts/sync, /workspace/layouts/:layout_id. Decodes the request, calls the store, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_workspace_layouts(http::Router& router, const AppStateHandle& state);

}  // namespace orv
