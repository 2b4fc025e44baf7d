// The `hk_server_history` operation: what an HK index futures chart finally
// shows. The payload the caller fetched for the source context passes the
// history window gate; a chart resolution other than the source's is built
// from the source rows, its window selected again and given a derived content
// hash; the read context is written into the answer; and a named live source
// session that sampled after the server refreshes the matching last bars.
//
// The request is read as a view: the payload stays in the parsed request
// document and is read from there once, and the answer is written once by
// `write_hk_chart_answer`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "hk_history/hk_chart_bar.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

inline constexpr std::string_view kHkDerivedHashTag = "hk-derived-content-v1:";

// The `hk_server_history` request members; `payload` points into the request
// document, which must outlive the view and the answer.
struct HkServerHistoryRequestView {
  FuturesReadContext context;
  JsonRef payload;
  std::optional<std::string> source_owner;  // null counts as absent
};
// The request record rules of every operation (object or positional array;
// `source_owner` may be absent, null or left off the array).
Result<HkServerHistoryRequestView> read_hk_server_history_request_view(JsonRef request,
                                                                       std::size_t skip_elements = 0);

struct HkChartAnswer {
  std::vector<HkChartBar> bars;
  std::optional<std::vector<HkChartBar>> daily_basis;
  bool no_data = false;
  JsonRef ov_hk_futures;  // copied into meta.ovHkFutures
  // Built resolutions: the two hash members replaced in ovHkFutures.
  bool built = false;
  JsonValue history_base_content_hash;
  std::string history_content_hash;
  JsonValue request_context;
  std::optional<JsonValue> live_source;
};

// The operation (see the header comment). Codes of
// validate_hk_history_context, build_hk_history_window and the bar builder;
// "hk_history_rules_invalid", "hk_history_rules_hash_invalid",
// "hk_history_derived_coverage_invalid", "hk_history_hash_invalid", codes of
// retain_latest_basis_rows. The live merge never fails the operation.
Result<HkChartAnswer> serve_hk_server_history(const FuturesReadContext& context, JsonRef payload,
                                              const std::optional<std::string>& source_owner);

// The answer object's text: {bars, daily_basis?, meta {noData, ovHkFutures,
// ovHkLiveSource?, ovRequestContext}}.
std::string write_hk_chart_answer(const HkChartAnswer& answer);

// "hk-derived-content-v1:" + SHA-256 of the canonical text of {bars,
// canonical, countback, from, resolution, rules (the embedded identity), to}.
std::string hk_derived_content_hash(const std::vector<HkChartBar>& bars, const FuturesReadContext& context);

}  // namespace cme
