#include "futures_source_records.hpp"

#include "record_codec.hpp"

namespace cme {
namespace {

using namespace codec;

using MinuteCodec = Rec<FuturesMinute, read_futures_minute, write_futures_minute>;
using DailyCodec = Rec<FuturesNativeDaily, read_futures_native_daily, write_futures_native_daily>;
using MinuteUpdateCodec = Rec<FuturesMinuteUpdate, read_futures_minute_update, write_futures_minute_update>;
using UpdateCodec = Rec<FuturesSourceUpdate, read_futures_source_update, write_futures_source_update>;
using ViewCodec = Rec<FuturesViewIdentity, read_futures_view_identity, write_futures_view_identity>;
using RowCodec = Rec<SourceRow, read_source_row, write_source_row>;

constexpr auto kMinuteUpdate = table<FuturesMinuteUpdate>(
    "struct FuturesMinuteUpdate", {},
    field<U64>("minute_revision", &FuturesMinuteUpdate::minute_revision),
    field<Nullable<U64>>("snapshot_revision", &FuturesMinuteUpdate::snapshot_revision, kOptional),
    field<Nullable<Text>>("snapshot_sample_started_at_ns", &FuturesMinuteUpdate::snapshot_sample_started_at_ns,
                          kOptional),
    field<Nullable<Text>>("source_sample_started_at_ns", &FuturesMinuteUpdate::source_sample_started_at_ns,
                          kOptional),
    field<Nullable<I64>>("last_source_bar_end", &FuturesMinuteUpdate::last_source_bar_end, kOptional),
    field<List<MinuteCodec>>("minutes", &FuturesMinuteUpdate::minutes),
    field<Bool>("replace_minutes", &FuturesMinuteUpdate::replace_minutes),
    field<Nullable<I64>>("observed_through", &FuturesMinuteUpdate::observed_through, kOptional),
    field<Nullable<I64>>("completed_through", &FuturesMinuteUpdate::completed_through, kOptional),
    field<Nullable<I64>>("session_end", &FuturesMinuteUpdate::session_end, kOptional),
    field<Nullable<I64>>("no_trade_through", &FuturesMinuteUpdate::no_trade_through, kOptional),
    field<Bool>("recovery_needed", &FuturesMinuteUpdate::recovery_needed));

// The update's own members; the minute members at the same level are skipped
// here and read afterwards by kMinuteUpdate.
constexpr auto kUpdate = table<FuturesSourceUpdate>(
    "struct FuturesSourceUpdate", {.object_only = true},
    field<Text>("delivery", &FuturesSourceUpdate::delivery),
    field<Nullable<MinuteUpdateCodec>>("native_five", &FuturesSourceUpdate::native_five, kOptional),
    field<Nullable<Text>>("native_five_source_contract", &FuturesSourceUpdate::native_five_source_contract,
                          kOptional),
    field<Nullable<Any>>("quote", &FuturesSourceUpdate::quote, kOptional),
    field<Bool>("quote_changed", &FuturesSourceUpdate::quote_changed),
    field<Nullable<Any>>("quote_source", &FuturesSourceUpdate::quote_source, kOptional),
    field<Bool>("quote_recovery_needed", &FuturesSourceUpdate::quote_recovery_needed),
    field<Nullable<DailyCodec>>("native_daily", &FuturesSourceUpdate::native_daily, kOptional),
    field<Bool>("native_daily_changed", &FuturesSourceUpdate::native_daily_changed, kDefault),
    field<Bool>("native_daily_recovery_needed", &FuturesSourceUpdate::native_daily_recovery_needed, kDefault));

constexpr auto kSnapshot = table<FuturesSourceSnapshot>(
    "struct FuturesSourceSnapshot", {},
    field<ViewCodec>("identity", &FuturesSourceSnapshot::identity),
    field<UpdateCodec>("data", &FuturesSourceSnapshot::data));

constexpr auto kBasis = table<FuturesCalendarBasis>(
    "struct FuturesCalendarBasis", {},
    field<List<RowCodec>>("rows", &FuturesCalendarBasis::rows),
    field<List<I32>>("no_trade_dates", &FuturesCalendarBasis::no_trade_dates),
    field<Nullable<I32>>("forming_trading_day", &FuturesCalendarBasis::forming_trading_day, kDefault));

}  // namespace

Result<FuturesMinuteUpdate> read_futures_minute_update(JsonRef v) { return read_with(kMinuteUpdate, v); }

Result<FuturesSourceUpdate> read_futures_source_update(JsonRef v) {
  FuturesSourceUpdate out;
  if (auto st = read_into(kUpdate, v, out); !st) return std::unexpected(std::move(st.error()));
  if (auto st = read_into(kMinuteUpdate, v, out.minute); !st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<FuturesSourceSnapshot> read_futures_source_snapshot(JsonRef v) { return read_with(kSnapshot, v); }
Result<std::vector<FuturesSourceSnapshot>> read_futures_source_snapshots(JsonRef v) {
  return read_list(v, read_futures_source_snapshot);
}
Result<FuturesCalendarBasis> read_futures_calendar_basis(JsonRef v) { return read_with(kBasis, v); }

JsonValue write_futures_minute_update(const FuturesMinuteUpdate& u) { return write_with(kMinuteUpdate, u); }
JsonValue write_futures_source_update(const FuturesSourceUpdate& u) {
  JsonValue out = write_with(kUpdate, u);
  write_into(kMinuteUpdate, u.minute, out);
  return out;
}
JsonValue write_futures_source_snapshot(const FuturesSourceSnapshot& s) { return write_with(kSnapshot, s); }
JsonValue write_futures_calendar_basis(const FuturesCalendarBasis& b) { return write_with(kBasis, b); }

}  // namespace cme
