#include "futures_requests.hpp"

#include "record_codec.hpp"

namespace cme {
namespace {

using namespace codec;

using ContextCodec = Rec<FuturesReadContext, read_futures_read_context, write_futures_read_context>;
using ViewCodec = Rec<FuturesViewIdentity, read_futures_view_identity, write_futures_view_identity>;
using UpdateCodec = Rec<FuturesSourceUpdate, read_futures_source_update, write_futures_source_update>;
using SnapshotCodec = Rec<FuturesSourceSnapshot, read_futures_source_snapshot, write_futures_source_snapshot>;
using BasisCodec = Rec<FuturesCalendarBasis, read_futures_calendar_basis, write_futures_calendar_basis>;
using ArtifactCodec = Rec<Artifact, read_artifact, write_artifact>;

constexpr auto kSessionRequest = table<SessionRequest>(
    "struct variant Request::Session", kRequest,
    field<Text>("canonical", &SessionRequest::canonical),
    field<Text>("trading_day", &SessionRequest::trading_day));

constexpr auto kSourceSessionValidateRequest = table<SourceSessionValidateRequest>(
    "struct variant Request::SourceSessionValidate", kRequest,
    field<SnapshotCodec>("snapshot", &SourceSessionValidateRequest::snapshot));

constexpr auto kSourceSessionApplyRequest = table<SourceSessionApplyRequest>(
    "struct variant Request::SourceSessionApply", kRequest,
    field<Text>("owner", &SourceSessionApplyRequest::owner),
    field<ViewCodec>("identity", &SourceSessionApplyRequest::identity),
    field<Nullable<U64>>("base_revision", &SourceSessionApplyRequest::base_revision, kOptional),
    field<UpdateCodec>("data", &SourceSessionApplyRequest::data));

constexpr auto kSourceSessionViewRequest = table<SourceSessionViewRequest>(
    "struct variant Request::SourceSessionView", kRequest,
    field<Text>("owner", &SourceSessionViewRequest::owner));

constexpr auto kSourceSessionReleaseRequest = table<SourceSessionReleaseRequest>(
    "struct variant Request::SourceSessionRelease", kRequest,
    field<Text>("owner", &SourceSessionReleaseRequest::owner));

constexpr auto kHkSourceProjectionRequest = table<HkSourceProjectionRequest>(
    "struct variant Request::HkSourceProjection", kRequest,
    field<Text>("owner", &HkSourceProjectionRequest::owner),
    field<ContextCodec>("context", &HkSourceProjectionRequest::context),
    field<List<Any>>("daily_basis", &HkSourceProjectionRequest::daily_basis, kDefault));

// An array left where it lies.
struct ArrayRef {
  using type = std::optional<JsonRef>;
  static Result<type> read(JsonRef v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    return type{v};
  }
  static JsonValue write(const type& v) { return v ? to_json_value(*v) : JsonValue::array(); }
};

constexpr auto kHkSourceProjectionView = table<HkSourceProjectionRequestView>(
    "struct variant Request::HkSourceProjection", kRequest,
    field<Text>("owner", &HkSourceProjectionRequestView::owner),
    field<ContextCodec>("context", &HkSourceProjectionRequestView::context),
    field<ArrayRef>("daily_basis", &HkSourceProjectionRequestView::daily_basis, kDefault));

constexpr auto kAuthorityRequest = table<AuthorityRequest>(
    "struct variant Request::Authority", kRequest,
    field<Text>("manifest_json", &AuthorityRequest::manifest_json),
    field<List<ArtifactCodec>>("artifacts", &AuthorityRequest::artifacts),
    field<Map<Text>>("public_keys", &AuthorityRequest::public_keys));

constexpr auto kWebAuthorityRequest = table<WebAuthorityRequest>(
    "struct variant Request::WebAuthority", kRequest,
    field<Text>("root_json", &WebAuthorityRequest::root_json),
    field<List<ArtifactCodec>>("artifacts", &WebAuthorityRequest::artifacts),
    field<Map<Text>>("public_keys", &WebAuthorityRequest::public_keys),
    field<Bool>("install", &WebAuthorityRequest::install, kDefault),
    field<Nullable<Text>>("owner", &WebAuthorityRequest::owner, kOptional),
    field<Nullable<ByteSet>>("stable_bucket_ids", &WebAuthorityRequest::stable_bucket_ids, kDefault));

constexpr auto kWebAuthorityHoldRequest = table<WebAuthorityHoldRequest>(
    "struct variant Request::WebAuthorityHold", kRequest,
    field<Text>("owner", &WebAuthorityHoldRequest::owner),
    field<Text>("revision", &WebAuthorityHoldRequest::revision));

constexpr auto kWebAuthorityReleaseRequest = table<WebAuthorityReleaseRequest>(
    "struct variant Request::WebAuthorityRelease", kRequest,
    field<Text>("owner", &WebAuthorityReleaseRequest::owner));

constexpr auto kWebHistoryPlanRequest = table<WebHistoryPlanRequest>(
    "struct variant Request::WebHistoryPlan", kRequest,
    field<ContextCodec>("context", &WebHistoryPlanRequest::context),
    field<Bool>("retain", &WebHistoryPlanRequest::retain, kDefault));

constexpr auto kWebSourceProjectionRequest = table<WebSourceProjectionRequest>(
    "struct variant Request::WebSourceProjection", kRequest,
    field<Text>("owner", &WebSourceProjectionRequest::owner),
    field<ContextCodec>("context", &WebSourceProjectionRequest::context),
    field<BasisCodec>("calendar_basis", &WebSourceProjectionRequest::calendar_basis, kDefault));

constexpr auto kFuturesSourceDaysPlanRequest = table<FuturesSourceDaysPlanRequest>(
    "struct variant Request::FuturesSourceDaysPlan", kRequest,
    field<ContextCodec>("context", &FuturesSourceDaysPlanRequest::context),
    field<Text>("observed_as_of_ns", &FuturesSourceDaysPlanRequest::observed_as_of_ns),
    field<List<SnapshotCodec>>("sources", &FuturesSourceDaysPlanRequest::sources, kDefault),
    field<List<Text>>("read_days", &FuturesSourceDaysPlanRequest::read_days, kDefault));

constexpr auto kSelectWindowRequest = table<SelectWindowRequest>(
    "struct variant Request::SelectWindow", kRequest,
    field<List<I64>>("timestamps", &SelectWindowRequest::timestamps),
    field<I64>("from", &SelectWindowRequest::from),
    field<I64>("to", &SelectWindowRequest::to),
    field<U64>("countback", &SelectWindowRequest::countback),
    field<Bool>("source_exhausted", &SelectWindowRequest::source_exhausted));

constexpr auto kDeltaRequest = table<DeltaRequest>(
    "struct variant Request::Delta", kRequest,
    field<U64>("current", &DeltaRequest::current),
    field<U64>("base", &DeltaRequest::base),
    field<U64>("next", &DeltaRequest::next));

}  // namespace

Result<SessionRequest> read_session_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kSessionRequest, request, skip_elements);
}
JsonValue write_request(const SessionRequest& request) { return write_request_with(kSessionRequest, request); }
Result<SourceSessionValidateRequest> read_source_session_validate_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kSourceSessionValidateRequest, request, skip_elements);
}
JsonValue write_request(const SourceSessionValidateRequest& request) {
  return write_request_with(kSourceSessionValidateRequest, request);
}
Result<SourceSessionApplyRequest> read_source_session_apply_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kSourceSessionApplyRequest, request, skip_elements);
}
JsonValue write_request(const SourceSessionApplyRequest& request) {
  return write_request_with(kSourceSessionApplyRequest, request);
}
Result<SourceSessionViewRequest> read_source_session_view_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kSourceSessionViewRequest, request, skip_elements);
}
JsonValue write_request(const SourceSessionViewRequest& request) {
  return write_request_with(kSourceSessionViewRequest, request);
}
Result<SourceSessionReleaseRequest> read_source_session_release_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kSourceSessionReleaseRequest, request, skip_elements);
}
JsonValue write_request(const SourceSessionReleaseRequest& request) {
  return write_request_with(kSourceSessionReleaseRequest, request);
}
Result<HkSourceProjectionRequest> read_hk_source_projection_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kHkSourceProjectionRequest, request, skip_elements);
}
JsonValue write_request(const HkSourceProjectionRequest& request) {
  return write_request_with(kHkSourceProjectionRequest, request);
}
Result<HkSourceProjectionRequestView> read_hk_source_projection_request_view(JsonRef request,
                                                                             std::size_t skip_elements) {
  return read_with(kHkSourceProjectionView, request, skip_elements);
}
Result<AuthorityRequest> read_authority_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kAuthorityRequest, request, skip_elements);
}
JsonValue write_request(const AuthorityRequest& request) { return write_request_with(kAuthorityRequest, request); }
Result<WebAuthorityRequest> read_web_authority_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kWebAuthorityRequest, request, skip_elements);
}
JsonValue write_request(const WebAuthorityRequest& request) {
  return write_request_with(kWebAuthorityRequest, request);
}
Result<WebAuthorityHoldRequest> read_web_authority_hold_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kWebAuthorityHoldRequest, request, skip_elements);
}
JsonValue write_request(const WebAuthorityHoldRequest& request) {
  return write_request_with(kWebAuthorityHoldRequest, request);
}
Result<WebAuthorityReleaseRequest> read_web_authority_release_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kWebAuthorityReleaseRequest, request, skip_elements);
}
JsonValue write_request(const WebAuthorityReleaseRequest& request) {
  return write_request_with(kWebAuthorityReleaseRequest, request);
}
Result<WebHistoryPlanRequest> read_web_history_plan_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kWebHistoryPlanRequest, request, skip_elements);
}
JsonValue write_request(const WebHistoryPlanRequest& request) {
  return write_request_with(kWebHistoryPlanRequest, request);
}
Result<WebSourceProjectionRequest> read_web_source_projection_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kWebSourceProjectionRequest, request, skip_elements);
}
JsonValue write_request(const WebSourceProjectionRequest& request) {
  return write_request_with(kWebSourceProjectionRequest, request);
}
Result<FuturesSourceDaysPlanRequest> read_futures_source_days_plan_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kFuturesSourceDaysPlanRequest, request, skip_elements);
}
JsonValue write_request(const FuturesSourceDaysPlanRequest& request) {
  return write_request_with(kFuturesSourceDaysPlanRequest, request);
}
Result<SelectWindowRequest> read_select_window_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kSelectWindowRequest, request, skip_elements);
}
JsonValue write_request(const SelectWindowRequest& request) {
  return write_request_with(kSelectWindowRequest, request);
}
Result<DeltaRequest> read_delta_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kDeltaRequest, request, skip_elements);
}
JsonValue write_request(const DeltaRequest& request) { return write_request_with(kDeltaRequest, request); }

std::string_view delta_disposition(const DeltaRequest& request) {
  if (request.next <= request.current) return "already_seen";
  return request.base == request.current ? "apply" : "snapshot_required";
}

}  // namespace cme
