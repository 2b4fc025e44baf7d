// Mounts the chart-tab routes: /workspace/chart-tabs, /workspace/chart-tabs/legacy,
// /workspace/chart-tabs/sync and /workspace/chart-tabs/:workspace_id. Decodes the
// request, runs the workspace session body in its frame, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_workspace_tabs(http::Router& router, const AppStateHandle& state);

}  // namespace orv
