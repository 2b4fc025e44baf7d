// The Pine routes: compile, chart-link compile, editor picks and their compile,
// health and usage, each one forward to the Pine compile service (compile and
// health may go to a loopback service instead) with its own time limit, its
// answer turned into the local reply.
#pragma once

#include <string>

#include "backend/core/state.hpp"
#include "platform/http_message.hpp"

namespace orv::indicators {

Task<http::Response> pine_compile_handler(AppStateHandle state, http::Request& request);
Task<http::Response> chart_link_compile_handler(AppStateHandle state, http::Request& request);
Task<http::Response> editor_pick_compile_handler(AppStateHandle state, http::Request& request);
Task<http::Response> editor_picks_handler(AppStateHandle state, http::Request& request);
Task<http::Response> pine_health_handler(AppStateHandle state, http::Request& request);
Task<http::Response> pine_usage_get_handler(AppStateHandle state, http::Request& request);
Task<http::Response> pine_usage_post_handler(AppStateHandle state, http::Request& request);

// The editor-pick compile URL: base, then the segments "editor_picks", the id
// and "compile", each percent-encoded as one segment ('/' and '%' included);
// "." and ".." segments are left out. None when the base is not a URL.
std::optional<std::string> editor_pick_compile_url(std::string_view base, std::string_view indicator_id);

}  // namespace orv::indicators
