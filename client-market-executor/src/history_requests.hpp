// Request members of the futures history operations that carry plans,
// authority indexes or fetched history objects: `history_plan`,
// `history_rows`, `history_objects`, `web_history_objects`, `futures_window`.
//
// The request forms are those of futures_requests.hpp (object with
// `operation`, or an array with the operation name first); every member here
// is required and every member set is open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "authority_index_records.hpp"
#include "decoded_history_object.hpp"
#include "futures_read_context.hpp"
#include "futures_source_records.hpp"
#include "history_plan_record.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "source_row.hpp"

namespace cme {

// Plans the objects and the boundary of a futures history request.
struct HistoryPlanRequest {
  static constexpr std::string_view kOperation = "history_plan";
  ResolvedAuthorityIndex authority;
  FuturesReadContext context;
  friend bool operator==(const HistoryPlanRequest&, const HistoryPlanRequest&) = default;
};
Result<HistoryPlanRequest> read_history_plan_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const HistoryPlanRequest& request);

// Executes a history plan over rows the caller holds.
struct HistoryRowsRequest {
  static constexpr std::string_view kOperation = "history_rows";
  HistoryPlan plan;
  FuturesReadContext context;
  std::vector<SourceRow> rows;
  friend bool operator==(const HistoryRowsRequest&, const HistoryRowsRequest&) = default;
};
Result<HistoryRowsRequest> read_history_rows_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const HistoryRowsRequest& request);

// Executes a history plan over objects the caller fetched and decoded.
struct HistoryObjectsRequest {
  static constexpr std::string_view kOperation = "history_objects";
  HistoryPlan plan;
  FuturesReadContext context;
  std::vector<DecodedHistoryObject> objects;
  friend bool operator==(const HistoryObjectsRequest&, const HistoryObjectsRequest&) = default;
};
Result<HistoryObjectsRequest> read_history_objects_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const HistoryObjectsRequest& request);

// Answers a planned web window from fetched objects.
struct WebHistoryObjectsRequest {
  static constexpr std::string_view kOperation = "web_history_objects";
  FuturesReadContext context;
  std::vector<DecodedHistoryObject> objects;
  friend bool operator==(const WebHistoryObjectsRequest&, const WebHistoryObjectsRequest&) = default;
};
Result<WebHistoryObjectsRequest> read_web_history_objects_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const WebHistoryObjectsRequest& request);

// Composes a futures bar window from history objects and live source days.
struct FuturesWindowRequest {
  static constexpr std::string_view kOperation = "futures_window";
  FuturesReadContext context;
  std::vector<DecodedHistoryObject> objects;
  std::vector<FuturesSourceSnapshot> sources;
  std::string observed_as_of_ns;
  friend bool operator==(const FuturesWindowRequest&, const FuturesWindowRequest&) = default;
};
Result<FuturesWindowRequest> read_futures_window_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const FuturesWindowRequest& request);

}  // namespace cme
