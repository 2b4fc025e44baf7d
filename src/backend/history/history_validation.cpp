/*
 * Measures a history payload against the query it answers and turns the outcome into a report, a
 * fingerprint, an error word or a reply. Parsed JSON and ready bars both end in measure_bars,
 * which counts the faults and lists error words in a fixed order, so that the first word can serve
 * as the reason. Ready bars are measured as their payload would read back, after rounding. A
 * candidate may carry a deferred report, computed from its bars on demand, so
 * settle_candidate_report has to run before those bars change. effective_countback sets how many
 * bars may reach back before the window.
 */
#include "backend/history/history_validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "platform/ascii_text.hpp"
#include "backend/history/history_payload_text.hpp"
#include "backend/market_packages/symbol_normalization.hpp"

namespace orv::history {
namespace {

using nlohmann::json;

constexpr const char* kArrayNames[] = {"t", "o", "h", "l", "c", "v", "a", "turnover"};
constexpr const char* kMandatory[] = {"t", "o", "h", "l", "c", "v"};
// The order is part of the fingerprint: payload_signature hashes the members in this order,
// whatever their order in the object. signature_of_written must walk the same names in the same
// order, or a payload and the bars behind it would get different signatures.
constexpr const char* kSignedMembers[] = {"s", "t", "o", "h", "l", "c", "v", "a", "turnover"};

json optional_json(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }

// The bars outside the requested window; bars before `from` count only when
// they are no left extension (a countback reaching back before `from`).
size_t bars_outside_window(const std::vector<HistoryBar>& bars, const HistoryQuery& query, int64_t allowance) {
  const int64_t from = query.from, to = query.to;
  bool any_before = false, any_after = false;
  for (const HistoryBar& b : bars) {
    any_before = any_before || b.t < from;
    any_after = any_after || b.t > to;
  }
  // With from 1000, to 2000 and an allowance of 3, bars at 900, 1000 and 1500 are a left extension
  // and none is outside. Adding a bar at 2100 breaks two of the conditions, so 900 and 2100 both
  // count. A from or to below 1 sets no bound on its side.
  bool left_extension = from >= 1 && !bars.empty() && static_cast<int64_t>(bars.size()) <= allowance && to > from &&
                        any_before && !any_after;
  size_t outside = 0;
  for (const HistoryBar& b : bars) {
    if (to >= 1 && b.t > to)
      ++outside;
    else if (from >= 1 && b.t < from && !left_extension)
      ++outside;
  }
  return outside;
}

// "candidate_validation:<first error word>" of a report, when it lists one.
std::optional<std::string> first_validation_failure(const json& report) {
  if (!report.is_object()) return std::nullopt;
  auto it = report.find("validation_errors");
  if (it == report.end() || !it->is_array()) return std::nullopt;
  // Entries that are not strings are passed over: [3,"duplicate_timestamps"] gives the reason for
  // duplicate_timestamps.
  for (const json& e : *it)
    if (e.is_string()) return "candidate_validation:" + e.get<std::string>();
  return std::nullopt;
}

// Order, duplicates, prices, volumes, window and the error words of `bars`,
// the bars read back (r.bars, or those of a candidate), into `r`.
void measure_bars(HistoryPayloadReport& r, const std::vector<HistoryBar>& bars, const HistoryQuery& query,
                  int64_t now_secs) {
  // The caller must have set status, rows and mandatory_lengths_equal by now, since the error
  // words at the end read them. `bars` may be r.bars itself, because nothing here changes r.bars.
  bool sorted = true;
  for (size_t i = 1; i < bars.size() && sorted; ++i) sorted = bars[i].t >= bars[i - 1].t;
  if (sorted) {
    for (size_t i = 1; i < bars.size(); ++i)
      if (bars[i].t == bars[i - 1].t) ++r.duplicate_count;
  } else {
    // Out of order, equal times need not be neighbours, so a set finds the repeats: 5, 5, 4 gives
    // one duplicate. Sorted bars get by without the set.
    std::unordered_set<int64_t> seen;
    seen.reserve(bars.size());
    for (const HistoryBar& b : bars)
      if (!seen.insert(b.t).second) ++r.duplicate_count;
  }
  r.sorted = sorted;
  for (size_t i = 0; i < bars.size(); ++i) {
    const HistoryBar& b = bars[i];
    if (!b.open || !b.high || !b.low || !b.close) {
      ++r.null_price_count;
    } else {
      double o = *b.open, h = *b.high, l = *b.low, c = *b.close;
      // Written as a negated chain so that a NaN, which fails these comparisons, counts as invalid
      // too. An open of 10 over a high of 9 is counted here but adds no error word below.
      if (!(l <= o && o <= h && l <= c && c <= h && l <= h)) ++r.invalid_ohlc_count;
    }
    if (b.volume && *b.volume < 0) ++r.negative_volume_count;
  }
  r.valid_ohlc = r.invalid_ohlc_count == 0;
  r.outside_requested_window += bars_outside_window(bars, query, effective_countback(query, now_secs));
  if (!bars.empty()) {
    r.first_ts = bars.front().t;
    r.last_ts = bars.back().t;
  }
  // candidate_validation_failure passes on the first word alone, so the order of these checks
  // ranks the reasons. Moving one changes the error text a client gets when several apply.
  auto& e = r.validation_errors;
  if (r.status == "ok" && r.rows == 0) e.push_back("ok_payload_without_bars");
  if (!r.mandatory_lengths_equal) e.push_back("mandatory_field_lengths_mismatch");
  if (!r.sorted) e.push_back("timestamps_not_sorted");
  if (r.duplicate_count > 0) e.push_back("duplicate_timestamps");
  if (r.outside_requested_window > 0) e.push_back("outside_requested_window");
  if (r.null_price_count > 0) e.push_back("null_ohlc_values");
  if (r.negative_volume_count > 0) e.push_back("negative_volume");
}

// FNV-1a of the bytes, continuing from `hash`.
uint64_t fnv1a(uint64_t hash, std::string_view bytes) {
  // The bytes are taken as unsigned: a negative char would be sign-extended and disturb the high
  // bits of the hash.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string hex16(uint64_t hash) {
  // Sixteen digits and the terminating zero. The format keeps leading zeros, so the length never
  // varies.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

std::string payload_signature(const json& value) {
  // This starting value is also the result for a value that is not an object, or an object with
  // none of the signed members, as nothing is hashed into it.
  uint64_t hash = 0xcbf29ce484222325ull;
  if (value.is_object()) {
    for (const char* name : kSignedMembers) {
      auto it = value.find(name);
      if (it == value.end()) continue;
      hash = fnv1a(hash, name);
      hash = fnv1a(hash, json_text(*it));
    }
  }
  return hex16(hash);
}

// No value means the text was not JSON. That differs from a JSON null, which goes to the other
// overload and gets parse_ok. The remaining fields keep their defaults, so mandatory_lengths_equal
// is false here without a mismatch being listed.
HistoryPayloadReport udf_history_payload_reader(const std::optional<json>& value, const HistoryQuery& query,
                                                int64_t now_secs) {
  if (value) return udf_history_payload_reader(*value, query, now_secs);
  HistoryPayloadReport r;
  r.status = "invalid_json";
  r.validation_errors = {"invalid_json"};
  return r;
}

HistoryPayloadReport udf_history_payload_reader(const json& value, const HistoryQuery& query, int64_t now_secs) {
  HistoryPayloadReport r;
  r.parse_ok = true;
  if (value.is_object()) {
    for (const char* name : kArrayNames) {
      auto it = value.find(name);
      if (it != value.end() && it->is_array()) r.field_lengths[name] = it->size();
    }
  }
  std::set<size_t> lengths;
  for (const char* name : kMandatory)
    if (auto it = r.field_lengths.find(name); it != r.field_lengths.end()) lengths.insert(it->second);
  // Absent arrays add no length, so a payload with none of them, such as {"s":"no_data"}, passes.
  // Lengths 3 and 2 make a set of two and clear the flag.
  r.mandatory_lengths_equal = lengths.size() < 2;

  PayloadBars read = read_payload_bars(value, r.mandatory_lengths_equal);
  r.status = read.status;
  r.next_time = read.next_time;
  r.errmsg = read.errmsg;
  r.bars = std::move(read.bars);
  r.rows = r.bars.size();

  measure_bars(r, r.bars, query, now_secs);
  r.signature = payload_signature(value);
  return r;
}

namespace {

// The measures of a payload written from bars that `read_back` holds as that
// payload reads them back; r.bars is left empty.
HistoryPayloadReport read_back_measures(const std::vector<HistoryBar>& read_back, std::optional<int64_t> next_time,
                                        const HistoryQuery& query, int64_t now_secs) {
  HistoryPayloadReport r;
  r.parse_ok = true;
  // Arrays written from one list of bars share its length, so there is nothing to compare.
  r.mandatory_lengths_equal = true;
  r.next_time = next_time;
  r.status = read_back.empty() ? "no_data" : "ok";
  if (!read_back.empty())
    for (const char* name : kArrayNames) r.field_lengths[name] = read_back.size();
  r.rows = read_back.size();
  measure_bars(r, read_back, query, now_secs);
  return r;
}

}  // namespace

HistoryPayloadReport udf_history_bars_measures(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time,
                                               const HistoryQuery& query, int64_t now_secs, bool prices_rounded) {
  // The copies are rounded first because the payload carries rounded values, and rounding can
  // change whether a price is present or a volume is negative.
  std::vector<HistoryBar> read_back = rounded_bars(bars, prices_rounded);
  HistoryPayloadReport r = read_back_measures(read_back, next_time, query, now_secs);
  r.bars = std::move(read_back);
  return r;
}

bool udf_history_bars_servable(const std::vector<HistoryBar>& bars, const HistoryQuery& query, int64_t now_secs) {
  // The error words measure_bars can give bars read back from their own
  // payload: order, repeats, window, missing prices and negative volume (bad
  // OHLC order is counted but names no error). A price reads back as null
  // exactly when it is absent or its scaled value is not finite.
  const auto price_missing = [](const std::optional<double>& p) { return !p || !std::isfinite(*p * 10000.0); };
  for (size_t i = 0; i < bars.size(); ++i) {
    const HistoryBar& b = bars[i];
    // Strictly rising times rule out timestamps_not_sorted and duplicate_timestamps with one
    // comparison.
    if (i > 0 && b.t <= bars[i - 1].t) return false;
    if (price_missing(b.open) || price_missing(b.high) || price_missing(b.low) || price_missing(b.close)) return false;
    // The sign is judged after rounding, to agree with the measures, which look at bars that went
    // through rounded_bars.
    if (auto v = rounded_volume(b.volume); v && *v < 0) return false;
  }
  // The bars rise strictly in time: the first and the last tell what
  // bars_outside_window would count.
  if (bars.empty()) return true;
  const int64_t from = query.from, to = query.to, first = bars.front().t, last = bars.back().t;
  if (to >= 1 && last > to) return false;  // a bar after the window
  // With from 100, to 200 and an allowance of 5, five bars running from 90 to 150 pass as a left
  // extension, while a sixth bar makes the same start fail.
  const bool left_extension = from >= 1 && static_cast<int64_t>(bars.size()) <= effective_countback(query, now_secs) &&
                              to > from && first < from && !(last > to);
  return !(from >= 1 && first < from && !left_extension);
}

namespace {

std::string signature_of_written(const std::vector<HistoryBar>& bars, const UdfPayloadText& written) {
  // This must give what payload_signature gives for the written payload, so the status is hashed
  // as JSON text, quotes included. Without bars, s is the one member hashed.
  uint64_t hash = fnv1a(0xcbf29ce484222325ull, "s");
  if (bars.empty()) {
    hash = fnv1a(hash, "\"no_data\"");
  } else {
    hash = fnv1a(hash, "\"ok\"");
    // Signature order: t o h l c v a turnover.
    static constexpr const char* kSignedArrays[] = {"t", "o", "h", "l", "c", "v", "a", "turnover"};
    for (const char* name : kSignedArrays) hash = fnv1a(fnv1a(hash, name), written.member(name));
  }
  return hex16(hash);
}

}  // namespace

HistoryPayloadReport udf_history_bars_report(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time,
                                             const HistoryQuery& query, int64_t now_secs, std::string* text) {
  HistoryPayloadReport r = udf_history_bars_measures(bars, next_time, query, now_secs);
  UdfPayloadText written = udf_history_payload_text_members(bars, next_time);
  // Taken before the text is moved out below, since signature_of_written still reads `written`.
  r.signature = signature_of_written(bars, written);
  if (text) *text = std::move(written.text);
  return r;
}

std::string udf_history_bars_signature(const std::vector<HistoryBar>& bars, std::optional<int64_t> next_time) {
  // next_time has no part in the hash, which covers s and the eight arrays.
  return signature_of_written(bars, udf_history_payload_text_members(bars, next_time));
}

namespace {

// The deferred report's measures: those of the candidate's bars, which are
// its payload's values read back.
HistoryPayloadReport deferred_measures(const HistoryCandidate& candidate) {
  // The candidate must hold a deferred report; both callers test for it first.
  const DeferredReport& d = *candidate.deferred_report;
  return read_back_measures(candidate.bars, d.next_time, d.query, d.now_secs);
}

}  // namespace

json candidate_report(const HistoryCandidate& candidate) {
  if (!candidate.deferred_report) return candidate.report;
  json report = write_payload_report(deferred_measures(candidate));
  const std::optional<int64_t> next_time = candidate.deferred_report->next_time;
  // The measures leave the signature empty, so it is filled in here. The bars already hold
  // read-back values, which the last argument tells the writer.
  report["signature"] = signature_of_written(
      candidate.bars, udf_history_payload_text_members(candidate.bars, next_time, PayloadValues::read_back));
  return report;
}

void settle_candidate_report(HistoryCandidate& candidate) {
  if (!candidate.deferred_report) return;
  // The report is written before the reset, because candidate_report needs the deferred data and
  // would otherwise hand back the old `report`.
  candidate.report = candidate_report(candidate);
  candidate.deferred_report.reset();
}

std::optional<std::string> candidate_validation_failure(const HistoryCandidate& candidate) {
  if (!candidate.deferred_report) return first_validation_failure(candidate.report);
  // The error words need neither the payload text nor its signature, so both are left out.
  const HistoryPayloadReport r = deferred_measures(candidate);
  if (r.validation_errors.empty()) return std::nullopt;
  return "candidate_validation:" + r.validation_errors.front();
}

json write_payload_report(const HistoryPayloadReport& r) {
  json lengths = json::object();
  for (const auto& [name, n] : r.field_lengths) lengths[name] = n;
  return {
      {"parse_ok", r.parse_ok},
      {"status", r.status},
      {"rows", r.rows},
      {"first_ts", optional_json(r.first_ts)},
      {"last_ts", optional_json(r.last_ts)},
      {"sorted", r.sorted},
      {"duplicate_count", r.duplicate_count},
      {"outside_requested_window", r.outside_requested_window},
      {"mandatory_lengths_equal", r.mandatory_lengths_equal},
      {"field_lengths", lengths},
      {"valid_ohlc", r.valid_ohlc},
      {"invalid_ohlc_count", r.invalid_ohlc_count},
      {"null_price_count", r.null_price_count},
      {"negative_volume_count", r.negative_volume_count},
      {"validation_errors", r.validation_errors},
      {"signature", r.signature},
      {"next_time", optional_json(r.next_time)},
      {"errmsg", r.errmsg ? json(*r.errmsg) : json(nullptr)},
  };
}

int64_t effective_countback(const HistoryQuery& query, int64_t now_secs) {
  const int64_t cb = query.countback;
  if (cb <= 0) return 0;
  // In this mode the requested count stands ahead of the floors below: 50 at 1W stays 50 instead
  // of rising to 120.
  if (query_param(query.raw_query, "orv_request_mode") == "interval_current") return cb;
  const std::string& res = query.resolution;
  // These four floors hold whatever the window's age. They have to come before the tests on to and
  // from, which would return the plain count for an open window.
  if (res == "12M") return std::max<int64_t>(cb, 20);
  if (res == "1W") return std::max<int64_t>(cb, 120);
  if (res == "1M") return std::max<int64_t>(cb, 80);
  if (res == "3M") return std::max<int64_t>(cb, 40);
  // Small counts at digit resolutions are kept for old windows too: 100 at 15 stays 100, while 300
  // goes on to the floor of 1100.
  if (all_ascii_digits(res) && cb <= 120) return cb;
  // A window ending within the last 28800 seconds (eight hours), or a clock of 0 or less, counts
  // as recent and keeps its count. For an older window 300 at resolution 60 becomes 1400. A
  // resolution without a floor, such as 2H, keeps 300.
  bool recent = now_secs <= 0 || query.to >= now_secs - 28800;
  if (query.to <= 0 || recent || query.from <= 0) return cb;
  int64_t floor = res == "1" ? 720 : res == "5" ? 900 : res == "15" ? 1100 : res == "30" ? 1200
                  : res == "60" ? 1400 : res == "1D" ? 600 : 0;
  return std::max(cb, floor);
}

std::optional<std::string> candidate_failure_code(const HistoryCandidate& candidate) {
  if (candidate.error) {
    std::string_view text = *candidate.error;
    // The code is the trimmed text before the first colon: " server_package : missing" gives
    // server_package. Text without a colon is used whole.
    std::string head(market::trim_white_space(text.substr(0, text.find(':'))));
    if (head.empty()) return std::nullopt;
    return head;
  }
  return candidate_validation_failure(candidate);
}

json history_candidate_reply(const HistoryCandidate& candidate) {
  // The order decides which reason wins: a candidate that is not implemented says so even when its
  // report lists validation errors.
  if (!candidate.implemented) return udf_error_reply("inproc_candidate_not_implemented");
  if (candidate.error) return udf_error_reply(*candidate.error);
  if (auto failure = candidate_validation_failure(candidate)) return udf_error_reply(*failure);
  return udf_history_payload_writer(candidate.bars, candidate_next_time(candidate));
}

}  // namespace orv::history
