// The HK archive payload: the history service's CDN plan
// ("hk-history-cdn-plan-v1") and the rows of the objects it names turned into
// a content-addressed payload of the server history's form, which the
// history window gate then accepts. Before building, the plan must describe
// exactly the source window under the embedded HK rules, every object must
// hold the rows its descriptor promises, rows must be strictly ordered and
// cover the window, and rows already published as revisions must be
// unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine_error.hpp"
#include "futures_read_context.hpp"
#include "hk_history/hk_chart_bar.hpp"
#include "hk_history/hk_history_window.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// One member value of a fetched row: a scalar, a text, or (rarely) a nested value.
struct HkCell {
  HkScalar scalar = HkScalar::null();
  std::optional<std::string> text;
  std::optional<JsonValue> nested;
  friend bool operator==(const HkCell& a, const HkCell& b) {
    return a.scalar == b.scalar && a.text == b.text && a.nested == b.nested;
  }
};
HkCell hk_cell_of(JsonRef v);

// The members of a fetched row that the payload takes; a missing one is null.
struct HkArchiveRow {
  HkCell t, o, h, l, c, v, bar_start, bar_end, trading_day, open_interest;
};
// Any JSON value (a non-object has every member null).
HkArchiveRow read_hk_archive_row(JsonRef row);

// `HkHistoryPayload` as built from the archive.
struct HkHistoryPayload {
  std::vector<HkArchiveRow> rows;  // the selected rows in bar order
  // Built from rows in a parsed document: the selected rows stay there (their
  // node indices, in bar order) and `rows` is empty; the document must outlive
  // the payload.
  const JsonDocument* document = nullptr;
  std::vector<std::uint32_t> document_rows;
  bool daily = false;              // source resolution "1D"
  std::string archive_revision;
  std::uint64_t history_revision = 0;
  std::uint64_t observed_ms = 0;
  std::optional<JsonValue> history_rules;
  HkHistoryWindow window;  // `history_key` holds the window key
  std::string content_hash;
};

// Codes of validate_hk_history_context, "hk_cdn_revision_invalid",
// "hk_cdn_observation_invalid", "hk_cdn_edition_invalid",
// "hk_cdn_calendar_invalid", "hk_cdn_plan_scope_invalid",
// "hk_cdn_objects_invalid", "hk_cdn_object_bounds_invalid",
// "hk_cdn_time_invalid", "hk_cdn_coverage_invalid", "hk_cdn_revision_conflict".
Result<HkHistoryPayload> build_hk_archive_payload(const FuturesReadContext& context, JsonRef plan,
                                                  std::vector<std::vector<HkArchiveRow>> objects);
// The same over `objects` as an array of arrays of rows in a parsed document
// that outlives the payload; the rows are read there, none is kept typed.
Result<HkHistoryPayload> build_hk_archive_payload(const FuturesReadContext& context, JsonRef plan, JsonRef objects);

// The payload object's text.
std::string write_hk_archive_payload(const HkHistoryPayload& payload);

// The `hk_archive_payload` request members; `plan` and `objects` point into
// the request document. `objects` must be an array of arrays.
struct HkArchivePayloadRequestView {
  FuturesReadContext context;
  JsonRef plan;
  JsonRef objects;
};
Result<HkArchivePayloadRequestView> read_hk_archive_payload_request_view(JsonRef request,
                                                                         std::size_t skip_elements = 0);

}  // namespace cme
