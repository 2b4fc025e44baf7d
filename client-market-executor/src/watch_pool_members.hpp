// The member table of one watch pool: the pool's entries joined with the
// caller's quote rows, sorted by one metric, ranked and answered.
//
// The quote map can hold thousands of rows, so the listing works on a parsed
// document: the pool, the quote map and the snapshot metadata are read where
// they were parsed, only the rows of the pool's codes are looked at, and the
// answer text is written once. Rows follow the order of the pool's entries
// (a repeated code at its first place, with the later entry's members) and
// are then sorted stably: rows with a number first, then rows whose value is
// NaN, then rows without a value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine_error.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// Watch members written on every object row, replacing a quote row's own.
inline constexpr std::string_view kWatchDefaultMemberTag = "观察";

// The `watch_pool_members` request record, read where it was parsed; the
// refs point into the request document, which must outlive the view.
struct WatchPoolMembersView {
  JsonRef store;
  std::string pool_id;
  JsonRef metrics;  // an object: code -> quote row (a repeated code keeps its later row)
  JsonRef snapshot;
  std::string metric;
  std::string order;
};
// All six members are required; `metrics` must be an object. Failures are
// the record reader's ("missing field `metrics`", "invalid type: ...").
Result<WatchPoolMembersView> read_watch_pool_members_view(JsonRef request, std::size_t skip_elements = 0);

// False exactly for the order "asc"; every other text (ASC, "") means descending.
bool watch_order_descending(std::string_view order);

// The answer text of the member table:
// {"data":[rows],"error":..,"metric":..,"order":"asc"|"desc","pool":{..},"quote_ts":..,"s":"ok","total":n}.
// Fails with "未找到观察池" when the store (null included) has no pool with the
// trimmed id ("default" for a blank one). A non-object `metrics` counts as empty.
Result<std::string> list_watch_pool_members(JsonRef store, std::string_view pool_id, JsonRef metrics,
                                            JsonRef snapshot, std::string_view metric, bool descending);

// A value as display text: a string itself, a number as the answer writer
// prints it (5, 1.5, 1.0), true/false; "" for null, arrays, objects and an
// absent value. NUL characters are removed, then the text is trimmed.
std::string watch_value_text(std::optional<JsonRef> value);

// The sort value of a member: a number, or a string that is wholly a float
// (sign, digits with an optional point, exponent; inf, infinity, nan in any
// case; nothing around it). None for anything else.
std::optional<double> watch_sort_number(JsonRef value);

}  // namespace cme
