// Whether a request comes from the application's own page, judged from the
// headers a browser sets by itself (`sec-fetch-site`, `origin`), and whether
// it is addressed to the loopback service by name (`host`). The service
// refuses everything else at its outermost layer: this stops other web
// sites and DNS rebinding from reaching it through the user's browser.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/http_router.hpp"

namespace orv {

// The window shell's asset origin: the custom scheme under which it serves the
// application's own pages, and the host name it uses where custom schemes are
// mapped to http.
inline constexpr std::string_view kShellAssetScheme = "orvanta";
inline constexpr std::string_view kShellAssetHost = "orvanta.localhost";

// Takes an `origin` header value, judged as text: true only for exactly
// "<scheme>://<host>" or "<scheme>://<host>:<port>" with a scheme of http, https or
// the asset scheme, a host of 127.0.0.1, localhost, [::1] or the asset host (lower
// case, as browsers serialise origins) and a decimal port 1-65535 without
// leading zeros. False for "null" and anything else (a path, user information,
// a trailing dot, another spelling of the address, bytes outside ASCII).
bool is_local_page_origin(std::string_view origin);

// Takes the request headers. False when `sec-fetch-site` says "cross-site"
// (any case) or holds bytes outside visible ASCII, or when an `origin` is
// present and is not a local page origin; true otherwise (no origin: local
// tools and probes).
bool is_local_page_request(const http::Headers& headers);

// Takes a `host` header value and the service port. True only for
// "127.0.0.1:<port>", "localhost:<port>" (any case) and "[::1]:<port>".
bool is_loopback_host(std::string_view host, std::uint16_t port);

// The outermost layer: refuses (403, the local auth refusal body) a request
// whose Host is not the loopback service on `port`, or which is not a local
// page request.
http::Layer loopback_guard_layer(std::uint16_t port);

}  // namespace orv
