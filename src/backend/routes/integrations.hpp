// Mounts the DingTalk and Feishu setting tests: /integrations/dingtalk/test and /integrations/feishu/test. Decodes the request, calls the store, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_integrations(http::Router& router, const AppStateHandle& state);

}  // namespace orv
