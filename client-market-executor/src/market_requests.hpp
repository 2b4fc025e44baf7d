// Request members of the A-share period, overseas and index grid, futures
// minute session, HK history, sector heat and watch-pool operations, and the
// records they carry.
//
// Requests follow the same forms as the other operations (see
// futures_requests.hpp): an object with `operation`, or an array whose first
// element is the operation name and whose further elements are the members in
// declared order. Every record and request here is open (unknown members
// skipped). Decoding fixes kinds, presence and defaults only; ranges and
// grammars (resolutions, multipliers, dates) belong to the handlers.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "futures_read_context.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"

namespace cme {

// [first, second]: an array of exactly two signed 64-bit integers.
using TimePair = std::pair<std::int64_t, std::int64_t>;

// One A-share bar; object, or array of 6 or 7 (`amount` may be left off).
// Prices, volume and amount may be null (none).
struct AsharePeriodBar {
  std::int64_t t = 0;
  std::optional<double> open;
  std::optional<double> high;
  std::optional<double> low;
  std::optional<double> close;
  std::optional<double> volume;
  std::optional<double> amount;
  friend bool operator==(const AsharePeriodBar&, const AsharePeriodBar&) = default;
};

// One ex-right event; object or array of exactly 3.
struct AshareQfqEvent {
  std::int64_t ex_ts = 0;
  double ratio = 0;       // the divisor
  double adjustment = 0;  // taken off a price before the division
  friend bool operator==(const AshareQfqEvent&, const AshareQfqEvent&) = default;
};

// One futures minute bar; object or array of exactly 7 (open interest may be null).
struct MinuteSample {
  std::int64_t t = 0;  // end of the minute
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
  std::optional<double> open_interest;
  friend bool operator==(const MinuteSample&, const MinuteSample&) = default;
};

// One session segment of a rules profile; object, or array of 3 to 5
// (`end_wall_day` and `owner` default to empty text and refuse null).
struct RuleSegment {
  std::string start;
  std::string end;
  std::string wall_day;
  std::string end_wall_day;
  std::string owner;
  friend bool operator==(const RuleSegment&, const RuleSegment&) = default;
};

// A session profile; object or array of exactly 4 (`effective_through` may be null).
struct RuleProfile {
  std::string id;
  std::string effective_from;
  std::optional<std::string> effective_through;  // none: open-ended
  std::vector<RuleSegment> segments;
  friend bool operator==(const RuleProfile&, const RuleProfile&) = default;
};

// One member of a sector; object or array of exactly 3 (`change_pct` may be null).
struct HeatMember {
  std::string symbol;
  std::string name;
  std::optional<double> change_pct;
  friend bool operator==(const HeatMember&, const HeatMember&) = default;
};

// One bar of a sector member; object, or array of 6 or 7. A missing or null
// `amount` is NaN (unknown); prices and volume refuse null.
struct HeatBar {
  std::int64_t t = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
  double amount = std::numeric_limits<double>::quiet_NaN();
  // NaN amounts compare equal to each other.
  friend bool operator==(const HeatBar& a, const HeatBar& b) {
    auto same = [](double x, double y) { return x == y || (x != x && y != y); };
    return a.t == b.t && a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume && same(a.amount, b.amount);
  }
};

// Bars of each member under its symbol (looked up by symbol; a repeat keeps the later list).
using HeatBarsBySymbol = std::map<std::string, std::vector<HeatBar>>;

// List readers: a JSON array whose elements are records in either form.
Result<std::vector<AsharePeriodBar>> read_ashare_period_bars(JsonRef v);
Result<std::vector<AshareQfqEvent>> read_ashare_qfq_events(JsonRef v);
Result<std::vector<MinuteSample>> read_minute_samples(JsonRef v);
Result<std::vector<RuleSegment>> read_rule_segments(JsonRef v);
Result<std::vector<HeatMember>> read_heat_members(JsonRef v);
// A JSON object whose values are arrays of bars.
Result<HeatBarsBySymbol> read_heat_bars_by_symbol(JsonRef v);

Result<AsharePeriodBar> read_ashare_period_bar(JsonRef v);
Result<AshareQfqEvent> read_ashare_qfq_event(JsonRef v);
Result<MinuteSample> read_minute_sample(JsonRef v);
Result<RuleSegment> read_rule_segment(JsonRef v);
Result<RuleProfile> read_rule_profile(JsonRef v);
Result<HeatMember> read_heat_member(JsonRef v);
Result<HeatBar> read_heat_bar(JsonRef v);
Result<TimePair> read_time_pair(JsonRef v);

// Object forms with every member; none and non-finite numbers as null. Never fail.
JsonValue write_ashare_period_bar(const AsharePeriodBar& bar);
JsonValue write_ashare_qfq_event(const AshareQfqEvent& event);
JsonValue write_minute_sample(const MinuteSample& sample);
JsonValue write_rule_segment(const RuleSegment& segment);
JsonValue write_rule_profile(const RuleProfile& profile);
JsonValue write_heat_member(const HeatMember& member);
JsonValue write_heat_bar(const HeatBar& bar);
JsonValue write_time_pair(const TimePair& pair);

// Member numbers: `t` 0, `open` 1 .. `volume` 5, `amount` 6 (shared by
// `AsharePeriodBar` and `HeatBar`); the `RuleSegment` names 0..4. -1 otherwise.
int match_bar_field(std::string_view name);
int match_rule_segment_field(std::string_view name);

// `to` moved up to the end of the live A-share bar that holds it.
struct AsharePeriodLiveUpperBoundRequest {
  static constexpr std::string_view kOperation = "ashare_period_live_upper_bound";
  std::string resolution;
  std::int64_t to{};
  std::int64_t observed_now{};
  friend bool operator==(const AsharePeriodLiveUpperBoundRequest&, const AsharePeriodLiveUpperBoundRequest&) = default;
};
Result<AsharePeriodLiveUpperBoundRequest> read_ashare_period_live_upper_bound_request(
    JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const AsharePeriodLiveUpperBoundRequest& request);

// Folds base bars into target periods.
struct AsharePeriodAggregateRequest {
  static constexpr std::string_view kOperation = "ashare_period_aggregate";
  std::string resolution;
  std::string base_resolution;
  std::int64_t to{};
  std::int64_t observed_now{};
  std::vector<AsharePeriodBar> bars;
  friend bool operator==(const AsharePeriodAggregateRequest&, const AsharePeriodAggregateRequest&) = default;
};
Result<AsharePeriodAggregateRequest> read_ashare_period_aggregate_request(
    JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const AsharePeriodAggregateRequest& request);

// Plans the base bars of a target resolution.
struct AsharePeriodPlanRequest {
  static constexpr std::string_view kOperation = "ashare_period_plan";
  std::string resolution;
  std::int64_t from{};
  std::int64_t countback{};
  friend bool operator==(const AsharePeriodPlanRequest&, const AsharePeriodPlanRequest&) = default;
};
Result<AsharePeriodPlanRequest> read_ashare_period_plan_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const AsharePeriodPlanRequest& request);

// Corrects A-share bar times.
struct AshareBarTimesRequest {
  static constexpr std::string_view kOperation = "ashare_bar_times";
  std::string symbol;
  std::int64_t minutes{};
  std::int64_t to{};
  std::int64_t observed_now{};
  std::vector<std::int64_t> times;
  friend bool operator==(const AshareBarTimesRequest&, const AshareBarTimesRequest&) = default;
};
Result<AshareBarTimesRequest> read_ashare_bar_times_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const AshareBarTimesRequest& request);

// The calendar base of a weekly or monthly index resolution.
struct AshareIndexCalendarBaseRequest {
  static constexpr std::string_view kOperation = "ashare_index_calendar_base";
  std::string resolution;
  friend bool operator==(const AshareIndexCalendarBaseRequest&, const AshareIndexCalendarBaseRequest&) = default;
};
Result<AshareIndexCalendarBaseRequest> read_ashare_index_calendar_base_request(
    JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const AshareIndexCalendarBaseRequest& request);

// Adjusts bars by ex-right events.
struct AshareForwardAdjustmentRequest {
  static constexpr std::string_view kOperation = "ashare_forward_adjustment";
  std::vector<AsharePeriodBar> bars;
  std::vector<AshareQfqEvent> events;
  friend bool operator==(const AshareForwardAdjustmentRequest&, const AshareForwardAdjustmentRequest&) = default;
};
Result<AshareForwardAdjustmentRequest> read_ashare_forward_adjustment_request(
    JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const AshareForwardAdjustmentRequest& request);

// Buckets one trading date's minutes by a session profile; `trading_date` is YYYYMMDD.
struct FuturesMinuteSessionRequest {
  static constexpr std::string_view kOperation = "futures_minute_session";
  std::vector<MinuteSample> rows;
  RuleProfile profile;
  std::uint16_t multiplier{};
  std::int32_t trading_date{};
  friend bool operator==(const FuturesMinuteSessionRequest&, const FuturesMinuteSessionRequest&) = default;
};
Result<FuturesMinuteSessionRequest> read_futures_minute_session_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const FuturesMinuteSessionRequest& request);

// US futures buckets of the times within trading windows (start, end).
struct UsFuturesBucketsRequest {
  static constexpr std::string_view kOperation = "us_futures_buckets";
  std::string resolution;
  std::vector<TimePair> windows;
  std::vector<std::int64_t> times;
  friend bool operator==(const UsFuturesBucketsRequest&, const UsFuturesBucketsRequest&) = default;
};
Result<UsFuturesBucketsRequest> read_us_futures_buckets_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const UsFuturesBucketsRequest& request);

// Fixed-period or foreign-exchange buckets of the times.
struct OverseasMinuteGridRequest {
  static constexpr std::string_view kOperation = "overseas_minute_grid";
  std::string resolution;
  bool forex{};
  std::vector<std::int64_t> times;
  friend bool operator==(const OverseasMinuteGridRequest&, const OverseasMinuteGridRequest&) = default;
};
Result<OverseasMinuteGridRequest> read_overseas_minute_grid_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const OverseasMinuteGridRequest& request);

// Buckets of the times within regular sessions (open, close).
struct UsEquityRegularGridRequest {
  static constexpr std::string_view kOperation = "us_equity_regular_grid";
  std::string resolution;
  std::vector<TimePair> sessions;
  std::vector<std::int64_t> times;
  friend bool operator==(const UsEquityRegularGridRequest&, const UsEquityRegularGridRequest&) = default;
};
Result<UsEquityRegularGridRequest> read_us_equity_regular_grid_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const UsEquityRegularGridRequest& request);

// The regular sessions of a calendar document (null is kept for the handler).
struct UsEquityCalendarRequest {
  static constexpr std::string_view kOperation = "us_equity_calendar";
  JsonValue calendar;
  friend bool operator==(const UsEquityCalendarRequest&, const UsEquityCalendarRequest&) = default;
};
Result<UsEquityCalendarRequest> read_us_equity_calendar_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const UsEquityCalendarRequest& request);

// The source upper bound of an index request.
struct IndexSourceUpperRequest {
  static constexpr std::string_view kOperation = "index_source_upper";
  std::string instrument;
  std::string resolution;
  std::int64_t to{};
  friend bool operator==(const IndexSourceUpperRequest&, const IndexSourceUpperRequest&) = default;
};
Result<IndexSourceUpperRequest> read_index_source_upper_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const IndexSourceUpperRequest& request);

// Index bars holding the source times.
struct IndexGridRequest {
  static constexpr std::string_view kOperation = "index_grid";
  std::string instrument;
  std::string resolution;
  std::vector<std::int64_t> times;
  std::vector<std::int64_t> day_ends;
  friend bool operator==(const IndexGridRequest&, const IndexGridRequest&) = default;
};
Result<IndexGridRequest> read_index_grid_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const IndexGridRequest& request);

// Plans the HK server history of a chart read.
struct HkServerHistoryPlanRequest {
  static constexpr std::string_view kOperation = "hk_server_history_plan";
  FuturesReadContext context;
  friend bool operator==(const HkServerHistoryPlanRequest&, const HkServerHistoryPlanRequest&) = default;
};
Result<HkServerHistoryPlanRequest> read_hk_server_history_plan_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const HkServerHistoryPlanRequest& request);

// Serves an HK server history payload; `source_owner` may be absent, null or left off the array.
struct HkServerHistoryRequest {
  static constexpr std::string_view kOperation = "hk_server_history";
  FuturesReadContext context;
  JsonValue payload;
  std::optional<std::string> source_owner;
  friend bool operator==(const HkServerHistoryRequest&, const HkServerHistoryRequest&) = default;
};
Result<HkServerHistoryRequest> read_hk_server_history_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const HkServerHistoryRequest& request);

// Builds the HK archive payload from fetched archive objects.
struct HkArchivePayloadRequest {
  static constexpr std::string_view kOperation = "hk_archive_payload";
  FuturesReadContext context;
  JsonValue plan;
  std::vector<std::vector<JsonValue>> objects;
  friend bool operator==(const HkArchivePayloadRequest&, const HkArchivePayloadRequest&) = default;
};
Result<HkArchivePayloadRequest> read_hk_archive_payload_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const HkArchivePayloadRequest& request);

// Member heat of a sector; `mode` is checked by the operation.
struct SectorMemberHeatRequest {
  static constexpr std::string_view kOperation = "sector_member_heat";
  std::string mode;
  std::vector<HeatMember> members;
  HeatBarsBySymbol bars;
  JsonValue snapshot;
  friend bool operator==(const SectorMemberHeatRequest&, const SectorMemberHeatRequest&) = default;
};
Result<SectorMemberHeatRequest> read_sector_member_heat_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const SectorMemberHeatRequest& request);

// One watch-pool action; `pool_id` and `symbol` default to empty text (null refused), `input` to null.
struct WatchPoolRequest {
  static constexpr std::string_view kOperation = "watch_pool";
  JsonValue store;
  std::string action;
  std::string pool_id;
  std::string symbol;
  JsonValue input;
  std::string now;
  std::int64_t millis{};
  friend bool operator==(const WatchPoolRequest&, const WatchPoolRequest&) = default;
};
Result<WatchPoolRequest> read_watch_pool_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const WatchPoolRequest& request);

// Lists a pool's members ordered by a metric.
struct WatchPoolMembersRequest {
  static constexpr std::string_view kOperation = "watch_pool_members";
  JsonValue store;
  std::string pool_id;
  std::map<std::string, JsonValue> metrics;
  JsonValue snapshot;
  std::string metric;
  std::string order;
  friend bool operator==(const WatchPoolMembersRequest&, const WatchPoolMembersRequest&) = default;
};
Result<WatchPoolMembersRequest> read_watch_pool_members_request(JsonRef request, std::size_t skip_elements = 0);
JsonValue write_request(const WatchPoolMembersRequest& request);

}  // namespace cme
