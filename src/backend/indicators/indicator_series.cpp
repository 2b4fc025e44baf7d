/*
 * Turns bar payloads into rows, computes on them and writes the result out. Readers keep a bar
 * with a bad value as a point that is not present; the computations drop such points, sort by time
 * and bring other series onto the target bars with align_asof. Relative strength goes from two
 * close series straight to a payload, while the averages pass from ma750_series through ma_records
 * or bucket_ma_records to ma_spread_series. A finished payload can be cut by
 * slice_indicator_payload before a writer renders it.
 */
#include "backend/indicators/indicator_series.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload_text.hpp"
#include "json_reader.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;

// An integer `t` of a generic value within int64; floats and others give none.
std::optional<int64_t> series_int_time(const json& t) {
  // is_number_integer() also holds for unsigned values, so this test must come first: 2^63 would
  // otherwise turn into a negative time instead of being refused.
  if (t.is_number_unsigned()) {
    auto u = t.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (t.is_number_integer()) return t.get<int64_t>();
  return std::nullopt;
}

std::optional<int64_t> series_ref_time(cme::JsonRef t) {
  if (t.type() == cme::JsonType::kUInt) {
    if (t.uint_value() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(t.uint_value());
  }
  if (t.type() == cme::JsonType::kInt) return t.int_value();
  return std::nullopt;
}

Series series_read_pairs(const json& payload, const json* values) {
  Series out;
  if (!payload.is_object() || values == nullptr || !values->is_array()) return out;
  auto t = payload.find("t");
  if (t == payload.end() || !t->is_array()) return out;
  const std::size_t n = std::min(t->size(), values->size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto time = series_int_time((*t)[i]);
    // Without a usable time the whole pair is dropped, whereas a null or text value keeps its
    // point with present false.
    if (!time) continue;
    const json& v = (*values)[i];
    SeriesPoint p;
    p.t = *time;
    if (v.is_number()) {
      p.value = v.get<double>();
      p.present = std::isfinite(p.value);
    }
    out.push_back(p);
  }
  return out;
}

// Present, finite points sorted by t (stable).
Series series_present_sorted(const Series& s) {
  Series out;
  out.reserve(s.size());
  for (const auto& p : s)
    if (p.present && std::isfinite(p.value)) out.push_back(p);
  // Equal times keep their input order and align_asof reads on to the last of them, so the later
  // of two such bars wins.
  auto by_time = [](const SeriesPoint& a, const SeriesPoint& b) { return a.t < b.t; };
  // Bars arrive in time order: the stable sort only runs for the others.
  if (!std::is_sorted(out.begin(), out.end(), by_time)) std::stable_sort(out.begin(), out.end(), by_time);
  return out;
}

void series_append_string(std::string& out, const std::string& s) { history::append_json_text(out, json(s)); }

// Zeros are skipped, so lo is never zero in the division, and a single usable value gives no
// spread. Averages 10, 10.5 and 10.2 give (10.5 / 10 - 1) * 100 = 5.
std::optional<double> series_spread(std::initializer_list<std::optional<double>> values) {
  double lo = 0, hi = 0;
  int count = 0;
  for (const auto& v : values) {
    if (!v || !std::isfinite(*v) || *v == 0) continue;
    if (count == 0) {
      lo = hi = *v;
    } else {
      lo = std::min(lo, *v);
      hi = std::max(hi, *v);
    }
    ++count;
  }
  if (count < 2) return std::nullopt;
  return (hi / lo - 1) * 100;
}

void series_min_spread(std::optional<double>& acc, const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return;
  if (!acc || *v < *acc) acc = *v;
}

// Days since 1970-01-01 and whether the time of day is before noon, at +08:00.
std::optional<std::pair<int64_t, bool>> series_china_half_day(int64_t t) {
  constexpr int64_t kOffset = 28800;
  // The addition below would overflow for times this close to the int64 maximum; bucket_ma_records
  // skips such rows.
  if (t > std::numeric_limits<int64_t>::max() - kOffset) return std::nullopt;
  const int64_t local = t + kOffset;
  int64_t day = local / 86400;
  int64_t sec = local % 86400;
  // Division truncates toward zero, so a negative local time needs a step back: local -1 gives day
  // 0 and second -1, corrected to day -1 and second 86399. Noon itself, second 43200, counts as
  // afternoon.
  if (sec < 0) {
    sec += 86400;
    --day;
  }
  return std::pair{day, sec < 43200};
}

}  // namespace

Series read_close_series(const json& payload) {
  if (!payload.is_object()) return {};
  auto c = payload.find("c");
  return series_read_pairs(payload, c == payload.end() ? nullptr : &*c);
}

Series read_value_series(const json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end()) it = payload.find("v");
  return series_read_pairs(payload, it == payload.end() ? nullptr : &*it);
}

// times and closes are filled by separate passes and may differ in length, for example when c is
// missing, so they must not share an index.
CloseRows read_close_rows(cme::JsonRef payload) {
  CloseRows out;
  if (!payload.is_object()) return out;
  auto t = payload.find("t");
  if (!t || !t->is_array()) return out;
  out.times.reserve(t->size());
  for (cme::JsonRef e : t->elements())
    if (auto v = series_ref_time(e)) out.times.push_back(*v);
  auto c = payload.find("c");
  if (!c || !c->is_array()) return out;
  const std::size_t n = std::min(t->size(), c->size());
  out.closes.reserve(n);
  // n is the shorter length, so neither next() runs past its array. Both cursors must advance
  // before the time check, or a skipped bar would shift closes against times.
  cme::ElementCursor tc(*t), cc(*c);
  for (std::size_t i = 0; i < n; ++i) {
    cme::JsonRef te = *tc.next();
    cme::JsonRef ce = *cc.next();
    auto time = series_ref_time(te);
    if (!time) continue;
    SeriesPoint p;
    p.t = *time;
    if (ce.is_number()) {
      p.value = ce.number_value();
      p.present = std::isfinite(p.value);
    }
    out.closes.push_back(p);
  }
  return out;
}

OptSeries rolling_mean(const OptSeries& values, std::size_t n) {
  OptSeries out(values.size());
  // With n 0 each value would be subtracted right after being added, and the division would be 0 /
  // 0.
  if (n == 0) return out;
  double sum = 0;
  std::size_t count = 0;
  auto usable = [](const std::optional<double>& v) { return v && std::isfinite(*v); };
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (usable(values[i])) {
      sum += *values[i];
      ++count;
    }
    // The value leaving the window gets the same usable() test as on entry, so sum and count stay
    // matched. With n 3 and values 1, 2, 3, 4 the sum is 6 at index 2, then 6 + 4 - 1 = 9, giving
    // means 2 and 3. A missing value blanks each window that holds it.
    if (i >= n && usable(values[i - n])) {
      sum -= *values[i - n];
      --count;
    }
    if (i + 1 >= n && count == n) out[i] = sum / static_cast<double>(n);
  }
  return out;
}

OptSeries align_asof(const Series& series, std::span<const int64_t> targets) {
  const Series points = series_present_sorted(series);
  OptSeries out(targets.size());
  // j only moves forward, which allows a single pass but relies on ascending targets. Points at 10
  // and 20 with targets 5, 10 and 25 give missing, the first value and the second value.
  std::size_t j = 0;
  std::optional<double> last;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    while (j < points.size() && points[j].t <= targets[i]) last = points[j++].value;
    out[i] = last;
  }
  return out;
}

std::optional<double> round_to(double x, int k) {
  if (!std::isfinite(x)) return std::nullopt;
  static constexpr double kScales[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const double scale = k >= 0 && k <= 8 ? kScales[k] : std::pow(10.0, k);
  const double r = std::round(x * scale) / scale;
  // x * scale can overflow for a finite x, such as 1e305 with k 4, hence the second check.
  if (!std::isfinite(r)) return std::nullopt;
  return r;
}

std::string series_payload_text(const SeriesPayload& payload) {
  // Members with their kinds, written in byte order of their names; texts
  // are escaped first so the whole reply is sized once.
  struct Member {
    std::string_view name;
    const OptSeries* column = nullptr;
    std::string text;
    int kind = 0;  // 0 column, 1 text, 2 s, 3 t
  };
  std::vector<Member> members;
  members.reserve(payload.columns.size() + 6);
  members.push_back({"s", nullptr, {}, 2});
  members.push_back({"t", nullptr, {}, 3});
  for (const auto& [name, column] : payload.columns) members.push_back({name, &column, {}, 0});
  if (payload.membership) {
    const Membership& m = *payload.membership;
    for (auto [name, text] : {std::pair<std::string_view, const std::string*>{"sw1_code", &m.sw1_code},
                              {"sw1_name", &m.sw1_name},
                              {"sw2_code", &m.sw2_code},
                              {"sw2_name", &m.sw2_name}}) {
      Member member{name, nullptr, {}, 1};
      series_append_string(member.text, *text);
      members.push_back(std::move(member));
    }
  }
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.name < b.name; });

  // Room for the longest text: every number takes at most 26 bytes and a
  // separator.
  constexpr std::size_t kRoom = 27;
  // The lambda below writes without checking for room, so bound must never be too small. The 8 per
  // member covers a comma, two name quotes, a colon and either the quoted ok or two brackets;
  // texts count at their escaped size.
  std::size_t bound = 16;
  for (const Member& m : members) {
    bound += m.name.size() + 8 + m.text.size();
    if (m.kind == 3) bound += payload.t.size() * kRoom;
    if (m.kind == 0) bound += m.column->size() * kRoom;
  }
  std::string out;
  out.resize_and_overwrite(bound, [&](char* begin, std::size_t) {
    char* p = begin;
    auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    *p++ = '{';
    bool first = true;
    for (const Member& m : members) {
      if (!first) *p++ = ',';
      first = false;
      *p++ = '"';
      // Names are copied unescaped, so a column name must need no JSON escaping.
      put(m.name);
      put("\":");
      switch (m.kind) {
        case 2:
          put("\"ok\"");
          break;
        case 3:
          *p++ = '[';
          for (std::size_t i = 0; i < payload.t.size(); ++i) {
            if (i) *p++ = ',';
            p = std::to_chars(p, p + 24, payload.t[i]).ptr;
          }
          *p++ = ']';
          break;
        case 1:
          put(m.text);
          break;
        default:
          p = history::put_json_price_array(p, *m.column);
      }
    }
    *p++ = '}';
    return static_cast<std::size_t>(p - begin);
  });
  return out;
}

json series_payload_json(const SeriesPayload& payload) {
  json out = json::object();
  out["s"] = "ok";
  json t = json::array();
  for (int64_t v : payload.t) t.push_back(v);
  out["t"] = std::move(t);
  for (const auto& [name, column] : payload.columns) {
    json arr = json::array();
    for (const auto& v : column) {
      auto r = v ? round_to(*v, 4) : std::nullopt;
      arr.push_back(r ? json(*r) : json(nullptr));
    }
    out[name] = std::move(arr);
  }
  if (payload.membership) {
    out["sw1_code"] = payload.membership->sw1_code;
    out["sw1_name"] = payload.membership->sw1_name;
    out["sw2_code"] = payload.membership->sw2_code;
    out["sw2_name"] = payload.membership->sw2_name;
  }
  return out;
}

SeriesPayload relative_strength_series(const Series& stock_in, const Series& benchmark_in, std::size_t window,
                                       const std::optional<Membership>& membership) {
  const Series stock = series_present_sorted(stock_in);
  SeriesPayload out;
  out.t.reserve(stock.size());
  for (const auto& p : stock) out.t.push_back(p.t);
  const OptSeries bench = align_asof(series_present_sorted(benchmark_in), out.t);
  OptSeries ratio(stock.size());
  // A bar before the first benchmark point, or over a zero benchmark, has no ratio and so blanks
  // each mean whose window includes it. With window 2, ratios 1.0 and 1.1 have mean 1.05, and
  // stock_rs is about 4.76.
  for (std::size_t i = 0; i < stock.size(); ++i)
    if (bench[i] && std::isfinite(*bench[i]) && *bench[i] != 0) ratio[i] = stock[i].value / *bench[i];
  const OptSeries mean = rolling_mean(ratio, window);
  OptSeries rs(stock.size());
  for (std::size_t i = 0; i < stock.size(); ++i) {
    if (!ratio[i] || !std::isfinite(*ratio[i]) || !mean[i] || !std::isfinite(*mean[i]) || *mean[i] == 0) continue;
    rs[i] = (*ratio[i] / *mean[i] - 1) * 100;
  }
  out.columns.emplace_back("stock_rs", std::move(rs));
  out.columns.emplace_back("sw1_rs", OptSeries(stock.size()));
  out.columns.emplace_back("sw2_rs", OptSeries(stock.size()));
  // Without a membership the four texts are still written, as empty strings, because the writers
  // emit them whenever the optional is set.
  out.membership = membership.value_or(Membership{});
  return out;
}

Series ma750_series(const Series& closes) {
  const Series sorted = series_present_sorted(closes);
  OptSeries values(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) values[i] = sorted[i].value;
  const OptSeries mean = rolling_mean(values, 750);
  Series out(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    out[i].t = sorted[i].t;
    // The 0 stored for a bar without a mean is only a filler: align_asof drops points that are not
    // present.
    out[i].present = mean[i].has_value();
    out[i].value = mean[i].value_or(0);
  }
  return out;
}

std::vector<MaRecord> ma_records(std::span<const int64_t> targets, const Series& ma15, const Series& ma30,
                                 const Series& ma60) {
  const OptSeries a = align_asof(ma15, targets), b = align_asof(ma30, targets), c = align_asof(ma60, targets);
  std::vector<MaRecord> out(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    out[i] = MaRecord{a[i], b[i], c[i], series_spread({a[i], b[i], c[i]}), targets[i]};
  }
  return out;
}

// Works in two stages: fine rows are gathered into buckets, then each main bar collects the
// buckets that ended since the bar before it. main_times must ascend, because j never goes back.
std::vector<MaRecord> bucket_ma_records(std::span<const int64_t> main_times, std::span<const int64_t> fine_times,
                                        const Series& ma15, const Series& ma30, const Series& ma60,
                                        std::size_t k) {
  std::vector<MaRecord> rows = ma_records(fine_times, ma15, ma30, ma60);
  auto by_time = [](const MaRecord& x, const MaRecord& y) { return x.t < y.t; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_time)) std::stable_sort(rows.begin(), rows.end(), by_time);
  if (k == 0) k = 1;

  struct Bucket {
    int64_t t;
    std::optional<double> spread;
  };
  std::vector<Bucket> buckets;
  std::optional<std::pair<int64_t, bool>> session;
  std::size_t in_session = 0;
  for (const MaRecord& row : rows) {
    auto half = series_china_half_day(row.t);
    if (!half) continue;
    // A new half day restarts the count, so no bucket spans noon or midnight. With k 2, rows at
    // 11:15, 11:30, 13:15, 13:30 and 13:45 give buckets ending 11:30, 13:30 and 13:45, the last
    // from a single row.
    if (!session || *session != *half) {
      session = half;
      in_session = 0;
    }
    if (in_session % k == 0) buckets.push_back({row.t, std::nullopt});
    // Never empty here: the first kept row opens a session with in_session 0, so a bucket has just
    // been pushed.
    Bucket& b = buckets.back();
    b.t = row.t;
    series_min_spread(b.spread, row.spread);
    ++in_session;
  }

  std::vector<int64_t> bucket_times(buckets.size());
  for (std::size_t i = 0; i < buckets.size(); ++i) bucket_times[i] = buckets[i].t;
  // Averages are taken at the bucket's end but its spread is the smallest of its rows, so the two
  // need not match.
  const OptSeries a = align_asof(ma15, bucket_times), b = align_asof(ma30, bucket_times),
                  c = align_asof(ma60, bucket_times);

  std::vector<MaRecord> out(main_times.size());
  int64_t previous = std::numeric_limits<int64_t>::min();
  std::size_t j = 0;
  for (std::size_t i = 0; i < main_times.size(); ++i) {
    const int64_t q = main_times[i];
    MaRecord rec;
    rec.t = q;
    bool any = false;
    // The spread is the minimum over the buckets taken, while the averages come from the latest.
    // Between main bars 0 and 60, buckets at 30 with spread 2 and at 60 with spread 3 give spread
    // 2 and the averages at 60. A repeated main time finds its buckets used up and stays missing.
    while (j < buckets.size() && buckets[j].t <= q) {
      if (buckets[j].t > previous) {
        if (!any) rec.spread.reset();
        any = true;
        series_min_spread(rec.spread, buckets[j].spread);
        rec.ma15 = a[j];
        rec.ma30 = b[j];
        rec.ma60 = c[j];
      }
      ++j;
    }
    if (!any) rec = MaRecord{std::nullopt, std::nullopt, std::nullopt, std::nullopt, q};
    out[i] = rec;
    previous = q;
  }
  return out;
}

// Each column gets one entry per row, so slice_indicator_payload can cut them with the indexes it
// picks from t.
SeriesPayload ma_spread_series(const std::vector<MaRecord>& rows) {
  SeriesPayload out;
  OptSeries a(rows.size()), b(rows.size()), c(rows.size()), s(rows.size());
  out.t.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out.t.push_back(rows[i].t);
    a[i] = rows[i].ma15;
    b[i] = rows[i].ma30;
    c[i] = rows[i].ma60;
    s[i] = rows[i].spread;
  }
  out.columns.emplace_back("ma15", std::move(a));
  out.columns.emplace_back("ma30", std::move(b));
  out.columns.emplace_back("ma60", std::move(c));
  out.columns.emplace_back("spread_bg_pct", std::move(s));
  return out;
}

std::optional<SeriesPayload> slice_indicator_payload(const SeriesPayload& payload, int64_t from, int64_t to,
                                                     uint64_t countback) {
  if (payload.t.empty()) return std::nullopt;
  const int64_t upper = to > 0 ? to : *std::max_element(payload.t.begin(), payload.t.end());
  std::vector<std::size_t> all;
  all.reserve(payload.t.size());
  for (std::size_t i = 0; i < payload.t.size(); ++i)
    if (payload.t[i] <= upper) all.push_back(i);
  std::vector<std::size_t> selected;
  if (from > 0) {
    for (std::size_t i : all)
      if (payload.t[i] >= from) selected.push_back(i);
  } else {
    selected = all;
  }
  // A from window holding fewer than countback rows gives way to the last countback rows, reaching
  // back before from. Times 10 to 100 in steps of 10 with from 90 and countback 5 first select two
  // rows, then 60 to 100. Last means by position, so t should ascend.
  if (countback > 0 && countback < all.size() && (from <= 0 || selected.size() < countback))
    selected.assign(all.end() - static_cast<std::ptrdiff_t>(countback), all.end());
  if (selected.empty()) return std::nullopt;

  SeriesPayload out;
  out.membership = payload.membership;
  out.t.reserve(selected.size());
  for (std::size_t i : selected) out.t.push_back(payload.t[i]);
  for (const auto& [name, column] : payload.columns) {
    OptSeries cut;
    cut.reserve(selected.size());
    // A column shorter than t yields fewer entries instead of being read past its end.
    for (std::size_t i : selected)
      if (i < column.size()) cut.push_back(column[i]);
    out.columns.emplace_back(name, std::move(cut));
  }
  return out;
}

}  // namespace orv::indicators
