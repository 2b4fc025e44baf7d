// Mounts the symbol notes routes: /user/notes, /user/notes/sync, /user/notes/:note_id. Decodes the request, calls the store, returns its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

void mount_notes(http::Router& router, const AppStateHandle& state);

}  // namespace orv
