// What every Pine forward shares: the service URL (the remote compile service
// under the account service's base URL, or a loopback service named by
// ORVANTA_PINE_LOCAL_URL for compiling and health), the request records the
// page sends (read with the engine's strict record reader), the upstream body
// pieces, sending under a whole-exchange time limit on the blocking pool, and
// the one mapping of upstream answers and transport failures to local replies
// ({"detail":{"error":code}} with cache-control: no-store).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"
#include "platform/outbound_http.hpp"

namespace orv {
struct AppState;
}

namespace orv::indicators {

// A prepared local reply.
struct PineReply {
  nlohmann::json body;
  std::optional<std::string> retry_after;
  uint16_t status = 200;
};

// The JSON response of `reply` with cache-control: no-store and retry-after.
http::Response pine_json_reply(const PineReply& reply);
// {"detail":{"error":code}} with `status`.
PineReply pine_error_response(uint16_t status, std::string_view code);

// The service URL: with ORVANTA_PINE_LOCAL_URL unset, auth_api without its
// trailing '/' plus `remote_path` (502 pine_proxy_invalid_response when it
// does not parse); set, an http URL of a loopback host with an explicit port,
// no credentials, path "" or "/", no query or fragment, joined with
// `local_path` (else 400 local_pine_url_invalid). Read on every call.
std::variant<std::string, PineReply> resolve_pine_service_url(const AppState& state, std::string_view local_path,
                                                             std::string_view remote_path);

// auth_api with every trailing '/' removed.
std::string pine_service_base(const AppState& state);

// The retry-after text kept: digits within 64 bits, or an IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT") of a real date; else none.
std::optional<std::string> pine_retry_after(std::string_view text);

// ---- request records --------------------------------------------------------

struct PineVisualWireRequest {
  std::optional<uint32_t> version;
  std::optional<std::vector<std::string>> capabilities;
};
struct PineCompileRequest {
  std::string source;
  std::optional<std::string> name;
  std::optional<std::string> id;
  std::optional<PineVisualWireRequest> visual_wire;
};
struct ChartLinkCompileRequest {
  std::string id;
  uint64_t revision = 0;
  std::optional<PineVisualWireRequest> visual_wire;
};
struct EditorPickCompileRequest {
  std::optional<PineVisualWireRequest> visual_wire;
};

// The record of a JSON request body, or the framework's rejection (415 for a
// content type that is not JSON, 400 for malformed JSON, 422 with the strict
// reader's missing-field, duplicate-field or type text).
template <class T>
std::expected<T, http::Response> read_pine_request(const http::Request& request, std::string_view body);

// {"version":n|null,"capabilities":[..]|null} in that order.
nlohmann::ordered_json visual_wire_json(const std::optional<PineVisualWireRequest>& wire);

// ---- sending ------------------------------------------------------------------

// The compile service's client (built once, without redirects), or none.
std::shared_ptr<net::HttpClient> pine_http_client();

// 503 pine_proxy_temporarily_unavailable for connect failures and time-outs,
// else 502 pine_proxy_invalid_response.
PineReply map_pine_transport_error(const Error& error);

// Sends on the blocking pool with `limit` for the whole exchange.
Task<Result<net::HttpResponse>> send_pine_request(std::shared_ptr<net::HttpClient> client, net::HttpRequest request,
                                                  std::chrono::milliseconds limit);

// A 2xx answer with a JSON body: its status and text; anything else: the
// PineReply to send (the service's own error body where it is usable).
struct PineSuccess {
  uint16_t status = 200;
  std::string body;
};
std::variant<PineSuccess, PineReply> pine_upstream_response(const net::HttpResponse& response);

}  // namespace orv::indicators
