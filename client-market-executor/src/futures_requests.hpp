// Request members of the session, source-session, authority, web history,
// source-days and window-selection operations, and of `delta`.
//
// A request is a JSON object whose `operation` member names the operation (the
// object's other members are the operation's), or a JSON array whose first
// element is the operation name followed by the members in declared order.
// Every member set is open: an unknown member is skipped with its value, and
// only declared members are refused when repeated. A defaulted member may be
// absent from the object and left off the end of the array when every member
// after it is left off too; it refuses null unless it is also optional. An
// optional member without a default must still stand in the array, as null.
// Each `read_*_request` takes the request value; for the array form the
// caller passes `skip_elements` 1 to pass over the operation name, as for
// every operation reader. Each `write_request` gives the object form with
// `operation`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "authority_index_records.hpp"
#include "futures_read_context.hpp"
#include "futures_source_records.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// The trading-day facts of a futures canonical.
struct SessionRequest {
  static constexpr std::string_view kOperation = "session";
  std::string canonical;
  std::string trading_day;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};
Result<SessionRequest> read_session_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const SessionRequest& request);

// Validates a snapshot without storing it.
struct SourceSessionValidateRequest {
  static constexpr std::string_view kOperation = "source_session_validate";
  FuturesSourceSnapshot snapshot;
  friend bool operator==(const SourceSessionValidateRequest&, const SourceSessionValidateRequest&) = default;
};
Result<SourceSessionValidateRequest> read_source_session_validate_request(
    JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const SourceSessionValidateRequest& request);

// Applies an update to an owner's source session; no `base_revision`: a full snapshot.
struct SourceSessionApplyRequest {
  static constexpr std::string_view kOperation = "source_session_apply";
  std::string owner;
  FuturesViewIdentity identity;
  std::optional<std::uint64_t> base_revision;
  FuturesSourceUpdate data;
  friend bool operator==(const SourceSessionApplyRequest&, const SourceSessionApplyRequest&) = default;
};
Result<SourceSessionApplyRequest> read_source_session_apply_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const SourceSessionApplyRequest& request);

// The state of an owner's source session.
struct SourceSessionViewRequest {
  static constexpr std::string_view kOperation = "source_session_view";
  std::string owner;
  friend bool operator==(const SourceSessionViewRequest&, const SourceSessionViewRequest&) = default;
};
Result<SourceSessionViewRequest> read_source_session_view_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const SourceSessionViewRequest& request);

// Drops an owner's source session.
struct SourceSessionReleaseRequest {
  static constexpr std::string_view kOperation = "source_session_release";
  std::string owner;
  friend bool operator==(const SourceSessionReleaseRequest&, const SourceSessionReleaseRequest&) = default;
};
Result<SourceSessionReleaseRequest> read_source_session_release_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const SourceSessionReleaseRequest& request);

// Projects an owner's live source session onto the HK chart bars; `daily_basis` defaults to empty.
struct HkSourceProjectionRequest {
  static constexpr std::string_view kOperation = "hk_source_projection";
  std::string owner;
  FuturesReadContext context;
  std::vector<JsonValue> daily_basis;
  friend bool operator==(const HkSourceProjectionRequest&, const HkSourceProjectionRequest&) = default;
};
Result<HkSourceProjectionRequest> read_hk_source_projection_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const HkSourceProjectionRequest& request);
// The same request as the entry reads it: `daily_basis` (an array, or absent)
// stays in the request document, which must outlive the view.
struct HkSourceProjectionRequestView {
  std::string owner;
  FuturesReadContext context;
  std::optional<JsonRef> daily_basis;
};
Result<HkSourceProjectionRequestView> read_hk_source_projection_request_view(JsonRef request,
                                                                             std::size_t skip_elements = 0);

// Verifies a signed futures client manifest (the document travels as JSON text).
struct AuthorityRequest {
  static constexpr std::string_view kOperation = "authority";
  std::string manifest_json;
  std::vector<Artifact> artifacts;
  std::map<std::string, std::string> public_keys;
};
Result<AuthorityRequest> read_authority_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const AuthorityRequest& request);

// Verifies a signed web authority root and, with `install`, installs it for `owner`.
struct WebAuthorityRequest {
  static constexpr std::string_view kOperation = "web_authority";
  std::string root_json;
  std::vector<Artifact> artifacts;
  std::map<std::string, std::string> public_keys;
  bool install = false;
  std::optional<std::string> owner;
  std::optional<std::set<std::uint8_t>> stable_bucket_ids;
};
Result<WebAuthorityRequest> read_web_authority_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const WebAuthorityRequest& request);

// Pins an installed web authority revision for an owner.
struct WebAuthorityHoldRequest {
  static constexpr std::string_view kOperation = "web_authority_hold";
  std::string owner;
  std::string revision;
  friend bool operator==(const WebAuthorityHoldRequest&, const WebAuthorityHoldRequest&) = default;
};
Result<WebAuthorityHoldRequest> read_web_authority_hold_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const WebAuthorityHoldRequest& request);

// Drops an owner's pin.
struct WebAuthorityReleaseRequest {
  static constexpr std::string_view kOperation = "web_authority_release";
  std::string owner;
  friend bool operator==(const WebAuthorityReleaseRequest&, const WebAuthorityReleaseRequest&) = default;
};
Result<WebAuthorityReleaseRequest> read_web_authority_release_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const WebAuthorityReleaseRequest& request);

// Plans the web history objects of a chart request; `retain` holds the authority meanwhile.
struct WebHistoryPlanRequest {
  static constexpr std::string_view kOperation = "web_history_plan";
  FuturesReadContext context;
  bool retain = false;
  friend bool operator==(const WebHistoryPlanRequest&, const WebHistoryPlanRequest&) = default;
};
Result<WebHistoryPlanRequest> read_web_history_plan_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const WebHistoryPlanRequest& request);

// Lays an owner's live source days over the web history window; the basis defaults to empty.
struct WebSourceProjectionRequest {
  static constexpr std::string_view kOperation = "web_source_projection";
  std::string owner;
  FuturesReadContext context;
  FuturesCalendarBasis calendar_basis;
  friend bool operator==(const WebSourceProjectionRequest&, const WebSourceProjectionRequest&) = default;
};
Result<WebSourceProjectionRequest> read_web_source_projection_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const WebSourceProjectionRequest& request);

// Tells which source days a window needs; `sources` and `read_days` default to empty.
struct FuturesSourceDaysPlanRequest {
  static constexpr std::string_view kOperation = "futures_source_days_plan";
  FuturesReadContext context;
  std::string observed_as_of_ns;
  std::vector<FuturesSourceSnapshot> sources;
  std::vector<std::string> read_days;
  friend bool operator==(const FuturesSourceDaysPlanRequest&, const FuturesSourceDaysPlanRequest&) = default;
};
Result<FuturesSourceDaysPlanRequest> read_futures_source_days_plan_request(
    JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const FuturesSourceDaysPlanRequest& request);

// Picks bar positions by from, to and countback.
struct SelectWindowRequest {
  static constexpr std::string_view kOperation = "select_window";
  std::vector<std::int64_t> timestamps;
  std::int64_t from{};
  std::int64_t to{};
  std::uint64_t countback{};
  bool source_exhausted{};
  friend bool operator==(const SelectWindowRequest&, const SelectWindowRequest&) = default;
};
Result<SelectWindowRequest> read_select_window_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const SelectWindowRequest& request);

// Whether a holder of `current` can apply a change from `base` to `next`.
struct DeltaRequest {
  static constexpr std::string_view kOperation = "delta";
  std::uint64_t current{};
  std::uint64_t base{};
  std::uint64_t next{};
  friend bool operator==(const DeltaRequest&, const DeltaRequest&) = default;
};
Result<DeltaRequest> read_delta_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const DeltaRequest& request);

// "already_seen" when `next` is not above `current`, else "apply" when `base`
// equals `current`, else "snapshot_required" (unsigned comparisons).
std::string_view delta_disposition(const DeltaRequest& request);

}  // namespace cme
