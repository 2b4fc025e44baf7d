// The request bodies of the handoff routes: the merge request, the
// validation request, the live identity and the handoff days.
//
// A body is tokenised once by the engine's strict reader and decoded straight
// into the engine's own records; every message ("missing field `days`",
// "invalid length 5, expected struct HandoffMergeRequest with 6 elements",
// "data did not match any variant of untagged enum Body") comes from that
// reader. A day body is read only by the engine's `HandoffDayBody` reader,
// whether it arrives as JSON or as a JSON text; a text body is kept byte for
// byte in `raw_text`, because the day's content hash is taken over it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "futures_handoff/composite_generation.hpp"
#include "futures_handoff/handoff_day.hpp"
#include "json_reader.hpp"

namespace orv::futures {

// Why a body could not be read: not JSON at all (kSyntax: 400) or JSON that
// does not fit the record (kData: 422). `message` is the reader's text.
struct FuturesBodyError {
  enum class Kind { kSyntax, kData };
  Kind kind = Kind::kData;
  std::string message;
};
template <class T>
using FuturesRead = std::expected<T, FuturesBodyError>;

// The parsed body; JsonRef members of a request point into it, so it stays
// in place (behind a pointer) as long as the request is used.
using FuturesBodyDocument = std::unique_ptr<const cme::JsonDocument>;

// Tokenises a body (at most 64 MiB, the engine reader's limit, nesting at most
// `max_depth` levels), taking the text over; kSyntax for text that is not one
// JSON value.
FuturesRead<FuturesBodyDocument> parse_futures_body(std::string body, std::size_t max_depth = cme::kJsonMaxDepth);

// The nesting the handoff bodies may have: the service's cap for request
// bodies, so that a member the reader ignores may hold any value the service
// takes elsewhere. A day body inside keeps the engine's own cap (of its own
// levels), whether it comes as JSON or as text.
inline constexpr std::size_t kHandoffRequestMaxDepth = 1000;

struct HandoffMergeRequest {
  std::string canonical;
  std::string resolution;
  std::vector<cme::HandoffDayInput> days;
  cme::LiveIdentity live_identity;
  std::optional<cme::JsonRef> live_snapshot;  // none: absent or null
  cme::JsonRef history_payload;               // null is a value
};

struct HandoffValidationRequest {
  std::string canonical;
  std::vector<cme::HandoffDayInput> days;
  cme::LiveIdentity live_identity;
};

// Object (other members ignored) or array of exactly 6 / 3 values.
FuturesRead<HandoffMergeRequest> read_handoff_merge_request(cme::JsonRef body);
FuturesRead<HandoffValidationRequest> read_handoff_validation_request(cme::JsonRef body);

// Eleven texts; object (no other member) or array of 11.
cme::Result<cme::LiveIdentity> read_live_identity(cme::JsonRef value);
// One element of `days`: `body` (a day body as JSON, else a JSON text of
// one) and `content_sha256`; no other member; object or array of 2.
cme::Result<cme::HandoffDayInput> read_handoff_wire(cme::JsonRef value);

}  // namespace orv::futures
