// Mounts the back-test journal routes under /backtest: signals and their
// trades, statistics and exports, batches, attachments, review templates and
// the review schema. Decodes the request, calls the journal, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_backtest(http::Router& router, const AppStateHandle& state);

}  // namespace orv
