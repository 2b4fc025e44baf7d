// What the history request log records of an answer: its row count, first
// and last bar time, status word, no-data marker and next time. Engines that
// pass a reply through as bytes fill it from their own reading of those bytes
// instead of building a JSON value for the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::history {

struct HistoryAnswerSummary {
  std::uint64_t rows = 0;                  // elements of `t` when it is an array
  std::optional<std::int64_t> first;       // t[0] when a signed 64-bit integer
  std::optional<std::int64_t> last;        // t[rows-1] when a signed 64-bit integer
  std::optional<std::string> s;            // `s` when a string
  std::optional<bool> no_data;             // `noData` when a boolean
  std::optional<std::int64_t> next_time;   // `nextTime` when a signed 64-bit integer
};

}  // namespace orv::history
