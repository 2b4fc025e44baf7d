// The history plan record as the engine reads it back from a request: the
// `plan` member of the `history_rows` and `history_objects` operations, with
// its planned objects and the delivery enumeration.
//
// Both records are open (unknown members skipped). Nullable members have no
// default, so the array forms must hold every element (null for absent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

enum class PlannedObjectKind : std::uint8_t { kHotPack = 0, kOrdinary = 1, kBoundaryNoData = 2, kSourcePending = 3 };

// The word of a kind: "hot_pack", "ordinary", "boundary_no_data", "source_pending".
std::string_view planned_object_kind_word(PlannedObjectKind kind);

// Object, or array of exactly 13.
struct PlannedHistoryObject {
  std::string kind;  // the planner's word ("hot_pack", "ordinary"); any text is read
  std::string key;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t rows = 0;
  std::int64_t t_min = 0;
  std::int64_t t_max = 0;
  std::string segment;
  std::optional<std::string> trading_month;
  std::optional<std::string> requested_period;
  std::optional<std::uint64_t> requested_period_rows;
  std::optional<std::int64_t> expected_latest;
  std::map<std::string, std::uint64_t> rows_by_period;  // a repeated period keeps its later count
  friend bool operator==(const PlannedHistoryObject&, const PlannedHistoryObject&) = default;
};

// Object, or array of exactly 24.
struct HistoryPlan {
  std::string execution_mode;
  std::string window_contract;
  std::string canonical;
  std::string requested_resolution;
  std::string base_period;
  bool requires_derivation = false;
  PlannedObjectKind delivery = PlannedObjectKind::kHotPack;
  std::string generation;
  std::string manifest_sha256;
  std::string through_trading_date;
  std::string rule_sha256;
  std::string calendar_sha256;
  std::string engine_abi;
  std::string coverage_catalog_sha256;
  std::string instrument_first_trading_date;
  std::optional<std::string> instrument_terminal_trading_date;
  std::optional<std::string> instrument_terminal_reason;
  std::string selected_first_trading_date;
  std::string selected_last_trading_date;
  std::string price_mode;  // plain text; not checked against the price-mode words
  std::string source_contract;
  std::vector<PlannedHistoryObject> objects;
  std::optional<std::string> boundary_reason;
  std::optional<std::int64_t> boundary_next_time;
  friend bool operator==(const HistoryPlan&, const HistoryPlan&) = default;
};

// Member number 0..23 of a plan member name, or -1: skip.
int match_history_plan_field(std::string_view name);
int match_history_plan_field_bytes(std::span<const std::uint8_t> name);
// Member number 0..12 of a planned-object member name; any other name gives 13 (skip).
int match_planned_history_object_field(std::string_view name);
int match_planned_history_object_field_bytes(std::span<const std::uint8_t> name);
// The kind of a word, or the unknown-variant failure (listing the four words)
// positioned at `at`. The byte form shows invalid UTF-8 as U+FFFD.
Result<PlannedObjectKind> match_planned_object_kind(JsonRef at, std::string_view word);
Result<PlannedObjectKind> match_planned_object_kind_bytes(JsonRef at, std::span<const std::uint8_t> word);

// A word, a variant position 0..3, or a one-member object named after a word
// whose value is null or an empty object.
Result<PlannedObjectKind> read_planned_object_kind(JsonRef v);
// A JSON object of period -> non-negative integer count.
Result<std::map<std::string, std::uint64_t>> read_rows_by_period(JsonRef v);
// The next array element read by read_rows_by_period (none: the array has ended).
Result<std::optional<std::map<std::string, std::uint64_t>>> next_rows_by_period_element(ElementCursor& cursor);
Result<PlannedHistoryObject> read_planned_history_object(JsonRef v);
// A JSON array of planned objects, each in either form.
Result<std::vector<PlannedHistoryObject>> read_planned_history_objects(JsonRef v);
Result<HistoryPlan> read_history_plan(JsonRef v);

JsonValue write_planned_history_object(const PlannedHistoryObject& object);
// Every member is written; absent nullable members as null; `delivery` as its word.
JsonValue write_history_plan(const HistoryPlan& plan);

}  // namespace cme
