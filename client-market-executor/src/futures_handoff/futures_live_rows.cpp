/*
 * Checks a list of live bars against the trading day they claim and returns the SHA-256 of their
 * canonical text. The rule and calendar assets are found by hash, the instrument's rule profile
 * for the day is picked, and each bar's minute must fall in one of the profile's segments. The
 * hash comes last, from the same writer as `write_live_rows_text`. A separate helper reads one
 * numeric cell from a calendar history object.
 */
#include "futures_handoff/futures_live_rows.hpp"

#include "canonical_json.hpp"
#include "derive/calendar_date.hpp"
#include "derive/realtime_derivation.hpp"
#include "derive/rule_assets.hpp"
#include "json_text_out.hpp"

namespace cme {
namespace {

void append_live_double(std::string& out, const std::optional<double>& d) {
  if (d) {
    append_double(out, *d, TextForm::kCanonical);
  } else {
    out += "null";
  }
}

void append_live_text(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

// Member names are written by hand in ascending order, as canonical JSON sorts them; moving,
// adding or renaming one changes the hash of every non-empty list.
void append_live_rows(TextOut& out, const std::vector<RealtimeWireBar>& rows) {
  std::string& s = out.buf();
  s += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RealtimeWireBar& r = rows[i];
    if (i) s += ',';
    s += "{\"close\":";
    append_double(s, r.close, TextForm::kCanonical);
    s += ",\"high\":";
    append_double(s, r.high, TextForm::kCanonical);
    s += ",\"low\":";
    append_double(s, r.low, TextForm::kCanonical);
    s += ",\"open\":";
    append_double(s, r.open, TextForm::kCanonical);
    s += ",\"open_interest\":";
    append_live_double(s, r.open_interest);
    s += ",\"symbol\":";
    append_live_text(s, r.symbol);
    s += ",\"t\":";
    append_i64(s, r.t);
    s += ",\"trading_date\":";
    append_live_text(s, r.trading_date);
    s += ",\"volume\":";
    append_double(s, r.volume, TextForm::kCanonical);
    s += '}';
    out.spill();
  }
  s += ']';
}

// The rule key "EXCHANGE:LETTERS" of "future:EXCHANGE:CODE".
std::optional<std::string> live_instrument_key(std::string_view canonical) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t colon = canonical.find(':', start);
    parts.push_back(canonical.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Exactly three parts are needed: "future:XSGE:AG2512" has them, "future:XSGE" gives two and is
  // refused.
  if (parts.size() != 3 || parts[0] != "future") return std::nullopt;
  return std::string(parts[1]) + ":" + contract_root_letters(parts[2]);
}

bool live_inside_segment(const RuleSegment& seg, std::int32_t m, Date local_date, Date day, Date prev) {
  auto a = parse_rule_clock(seg.start);
  auto b = parse_rule_clock(seg.end);
  if (!a || !b) return false;
  bool crosses = *a >= *b;
  // The start minute is outside and the end minute inside. For 21:00 to 02:30 the bounds are 1260
  // and 150: minutes 1261 and 150 match, 1260 and 151 do not.
  bool in_clock = crosses ? (m > *a || m <= *b) : (*a < m && m <= *b);
  if (!in_clock) return false;
  Date owner_date;
  if (seg.wall_day == kWallTradingDay) {
    owner_date = day;
  } else if (seg.wall_day == kWallPreviousTradingDay) {
    owner_date = prev;
  } else {
    return false;
  }
  if (local_date == owner_date) return true;
  // The part after midnight lies on the next calendar date: in a 21:00 to 02:30 segment owned by
  // 2025-11-04, a bar at 01:00 on 2025-11-05 belongs to it.
  if (crosses && m <= *b) {
    auto next = add_days(owner_date, 1);
    return next && *next == local_date;
  }
  return false;
}

}  // namespace

std::string write_live_rows_text(const std::vector<RealtimeWireBar>& rows) {
  TextOut out(false);
  append_live_rows(out, rows);
  return out.take_text();
}

Result<std::string> validate_futures_live_rows(std::string_view canonical, std::string_view trading_day,
                                               std::string_view rule_sha256, std::string_view calendar_sha256,
                                               const std::vector<RealtimeWireBar>& rows) {
  // Tests both hashes first, so either one failing its lookup gives the same code, before any
  // asset is parsed.
  if (!rules_json_by_sha256(rule_sha256) || !calendar_json_by_sha256(calendar_sha256)) {
    return fail("futures_live_rule_identity_mismatch");
  }
  auto rules_text = rules_json_by_sha256(rule_sha256);
  if (!rules_text) return std::unexpected(rules_text.error());
  auto rules = parse_rule_asset(**rules_text);
  if (!rules) return fail("futures_live_rule_asset_invalid");
  auto calendar_text = calendar_json_by_sha256(calendar_sha256);
  if (!calendar_text) return std::unexpected(calendar_text.error());
  auto calendar = read_calendar_asset(*calendar_text);
  if (!calendar) return fail("futures_live_calendar_asset_invalid");
  auto day = parse_iso_trading_date(trading_day, "futures_live_trading_day_invalid");
  if (!day) return std::unexpected(day.error());
  auto key = live_instrument_key(canonical);
  if (!key) return fail("futures_live_canonical_invalid");
  auto assignments = select_rule_assignments_for_day(rules->assignments, *key, *day);
  // None and several both fail: with two matching assignments the profile would be ambiguous.
  if (assignments.size() != 1) return fail("futures_live_rule_assignment_invalid");
  const RuleProfile* profile = nullptr;
  for (const auto& p : rules->profiles) {
    if (p.id == assignments[0]->profile) {
      profile = &p;
      break;
    }
  }
  if (!profile) return fail("futures_live_rule_profile_invalid");
  // Needed for segments owned by the previous trading day; it comes from the calendar, as that day
  // need not be yesterday's date.
  auto prev = previous_open_trading_day(*calendar, *day);
  if (!prev) return std::unexpected(prev.error());
  const RealtimeWireBar* previous = nullptr;
  for (const RealtimeWireBar& row : rows) {
    if (auto ok = validate_realtime_bar(row, canonical, trading_day); !ok) return std::unexpected(ok.error());
    // An absent symbol or trading date counts as a mismatch, and a repeated time fails like a
    // falling one.
    if (!row.symbol || *row.symbol != canonical || !row.trading_date || *row.trading_date != trading_day ||
        (previous && row.t <= previous->t)) {
      return fail("futures_live_row_identity_invalid");
    }
    previous = &row;
    auto local_date = date_of_instant(row.t, kChinaOffsetSeconds);
    if (!local_date) return fail("futures_live_timestamp_invalid");
    // Seconds are cut off: 09:00:59 becomes minute 540, which a segment from 09:00 to 10:15 does
    // not include.
    auto m = static_cast<std::int32_t>(second_of_day(row.t, kChinaOffsetSeconds) / 60);
    bool inside = false;
    for (const RuleSegment& seg : profile->segments) {
      if (live_inside_segment(seg, m, *local_date, *day, *prev)) {
        inside = true;
        break;
      }
    }
    if (!inside) return fail("futures_live_row_outside_trading_day");
  }
  // Reached only when every row has passed; an empty list skips the loop and gives the hash of [].
  TextOut digest(true);
  append_live_rows(digest, rows);
  return digest.finish_hex();
}

Result<double> read_calendar_history_cell(JsonRef value, std::size_t index, std::string_view column) {
  if (value.is_object()) {
    std::optional<JsonRef> col;
    for (auto m : value.members()) {
      // No early exit, so the last of repeated members wins.
      if (m.key() == column) col = m.value;
    }
    if (col && col->is_array() && col->size() > index) {
      ElementCursor cursor(*col);
      // The cursor moves one element at a time, so a cell costs `index` steps; the size test above
      // ensures that the element after them exists.
      for (std::size_t i = 0; i < index; ++i) cursor.next();
      JsonRef e = *cursor.next();
      if (e.is_number()) return e.number_value();
    }
  }
  // Every failure ends here with one code: no object, no such column, too short a column or a
  // value that is no number.
  return fail("calendar_history_invalid");
}

}  // namespace cme
