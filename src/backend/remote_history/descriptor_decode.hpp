// Decoding of verified history object bodies (Arrow IPC files) into bar
// rows, refusing any body whose columns, types, values, row counts, order or
// latest bar differ from what its descriptor promised.
//
// An `ordinary` object has the columns t (Int64), open, high, low, close
// (Float64), vol, open_interest (Int64), trading_date (Int32), exactly these
// names in this order; a `hot_pack` object has `period` (LargeUtf8) in front
// and its rows are grouped by period. Values are read straight from the typed
// Arrow columns into the engine's `SourceRow`, batch by batch.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "arrow_ipc.hpp"
#include "backend/remote_history/descriptor_plan.hpp"
#include "platform/error.hpp"
#include "source_row.hpp"

namespace orv::remote {

// One decoded bar: t, open, high, low, close, vol (as `volume`),
// open_interest, trading_date.
using DescriptorRow = cme::SourceRow;

// Immutable once built; shared by reference count.
struct DecodedDescriptorObject {
  bool hot_pack = false;
  std::vector<DescriptorRow> rows;                              // ordinary
  std::map<std::string, std::vector<DescriptorRow>> periods;  // hot pack: one list per rows_by_period key
};

// The ordinary form, or: "descriptor_arrow_open:"+text, "descriptor_arrow_batch:"+text,
// "descriptor_arrow_schema_invalid", a column type text ("descriptor_arrow_t" ...),
// "descriptor_arrow_null", "descriptor_arrow_value_invalid",
// "descriptor_arrow_rows_invalid" (count differs or `t` not strictly rising).
Result<DecodedDescriptorObject> decode_ordinary_object(std::span<const std::uint8_t> body,
                                                       std::uint64_t expected_rows);

// The hot-pack form, or the texts of the ordinary decoder with the
// "descriptor_hot_" prefixes of the open and batch failures, and
// "descriptor_hot_period", "descriptor_hot_period_null",
// "descriptor_hot_period_unknown", "descriptor_hot_rows_invalid",
// "descriptor_hot_period_rows_invalid", "descriptor_hot_requested_period",
// "descriptor_hot_expected_latest", "descriptor_hot_latest_mismatch".
Result<DecodedDescriptorObject> decode_hot_pack_object(std::span<const std::uint8_t> body,
                                                       const ObjectDescriptor& descriptor);

// The field count and names, in order (8, or 9 with `period` first); types
// are not looked at. Else "descriptor_arrow_schema_invalid".
Result<void> check_descriptor_schema(const cme::ArrowSchema& schema, bool with_period);

// Row `row` of a batch whose bar columns start at `offset` (0 or 1): the first
// column of a wrong type gives its text, then "descriptor_arrow_null", then
// "descriptor_arrow_value_invalid".
Result<DescriptorRow> read_descriptor_row(const cme::ArrowRecordBatch& batch, std::size_t offset, std::int64_t row);

}  // namespace orv::remote
