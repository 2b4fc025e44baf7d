// Mounts the native-storage routes under /api/local/native-storage/: transition,
// transition/before, adoptions/:owner, adoptions/:owner/source and refs/:owner.
// Decodes the request, runs the native-storage operation on the blocking pool,
// answers through native_storage_json_reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_native_storage(http::Router& router, const AppStateHandle& state);

}  // namespace orv
