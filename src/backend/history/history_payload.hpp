// The UDF history payload: the one JSON object in which every bar series
// reaches the chart page, its writer, its fixed no-data and error replies, the
// reading of a payload back into bars, and the candidate record in which native
// producers hand their result to the history route.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/history/history_query.hpp"

namespace orv::history {

// One bar; prices and sizes are absent when the source had none.
struct HistoryBar {
  int64_t t = 0;
  std::optional<double> open, high, low, close;
  std::optional<double> volume;
  std::optional<double> amount;
  std::optional<double> turnover;
};

// What a served candidate's validation report is computed from besides the
// candidate's own bars, kept until a reader needs the report (rejections,
// shadow comparisons, diagnostics): the payload's next time, and the request
// and clock the report measures the bars against. The candidate's bars are
// the values its payload reads back, so they are the report's bars as well.
struct DeferredReport {
  std::optional<int64_t> next_time;
  HistoryQuery query;
  int64_t now_secs = 0;
};

// A native producer's result for one request.
struct HistoryCandidate {
  std::string label;
  std::vector<HistoryBar> bars;
  std::optional<std::string> error;
  nlohmann::json report;  // the validation report object, or null (see `deferred_report`)
  size_t parsed_rows = 0;
  bool implemented = true;
  // True when `bars` came out of served_window_candidate: prices, volumes and
  // amounts as rounded_bars leaves them (only the turnover may have changed).
  bool prices_rounded = false;
  // Set instead of `report` by served_window_candidate: the report of `bars`
  // is written only when read (candidate_report); the served path never needs
  // it. Whoever changes `bars` afterwards settles the report first
  // (settle_candidate_report), or it would describe the changed bars.
  std::shared_ptr<const DeferredReport> deferred_report;
};

// Bars and members read back from a payload value.
struct PayloadBars {
  std::string status;  // member "s", or empty
  std::vector<HistoryBar> bars;
  std::optional<int64_t> next_time;
  std::optional<std::string> errmsg;
};

// Writes `bars` (in the given order) as a payload object: "no_data" without
// bars, "ok" with all eight arrays otherwise; `nextTime` whenever given.
// Prices keep four decimals, volume is whole; unrepresentable values are null.
nlohmann::json udf_history_payload_writer(const std::vector<HistoryBar>& bars,
                                          std::optional<int64_t> next_time);

// `x` rounded to a whole number, halves away from zero, exactly for |x| below
// 2^52. Without branches: the halves of random prices would mispredict.
inline int64_t round_half_away(double x) {
  const auto i = static_cast<int64_t>(x);
  const double frac = x - static_cast<double>(i);  // exact below 2^52
  return i + static_cast<int64_t>(frac >= 0.5) - static_cast<int64_t>(frac <= -0.5);
}

// A price as the writer writes it: four decimals (halves away from zero);
// none when absent or not representable. Volume: whole.
std::optional<double> rounded_price(const std::optional<double>& value);
std::optional<double> rounded_volume(const std::optional<double>& value);
// The bars as their written payload reads them back. `prices_rounded`: the
// bars came out of this call before, their turnover perhaps replaced since:
// the same result, rounding again only the turnover and the values that a
// second rounding could move (those of 1e11 and more).
std::vector<HistoryBar> rounded_bars(const std::vector<HistoryBar>& bars, bool prices_rounded);
// rounded_bars in place, and the same for one bar.
void round_bars(std::vector<HistoryBar>& bars, bool prices_rounded);
void round_bar(HistoryBar& bar, bool prices_rounded);

// {"nextTime":next_time,"s":"no_data"}.
nlohmann::json udf_no_data_reply(int64_t next_time);

// {"errmsg":message,"s":"error"}.
nlohmann::json udf_error_reply(std::string_view message);

// Reads the bars of `value`. Bars are read only when `s` is "ok" and
// `lengths_agree` (the mandatory arrays agree in length); a row whose time is
// not a 64-bit integer is dropped, a field that is not a number is absent.
PayloadBars read_payload_bars(const nlohmann::json& value, bool lengths_agree);

// `value` as a signed 64-bit integer when it is a JSON integer in that range.
std::optional<int64_t> json_i64(const nlohmann::json& value);

// The deferred report's next time; else the report's `next_time` member when
// it is a signed 64-bit integer.
std::optional<int64_t> candidate_next_time(const HistoryCandidate& candidate);

// A failed candidate: the label, `error` = reason, no bars, null report.
HistoryCandidate failed_candidate(std::string label, std::string reason);

}  // namespace orv::history
