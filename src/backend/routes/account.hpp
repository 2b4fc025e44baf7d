// The page's "/api/user/" routes: sign-in and registration, password, profile,
// logout and suspension, chart links and Pine publications. Each handler
// reads the body, calls the account subsystem (backend/account/) and sends
// its reply.
#pragma once

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// Mounts every "/api/user/" route on `router`.
void mount_account(http::Router& router, const AppStateHandle& state);

}  // namespace orv
