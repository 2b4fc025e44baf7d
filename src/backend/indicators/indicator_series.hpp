// The in-process indicator computations: relative strength of a stock against
// a benchmark (close ratio against its own moving average, in percent) and the
// MA750 resonance (750-bar means of the 15/30/60-minute closes aligned on the
// chart's bars, and their spread in percent).
//
// Series are typed rows read once from a payload, either from a text with the
// engine's strict reader (the routes' /history answers) or from a generic
// value (the shadow comparison's request body). Results are SeriesPayload
// records, written once as text (members in byte order, values rounded to four
// decimals in the writer) or as a generic value. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace cme {
class JsonRef;
}

namespace orv::indicators {

// One bar of a payload: `present` when its value is a finite number.
struct SeriesPoint {
  bool present = false;
  double value = 0;
  int64_t t = 0;
};
using Series = std::vector<SeriesPoint>;
using OptSeries = std::vector<std::optional<double>>;

// Walks `t` and `c` of an object in step (to the shorter); keeps pairs whose
// `t` is an integer within int64 (floats skipped by kind); a non-object, a
// missing or non-array member gives no points.
Series read_close_series(const nlohmann::json& payload);
// The same with the array under `key`, or under `v` when `key` is absent (a
// `key` that is not an array gives no points).
Series read_value_series(const nlohmann::json& payload, std::string_view key);

// The two arrays of a bar payload read with the strict reader: every integer
// `t` (for the times of a main series) and the close series as above.
struct CloseRows {
  std::vector<int64_t> times;
  Series closes;
};
// Reads `payload` (an object; anything else gives empty rows).
CloseRows read_close_rows(cme::JsonRef payload);

// Mean of the last `n` values where all `n` are present; missing otherwise
// (and everywhere when n is 0). One pass with a running sum.
OptSeries rolling_mean(const OptSeries& values, std::size_t n);

// For each target time (ascending), the value of the last present point at or
// before it, carried forward; missing before the first point.
OptSeries align_asof(const Series& series, std::span<const int64_t> targets);

// Rounds to `k` decimals, halves away from zero; none for non-finite values.
std::optional<double> round_to(double x, int k);

struct Membership {
  std::string sw1_code, sw1_name, sw2_code, sw2_name;
};

// A computed payload: `s` "ok", `t`, the value columns (unrounded; the writers
// round to four decimals) and, for relative strength, the membership texts.
struct SeriesPayload {
  std::vector<int64_t> t;
  std::vector<std::pair<std::string, OptSeries>> columns;
  std::optional<Membership> membership;
};

// Compact text, members in byte order, columns rounded (null when missing).
std::string series_payload_text(const SeriesPayload& payload);
// The same as a generic value.
nlohmann::json series_payload_json(const SeriesPayload& payload);

// stock_rs = (ratio / mean(ratio, window) - 1) * 100 over the stock's present
// closes (sorted by t) against the benchmark close as of each bar; sw1_rs and
// sw2_rs are all null (sector strengths are not computed here).
SeriesPayload relative_strength_series(const Series& stock, const Series& benchmark, std::size_t window,
                                       const std::optional<Membership>& membership);

// The 750-bar mean over the present closes sorted by t; one point per kept bar,
// the first 749 not present.
Series ma750_series(const Series& closes);

struct MaRecord {
  std::optional<double> ma15, ma30, ma60, spread;
  int64_t t = 0;
};

// The three averages as of each target time and their spread (largest /
// smallest - 1) * 100 over the present, non-zero values (at least two).
std::vector<MaRecord> ma_records(std::span<const int64_t> targets, const Series& ma15, const Series& ma30,
                                 const Series& ma60);

// For a 30- (k 2) or 60-minute (k 4) chart: rows on the fine (15-minute) times
// grouped k by k within each half-day session (+08:00), each bucket's smallest
// spread and as-of averages, then mapped onto the main times (a main bar takes
// the buckets since the previous one; none: all missing).
std::vector<MaRecord> bucket_ma_records(std::span<const int64_t> main_times, std::span<const int64_t> fine_times,
                                        const Series& ma15, const Series& ma30, const Series& ma60,
                                        std::size_t k);

// The resonance payload: t, ma15, ma30, ma60, spread_bg_pct.
SeriesPayload ma_spread_series(const std::vector<MaRecord>& rows);

// The window cut of a computed payload: times up to `to` (> 0, else the
// last), from `from` (> 0) on, or the last `countback` when fewer; none means
// {"s":"no_data"}.
std::optional<SeriesPayload> slice_indicator_payload(const SeriesPayload& payload, int64_t from, int64_t to,
                                                     uint64_t countback);

}  // namespace orv::indicators
