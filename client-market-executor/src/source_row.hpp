// Bar rows handed to the engine (`SourceRow`) and the members of the
// back-adjustment operation (`BackAdjustmentPlan`, `BackAdjustmentOffset`).
//
// Readers take one parsed value and decode it in the object form or the
// positional-array form; failures are decode failures (code kJsonInvalid)
// whose detail names the member and the record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// One bar: open record, object or array of exactly 8.
struct SourceRow {
  std::int64_t t = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  std::int64_t volume = 0;
  std::int64_t open_interest = 0;
  std::int32_t trading_date = 0;  // yyyymmdd; checked by the consumers
  friend bool operator==(const SourceRow&, const SourceRow&) = default;
};

struct BackAdjustmentOffset {
  std::int32_t effective_trading_date = 0;
  double offset = 0;
  friend bool operator==(const BackAdjustmentOffset&, const BackAdjustmentOffset&) = default;
};

struct BackAdjustmentPlan {
  std::int32_t coverage_from_trading_date = 0;
  std::string authority_sha256;
  std::vector<BackAdjustmentOffset> offsets;
  friend bool operator==(const BackAdjustmentPlan&, const BackAdjustmentPlan&) = default;
};

// The members of the `back_adjustment` operation besides `operation`.
struct BackAdjustmentRequest {
  BackAdjustmentPlan plan;
  std::string expected_authority_sha256;
  std::vector<SourceRow> rows;
};

// Member number 0..7 of a `SourceRow` name, or -1 (skip) for any other name.
int match_source_row_field(std::string_view name);
int match_source_row_field_bytes(std::span<const std::uint8_t> name);
// `plan` 0, `expected_authority_sha256` 1, `rows` 2, or -1 (skip).
int match_back_adjustment_field(std::string_view name);
// Member numbers of a `BackAdjustmentPlan` (coverage_from_trading_date 0,
// authority_sha256 1, offsets 2) and of an offset (effective_trading_date 0,
// offset 1), or -1 (skip) for any other name.
int match_back_adjustment_plan_field_bytes(std::span<const std::uint8_t> name);
int match_back_adjustment_offset_field_bytes(std::span<const std::uint8_t> name);

// One row (object or array of exactly 8); lenient: unknown members skipped.
Result<SourceRow> read_source_row(JsonRef v);
// A JSON array of rows; anything else fails expecting "a sequence".
Result<std::vector<SourceRow>> read_source_rows(JsonRef v);
// One plan (object or array of exactly 3); unknown members are skipped.
Result<BackAdjustmentPlan> read_back_adjustment_plan(JsonRef v);
// A JSON array of offsets (object or array of exactly 2 each; unknown
// members skipped).
Result<std::vector<BackAdjustmentOffset>> read_back_adjustment_offsets(JsonRef v);
// The operation's members (object or array of exactly 3; lenient, so the
// envelope's `operation` member is skipped); all three are required. For a
// request array, `skip_elements` passes over the leading operation name.
Result<BackAdjustmentRequest> read_back_adjustment_request(JsonRef v, std::size_t skip_elements = 0);

JsonValue write_source_row(const SourceRow& row);
JsonValue write_back_adjustment_offset(const BackAdjustmentOffset& offset);
JsonValue write_back_adjustment_plan(const BackAdjustmentPlan& plan);

// The member table of `SourceRow`, shared with the readers of rows that carry
// further members of their own.
const RecordShape& source_row_shape();
// Decodes member `field` (a `match_source_row_field` number) into `row`.
Status read_source_row_field(SourceRow& row, std::size_t field, JsonRef value);

}  // namespace cme
