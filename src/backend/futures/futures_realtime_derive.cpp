/*
 * Answers a realtime derive request. The body is parsed once, matched against two request forms in
 * turn and passed to the engine function for the form that fits, whose result or error code
 * becomes the reply. A projection refers into the parsed document, so the document has to stay
 * alive until the engine call is done.
 */
#include "backend/futures/futures_realtime_derive.hpp"

#include <utility>

#include "backend/market_data/feature_package.hpp"
#include "derive/calendar_projection.hpp"
#include "derive/realtime_derivation.hpp"
#include "json_value.hpp"
#include "platform/http_extract.hpp"

namespace orv::futures {
namespace {

constexpr cme::FieldSpec kCalendarProjectionFields[3] = {{"history"}, {"daily"}, {"resolution"}};
constexpr cme::RecordShape kCalendarProjectionShape{"struct CalendarProjectionRequest", kCalendarProjectionFields};

constexpr std::string_view kFuturesRealtimeUnion =
    "data did not match any variant of untagged enum FuturesRealtimeRequest";

// Only resolution is checked for its type; history and daily are taken as references to whatever
// value is there, null included.
cme::Result<CalendarProjectionRequest> read_calendar_projection_request(cme::JsonRef body) {
  CalendarProjectionRequest r;
  auto st = cme::decode_record(body, kCalendarProjectionShape, [&](std::size_t f, cme::JsonRef v) -> cme::Status {
    if (f == 0) {
      r.history = v;
    } else if (f == 1) {
      r.daily = v;
    } else {
      return cme::assign(r.resolution, cme::read_text(v));
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return r;
}

}  // namespace

FuturesRead<FuturesRealtimeRequest> read_futures_realtime_request(cme::JsonRef body) {
  // The order decides what a body that fits both forms becomes: a projection. The errors of both
  // attempts are dropped in favour of one fixed message.
  if (auto projection = read_calendar_projection_request(body)) return FuturesRealtimeRequest(std::move(*projection));
  if (auto derivation = cme::read_realtime_derivation_request(body)) return FuturesRealtimeRequest(std::move(*derivation));
  return std::unexpected(FuturesBodyError{FuturesBodyError::Kind::kData, std::string(kFuturesRealtimeUnion)});
}

http::Response futures_error_reply(unsigned status, std::string_view code) {
  cme::JsonValue body = cme::JsonValue::object();
  body.set("s", "error");
  body.set("code", code);
  return market::market_json_response(status, cme::write_json(body));
}

http::Response futures_body_rejection(const FuturesBodyError& error) {
  return error.kind == FuturesBodyError::Kind::kSyntax ? http::json_syntax_rejection(error.message)
                                                       : http::json_data_rejection(error.message);
}

http::Response futures_realtime_derive_reply(std::string body) {
  auto doc = parse_futures_body(std::move(body));
  if (!doc) return futures_body_rejection(doc.error());
  auto request = read_futures_realtime_request((*doc)->root());
  if (!request) return futures_body_rejection(request.error());
  // Starts as an error so that the variable has a state before the branch; both branches replace
  // it.
  cme::Result<cme::JsonValue> answer = cme::fail("realtime_derived_request_invalid");
  if (const auto* projection = std::get_if<CalendarProjectionRequest>(&*request)) {
    answer = cme::project_calendar_bars(projection->history, projection->daily, projection->resolution);
  } else {
    // The request is moved out, so it must not be read after this call.
    answer = cme::derive_realtime_bars(std::move(std::get<cme::RealtimeDerivationRequest>(*request)));
  }
  // Only the code reaches the client; the error's detail is left out of the reply.
  if (!answer) return futures_error_reply(422, answer.error().code);
  return market::market_json_response(200, cme::write_json(*answer));
}

}  // namespace orv::futures
