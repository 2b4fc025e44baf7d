// The "ok" answer of a derived history window, column by column: "s" = "ok",
// then "t", "td", "o", "h", "l", "c", "v" and "oi" over the selected bars.
// Both the derived windows and the hand-over base days answer in this shape.
#pragma once

#include <cstddef>
#include <span>

#include "derive/minute_bucketing.hpp"
#include "json_value.hpp"
#include "source_row.hpp"

namespace cme {

// Takes the bars and the positions to answer, in answer order; returns the
// answer object. A missing or non-finite value is null.
JsonValue bar_columns_answer(std::span<const DerivedBar> bars, std::span<const std::size_t> indices);
// The same over source rows: prices as doubles, volume and open interest as integers.
JsonValue bar_columns_answer(std::span<const SourceRow> rows, std::span<const std::size_t> indices);

}  // namespace cme
