// Loopback exchanges of the indicator and intraday routes: a JSON GET to
// 127.0.0.1 (the service's own routes or the sidecar) on the state's loopback
// client, with a deadline for the reply head and one for the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/loopback_client.hpp"

namespace orv {
struct AppState;
}

namespace orv::indicators {

// GET `target` on 127.0.0.1:`port` with accept: application/json and, when
// `local_token` is not empty, x-orvanta-local-history-token (never in the
// target). The head must arrive within `head`; the body then within `body`
// (0: no limit) and the route options' byte limit. Failure codes are the
// loopback client's (head_timeout, body_timeout, body_too_large, ...). With `arrived_head` given, it receives
// the status and headers of a head that arrived (status 0: none), also when
// reading the body then failed; it must outlive the call.
Task<Result<net::LoopbackResponse>> loopback_json_get(AppState& state, uint16_t port, std::string target,
                                                      std::string_view local_token,
                                                      std::chrono::milliseconds head,
                                                      std::chrono::milliseconds body,
                                                      net::LoopbackResponse* arrived_head = nullptr);

}  // namespace orv::indicators
