// The realtime-derive request: a calendar projection or a realtime
// derivation, told apart by shape alone, and its answer.
//
// The body is tokenised once; the two forms are tried in order on that one
// token document (a calendar projection first), and the first that reads
// wins. The derivation goes to the engine's `derive_realtime_bars`, the
// projection to `project_calendar_bars`. Nothing is kept between requests.
#pragma once

#include <string>
#include <variant>

#include "backend/futures/futures_handoff_requests.hpp"
#include "platform/http_message.hpp"
#include "realtime_wire_bar.hpp"

namespace orv::futures {

// `history` and `daily` point into the body document.
struct CalendarProjectionRequest {
  cme::JsonRef history;
  cme::JsonRef daily;
  std::string resolution;
};

using FuturesRealtimeRequest = std::variant<CalendarProjectionRequest, cme::RealtimeDerivationRequest>;

// The first form that reads, else kData "data did not match any variant of
// untagged enum FuturesRealtimeRequest".
FuturesRead<FuturesRealtimeRequest> read_futures_realtime_request(cme::JsonRef body);

// The whole answer to a body already read within the route's limit: 400 /
// 422 plain text for a body that does not read, 200 with the engine's value,
// 422 {"code","s":"error"} with the engine's code.
http::Response futures_realtime_derive_reply(std::string body);

// {"code":<code>,"s":"error"} with `status`.
http::Response futures_error_reply(unsigned status, std::string_view code);

// The plain-text refusal of the service's JSON body reader for `error`.
http::Response futures_body_rejection(const FuturesBodyError& error);

}  // namespace orv::futures
