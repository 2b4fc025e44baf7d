// Folding the minute bars of one futures trading day into N-minute bars by
// cumulative effective minutes: the segments of a session profile are laid end to
// end (breaks do not count), bucket k holds effective minutes ((k-1)N, kN], the
// day's last bucket ends at the session end, and a bar is stamped with the end of
// its bucket. Also the small pieces from which daily, weekly and monthly bars are
// built. Pure functions; China time is the fixed offset UTC+08:00.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "derive/rule_assets.hpp"
#include "source_row.hpp"

namespace cme {

// One futures minute bar; `t` is the Unix second at which the minute ends.
struct MinuteSample {
  std::int64_t t = 0;
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
  std::optional<double> open_interest;
  friend bool operator==(const MinuteSample&, const MinuteSample&) = default;
};

struct ClockSegment {
  std::int32_t start_minute = 0;
  std::int32_t end_minute = 0;
  std::int32_t length_minutes = 0;
  std::int32_t offset_minutes = 0;  // effective minutes of the earlier segments
};

struct DerivedBucketBar {
  std::int64_t first_time = 0;
  std::int32_t start_offset = 0;
  std::int64_t t = 0;
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
  std::optional<double> open_interest;
};

struct DerivedBar {
  std::optional<double> open, high, low, close, volume, open_interest;
  std::int64_t t = 0;
  std::int32_t trading_date = 0;
};

// Takes the segments of a profile; returns them on the clock and the effective
// axis. Refuses "derived_rule_profile_empty", "derived_rule_segment_invalid",
// "derived_rule_clock_invalid".
Result<std::vector<ClockSegment>> build_clock_segments(std::span<const RuleSegment> segments);

// Takes a bar time; returns its effective minute (1 or more). Seconds are dropped.
// Refuses "derived_timestamp_invalid" and "derived_bar_outside_rule".
Result<std::int32_t> effective_minute(std::int64_t t, std::span<const ClockSegment> clocks);

// Takes one trading day's minutes, a profile, N (1..240), the trading day and the
// first-listing date; returns the N-minute bars ordered by `t`. An empty list
// answers empty at once. Codes: see the module's failure list.
Result<std::vector<DerivedBucketBar>> derive_buckets_from_minutes(std::span<const MinuteSample> minutes,
                                                                  const RuleProfile& profile, std::uint16_t n,
                                                                  Date trading_day,
                                                                  std::optional<Date> first_listing);

// The same, appending the day's bars to the caller's `out` (one buffer for many
// days); on a failure `out` is left as it was. The placement of each minute of
// the day is resolved once per profile and cached.
Result<void> append_buckets_from_minutes(std::span<const MinuteSample> minutes, const RuleProfile& profile,
                                         std::uint16_t n, Date trading_day, std::optional<Date> first_listing,
                                         std::vector<DerivedBucketBar>& out);

struct ClockTable;

// The placement table of one profile, resolved once, for bucketing its days one
// after another (append_buckets_from_minutes finds it per call in a cache).
class MinuteBucketer {
 public:
  explicit MinuteBucketer(const RuleProfile& profile);
  // As append_buckets_from_minutes with the profile given here, with the
  // same answers and refusals.
  Result<void> append(std::span<const MinuteSample> minutes, std::uint16_t n, Date trading_day,
                      std::optional<Date> first_listing, std::vector<DerivedBucketBar>& out) const;

 private:
  std::vector<RuleSegment> segments_;
  std::shared_ptr<const ClockTable> table_;  // of all segments; none when they do not build
  Error error_;
};

// Folds rows (in the order given) into one bar with the caller's time and date.
// Refuses an empty list with "derived_bucket_empty".
Result<DerivedBar> aggregate_bucket_bar(std::span<const SourceRow> rows, std::int64_t t, std::int32_t trading_date);

// The close instant of a trading day: the end of the last "day"/"trading_day"
// segment at +08:00 (24:00 is 00:00 of the next day).
Result<std::int64_t> daily_close_timestamp(std::span<const RuleSegment> segments, Date trading_day);

// Reads every text as "%Y-%m-%d"; refuses with the caller's code.
Result<DateSet> date_set_from_texts(const std::vector<std::string>& texts, std::string_view code);
// The trading dates of the rows; refuses with "derived_trading_date_invalid".
Result<DateSet> row_trading_date_set(std::span<const SourceRow> rows);
// True when some row's trading date is not greater than the one before it.
bool trading_dates_not_increasing(std::span<const SourceRow> rows);
std::optional<Date> earliest_date(const DateSet& dates);
// From `position`, the next assignment naming the profile and listing the key;
// leaves `position` just after it. None at the end of the list.
std::optional<RuleAssignment> find_rule_assignment(const std::vector<RuleAssignment>& assignments,
                                                   std::size_t& position, std::string_view profile_id,
                                                   std::string_view rule_key);

}  // namespace cme
