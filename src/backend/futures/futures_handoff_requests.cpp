/*
 * Turns the text of a merge or validation request into typed records in two steps: the text
 * becomes a document, then a decoder per record walks it from the root and calls further decoders
 * for the days and the live identity. Each decoder pairs a field table with a callback that gets
 * the field's index in that table, so the table's order and the callback's cases have to change
 * together. Inner decoders hand the engine's error up, and the two request readers turn it into a
 * data error at the end. A merge request keeps references into the document, which must therefore
 * outlive it.
 */
#include "backend/futures/futures_handoff_requests.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace orv::futures {
namespace {

using cme::FieldSpec;
using cme::JsonRef;
using cme::Presence;
using cme::RecordShape;
using cme::Status;

// The order is a contract: read_live_identity stores field n through slots[n], so moving a name
// here without moving its slot would fill the wrong member and raise no error. It is also the
// order of the values in the array form.
constexpr std::string_view kHandoffLiveIdentityNames[11] = {
    "trading_day",         "coverage_epoch",        "source_contract", "price_mode",
    "price_tick_contract", "volume_contract",       "open_interest_contract", "market_profile_sha256",
    "rule_sha256",         "calendar_sha256",       "engine_abi"};
constexpr FieldSpec kHandoffLiveIdentityFields[11] = {
    {kHandoffLiveIdentityNames[0]}, {kHandoffLiveIdentityNames[1]}, {kHandoffLiveIdentityNames[2]},
    {kHandoffLiveIdentityNames[3]}, {kHandoffLiveIdentityNames[4]}, {kHandoffLiveIdentityNames[5]},
    {kHandoffLiveIdentityNames[6]}, {kHandoffLiveIdentityNames[7]}, {kHandoffLiveIdentityNames[8]},
    {kHandoffLiveIdentityNames[9]}, {kHandoffLiveIdentityNames[10]}};
constexpr RecordShape kHandoffLiveIdentityShape{"struct LiveIdentity", kHandoffLiveIdentityFields, /*strict=*/true};

constexpr FieldSpec kHandoffWireFields[2] = {{"body"}, {"content_sha256"}};
constexpr RecordShape kHandoffWireShape{"struct Wire", kHandoffWireFields, /*strict=*/true};

// Only live_snapshot may be left out of the object form. history_payload has to be present, though
// its value may be null. In the array form live_snapshot still takes its place, so five values are
// one too few.
constexpr FieldSpec kHandoffMergeFields[6] = {{"canonical"},     {"resolution"},
                                              {"days"},          {"live_identity"},
                                              {"live_snapshot", Presence::kNullable}, {"history_payload"}};
constexpr RecordShape kHandoffMergeShape{"struct HandoffMergeRequest", kHandoffMergeFields};

constexpr FieldSpec kHandoffValidationFields[3] = {{"canonical"}, {"days"}, {"live_identity"}};
constexpr RecordShape kHandoffValidationShape{"struct HandoffValidationRequest", kHandoffValidationFields};

constexpr std::string_view kHandoffBodyUnion = "data did not match any variant of untagged enum Body";

// Falls back to the error's code when it has no detail, so that the message is not left empty.
FuturesBodyError handoff_data_error(const cme::Error& e) {
  return FuturesBodyError{FuturesBodyError::Kind::kData, e.detail.empty() ? e.code : e.detail};
}

cme::Result<std::vector<cme::HandoffDayInput>> read_handoff_days(JsonRef v) {
  return cme::read_list(v, read_handoff_wire);
}

}  // namespace

FuturesRead<FuturesBodyDocument> parse_futures_body(std::string body, std::size_t max_depth) {
  auto doc = cme::JsonDocument::parse_owned(std::move(body), cme::kJsonMaxInput, max_depth,
                                            cme::JsonSource::kDocument);
  if (!doc) {
    return std::unexpected(FuturesBodyError{FuturesBodyError::Kind::kSyntax,
                                            doc.error().detail.empty() ? doc.error().code : doc.error().detail});
  }
  return std::make_unique<const cme::JsonDocument>(std::move(*doc));
}

cme::Result<cme::LiveIdentity> read_live_identity(JsonRef value) {
  cme::LiveIdentity id;
  // Same order as kHandoffLiveIdentityNames: index 6, for example, is open_interest_contract in
  // both. The pointers lead into the local id and are used only while it is being filled.
  std::string* slots[11] = {&id.trading_day,         &id.coverage_epoch,        &id.source_contract,
                            &id.price_mode,          &id.price_tick_contract,   &id.volume_contract,
                            &id.open_interest_contract, &id.market_profile_sha256, &id.rule_sha256,
                            &id.calendar_sha256,     &id.engine_abi};
  auto st = cme::decode_record(value, kHandoffLiveIdentityShape,
                               [&](std::size_t f, JsonRef v) { return cme::assign(*slots[f], cme::read_text(v)); });
  if (!st) return std::unexpected(std::move(st.error()));
  return id;
}

cme::Result<cme::HandoffDayInput> read_handoff_wire(JsonRef value) {
  cme::HandoffDayInput day;
  // Parsing the text after the element means that a missing content_sha256 or an unknown member is
  // reported before any fault inside the text.
  std::optional<JsonRef> text_body;  // the `Text` variant, parsed once the element is read
  auto st = cme::decode_record(value, kHandoffWireShape, [&](std::size_t f, JsonRef v) -> Status {
    if (f == 1) return cme::assign(day.content_sha256, cme::read_text(v));
    // Untagged: the day body first, then a string; the day's own failure is not shown.
    // A string is never a day body: it is taken as the text without trying the
    // body's reader, whose refusal would name its place in the whole request
    // (a scan from the request's start, once per day).
    if (v.is_string()) {
      text_body = v;
      return {};
    }
    if (auto body = cme::read_handoff_day_body_value(v)) {
      day.body = std::move(*body);
      // Keeps the rule that text_body is set only when the body came as a string; otherwise the
      // step after the decoder would overwrite the day just read.
      text_body.reset();
      return {};
    }
    return std::unexpected(v.error_after(kHandoffBodyUnion));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  if (text_body) {
    std::string text(text_body->string_value());
    auto body = cme::read_handoff_day_body(text);
    // The message is the one from inside the text, but it is attached to the whole element rather
    // than to its body member.
    if (!body) return std::unexpected(value.error_after(body.error().detail.empty() ? body.error().code
                                                                                    : body.error().detail));
    day.body = std::move(*body);
    // The text is moved only now, after the reader has used it. raw_text stays unset for a body
    // sent as JSON, which is how a caller tells the two forms apart.
    day.raw_text = std::move(text);
  }
  return day;
}

FuturesRead<HandoffMergeRequest> read_handoff_merge_request(JsonRef body) {
  HandoffMergeRequest r;
  auto st = cme::decode_record(body, kHandoffMergeShape, [&](std::size_t f, JsonRef v) -> Status {
    switch (f) {
      case 0: return cme::assign(r.canonical, cme::read_text(v));
      case 1: return cme::assign(r.resolution, cme::read_text(v));
      case 2: return cme::assign(r.days, read_handoff_days(v));
      case 3: return cme::assign(r.live_identity, read_live_identity(v));
      case 4:
        // Only null or absence leaves the snapshot unset; an empty object is a snapshot and is
        // kept as a reference.
        if (v.is_null()) {
          r.live_snapshot.reset();
        } else {
          r.live_snapshot = v;
        }
        return {};
      default: r.history_payload = v; return {};
    }
  });
  if (!st) return std::unexpected(handoff_data_error(st.error()));
  return r;
}

// The shape is not strict, so an object sent for a merge also decodes here, with its extra members
// ignored. A six-value merge array does not, because the array form has to hold exactly three.
FuturesRead<HandoffValidationRequest> read_handoff_validation_request(JsonRef body) {
  HandoffValidationRequest r;
  auto st = cme::decode_record(body, kHandoffValidationShape, [&](std::size_t f, JsonRef v) -> Status {
    switch (f) {
      case 0: return cme::assign(r.canonical, cme::read_text(v));
      case 1: return cme::assign(r.days, read_handoff_days(v));
      default: return cme::assign(r.live_identity, read_live_identity(v));
    }
  });
  if (!st) return std::unexpected(handoff_data_error(st.error()));
  return r;
}

}  // namespace orv::futures
