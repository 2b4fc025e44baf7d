// Records of a live futures source: the snapshot a source reports (identity
// and update), its minute update, and the calendar basis of the web source
// projection. The view identity, minute and native daily bar records are those
// of source_session_state.hpp.
//
// All records are open (unknown members skipped). `FuturesSourceUpdate` has no
// positional form and carries the members of its minute update at its own
// level; its two recovery/changed flags default to false. Values are not
// checked here (delivery word, nanosecond texts, digests, prices): the source
// snapshot validation does that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "futures_read_context.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "source_row.hpp"
#include "source_session_state.hpp"

namespace cme {

// A minute series update; object or array of exactly 12 (optional members as null).
struct FuturesMinuteUpdate {
  std::uint64_t minute_revision = 0;
  std::optional<std::uint64_t> snapshot_revision;
  std::optional<std::string> snapshot_sample_started_at_ns;
  std::optional<std::string> source_sample_started_at_ns;
  std::optional<std::int64_t> last_source_bar_end;
  std::vector<FuturesMinute> minutes;
  bool replace_minutes = false;
  std::optional<std::int64_t> observed_through;
  std::optional<std::int64_t> completed_through;
  std::optional<std::int64_t> session_end;
  std::optional<std::int64_t> no_trade_through;
  bool recovery_needed = false;
  friend bool operator==(const FuturesMinuteUpdate&, const FuturesMinuteUpdate&) = default;
};

// One update of a source session; a JSON object only.
struct FuturesSourceUpdate {
  std::string delivery;  // the validation accepts exactly "source_session_v2"
  std::optional<FuturesMinuteUpdate> native_five;
  std::optional<std::string> native_five_source_contract;
  std::optional<JsonValue> quote;         // null reads as none
  bool quote_changed = false;
  std::optional<JsonValue> quote_source;  // null reads as none
  bool quote_recovery_needed = false;
  std::optional<FuturesNativeDaily> native_daily;
  bool native_daily_changed = false;
  bool native_daily_recovery_needed = false;
  FuturesMinuteUpdate minute;  // written and read at the update's own level
  friend bool operator==(const FuturesSourceUpdate&, const FuturesSourceUpdate&) = default;
};

// Object or array of exactly 2; `data` must be a JSON object in either form.
struct FuturesSourceSnapshot {
  FuturesViewIdentity identity;
  FuturesSourceUpdate data;
  friend bool operator==(const FuturesSourceSnapshot&, const FuturesSourceSnapshot&) = default;
};

// Object, or array of 2 or 3 (`forming_trading_day` may be left off).
struct FuturesCalendarBasis {
  std::vector<SourceRow> rows;
  std::vector<std::int32_t> no_trade_dates;        // YYYYMMDD
  std::optional<std::int32_t> forming_trading_day;  // YYYYMMDD
  friend bool operator==(const FuturesCalendarBasis&, const FuturesCalendarBasis&) = default;
};

Result<FuturesMinuteUpdate> read_futures_minute_update(JsonRef v);
// Walks the update's own ten members first (repeats, kinds, the three required
// ones), then reads the remaining members as the minute update.
Result<FuturesSourceUpdate> read_futures_source_update(JsonRef v);
Result<FuturesSourceSnapshot> read_futures_source_snapshot(JsonRef v);
// A JSON array of snapshots (the `sources` members).
Result<std::vector<FuturesSourceSnapshot>> read_futures_source_snapshots(JsonRef v);
Result<FuturesCalendarBasis> read_futures_calendar_basis(JsonRef v);

// Object forms with every member (optional ones as null, non-finite numbers as
// null); the update writes its minute members at its own level. Never fail.
JsonValue write_futures_minute_update(const FuturesMinuteUpdate& u);
JsonValue write_futures_source_update(const FuturesSourceUpdate& u);
JsonValue write_futures_source_snapshot(const FuturesSourceSnapshot& s);
JsonValue write_futures_calendar_basis(const FuturesCalendarBasis& b);

}  // namespace cme
