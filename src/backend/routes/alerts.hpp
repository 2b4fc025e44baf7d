// Mounts the alert rules routes and the webhook test: /alerts/rules, /alerts/rules/:rule_id, /alerts/webhook/test. Decodes the request, calls the store, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_alerts(http::Router& router, const AppStateHandle& state);

}  // namespace orv
