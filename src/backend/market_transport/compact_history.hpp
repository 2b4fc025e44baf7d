// The compact form of an overseas gateway history reply.
//
// A reply may carry its bars in the member "ov_compact": times and closes as
// running differences, open/high/low as integer offsets from the close, all
// prices scaled by a common divisor, with optional corrections in units in
// the last place, and run-length coded extra columns for nested objects.
// expand_compact_history reads the reply's bytes once with the strict reader,
// decodes the columns into i64 vectors and writes the expanded reply once:
// "ov_compact" removed, "t" as integers and "o", "h", "l", "c" as floating
// point numbers, every other member kept, members in byte order of their
// names. A reply without the member is passed on as received.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace orv::market_transport {

// The one code of every malformed compact member.
inline constexpr std::string_view kCompactInvalid = "overseas_history_compact_invalid";

// What the request log needs of a reply, read from its tokens.
struct HistoryReplySummary {
  uint64_t rows = 0;                 // elements of "t" when it is an array
  std::optional<int64_t> first, last;
  std::optional<std::string> s;      // "s" when a text
  std::optional<bool> no_data;       // "noData" when a boolean
  std::optional<int64_t> next_time;  // "nextTime" when an integer
};

struct ExpandedHistoryReply {
  std::string body;        // JSON text to send
  bool expanded = false;   // the compact member was decoded
  HistoryReplySummary summary;
};

// The code of an expansion its caller ended.
inline constexpr std::string_view kCompactCanceled = "overseas_history_canceled";

// Asked now and then while a reply is expanded, with the units of work done
// so far (values, members and member names visited or compared); answering
// true ends the expansion with kCompactCanceled. The work of one reply grows
// with the bytes read and written, never faster.
using CompactHistoryStop = std::function<bool(uint64_t work)>;
// Units of work between two questions to the stop.
inline constexpr uint64_t kCompactHistoryStopEvery = 1u << 16;

// Takes the gateway's reply bytes. Fails with "overseas_history_json" when
// they are not one JSON value, and with kCompactInvalid when the reply is an
// object whose "ov_compact" does not decode or would expand past the
// kJsonMaxInput bytes a reply may take (its other members counted as
// received), refused before the expansion is written; the whole reply is
// dropped. `stop` (when set) is asked as above.
Result<ExpandedHistoryReply> expand_compact_history(std::string reply, const CompactHistoryStop& stop = {});

// The same answer from the strict reader alone, without the one-pass reader
// of the common form: the reference that reader is tested against.
Result<ExpandedHistoryReply> expand_compact_history_strict(std::string reply, const CompactHistoryStop& stop = {});

// Running sums from 0, in place; false on signed 64-bit overflow.
bool undelta_compact_column(std::span<int64_t> column);

// The double whose bit pattern is that of `scaled` ÷ `scale` plus
// `correction`; none when the pattern overflows or the result is not finite.
std::optional<double> compact_scaled_float(int64_t scaled, double scale, int64_t correction);

}  // namespace orv::market_transport
