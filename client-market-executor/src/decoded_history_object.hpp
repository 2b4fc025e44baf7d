// Decoded history objects handed to the engine by its caller: the object's
// key, its byte length and digest as fetched, and its bars.
//
// A `DecodedHistoryRow` is a `SourceRow` plus its own nullable `period`, and is
// read only from a JSON object: `period` is taken first, then the source-row
// members are read from the remaining members in their order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "json_value.hpp"
#include "source_row.hpp"

namespace cme {

struct DecodedHistoryRow {
  SourceRow row;
  std::optional<std::string> period;
  friend bool operator==(const DecodedHistoryRow&, const DecodedHistoryRow&) = default;
};

// Object, or array of exactly 4.
struct DecodedHistoryObject {
  std::string key;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::vector<DecodedHistoryRow> rows;
  friend bool operator==(const DecodedHistoryObject&, const DecodedHistoryObject&) = default;
};

// `key` 0, `bytes` 1, `sha256` 2, `rows` 3, or -1: skip.
int match_decoded_history_object_field(std::string_view name);
int match_decoded_history_object_field_bytes(std::span<const std::uint8_t> name);

// One row; only the object form (anything else fails expecting
// "struct DecodedHistoryRow").
Result<DecodedHistoryRow> read_decoded_history_row(JsonRef v);
// A JSON array of rows (the `rows` member of one object).
Result<std::vector<DecodedHistoryRow>> read_decoded_history_rows(JsonRef v);
// A JSON array of objects, each in either form (the `objects` member).
Result<std::vector<DecodedHistoryObject>> read_decoded_history_object(JsonRef v);

JsonValue write_decoded_history_row(const DecodedHistoryRow& row);
JsonValue write_decoded_history_object(const DecodedHistoryObject& object);

}  // namespace cme
