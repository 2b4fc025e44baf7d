/*
 * Builds one GET request from its arguments and the state's route options, then hands it to the
 * loopback client held by the state and returns that client's result. Without a client the call
 * fails at once with request_failed and nothing is sent.
 */
#include "backend/indicators/indicator_http.hpp"

#include "backend/core/state.hpp"
#include "backend/indicators/indicator_options.hpp"

namespace orv::indicators {

Task<Result<net::LoopbackResponse>> loopback_json_get(AppState& state, uint16_t port, std::string target,
                                                      std::string_view local_token,
                                                      std::chrono::milliseconds head,
                                                      std::chrono::milliseconds body,
                                                      net::LoopbackResponse* arrived_head) {
  if (!state.loopback_client) co_return fail("request_failed", "no loopback client");
  net::LoopbackRequest req;
  req.port = port;
  req.target = std::move(target);
  req.headers.push_back({"accept", "application/json"});
  if (!local_token.empty()) req.headers.push_back({"x-orvanta-local-history-token", std::string(local_token)});
  // The head limit becomes a point in time counted from here, before the send starts, while the
  // body limit stays a duration.
  req.head_deadline = net::LoopbackRequest::Clock::now() + head;
  req.body_limit = body;
  req.max_body_bytes = indicator_route_options(state).loopback_body_bytes;
  if (arrived_head) {
    req.head_status = &arrived_head->status;
    req.head_headers = &arrived_head->headers;
  }
  co_return co_await state.loopback_client->send(std::move(req));
}

}  // namespace orv::indicators
