#include "market_requests.hpp"

#include "record_codec.hpp"

namespace cme {
namespace {

using namespace codec;

using ContextCodec = Rec<FuturesReadContext, read_futures_read_context, write_futures_read_context>;
using AshareBarCodec = Rec<AsharePeriodBar, read_ashare_period_bar, write_ashare_period_bar>;
using QfqEventCodec = Rec<AshareQfqEvent, read_ashare_qfq_event, write_ashare_qfq_event>;
using MinuteSampleCodec = Rec<MinuteSample, read_minute_sample, write_minute_sample>;
using RuleSegmentCodec = Rec<RuleSegment, read_rule_segment, write_rule_segment>;
using RuleProfileCodec = Rec<RuleProfile, read_rule_profile, write_rule_profile>;
using HeatMemberCodec = Rec<HeatMember, read_heat_member, write_heat_member>;
using HeatBarCodec = Rec<HeatBar, read_heat_bar, write_heat_bar>;
using HeatBarsCodec = Map<List<HeatBarCodec>>;
using PairCodec = Rec<TimePair, read_time_pair, write_time_pair>;

constexpr auto kAshareBar = table<AsharePeriodBar>(
    "struct AsharePeriodBar", {},
    field<I64>("t", &AsharePeriodBar::t),
    field<Nullable<F64>>("open", &AsharePeriodBar::open, kOptional),
    field<Nullable<F64>>("high", &AsharePeriodBar::high, kOptional),
    field<Nullable<F64>>("low", &AsharePeriodBar::low, kOptional),
    field<Nullable<F64>>("close", &AsharePeriodBar::close, kOptional),
    field<Nullable<F64>>("volume", &AsharePeriodBar::volume, kOptional),
    field<Nullable<F64>>("amount", &AsharePeriodBar::amount, kDefault));

constexpr auto kQfqEvent = table<AshareQfqEvent>(
    "struct AshareQfqEvent", {},
    field<I64>("ex_ts", &AshareQfqEvent::ex_ts),
    field<F64>("ratio", &AshareQfqEvent::ratio),
    field<F64>("adjustment", &AshareQfqEvent::adjustment));

constexpr auto kMinuteSample = table<MinuteSample>(
    "struct MinuteSample", {},
    field<I64>("t", &MinuteSample::t),
    field<F64>("open", &MinuteSample::open),
    field<F64>("high", &MinuteSample::high),
    field<F64>("low", &MinuteSample::low),
    field<F64>("close", &MinuteSample::close),
    field<F64>("volume", &MinuteSample::volume),
    field<Nullable<F64>>("open_interest", &MinuteSample::open_interest, kOptional));

constexpr auto kRuleSegment = table<RuleSegment>(
    "struct RuleSegment", {},
    field<Text>("start", &RuleSegment::start),
    field<Text>("end", &RuleSegment::end),
    field<Text>("wall_day", &RuleSegment::wall_day),
    field<Text>("end_wall_day", &RuleSegment::end_wall_day, kDefault),
    field<Text>("owner", &RuleSegment::owner, kDefault));

constexpr auto kRuleProfile = table<RuleProfile>(
    "struct RuleProfile", {},
    field<Text>("id", &RuleProfile::id),
    field<Text>("effective_from", &RuleProfile::effective_from),
    field<Nullable<Text>>("effective_through", &RuleProfile::effective_through, kOptional),
    field<List<RuleSegmentCodec>>("segments", &RuleProfile::segments));

constexpr auto kHeatMember = table<HeatMember>(
    "struct HeatMember", {},
    field<Text>("symbol", &HeatMember::symbol),
    field<Text>("name", &HeatMember::name),
    field<Nullable<F64>>("change_pct", &HeatMember::change_pct, kOptional));

constexpr auto kHeatBar = table<HeatBar>(
    "struct HeatBar", {},
    field<I64>("t", &HeatBar::t),
    field<F64>("open", &HeatBar::open),
    field<F64>("high", &HeatBar::high),
    field<F64>("low", &HeatBar::low),
    field<F64>("close", &HeatBar::close),
    field<F64>("volume", &HeatBar::volume),
    field<NanIfNull>("amount", &HeatBar::amount, kDefault));

constexpr std::string_view kPairShape = "a tuple of size 2";

constexpr auto kAsharePeriodLiveUpperBoundRequest = table<AsharePeriodLiveUpperBoundRequest>(
    "struct variant Request::AsharePeriodLiveUpperBound", kRequest,
    field<Text>("resolution", &AsharePeriodLiveUpperBoundRequest::resolution),
    field<I64>("to", &AsharePeriodLiveUpperBoundRequest::to),
    field<I64>("observed_now", &AsharePeriodLiveUpperBoundRequest::observed_now));

constexpr auto kAsharePeriodAggregateRequest = table<AsharePeriodAggregateRequest>(
    "struct variant Request::AsharePeriodAggregate", kRequest,
    field<Text>("resolution", &AsharePeriodAggregateRequest::resolution),
    field<Text>("base_resolution", &AsharePeriodAggregateRequest::base_resolution),
    field<I64>("to", &AsharePeriodAggregateRequest::to),
    field<I64>("observed_now", &AsharePeriodAggregateRequest::observed_now),
    field<List<AshareBarCodec>>("bars", &AsharePeriodAggregateRequest::bars));

constexpr auto kAsharePeriodPlanRequest = table<AsharePeriodPlanRequest>(
    "struct variant Request::AsharePeriodPlan", kRequest,
    field<Text>("resolution", &AsharePeriodPlanRequest::resolution),
    field<I64>("from", &AsharePeriodPlanRequest::from),
    field<I64>("countback", &AsharePeriodPlanRequest::countback));

constexpr auto kAshareBarTimesRequest = table<AshareBarTimesRequest>(
    "struct variant Request::AshareBarTimes", kRequest,
    field<Text>("symbol", &AshareBarTimesRequest::symbol),
    field<I64>("minutes", &AshareBarTimesRequest::minutes),
    field<I64>("to", &AshareBarTimesRequest::to),
    field<I64>("observed_now", &AshareBarTimesRequest::observed_now),
    field<List<I64>>("times", &AshareBarTimesRequest::times));

constexpr auto kAshareIndexCalendarBaseRequest = table<AshareIndexCalendarBaseRequest>(
    "struct variant Request::AshareIndexCalendarBase", kRequest,
    field<Text>("resolution", &AshareIndexCalendarBaseRequest::resolution));

constexpr auto kAshareForwardAdjustmentRequest = table<AshareForwardAdjustmentRequest>(
    "struct variant Request::AshareForwardAdjustment", kRequest,
    field<List<AshareBarCodec>>("bars", &AshareForwardAdjustmentRequest::bars),
    field<List<QfqEventCodec>>("events", &AshareForwardAdjustmentRequest::events));

constexpr auto kFuturesMinuteSessionRequest = table<FuturesMinuteSessionRequest>(
    "struct variant Request::FuturesMinuteSession", kRequest,
    field<List<MinuteSampleCodec>>("rows", &FuturesMinuteSessionRequest::rows),
    field<RuleProfileCodec>("profile", &FuturesMinuteSessionRequest::profile),
    field<U16>("multiplier", &FuturesMinuteSessionRequest::multiplier),
    field<I32>("trading_date", &FuturesMinuteSessionRequest::trading_date));

constexpr auto kUsFuturesBucketsRequest = table<UsFuturesBucketsRequest>(
    "struct variant Request::UsFuturesBuckets", kRequest,
    field<Text>("resolution", &UsFuturesBucketsRequest::resolution),
    field<List<PairCodec>>("windows", &UsFuturesBucketsRequest::windows),
    field<List<I64>>("times", &UsFuturesBucketsRequest::times));

constexpr auto kOverseasMinuteGridRequest = table<OverseasMinuteGridRequest>(
    "struct variant Request::OverseasMinuteGrid", kRequest,
    field<Text>("resolution", &OverseasMinuteGridRequest::resolution),
    field<Bool>("forex", &OverseasMinuteGridRequest::forex),
    field<List<I64>>("times", &OverseasMinuteGridRequest::times));

constexpr auto kUsEquityRegularGridRequest = table<UsEquityRegularGridRequest>(
    "struct variant Request::UsEquityRegularGrid", kRequest,
    field<Text>("resolution", &UsEquityRegularGridRequest::resolution),
    field<List<PairCodec>>("sessions", &UsEquityRegularGridRequest::sessions),
    field<List<I64>>("times", &UsEquityRegularGridRequest::times));

constexpr auto kUsEquityCalendarRequest = table<UsEquityCalendarRequest>(
    "struct variant Request::UsEquityCalendar", kRequest,
    field<Any>("calendar", &UsEquityCalendarRequest::calendar));

constexpr auto kIndexSourceUpperRequest = table<IndexSourceUpperRequest>(
    "struct variant Request::IndexSourceUpper", kRequest,
    field<Text>("instrument", &IndexSourceUpperRequest::instrument),
    field<Text>("resolution", &IndexSourceUpperRequest::resolution),
    field<I64>("to", &IndexSourceUpperRequest::to));

constexpr auto kIndexGridRequest = table<IndexGridRequest>(
    "struct variant Request::IndexGrid", kRequest,
    field<Text>("instrument", &IndexGridRequest::instrument),
    field<Text>("resolution", &IndexGridRequest::resolution),
    field<List<I64>>("times", &IndexGridRequest::times),
    field<List<I64>>("day_ends", &IndexGridRequest::day_ends));

constexpr auto kHkServerHistoryPlanRequest = table<HkServerHistoryPlanRequest>(
    "struct variant Request::HkServerHistoryPlan", kRequest,
    field<ContextCodec>("context", &HkServerHistoryPlanRequest::context));

constexpr auto kHkServerHistoryRequest = table<HkServerHistoryRequest>(
    "struct variant Request::HkServerHistory", kRequest,
    field<ContextCodec>("context", &HkServerHistoryRequest::context),
    field<Any>("payload", &HkServerHistoryRequest::payload),
    field<Nullable<Text>>("source_owner", &HkServerHistoryRequest::source_owner, kDefault));

constexpr auto kHkArchivePayloadRequest = table<HkArchivePayloadRequest>(
    "struct variant Request::HkArchivePayload", kRequest,
    field<ContextCodec>("context", &HkArchivePayloadRequest::context),
    field<Any>("plan", &HkArchivePayloadRequest::plan),
    field<List<List<Any>>>("objects", &HkArchivePayloadRequest::objects));

constexpr auto kSectorMemberHeatRequest = table<SectorMemberHeatRequest>(
    "struct variant Request::SectorMemberHeat", kRequest,
    field<Text>("mode", &SectorMemberHeatRequest::mode),
    field<List<HeatMemberCodec>>("members", &SectorMemberHeatRequest::members),
    field<HeatBarsCodec>("bars", &SectorMemberHeatRequest::bars),
    field<Any>("snapshot", &SectorMemberHeatRequest::snapshot));

constexpr auto kWatchPoolRequest = table<WatchPoolRequest>(
    "struct variant Request::WatchPool", kRequest,
    field<Any>("store", &WatchPoolRequest::store),
    field<Text>("action", &WatchPoolRequest::action),
    field<Text>("pool_id", &WatchPoolRequest::pool_id, kDefault),
    field<Text>("symbol", &WatchPoolRequest::symbol, kDefault),
    field<Any>("input", &WatchPoolRequest::input, kDefault),
    field<Text>("now", &WatchPoolRequest::now),
    field<I64>("millis", &WatchPoolRequest::millis));

constexpr auto kWatchPoolMembersRequest = table<WatchPoolMembersRequest>(
    "struct variant Request::WatchPoolMembers", kRequest,
    field<Any>("store", &WatchPoolMembersRequest::store),
    field<Text>("pool_id", &WatchPoolMembersRequest::pool_id),
    field<Map<Any>>("metrics", &WatchPoolMembersRequest::metrics),
    field<Any>("snapshot", &WatchPoolMembersRequest::snapshot),
    field<Text>("metric", &WatchPoolMembersRequest::metric),
    field<Text>("order", &WatchPoolMembersRequest::order));

}  // namespace

Result<AsharePeriodBar> read_ashare_period_bar(JsonRef v) { return read_with(kAshareBar, v); }
Result<AshareQfqEvent> read_ashare_qfq_event(JsonRef v) { return read_with(kQfqEvent, v); }
Result<MinuteSample> read_minute_sample(JsonRef v) { return read_with(kMinuteSample, v); }
Result<RuleSegment> read_rule_segment(JsonRef v) { return read_with(kRuleSegment, v); }
Result<RuleProfile> read_rule_profile(JsonRef v) { return read_with(kRuleProfile, v); }
Result<HeatMember> read_heat_member(JsonRef v) { return read_with(kHeatMember, v); }
Result<HeatBar> read_heat_bar(JsonRef v) { return read_with(kHeatBar, v); }

Result<TimePair> read_time_pair(JsonRef v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, kPairShape));
  if (v.size() != 2) return std::unexpected(invalid_length(v, v.size(), kPairShape));
  auto it = v.elements().begin();
  auto first = read_i64(*it);
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = read_i64(*++it);
  if (!second) return std::unexpected(std::move(second.error()));
  return TimePair{*first, *second};
}

Result<std::vector<AsharePeriodBar>> read_ashare_period_bars(JsonRef v) { return List<AshareBarCodec>::read(v); }
Result<std::vector<AshareQfqEvent>> read_ashare_qfq_events(JsonRef v) { return List<QfqEventCodec>::read(v); }
Result<std::vector<MinuteSample>> read_minute_samples(JsonRef v) { return List<MinuteSampleCodec>::read(v); }
Result<std::vector<RuleSegment>> read_rule_segments(JsonRef v) { return List<RuleSegmentCodec>::read(v); }
Result<std::vector<HeatMember>> read_heat_members(JsonRef v) { return List<HeatMemberCodec>::read(v); }
Result<HeatBarsBySymbol> read_heat_bars_by_symbol(JsonRef v) { return HeatBarsCodec::read(v); }

JsonValue write_ashare_period_bar(const AsharePeriodBar& bar) { return write_with(kAshareBar, bar); }
JsonValue write_ashare_qfq_event(const AshareQfqEvent& event) { return write_with(kQfqEvent, event); }
JsonValue write_minute_sample(const MinuteSample& sample) { return write_with(kMinuteSample, sample); }
JsonValue write_rule_segment(const RuleSegment& segment) { return write_with(kRuleSegment, segment); }
JsonValue write_rule_profile(const RuleProfile& profile) { return write_with(kRuleProfile, profile); }
JsonValue write_heat_member(const HeatMember& member) { return write_with(kHeatMember, member); }
JsonValue write_heat_bar(const HeatBar& bar) { return write_with(kHeatBar, bar); }
JsonValue write_time_pair(const TimePair& pair) { return JsonValue(JsonValue::Array{pair.first, pair.second}); }

int match_bar_field(std::string_view name) { return shape_of(kAshareBar).match(name); }

Result<AsharePeriodLiveUpperBoundRequest> read_ashare_period_live_upper_bound_request(
    JsonRef request, std::size_t skip_elements) {
  return read_with(kAsharePeriodLiveUpperBoundRequest, request, skip_elements);
}
JsonValue write_request(const AsharePeriodLiveUpperBoundRequest& request) {
  return write_request_with(kAsharePeriodLiveUpperBoundRequest, request);
}
Result<AsharePeriodAggregateRequest> read_ashare_period_aggregate_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kAsharePeriodAggregateRequest, request, skip_elements);
}
JsonValue write_request(const AsharePeriodAggregateRequest& request) {
  return write_request_with(kAsharePeriodAggregateRequest, request);
}
Result<AsharePeriodPlanRequest> read_ashare_period_plan_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kAsharePeriodPlanRequest, request, skip_elements);
}
JsonValue write_request(const AsharePeriodPlanRequest& request) {
  return write_request_with(kAsharePeriodPlanRequest, request);
}
Result<AshareBarTimesRequest> read_ashare_bar_times_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kAshareBarTimesRequest, request, skip_elements);
}
JsonValue write_request(const AshareBarTimesRequest& request) {
  return write_request_with(kAshareBarTimesRequest, request);
}
Result<AshareIndexCalendarBaseRequest> read_ashare_index_calendar_base_request(
    JsonRef request, std::size_t skip_elements) {
  return read_with(kAshareIndexCalendarBaseRequest, request, skip_elements);
}
JsonValue write_request(const AshareIndexCalendarBaseRequest& request) {
  return write_request_with(kAshareIndexCalendarBaseRequest, request);
}
Result<AshareForwardAdjustmentRequest> read_ashare_forward_adjustment_request(
    JsonRef request, std::size_t skip_elements) {
  return read_with(kAshareForwardAdjustmentRequest, request, skip_elements);
}
JsonValue write_request(const AshareForwardAdjustmentRequest& request) {
  return write_request_with(kAshareForwardAdjustmentRequest, request);
}
Result<FuturesMinuteSessionRequest> read_futures_minute_session_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kFuturesMinuteSessionRequest, request, skip_elements);
}
JsonValue write_request(const FuturesMinuteSessionRequest& request) {
  return write_request_with(kFuturesMinuteSessionRequest, request);
}
Result<UsFuturesBucketsRequest> read_us_futures_buckets_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kUsFuturesBucketsRequest, request, skip_elements);
}
JsonValue write_request(const UsFuturesBucketsRequest& request) {
  return write_request_with(kUsFuturesBucketsRequest, request);
}
Result<OverseasMinuteGridRequest> read_overseas_minute_grid_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kOverseasMinuteGridRequest, request, skip_elements);
}
JsonValue write_request(const OverseasMinuteGridRequest& request) {
  return write_request_with(kOverseasMinuteGridRequest, request);
}
Result<UsEquityRegularGridRequest> read_us_equity_regular_grid_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kUsEquityRegularGridRequest, request, skip_elements);
}
JsonValue write_request(const UsEquityRegularGridRequest& request) {
  return write_request_with(kUsEquityRegularGridRequest, request);
}
Result<UsEquityCalendarRequest> read_us_equity_calendar_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kUsEquityCalendarRequest, request, skip_elements);
}
JsonValue write_request(const UsEquityCalendarRequest& request) {
  return write_request_with(kUsEquityCalendarRequest, request);
}
Result<IndexSourceUpperRequest> read_index_source_upper_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kIndexSourceUpperRequest, request, skip_elements);
}
JsonValue write_request(const IndexSourceUpperRequest& request) {
  return write_request_with(kIndexSourceUpperRequest, request);
}
Result<IndexGridRequest> read_index_grid_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kIndexGridRequest, request, skip_elements);
}
JsonValue write_request(const IndexGridRequest& request) { return write_request_with(kIndexGridRequest, request); }
Result<HkServerHistoryPlanRequest> read_hk_server_history_plan_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kHkServerHistoryPlanRequest, request, skip_elements);
}
JsonValue write_request(const HkServerHistoryPlanRequest& request) {
  return write_request_with(kHkServerHistoryPlanRequest, request);
}
Result<HkServerHistoryRequest> read_hk_server_history_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kHkServerHistoryRequest, request, skip_elements);
}
JsonValue write_request(const HkServerHistoryRequest& request) {
  return write_request_with(kHkServerHistoryRequest, request);
}
Result<HkArchivePayloadRequest> read_hk_archive_payload_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kHkArchivePayloadRequest, request, skip_elements);
}
JsonValue write_request(const HkArchivePayloadRequest& request) {
  return write_request_with(kHkArchivePayloadRequest, request);
}
Result<SectorMemberHeatRequest> read_sector_member_heat_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kSectorMemberHeatRequest, request, skip_elements);
}
JsonValue write_request(const SectorMemberHeatRequest& request) {
  return write_request_with(kSectorMemberHeatRequest, request);
}
Result<WatchPoolRequest> read_watch_pool_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kWatchPoolRequest, request, skip_elements);
}
JsonValue write_request(const WatchPoolRequest& request) { return write_request_with(kWatchPoolRequest, request); }
Result<WatchPoolMembersRequest> read_watch_pool_members_request(JsonRef request, std::size_t skip_elements) {
  return read_with(kWatchPoolMembersRequest, request, skip_elements);
}
JsonValue write_request(const WatchPoolMembersRequest& request) {
  return write_request_with(kWatchPoolMembersRequest, request);
}

}  // namespace cme
