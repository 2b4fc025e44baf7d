/*
 * Turns the stored rotation entries of one source and kind into a single JSON reply. The query is
 * read first, with absent values left open, and the builder then applies defaults and limits,
 * loads the entries and takes the last one as the latest. From there it derives the rank changes
 * against the previous and a half-hour-old entry, the notable events of the day and a grid of
 * recent ranks per block. The reply is written straight into a string with the keys of its objects
 * in alphabetical order, so a new member has to go in at its sorted place.
 */
#include "backend/sectors/rotation_series.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "backend/market_data/block_source.hpp"
#include "backend/market_data/market_data_cache.hpp"
#include "backend/sectors/block_rotation.hpp"
#include "backend/sectors/sector_json.hpp"
#include "json_value.hpp"

namespace orv::sectors {
namespace {

// Rank of a row that has no usable one. It sorts behind ordinary ranks but is otherwise a plain
// number in the arithmetic: a block going from no rank to rank 5 gets a rank_delta of 9994.
constexpr std::int64_t kRotationNoRank = 9999;

// Anything but an object reads as empty text, so callers need no type check of their own; several
// of them skip a row whose block_id comes back empty.
std::string rotation_text(cme::JsonRef object, std::string_view name) {
  if (!object.is_object()) return {};
  return market::json_ref_text(market::last_member(object, name));
}

// Accepts integers that fit in int64. A larger unsigned value, a float or a rank written as text
// counts as no rank.
std::int64_t rotation_row_rank(cme::JsonRef row) {
  if (!row.is_object()) return kRotationNoRank;
  auto rank = market::last_member(row, "rank");
  if (!rank) return kRotationNoRank;
  if (rank->type() == cme::JsonType::kInt) return rank->int_value();
  if (rank->type() == cme::JsonType::kUInt && rank->uint_value() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(rank->uint_value());
  return kRotationNoRank;
}

// A malformed entry yields no rows instead of an error, so it simply adds nothing to the changes,
// events or heat cells.
std::vector<cme::JsonRef> rotation_rows(cme::JsonRef entry) {
  std::vector<cme::JsonRef> out;
  if (!entry.is_object()) return out;
  auto rows = market::last_member(entry, "rows");
  if (!rows || !rows->is_array()) return out;
  for (cme::JsonRef row : rows->elements()) out.push_back(row);
  return out;
}

// `"name":<the stored member in its written form, or null>,`
void rotation_member_or_null(std::string& out, std::string_view name, std::optional<cme::JsonRef> row, std::string_view member) {
  std::optional<cme::JsonRef> v;
  if (row && row->is_object()) v = market::last_member(*row, member);
  append_sector_raw(out, name, v ? rotation_json_text(*v) : std::string("null"));
}

void rotation_optional_int(std::string& out, std::string_view name, std::optional<std::int64_t> v) {
  append_sector_raw(out, name, v ? std::to_string(*v) : std::string("null"));
}

// Reads exactly `n` ASCII digits at `at`, with no sign or blank allowed, and checks the length
// before touching the text. `value` may be partly written on failure, so use it only after true.
// Callers ask for at most 4 digits, which cannot overflow an int.
bool rotation_digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// The exact difference of two ranks as decimal text: ranks are any 64-bit
// integers a rotation file holds, so the difference can pass what int64 holds.
__int128 rank_gap(std::int64_t from, std::int64_t to) {
  // Positive means a move up: from rank 7 to rank 2 gives 5. Both sides are widened before the
  // subtraction; widening the result would come too late.
  return static_cast<__int128>(from) - static_cast<__int128>(to);
}

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negates in the unsigned type, where even the smallest value has a representable magnitude.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u != 0) {
    // Digits come out lowest first and the sign goes in last, so the text is reversed at the end:
    // -45 is collected as "54-".
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

http::Extracted<RotationQuery> read_rotation_query(std::string_view raw_query) {
  // The fields come back in the order of this list, and the indices 0 to 3 below depend on it.
  static constexpr std::string_view kKeys[] = {"source", "kind", "limit", "top"};
  auto fields = http::read_query_fields(raw_query, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  RotationQuery q;
  q.source = std::move(v[0]);
  q.kind = std::move(v[1]);
  for (int i : {2, 3}) {
    // An absent number stays unset; its default and range are applied in build_rotation_series, so
    // 0 or a huge value is no error here.
    if (!v[i]) continue;
    auto n = http::parse_query_unsigned(*v[i]);
    if (!n) return std::unexpected(http::query_rejection(std::string(kKeys[i]) + ": invalid digit found in string"));
    (i == 2 ? q.limit : q.top) = *n;
  }
  return q;
}

// Seconds since the Unix epoch for an entry's `ts`, or 0 when it cannot be read, which callers
// test for. For example "2024-01-03T09:30:00+08:00" is day 19725, so 1704240000 + 34200 - 28800 =
// 1704245400.
std::int64_t rotation_ts_seconds(cme::JsonRef entry) {
  const std::string ts = rotation_text(entry, "ts");
  int y, mo, d, h, mi, se;
  // The date and time sit at fixed positions. The length test has to come before the
  // single-character checks, which index the text directly up to position 16.
  if (!rotation_digits(ts, 0, 4, y) || ts.size() < 19 || ts[4] != '-' || !rotation_digits(ts, 5, 2, mo) ||
      ts[7] != '-' || !rotation_digits(ts, 8, 2, d) || (ts[10] != 'T' && ts[10] != 't' && ts[10] != ' ') ||
      !rotation_digits(ts, 11, 2, h) || ts[13] != ':' || !rotation_digits(ts, 14, 2, mi) || ts[16] != ':' ||
      !rotation_digits(ts, 17, 2, se))
    return 0;
  std::size_t i = 19;
  // A fraction of any length is checked and then ignored, so the result is cut to whole seconds; a
  // dot with no digit after it makes the text unreadable.
  if (i < ts.size() && ts[i] == '.') {
    ++i;
    const std::size_t digits = i;
    while (i < ts.size() && ts[i] >= '0' && ts[i] <= '9') ++i;
    if (i == digits) return 0;
  }
  std::int64_t offset = 0;
  if (i < ts.size() && (ts[i] == 'Z' || ts[i] == 'z') && i + 1 == ts.size()) {
    offset = 0;
  } else if (i < ts.size() && (ts[i] == '+' || ts[i] == '-') && i + 6 == ts.size() && ts[i + 3] == ':') {
    int oh, om;
    if (!rotation_digits(ts, i + 1, 2, oh) || !rotation_digits(ts, i + 4, 2, om) || oh > 23 || om > 59) return 0;
    // A zone ahead of UTC gives a positive offset, which is subtracted at the end.
    offset = (ts[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else {
    // A time without a zone, or with anything after the zone, is refused rather than assumed to be
    // local.
    return 0;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Rejects days such as February 30. Second 60 is let through for leap seconds and counts as the
  // first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return 0;
  return sys_days(ymd).time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + se - offset;
}

// Block id to rank for one entry. When an id occurs twice the later row wins. A block without a
// usable rank is still present, with kRotationNoRank, which the events treat differently from a
// block that is absent.
std::unordered_map<std::string, std::int64_t> rotation_rank_map(cme::JsonRef entry) {
  std::unordered_map<std::string, std::int64_t> out;
  for (cme::JsonRef row : rotation_rows(entry)) {
    std::string id = rotation_text(row, "block_id");
    if (!id.empty()) out.insert_or_assign(std::move(id), rotation_row_rank(row));
  }
  return out;
}

Result<std::string> build_rotation_series(const std::filesystem::path& app_data_dir, const RotationQuery& query,
                                          market::WallTime now) {
  const std::string source = market::normalize_block_source(query.source.value_or("tdx"));
  const std::string kind = normalize_rotation_kind(query.kind.value_or("gn"));
  // Out-of-range values are pulled in rather than refused: a limit of 0 becomes 1 and 500 becomes
  // 120.
  const std::size_t window_size = std::clamp<std::uint64_t>(query.limit.value_or(30), 1, 120);
  const std::size_t top = std::clamp<std::uint64_t>(query.top.value_or(8), 1, 20);
  auto read = read_rotation_entries(rotation_snapshot_path(app_data_dir, source, kind, now));
  if (!read) return std::unexpected(std::move(read.error()));
  // A reference into `read`, which therefore has to stay alive and unchanged until the reply is
  // finished.
  const std::vector<cme::JsonRef>& list = read->entries;
  const std::size_t total = list.size();

  std::string out = "{";
  // Has to return before list.back() below, which needs at least one entry. This reply carries no
  // baseline_ts, latest_ts, quote_ts or snapshot_count.
  if (total == 0) {
    out += R"("changes":[],"data":[],"events":[],"heat_series":[],"historical_heat_series":[],)";
    append_sector_text(out, "kind", kind);
    append_sector_text(out, "s", "ok");
    append_sector_text(out, "source", source);
    append_sector_text(out, "source_name", source);
    append_sector_uint(out, "total", 0);
    close_sector_object(out);
    return out;
  }
  // The window is the last `n` entries: with 50 stored and a limit of 30 it starts at index 20. It
  // bounds the data and the baseline, while events and heat series look at the whole list.
  const std::size_t n = std::min(window_size, total);
  const std::size_t first = total - n;
  const cme::JsonRef latest = list.back();
  // With a window of one entry there is no previous one, even if the day holds more, so
  // previous_rank and rank_delta are null.
  const std::optional<cme::JsonRef> previous = n >= 2 ? std::optional(list[total - 2]) : std::nullopt;
  // The fallback is the oldest entry of the window, kept when no readable entry is old enough or
  // the latest time cannot be read. The "30m" change then spans whatever time that entry is away.
  cme::JsonRef baseline = list[first];
  if (const std::int64_t t = rotation_ts_seconds(latest); n >= 2 && t != 0) {
    const std::int64_t target = t - 1800;
    // Finds the newest entry at least 1800 s older than the latest. With entries at 09:30, 09:40
    // and 10:05 and the latest at 10:12, the target is 09:42 and 09:40 is chosen. Stopping at the
    // first later time relies on the entries being in time order; unreadable times are passed
    // over.
    for (std::size_t i = first; i < total; ++i) {
      const std::int64_t ti = rotation_ts_seconds(list[i]);
      if (ti == 0) continue;
      if (ti > target) break;
      baseline = list[i];
    }
  }

  // Changes: the latest rows with their moves, best ranks first.
  const auto previous_map = previous ? rotation_rank_map(*previous) : std::unordered_map<std::string, std::int64_t>{};
  const auto baseline_map = rotation_rank_map(baseline);
  struct Change {
    std::int64_t rank;
    std::string text;
  };
  std::vector<Change> changes;
  const std::vector<cme::JsonRef> latest_rows = rotation_rows(latest);
  for (cme::JsonRef row : latest_rows) {
    const std::string id = rotation_text(row, "block_id");
    if (id.empty()) continue;
    const std::int64_t r = rotation_row_rank(row);
    std::optional<std::int64_t> prev, base;
    if (auto it = previous_map.find(id); it != previous_map.end()) prev = it->second;
    if (auto it = baseline_map.find(id); it != baseline_map.end()) base = it->second;
    // A sorted map keeps the members in key order and lets the computed ones below replace stored
    // members of the same name.
    std::map<std::string, std::string> members;
    if (row.is_object())
      for (auto m : row.members()) members.insert_or_assign(std::string(m.key()), rotation_json_text(m.value));
    // Writes a computed value, or null when the block was not in the entry compared with. Previous
    // rank 7 and current rank 2 give a rank_delta of 5; a baseline rank of 1 gives a
    // rank_delta_30m of -1.
    auto set = [&](std::string_view name, std::optional<__int128> v) {
      members.insert_or_assign(std::string(name), v ? int128_text(*v) : std::string("null"));
    };
    set("rank_delta", prev ? std::optional(rank_gap(*prev, r)) : std::nullopt);
    set("rank_delta_30m", base ? std::optional(rank_gap(*base, r)) : std::nullopt);
    set("previous_rank", prev);
    set("baseline_rank", base);
    std::string text = "{";
    for (const auto& [k, v] : members) {
      cme::append_json_string(text, k);
      text += ':';
      text += v;
      text += ',';
    }
    close_sector_object(text);
    changes.push_back({r, std::move(text)});
  }
  // Stable, so rows of equal rank, including those without one, keep their stored order. The cut
  // to 30 has to follow the sort, or well-ranked rows far down the list would be lost.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.rank < b.rank; });
  if (changes.size() > 30) changes.resize(30);

  // Events over every consecutive pair of the day, the last 18 kept.
  struct Event {
    cme::JsonRef entry, row;
    std::int64_t rank;
    std::optional<std::int64_t> previous;
    std::string label;
  };
  std::vector<Event> events;
  for (std::size_t i = 1; i < total; ++i) {
    const auto older = rotation_rank_map(list[i - 1]);
    const std::vector<cme::JsonRef> rows = rotation_rows(list[i]);
    // Looks at the first 15 rows as stored, not at the 15 best ranks.
    for (std::size_t k = 0; k < rows.size() && k < 15; ++k) {
      const std::int64_t r = rotation_row_rank(rows[k]);
      auto it = older.find(rotation_text(rows[k], "block_id"));
      const std::optional<std::int64_t> p = it == older.end() ? std::nullopt : std::optional(it->second);
      std::string label;
      // The first matching case wins, so a block gets one label per entry. Reaching rank 1 counts
      // whether it climbed or is new, so a new block at 1 is not also reported as entering the top
      // 8. A rise needs at least 5 places: 12 to 7 qualifies, 12 to 8 does not.
      if (r == 1 && !(p && *p == 1)) label = "登顶";
      else if (r < 9 && !p) label = "新进前8";
      else if (p && rank_gap(*p, r) > 4) label = "上升" + int128_text(rank_gap(*p, r)) + "名";
      else continue;
      events.push_back({list[i], rows[k], r, p, std::move(label)});
    }
  }
  // Events were gathered oldest first, so cutting at the front keeps the newest, still in time
  // order.
  if (events.size() > 18) events.erase(events.begin(), events.end() - 18);

  append_sector_text(out, "baseline_ts", rotation_text(baseline, "ts"));
  append_sector_key(out, "changes");
  out += '[';
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i) out += ',';
    out += changes[i].text;
  }
  out += "],";
  append_sector_key(out, "data");
  out += '[';
  for (std::size_t i = first; i < total; ++i) {
    if (i != first) out += ',';
    out += rotation_json_text(list[i]);
  }
  out += "],";
  append_sector_key(out, "events");
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (i) out += ',';
    out += '{';
    append_sector_text(out, "block_id", rotation_text(e.row, "block_id"));
    append_sector_text(out, "block_name", rotation_text(e.row, "block_name"));
    rotation_member_or_null(out, "change_pct", e.row, "change_pct");
    append_sector_text(out, "label", e.label);
    rotation_optional_int(out, "previous_rank", e.previous);
    append_sector_text(out, "quote_ts", rotation_text(e.entry, "quote_ts"));
    append_sector_raw(out, "rank", std::to_string(e.rank));
    append_sector_text(out, "ts", rotation_text(e.entry, "ts"));
    close_sector_object(out);
  }
  out += "],";

  // Heat series over the last 24 entries of the day.
  const std::size_t heat_first = total - std::min<std::size_t>(24, total);
  // One lookup table per entry, built once, so that filling the grid takes a lookup per cell
  // instead of a scan of the rows.
  std::vector<std::unordered_map<std::string, cme::JsonRef>> heat_maps;
  for (std::size_t i = heat_first; i < total; ++i) {
    std::unordered_map<std::string, cme::JsonRef> m;
    for (cme::JsonRef row : rotation_rows(list[i])) {
      std::string id = rotation_text(row, "block_id");
      if (!id.empty()) m.insert_or_assign(std::move(id), row);
    }
    heat_maps.push_back(std::move(m));
  }
  append_sector_key(out, "heat_series");
  out += '[';
  // Takes the leading rows of the latest entry in stored order, at most `top` of them.
  for (std::size_t k = 0; k < latest_rows.size() && k < top; ++k) {
    if (k) out += ',';
    const std::string id = rotation_text(latest_rows[k], "block_id");
    out += '{';
    append_sector_text(out, "block_id", id);
    append_sector_text(out, "block_name", rotation_text(latest_rows[k], "block_name"));
    append_sector_key(out, "cells");
    out += '[';
    // Every block gets one cell per entry, so cells at the same index share a time across blocks.
    // Where a block is missing its rank and change are null, but the times are still written.
    for (std::size_t h = 0; h < heat_maps.size(); ++h) {
      if (h) out += ',';
      std::optional<cme::JsonRef> row;
      if (auto it = heat_maps[h].find(id); !id.empty() && it != heat_maps[h].end()) row = it->second;
      out += '{';
      rotation_member_or_null(out, "change_pct", row, "change_pct");
      append_sector_text(out, "quote_ts", rotation_text(list[heat_first + h], "quote_ts"));
      rotation_member_or_null(out, "rank", row, "rank");
      append_sector_text(out, "ts", rotation_text(list[heat_first + h], "ts"));
      close_sector_object(out);
    }
    // The cells array leaves no trailing comma behind, so the object is closed by hand here.
    out += "]}";
  }
  out += "],";
  out += R"("historical_heat_series":[],)";
  append_sector_text(out, "kind", kind);
  append_sector_text(out, "latest_ts", rotation_text(latest, "ts"));
  append_sector_text(out, "quote_ts", rotation_text(latest, "quote_ts"));
  append_sector_text(out, "s", "ok");
  // The number of entries in the window, whereas `total` counts all that were stored.
  append_sector_uint(out, "snapshot_count", n);
  append_sector_text(out, "source", source);
  append_sector_text(out, "source_name", source);
  append_sector_uint(out, "total", total);
  close_sector_object(out);
  return out;
}

}  // namespace orv::sectors
