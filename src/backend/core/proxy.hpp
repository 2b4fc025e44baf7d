// The router fallback: the chart page's own files, and forwarding to the
// Python sidecar for everything the native routes do not serve.
//
// GET and HEAD requests are answered from the page folder when a file there
// matches; everything else (including page paths with no file) is forwarded to
// the sidecar on 127.0.0.1 under admission control, with its reply passed on
// whole. Replies of the forwarding road name the engine in
// `x-orvanta-proxy-engine` and the admission in the `x-orvanta-pytdx-qos*`
// headers. Route handlers of other areas reach the sidecar through the bridges
// declared here.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/qos.hpp"
#include "platform/http_message.hpp"

namespace orv {

struct AppState;

// `status` with content-type "text/plain; charset=utf-8" and `message`.
http::Response plain_text_response(unsigned status, std::string message);

// The content type of a page file by its extension (exact, case-sensitive).
std::string_view static_content_type(const std::filesystem::path& file);

// Resolves a request path (not percent-decoded) to a regular file inside
// `page_dir`: "" and "/" give index.html; a folder gives its index.html. Paths
// with "..", a backslash or a leading "." resolve to nothing, and so does any
// file whose real location lies outside the page folder.
std::optional<std::filesystem::path> resolve_page_file(const std::filesystem::path& page_dir,
                                                       std::string_view uri_path);

// The router fallback handler.
Task<http::Response> handle_router_fallback(AppState& state, http::Request& request);

// Serves a page file for GET/HEAD, else forwards with `limit` and class `c`.
Task<http::Response> serve_static_or_forward(AppState& state, http::Request& request,
                                             std::chrono::milliseconds limit, FallbackQosClass c);

// The time limit for a fallback request: 75 s for heavy HK futures preview
// history requests, 20 s otherwise.
std::chrono::milliseconds fallback_forward_limit(std::string_view path, std::string_view query);

// True when a reply of 200-299 comes back from GET /health within 700 ms;
// false at once when `abandon` fires first.
Task<bool> probe_python_fallback_health(AppState& state, std::shared_ptr<http::AbandonSignal> abandon = {});

// Adds one forward to `proxy_hits` and to the per-path count (the path and
// query cut at the first '?'). The per-path map keeps at most 128 paths; the
// rest are counted under "_overflow".
void count_fallback_proxy_hit(AppState& state, std::string_view path_and_query);

// plain_text_response plus the engine header and `x-orvanta-proxy-error: kind`.
http::Response fallback_error_response(unsigned status, std::string message, std::string_view kind);

// Adds the QoS headers of class `c` (none for class 0) and, when an admission
// took place, its wait in whole milliseconds.
void add_fallback_qos_headers(http::Response& reply, FallbackQosClass c, const QosAdmission* admission);

// A GET of `path_and_query` on the sidecar with class `c`, with or without
// admission, under the class's time limits; it ends at once, as "cancelled",
// when `abandon` (the page's request) fires.
Task<http::Response> forward_to_sidecar(AppState& state, std::string path_and_query, FallbackQosClass c,
                                        bool admit, std::shared_ptr<http::AbandonSignal> abandon = {});

// Bridges for route handlers of other areas (`abandon` as above).
Task<http::Response> proxy_sidecar_get(AppState& state, std::string path_and_query,
                                       std::shared_ptr<http::AbandonSignal> abandon = {});
Task<http::Response> proxy_sidecar_get_background(AppState& state, std::string path_and_query);
Task<http::Response> forward_to_python_market_class(AppState& state, std::string path_and_query);
Task<http::Response> proxy_sidecar_request(AppState& state, std::string path_and_query, FallbackQosClass c);
Task<http::Response> forward_futures_source_to_python(AppState& state, std::string path_and_query,
                                                      bool batch);
Task<http::Response> proxy_incoming_request(AppState& state, http::Request& request);

// Records a failed Pine worker asset ("resolve", "read" or "response") in
// client_events.log and client_errors.log; other paths are ignored.
void log_pine_worker_asset_failure(AppState& state, std::string_view path, std::string_view phase,
                                   std::optional<unsigned> http_status, std::optional<std::string> error);

}  // namespace orv
