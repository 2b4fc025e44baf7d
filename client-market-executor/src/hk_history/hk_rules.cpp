/*
 * Turns Hong Kong index futures rules from JSON into checked structures, and expands one trading
 * day under them into a list of minute-end instants. A rules text is decoded field by field, then
 * bounded, ordered and sorted before it is handed out; the session builder relies on that sorting
 * for its binary searches. The embedded rules are parsed once into a shared static that the
 * resolver, the half-day list and the source profile all read. A session consists of the night of
 * the previous trading day followed by the windows of the day itself.
 */
#include "hk_history/hk_rules.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "canonical_json.hpp"
#include "derive/calendar_date.hpp"
#include "derive/session/session_engine.hpp"
#include "embedded_assets.hpp"
#include "json_reader.hpp"

namespace cme {

namespace {

Result<std::vector<std::string>> read_texts(JsonRef v) { return read_list(v, read_text); }

Result<HkSessionPair> read_pair(JsonRef v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  // The length is checked before the iterator is used, so both dereferences below have an element.
  if (v.size() != 2) return std::unexpected(invalid_length(v, v.size(), "2 elements in sequence"));
  auto it = v.elements().begin();
  auto first = read_text(*it);
  if (!first) return std::unexpected(first.error());
  ++it;
  auto second = read_text(*it);
  if (!second) return std::unexpected(second.error());
  return HkSessionPair{std::move(*first), std::move(*second)};
}

Result<HkCalendar> read_calendar(JsonRef v) {
  static constexpr FieldSpec kFields[] = {
      {"valid_from"}, {"valid_through"}, {"previous_open_before_valid_from"}, {"closed_dates"}, {"half_days"}};
  static const RecordShape kShape{"struct Calendar", kFields, false, true};
  HkCalendar c;
  // The index f is the position in kFields, so the cases must keep the order of that table; the
  // default takes its last entry.
  auto st = decode_record(v, kShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(c.valid_from, read_text(x));
      case 1: return assign(c.valid_through, read_text(x));
      case 2: return assign(c.previous_open_before_valid_from, read_text(x));
      case 3: return assign(c.closed_dates, read_texts(x));
      default: return assign(c.half_days, read_texts(x));
    }
  });
  if (!st) return std::unexpected(st.error());
  return c;
}

Result<HkNightSession> read_night(JsonRef v) {
  static constexpr FieldSpec kFields[] = {{"effective_from"}, {"start"}, {"end"}};
  static const RecordShape kShape{"struct Night", kFields, false, true};
  HkNightSession n;
  auto st = decode_record(v, kShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(n.effective_from, read_text(x));
      case 1: return assign(n.start, read_text(x));
      default: return assign(n.end, read_text(x));
    }
  });
  if (!st) return std::unexpected(st.error());
  return n;
}

// Flattens an override object to its one text. An override changes when a night ends, while its
// start still comes from the night session in effect.
Result<std::string> read_override_end(JsonRef v) {
  static constexpr FieldSpec kFields[] = {{"end"}};
  static const RecordShape kShape{"struct NightOverride", kFields, false, true};
  std::string end;
  auto st = decode_record(v, kShape, [&](std::size_t, JsonRef x) -> Status { return assign(end, read_text(x)); });
  if (!st) return std::unexpected(st.error());
  return end;
}

// A day text that reads as "%Y-%m-%d" and is written back unchanged.
std::optional<Date> strict_day(std::string_view text) {
  const auto d = parse_date_text(text);
  // The round trip refuses a readable but unpadded day such as "2024-1-2". Padded texts sort in
  // the same order as their dates, which the text comparisons in this code depend on.
  if (!d || format_date_text(*d) != text) return std::nullopt;
  return d;
}

// A date list sorted by the reader.
bool listed(const std::vector<std::string>& sorted, std::string_view text) {
  // The transparent comparator lets the view be compared with the stored strings without building
  // a temporary string.
  return std::binary_search(sorted.begin(), sorted.end(), text, std::less<>{});
}

// The trading-day test of a date text inside the calendar.
SessionResult<bool> hk_trading_day(const HkCalendar& cal, const std::string& text, Date day) {
  // The range is tested before the weekend, so a Saturday outside the calendar is an error and not
  // a plain non-trading day.
  if (text < cal.valid_from || text > cal.valid_through) return std::unexpected(SessionError::kCalendarUnavailable);
  if (is_weekend(day)) return false;
  return !listed(cal.closed_dates, text);
}

// The night session in effect on a day: the last entry that starts on or before it.
const HkNightSession* night_in_effect(const HkRules& rules, std::string_view day_text) {
  // The scan runs from the back and stops at the first match, so list order decides: with entries
  // ascending by effective_from this is the newest one in effect. The pointer refers into rules
  // and lives no longer than they do.
  for (auto it = rules.night_sessions.rbegin(); it != rules.night_sessions.rend(); ++it) {
    if (it->effective_from <= day_text) return &*it;
  }
  return nullptr;
}

// Bounds of a rules text. The embedded rules have 2 day sessions, 2 night
// sessions, 58 closed dates, 12 half days and a calendar of four years; rules
// that a payload carries may go far beyond that, but not so far that the
// sessions of a day or the walk back to the previous trading day grow costly.
constexpr std::size_t kMaxDaySessions = 16;           // exchanges trade a few blocks a day
constexpr std::size_t kMaxNightSessions = 64;         // changes of the night hours
// This is 7,320 days, while 2024-01-01 to 2043-12-31 spans 7,304, so twenty calendar years with
// their leap days fit.
constexpr std::int64_t kMaxCalendarDays = 20 * 366;   // twenty years
constexpr std::size_t kMaxDateListEntries = 8192;     // more than every day of the longest calendar

// Refuses rules beyond those bounds, with a session time that does not read,
// or whose windows are out of order or overlap: the day sessions ascend within
// the day without crossing midnight, and every night (each override included)
// starts after the day sessions and ends before the next day's first session.
// Sorts the date lists, which are sets, for lookup.
Status settle_hk_rules(HkRules& r, JsonRef at) {
  const auto refuse = [&](std::string_view why) {
    return std::unexpected(at.error("invalid rules: " + std::string(why)));
  };
  const HkCalendar& cal = r.calendar;
  const auto from = strict_day(cal.valid_from), through = strict_day(cal.valid_through);
  // Equal bounds pass, which gives a calendar of a single day.
  if (!from || !through || *through < *from) return refuse("calendar range");
  if (day_number(*through) - day_number(*from) > kMaxCalendarDays) return refuse("calendar longer than twenty years");
  // The sizes are checked before the loops and sorts below, which bounds their cost.
  if (r.day_sessions.size() > kMaxDaySessions || r.night_sessions.size() > kMaxNightSessions ||
      cal.closed_dates.size() > kMaxDateListEntries || cal.half_days.size() > kMaxDateListEntries ||
      r.night_suspended_dates.size() > kMaxDateListEntries ||
      r.night_session_overrides.size() > kMaxDateListEntries) {
    return refuse("too many entries");
  }
  // Both stay empty when there are no day sessions; the nights then have no lower limit and the
  // half-day start alone sets the upper one.
  std::optional<std::int32_t> first_start, last_end;
  for (const auto& [start, end] : r.day_sessions) {
    const auto s = parse_hour_minute(start), e = parse_hour_minute(end);
    if (!s || !e) return refuse("session time");
    // An end equal to the start is refused too, since the session builder would expand it to 24
    // hours. Sessions may touch, because a start equal to the previous end passes.
    if (*e <= *s || (last_end && *s < *last_end)) return refuse("day sessions out of order or overlapping");
    if (!first_start) first_start = s;
    last_end = e;
  }
  const auto half_start = parse_hour_minute(r.half_day_session.first);
  const auto half_end = parse_hour_minute(r.half_day_session.second);
  if (!half_start || !half_end) return refuse("session time");
  if (*half_end <= *half_start) return refuse("half-day session out of order");
  // The next day may be a full or a half day, so the earlier of the two openings limits the night.
  const std::int32_t next_start = std::min(first_start.value_or(*half_start), *half_start);
  // Times are minutes after midnight of the evening's date. A night 17:15 to 03:00 is 1035 to 180,
  // length 585, and ends at 1620; with an opening at 09:15 the limit is 1440 + 555 = 1995, so it
  // fits. An end of 10:00 gives 2040 and is refused. The half-day end is not compared, because no
  // night follows a half day.
  const auto night_fits = [&](std::int32_t s, std::int32_t e) {
    const std::int32_t length = e > s ? e - s : e - s + 1440;
    return (!last_end || s >= *last_end) && s + length <= 1440 + next_start;
  };
  for (const HkNightSession& n : r.night_sessions) {
    const auto s = parse_hour_minute(n.start), e = parse_hour_minute(n.end);
    if (!s || !e) return refuse("session time");
    if (!night_fits(*s, *e)) return refuse("night session overlapping the day sessions");
  }
  for (const auto& [day, end] : r.night_session_overrides) {
    const auto e = parse_hour_minute(end);
    if (!e) return refuse("session time");
    const HkNightSession* night = night_in_effect(r, day);
    // The start can be dereferenced because the loop above has already refused night starts that
    // do not parse. An override dated before the first night session has no start to be measured
    // against and is let through.
    if (night && !night_fits(*parse_hour_minute(night->start), *e)) {
      return refuse("night override overlapping the day sessions");
    }
  }
  for (auto* list : {&r.calendar.closed_dates, &r.calendar.half_days, &r.night_suspended_dates}) {
    std::sort(list->begin(), list->end());
  }
  return {};
}

}  // namespace

bool is_hk_index_canonical(std::string_view canonical) {
  return canonical == "future:HKEX:HSI0" || canonical == "future:HKEX:MHI0";
}

Result<HkRules> read_hk_rules_value(JsonRef v) {
  static constexpr FieldSpec kFields[] = {{"calendar"},
                                          {"day_sessions"},
                                          {"half_day_session"},
                                          {"night_sessions"},
                                          {"night_session_overrides", Presence::kDefaulted},
                                          {"night_suspended_dates", Presence::kDefaulted},
                                          {"categories"},
                                          {"minute_source_contract"},
                                          {"daily_source_contract"}};
  static const RecordShape kShape{"struct Rules", kFields, false, true};
  HkRules r;
  // As in the smaller readers, the cases follow the order of kFields. The two defaulted members
  // may be missing, which leaves their containers empty.
  auto st = decode_record(v, kShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(r.calendar, read_calendar(x));
      case 1: return assign(r.day_sessions, read_list(x, read_pair));
      case 2: return assign(r.half_day_session, read_pair(x));
      case 3: return assign(r.night_sessions, read_list(x, read_night));
      case 4: return assign(r.night_session_overrides, read_map(x, read_override_end));
      case 5: return assign(r.night_suspended_dates, read_texts(x));
      case 6: return assign(r.categories, read_map(x, read_u16));
      case 7: return assign(r.minute_source_contract, read_text(x));
      default: return assign(r.daily_source_contract, read_text(x));
    }
  });
  if (!st) return std::unexpected(st.error());
  // Settling must follow decoding and precede the return, because lookups in the date lists need
  // them sorted.
  if (auto settled = settle_hk_rules(r, v); !settled) return std::unexpected(settled.error());
  return r;
}

Result<HkRules> read_hk_rules(std::string_view text) {
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return std::unexpected(doc.error());
  // The returned rules own their strings, so the parsed document may be destroyed here.
  return read_hk_rules_value(doc->root());
}

const HkRules* parse_hk_rules() {
  // A local static is initialized once even under concurrent first calls. A failed read is kept as
  // well, so later calls return nullptr without another attempt.
  static const std::optional<HkRules> rules = []() -> std::optional<HkRules> {
    auto r = read_hk_rules(embedded::hk_index_futures_rules());
    if (!r) return std::nullopt;
    return std::move(*r);
  }();
  return rules ? &*rules : nullptr;
}

RuleIdentity embedded_hk_rule_identity() {
  // One text holds both the calendar and the rules, so one hash identifies both.
  const std::string id = sha256_hex(embedded::hk_index_futures_rules());
  return RuleIdentity{id, id};
}

SessionResult<TradingSession> resolve_hk_trading_session(std::string_view canonical, std::string_view trading_day) {
  const HkRules* rules = parse_hk_rules();
  if (!rules) return std::unexpected(SessionError::kAssetInvalid);
  return hk_session_context(*rules, embedded_hk_rule_identity(), canonical, trading_day);
}

// Builds the windows in time order, night first, and then writes out their minutes. For 2024-01-02
// the embedded rules give 585 night minutes and 375 day minutes, 960 in total.
SessionResult<TradingSession> hk_session_context(const HkRules& rules, const RuleIdentity& identity,
                                                 std::string_view canonical, std::string_view trading_day) {
  if (!is_hk_index_canonical(canonical)) return std::unexpected(SessionError::kCanonicalInvalid);
  const auto day = strict_day(trading_day);
  if (!day) return std::unexpected(SessionError::kDateInvalid);
  const HkCalendar& cal = rules.calendar;
  const std::string day_text(trading_day);
  auto trading = hk_trading_day(cal, day_text, *day);
  if (!trading) return std::unexpected(trading.error());
  TradingSession session{std::string(canonical), day_text, std::string(kHkProfileId), identity, *trading, {}};
  // A non-trading day inside the calendar is a success with no minutes, not an error.
  if (!*trading) return session;

  // The previous trading day, falling back to the one named before the range.
  Date previous{};
  std::string previous_text;
  const auto from = strict_day(cal.valid_from);
  if (!from) return std::unexpected(SessionError::kDateInvalid);
  // Steps back one day at a time. From Monday 2024-09-09 it passes the weekend and the closed
  // 2024-09-06 and stops at 2024-09-05.
  for (Date candidate = *day;;) {
    const auto back = add_days(candidate, -1);
    // The range must be left here, before the trading-day test, which would answer
    // CalendarUnavailable for a day before valid_from.
    if (!back || *back < *from) {
      const auto before = strict_day(cal.previous_open_before_valid_from);
      if (!before) return std::unexpected(SessionError::kDateInvalid);
      previous = *before;
      previous_text = cal.previous_open_before_valid_from;
      break;
    }
    candidate = *back;
    const std::string text = format_date_text(candidate);
    auto open = hk_trading_day(cal, text, candidate);
    if (!open) return std::unexpected(open.error());
    if (*open) {
      previous = candidate;
      previous_text = text;
      break;
    }
  }

  struct Window {
    Date date;
    std::string start, end;
  };
  std::vector<Window> windows;
  // The night belongs to the evening of the previous trading day, so that day's lists decide
  // whether it exists. 2024-02-14 follows a half day and has its 375 day minutes alone.
  if (!listed(cal.half_days, previous_text) && !listed(rules.night_suspended_dates, previous_text)) {
    const HkNightSession* night = night_in_effect(rules, previous_text);
    // A missing night rule is an error only when a night is expected; after a half day or a
    // suspended night this is not reached.
    if (!night) return std::unexpected(SessionError::kRuleUnavailable);
    std::string end = night->end;
    if (auto o = rules.night_session_overrides.find(previous_text); o != rules.night_session_overrides.end()) {
      end = o->second;
    }
    windows.push_back(Window{previous, night->start, end});
  }
  if (listed(cal.half_days, day_text)) {
    windows.push_back(Window{*day, rules.half_day_session.first, rules.half_day_session.second});
  } else {
    for (const auto& [start, end] : rules.day_sessions) windows.push_back(Window{*day, start, end});
  }
  for (const Window& w : windows) {
    const auto s = parse_hour_minute(w.start), e = parse_hour_minute(w.end);
    // Rules from the readers have passed this check already, but a caller can also fill in the
    // structure directly.
    if (!s || !e) return std::unexpected(SessionError::kAssetInvalid);
    // The window carries the date on which it starts, so a night past midnight still counts from
    // the previous trading day's midnight at +08:00. The result is in seconds.
    const std::int64_t start = midnight_instant(w.date, kChinaOffsetSeconds) + *s * 60;
    const std::int64_t minutes = *e > *s ? *e - *s : *e - *s + 1440;
    // Counting from 1 leaves out the opening instant and includes the close: 09:15 to 12:00 yields
    // 09:16 through 12:00, 165 entries.
    for (std::int64_t j = 1; j <= minutes; ++j) session.minute_ends.push_back(start + 60 * j);
  }
  return session;
}

std::vector<std::string> hk_rules_half_days() {
  const HkRules* rules = parse_hk_rules();
  if (!rules) return {};
  return rules->calendar.half_days;
}

std::optional<FuturesSourceProfile> futures_source_profile(std::string_view canonical) {
  if (is_hk_index_canonical(canonical)) {
    const HkRules* rules = parse_hk_rules();
    if (!rules) return std::nullopt;
    const auto minute = rules->categories.find("1");
    const auto daily = rules->categories.find("1D");
    // Both resolutions must have a category; with either one missing there is no profile at all,
    // rather than one with a zero category.
    if (minute == rules->categories.end() || daily == rules->categories.end()) return std::nullopt;
    return FuturesSourceProfile{rules->minute_source_contract, rules->daily_source_contract, "unknown",
                                minute->second, daily->second};
  }
  if (!parse_futures_canonical(canonical)) return std::nullopt;
  return FuturesSourceProfile{"tdx-exhq-category8-sparse-v1", "tdx-exhq-native-daily-v1", "lot", 8, 4};
}

}  // namespace cme
