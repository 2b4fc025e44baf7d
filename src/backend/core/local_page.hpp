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

// Takes an `origin` header value and the port the service listens on this
// run, judged as text. True for the service's own origin ("http://" or
// "https://", a host of 127.0.0.1, localhost or [::1], ":" and exactly that
// port in decimal; no port when it is the scheme's default, as browsers write
// it) and for the shell's asset origin (the asset scheme with one
// of those hosts or the asset host and an optional port 1-65535, or "http://"
// or "https://" with the asset host and no port). False for "null", for other
// ports (pages of other local programs) and for anything else: a path, user
// information, a trailing dot, another spelling of the address, upper case,
// bytes outside ASCII.
bool is_local_page_origin(std::string_view origin, std::uint16_t service_port);

// Takes the request headers and the service port. False when `sec-fetch-site`
// says "cross-site" (any case) or holds bytes outside visible ASCII, or when
// an `origin` is present and is not a local page origin; true otherwise (no
// origin: local tools and probes). Looks at the first value of each.
bool is_local_page_request(const http::Headers& headers, std::uint16_t service_port);

// Takes a `host` header value and the service port. True only for
// "127.0.0.1:<port>", "localhost:<port>" (any case) and "[::1]:<port>".
bool is_loopback_host(std::string_view host, std::uint16_t port);

// The outermost layer: refuses (403, the local auth refusal body) a request
// whose Host is not the loopback service on `port`, or which is not a local
// page request for that port.
http::Layer loopback_guard_layer(std::uint16_t port);

}  // namespace orv
