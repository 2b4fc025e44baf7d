#include "history_requests.hpp"

#include "record_codec.hpp"

namespace cme {
namespace {

using namespace codec;

using ContextCodec = Rec<FuturesReadContext, read_futures_read_context, write_futures_read_context>;
using IndexCodec = Rec<ResolvedAuthorityIndex, read_resolved_authority_index, write_resolved_authority_index>;
using PlanCodec = Rec<HistoryPlan, read_history_plan, write_history_plan>;
using RowCodec = Rec<SourceRow, read_source_row, write_source_row>;
using SnapshotCodec = Rec<FuturesSourceSnapshot, read_futures_source_snapshot, write_futures_source_snapshot>;

// The decoded objects are read as one list (each object in either form).
struct DecodedObjectsCodec {
  using type = std::vector<DecodedHistoryObject>;
  static Result<type> read(JsonRef v) { return read_decoded_history_object(v); }
  static JsonValue write(const type& objects) {
    JsonValue out = JsonValue::array();
    for (const auto& o : objects) out.push_back(write_decoded_history_object(o));
    return out;
  }
};

constexpr auto kHistoryPlanRequest = table<HistoryPlanRequest>(
    "struct variant Request::HistoryPlan", kRequest,
    field<IndexCodec>("authority", &HistoryPlanRequest::authority),
    field<ContextCodec>("context", &HistoryPlanRequest::context));

constexpr auto kHistoryRowsRequest = table<HistoryRowsRequest>(
    "struct variant Request::HistoryRows", kRequest,
    field<PlanCodec>("plan", &HistoryRowsRequest::plan),
    field<ContextCodec>("context", &HistoryRowsRequest::context),
    field<List<RowCodec>>("rows", &HistoryRowsRequest::rows));

constexpr auto kHistoryObjectsRequest = table<HistoryObjectsRequest>(
    "struct variant Request::HistoryObjects", kRequest,
    field<PlanCodec>("plan", &HistoryObjectsRequest::plan),
    field<ContextCodec>("context", &HistoryObjectsRequest::context),
    field<DecodedObjectsCodec>("objects", &HistoryObjectsRequest::objects));

constexpr auto kWebHistoryObjectsRequest = table<WebHistoryObjectsRequest>(
    "struct variant Request::WebHistoryObjects", kRequest,
    field<ContextCodec>("context", &WebHistoryObjectsRequest::context),
    field<DecodedObjectsCodec>("objects", &WebHistoryObjectsRequest::objects));

constexpr auto kFuturesWindowRequest = table<FuturesWindowRequest>(
    "struct variant Request::FuturesWindow", kRequest,
    field<ContextCodec>("context", &FuturesWindowRequest::context),
    field<DecodedObjectsCodec>("objects", &FuturesWindowRequest::objects),
    field<List<SnapshotCodec>>("sources", &FuturesWindowRequest::sources),
    field<Text>("observed_as_of_ns", &FuturesWindowRequest::observed_as_of_ns));

}  // namespace

Result<HistoryPlanRequest> read_history_plan_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kHistoryPlanRequest, request, skip_elements);
}
JsonValue write_request(const HistoryPlanRequest& request) { return write_request_with(kHistoryPlanRequest, request); }
Result<HistoryRowsRequest> read_history_rows_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kHistoryRowsRequest, request, skip_elements);
}
JsonValue write_request(const HistoryRowsRequest& request) { return write_request_with(kHistoryRowsRequest, request); }
Result<HistoryObjectsRequest> read_history_objects_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kHistoryObjectsRequest, request, skip_elements);
}
JsonValue write_request(const HistoryObjectsRequest& request) {
  return write_request_with(kHistoryObjectsRequest, request);
}
Result<WebHistoryObjectsRequest> read_web_history_objects_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kWebHistoryObjectsRequest, request, skip_elements);
}
JsonValue write_request(const WebHistoryObjectsRequest& request) {
  return write_request_with(kWebHistoryObjectsRequest, request);
}
Result<FuturesWindowRequest> read_futures_window_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kFuturesWindowRequest, request, skip_elements);
}
JsonValue write_request(const FuturesWindowRequest& request) {
  return write_request_with(kFuturesWindowRequest, request);
}

}  // namespace cme
