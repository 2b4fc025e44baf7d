// The handoff day body: one whole trading day of one-minute rows recorded
// from the live source after the authority's coverage ended, with the rows'
// count and hash, the day's actual and planned time bounds, the identities
// the rows were recorded under and an opaque source proof with its hash.
//
// The body has a canonical writer (the input of its content identity), a
// strict reader (no unknown, repeated or missing members) and a reader of the
// exact raw texts of its `rows` and `source_proof` members. Hashes over
// canonical text are streamed, never built as one string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_error.hpp"
#include "futures_handoff/composite_generation.hpp"
#include "json_value.hpp"

namespace cme {

inline constexpr std::string_view kHandoffDaySchema = "futures-handoff-day-v1";

struct HandoffDayBody {
  std::string schema;
  std::string canonical;
  std::string trading_day;
  std::uint64_t revision = 0;
  std::string completeness;
  std::string rows_schema;
  std::vector<JsonValue> rows;
  std::uint64_t rows_count = 0;
  std::string rows_sha256;
  std::int64_t actual_first_t = 0;
  std::int64_t actual_last_t = 0;
  std::int64_t planned_first_segment_start = 0;
  std::int64_t planned_last_segment_end = 0;
  std::string coverage_epoch;
  std::string market_profile_sha256;
  std::string rule_sha256;
  std::string calendar_sha256;
  std::string source_contract;
  std::string price_mode;
  std::string price_tick_contract;
  std::string volume_contract;
  std::string open_interest_contract;
  std::string engine_abi;
  JsonValue source_proof;
  std::string source_proof_sha256;
};

// One handoff day as the engine receives it.
struct HandoffDayInput {
  HandoffDayBody body;
  std::string content_sha256;           // the caller's claimed content identity
  std::optional<std::string> raw_text;  // the exact text the body was read from
};

// The exact texts of the `rows` and `source_proof` values of a body text.
struct HandoffDayParts {
  std::string rows;
  std::string source_proof;
};

// The 25 members as one canonical object. Never fails in practice.
Result<std::string> write_handoff_day_body(const HandoffDayBody& body);
// The canonical text of the rows array alone.
Result<std::string> write_handoff_day_rows(const std::vector<JsonValue>& rows);
// SHA-256 of those two texts, streamed.
std::string handoff_day_body_sha256(const HandoffDayBody& body);
std::string handoff_day_rows_sha256(const std::vector<JsonValue>& rows);

// Strict reader: an object of exactly the 25 names (none unknown, none twice,
// the first absent one in declaration order reported) or an array of exactly
// 25 values; texts are strings, `revision` and `rows_count` unsigned 64-bit
// integers, the times signed 64-bit integers, `rows` an array; nothing but
// white space after the value. Failures carry the reader's text.
Result<HandoffDayBody> read_handoff_day_body(std::string_view text);
// The same rules for a value of a parsed document (a day body inside a
// larger request); the value is the whole body, and its own nesting is held
// to kJsonMaxDepth levels as its text would be.
Result<HandoffDayBody> read_handoff_day_body_value(JsonRef value);
// The raw texts of `rows` and `source_proof` (white space around them
// excluded); other members skipped unchecked; an array form holds exactly
// those two values.
Result<HandoffDayParts> read_handoff_day_parts(std::string_view text);
// All 25 members equal (rows element by element, the proof by JSON value).
bool handoff_day_bodies_equal(const HandoffDayBody& a, const HandoffDayBody& b);

// A member that is a finite JSON number, as a double; else DayInvalid.
std::expected<double, CompositeGenerationError> row_number_cell(const JsonValue& row, std::string_view name);
std::expected<double, CompositeGenerationError> row_open_interest_cell(const JsonValue& row);
// True when every time is greater than the one before it.
bool strictly_ascending(const std::vector<std::int64_t>& times);

}  // namespace cme
