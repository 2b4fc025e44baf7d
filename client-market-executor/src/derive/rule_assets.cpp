/*
 * Turns JSON rules and calendar texts into records, and answers questions about trading days from
 * them. A text is picked by its SHA-256 identity, parsed and decoded field by field into records
 * that own their strings; dates stay text until a query parses them. The calendar walks then step
 * day by day over weekends and closed dates. Rules can also come from a rule text store and can be
 * widened with catalog bindings, so results that touch those stores depend on their state at the
 * time of the call. Failures travel as code strings in Result.
 */
#include "derive/rule_assets.hpp"

#include <algorithm>
#include <limits>

#include "authority/rule_stores.hpp"
#include "canonical_json.hpp"
#include "embedded_assets.hpp"
#include "json_reader.hpp"
#include "market_requests.hpp"

namespace cme {

std::optional<int> match_rule_segment_field(std::string_view name) {
  if (name == "start") return 0;
  if (name == "end") return 1;
  if (name == "wall_day") return 2;
  if (name == "end_wall_day") return 3;
  if (name == "owner") return 4;
  return std::nullopt;
}

Result<Date> parse_iso_trading_date(std::string_view text, std::string_view code) {
  if (auto d = parse_date_text(text)) return *d;
  return fail(std::string(code));
}

Result<Date> parse_rule_range_date(std::string_view text) {
  return parse_iso_trading_date(text, "derived_rule_range_invalid");
}

// Splits at the first colon, so in "12:30:00" the minute part is "30:00", which does not read as a
// number. "9:5" gives 9 * 60 + 5 = 545.
Result<std::int32_t> parse_rule_clock(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return fail("derived_rule_clock_invalid");
  }
  const auto hour = parse_decimal_i64(text.substr(0, colon));
  const auto minute = parse_decimal_i64(text.substr(colon + 1));
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  if (!hour || !minute || *hour < lo || *hour > hi || *minute < lo || *minute > hi) {
    return fail("derived_rule_clock_invalid");
  }
  // Hour 24 is allowed with minute 0 alone, so that a segment can end at midnight as 1440; "24:30"
  // is refused.
  if (*hour < 0 || *hour > 24 || *minute < 0 || *minute > 59 || (*hour == 24 && *minute != 0)) {
    return fail("derived_rule_clock_invalid");
  }
  return static_cast<std::int32_t>(*hour * 60 + *minute);
}

// Compares against explicit ASCII ranges, so the locale has no say and a UTF-8 byte ends the root.
// A code that starts with a digit gives an empty string.
std::string contract_root_letters(std::string_view code) {
  std::size_t n = 0;
  while (n < code.size() && ((code[n] >= 'A' && code[n] <= 'Z') || (code[n] >= 'a' && code[n] <= 'z'))) ++n;
  return std::string(code.substr(0, n));
}

// Returns copies, which stay valid when the source list changes. Compare
// select_rule_assignments_for_day, which returns pointers.
std::vector<RuleAssignment> assignments_for_instrument(const std::vector<RuleAssignment>& assignments,
                                                       std::string_view rule_key) {
  std::vector<RuleAssignment> out;
  for (const auto& a : assignments) {
    if (std::find(a.instruments.begin(), a.instruments.end(), rule_key) != a.instruments.end()) out.push_back(a);
  }
  return out;
}

// Both ends are inclusive: a day equal to `from` or to `through` is in effect. An unreadable
// `through` gives none even when the day lies before `from`, because both texts are parsed before
// the start is compared.
std::optional<bool> effective_on(std::string_view from, const std::optional<std::string>& through, Date day) {
  const auto f = parse_date_text(from);
  if (!f) return std::nullopt;
  if (through) {
    const auto t = parse_date_text(*through);
    if (!t) return std::nullopt;
    if (day > *t) return false;
  }
  return *f <= day;
}

// Duplicate texts collapse into one entry, so the set can be smaller than the list. One bad text
// discards the whole set, which keeps a caller from working with a partly read calendar.
std::optional<DateSet> parse_date_set(const std::vector<std::string>& texts) {
  DateSet out;
  for (const auto& t : texts) {
    const auto d = parse_date_text(t);
    if (!d) return std::nullopt;
    out.insert(*d);
  }
  return out;
}

// Flattens the records into the list form that parse_date_set takes.
std::vector<std::string> suspension_date_texts(const CalendarAsset& calendar) {
  std::vector<std::string> out;
  out.reserve(calendar.night_session_suspended_dates.size());
  for (const auto& s : calendar.night_session_suspended_dates) out.push_back(s.date);
  return out;
}

// Weekends are closed by rule, so the closed set needs to hold only the weekdays that are closed.
bool is_open_day(Date day, const DateSet& closed) { return !is_weekend(day) && !closed.contains(day); }

bool night_session_suspended(const DateSet& suspended, Date day) { return suspended.contains(day); }

// Steps back one day at a time, starting with the day before `day`, so `day` itself is never the
// answer. Closed dates are compared as text here, which means they match only in the form
// format_date_text writes; an unreadable entry matches nothing and raises no error, unlike in
// next_open_day.
Result<Date> previous_open_trading_day(const CalendarAsset& calendar, Date day) {
  const auto from = parse_date_text(calendar.valid_from);
  if (!from) return fail("derived_calendar_range_invalid");
  Date x = day;
  for (;;) {
    const auto prev = add_days(x, -1);
    if (!prev) return fail("derived_calendar_previous_day_invalid");
    x = *prev;
    // This bound ends the loop. It is tested before the weekend check, and valid_from itself can
    // still be returned. From Monday 2021-01-04, in a calendar that starts on 2021-01-01 with that
    // day closed, the walk passes Sunday, Saturday and the closed Friday, then fails at
    // 2020-12-31.
    if (x < *from) return fail("derived_calendar_previous_open_missing");
    if (!is_weekend(x)) {
      const std::string text = format_date_text(x);
      if (std::find(calendar.closed_dates.begin(), calendar.closed_dates.end(), text) == calendar.closed_dates.end()) {
        return x;
      }
    }
  }
}

// Separates two cases that callers must not mix up: a date past valid_through is an error, while a
// covered date with no open day left gives an empty optional. There is no check against
// valid_from, so an earlier date is walked using whatever closed dates the calendar lists.
Result<std::optional<Date>> next_open_day(const CalendarAsset& calendar, Date day) {
  const auto through = parse_date_text(calendar.valid_through);
  if (!through) return fail("derived_calendar_range_invalid");
  const auto closed = parse_date_set(calendar.closed_dates);
  if (!closed) return fail("derived_calendar_closed_date_invalid");
  if (day > *through) return fail("derived_calendar_next_open_missing");
  // Starts one day after `day` and includes valid_through. When `day` equals valid_through the
  // loop body never runs and the result is empty.
  for (std::int64_t n = day_number(day) + 1; n <= day_number(*through); ++n) {
    const Date x = date_at(n);
    if (is_open_day(x, *closed)) return std::optional<Date>(x);
  }
  // The calendar's last open day: what follows lies past its closed dates.
  return std::optional<Date>();
}

}  // namespace cme

namespace cme {

// The pointers refer to elements of the caller's vector, so they dangle once that vector is
// destroyed or reallocates. Several assignments may match; choosing among them is left to the
// caller.
std::vector<const RuleAssignment*> select_rule_assignments_for_day(const std::vector<RuleAssignment>& assignments,
                                                                  std::string_view rule_key, Date day) {
  std::vector<const RuleAssignment*> out;
  for (const auto& a : assignments) {
    if (std::find(a.instruments.begin(), a.instruments.end(), rule_key) == a.instruments.end()) continue;
    if (effective_on(a.effective_from, a.effective_through, day).value_or(false)) out.push_back(&a);
  }
  return out;
}

}  // namespace cme

// ---- reading the documents ---------------------------------------------------

namespace cme {

namespace {

Result<std::vector<std::string>> read_text_list(JsonRef v) { return read_list(v, read_text); }

// The switch index is the position in kFields, so the table and the cases must be changed
// together. The table order is also the order of the positional array form, and moving an entry
// changes which documents read correctly.
Result<RuleAssignment> read_assignment(JsonRef v) {
  static constexpr FieldSpec kFields[] = {
      {"profile"}, {"effective_from"}, {"effective_through", Presence::kNullable}, {"instruments"}};
  static const RecordShape kShape{"struct RuleAssignment", kFields};
  RuleAssignment a;
  auto st = decode_record(v, kShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(a.profile, read_text(x));
      case 1: return assign(a.effective_from, read_text(x));
      case 2: return assign(a.effective_through, read_nullable_text(x));
      default: return assign(a.instruments, read_text_list(x));
    }
  });
  if (!st) return std::unexpected(st.error());
  return a;
}

Result<NightSessionSuspension> read_suspension(JsonRef v) {
  static constexpr FieldSpec kFields[] = {{"date"}};
  static const RecordShape kShape{"struct NightSessionSuspension", kFields};
  NightSessionSuspension s;
  auto st = decode_record(v, kShape, [&](std::size_t, JsonRef x) -> Status { return assign(s.date, read_text(x)); });
  if (!st) return std::unexpected(st.error());
  return s;
}

// Recognises a text by the address of its data, not by its content, so the argument must be the
// view returned by one of the four embedded accessors. A copy with equal bytes would fall through
// to the last return and get the depth calendar's identity. The first call hashes all four texts;
// later calls only compare pointers.
const std::string& identity_of(std::string_view text) {
  // The four embedded texts only; computed once each.
  static const std::string current = sha256_hex(embedded::cn_rules_2026_11_27());
  static const std::string previous = sha256_hex(embedded::cn_rules_2026_08_23());
  static const std::string calendar = sha256_hex(embedded::cn_calendar_2021());
  static const std::string depth = sha256_hex(embedded::cn_calendar_2021_depth_2010());
  if (text.data() == embedded::cn_rules_2026_11_27().data()) return current;
  if (text.data() == embedded::cn_rules_2026_08_23().data()) return previous;
  if (text.data() == embedded::cn_calendar_2021().data()) return calendar;
  return depth;
}

}  // namespace

Result<RuleAsset> read_rule_asset_value(JsonRef v) {
  static constexpr FieldSpec kFields[] = {{"version"}, {"profiles"}, {"assignments"}};
  static const RecordShape kShape{"struct RuleAsset", kFields};
  RuleAsset asset;
  auto st = decode_record(v, kShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(asset.version, read_text(x));
      case 1: return assign(asset.profiles, read_list(x, read_rule_profile));
      default: return assign(asset.assignments, read_list(x, read_assignment));
    }
  });
  if (!st) return std::unexpected(st.error());
  return asset;
}

// The parsed document lives only for this call. The returned asset holds its own strings and does
// not refer back to it.
Result<RuleAsset> read_rule_asset(std::string_view text) {
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return std::unexpected(doc.error());
  return read_rule_asset_value(doc->root());
}

// Catalog bindings fill gaps and never override the document: a key listed in any assignment is
// skipped, whatever that assignment's dates. When the bindings cannot be read, the asset is
// returned as parsed and no error is raised, so the same text can yield different assignments at
// different times.
Result<RuleAsset> parse_rule_asset(std::string_view text) {
  auto asset = read_rule_asset(text);
  if (!asset) return asset;
  const auto bindings = catalog_bindings();
  if (!bindings) return asset;
  for (const auto& [key, binding] : *bindings) {
    const bool listed = std::any_of(asset->assignments.begin(), asset->assignments.end(), [&](const RuleAssignment& a) {
      return std::find(a.instruments.begin(), a.instruments.end(), key) != a.instruments.end();
    });
    if (listed) continue;
    const bool known = std::any_of(asset->profiles.begin(), asset->profiles.end(),
                                   [&](const RuleProfile& p) { return p.id == binding.session_profile_id; });
    // An assignment to a profile the asset does not define would point at nothing, so such a
    // binding is left out.
    if (!known) continue;
    // The appended assignment is open-ended and covers this one key. Its start date is copied as
    // text without being parsed.
    asset->assignments.push_back(RuleAssignment{binding.session_profile_id, binding.from_date, std::nullopt, {key}});
  }
  return asset;
}

Result<CalendarAsset> read_calendar_asset(std::string_view text) {
  auto doc = JsonDocument::parse(text, JsonSource::kDocument);
  if (!doc) return std::unexpected(doc.error());
  // Only the suspension list may be left out, and it then stays empty. A document without
  // closed_dates is refused.
  static constexpr FieldSpec kFields[] = {{"version"},      {"valid_from"}, {"valid_through"},
                                          {"closed_dates"}, {"night_session_suspended_dates", Presence::kDefaulted}};
  static const RecordShape kShape{"struct CalendarAsset", kFields};
  CalendarAsset cal;
  auto st = decode_record(doc->root(), kShape, [&](std::size_t f, JsonRef x) -> Status {
    switch (f) {
      case 0: return assign(cal.version, read_text(x));
      case 1: return assign(cal.valid_from, read_text(x));
      case 2: return assign(cal.valid_through, read_text(x));
      case 3: return assign(cal.closed_dates, read_text_list(x));
      default: return assign(cal.night_session_suspended_dates, read_list(x, read_suspension));
    }
  });
  if (!st) return std::unexpected(st.error());
  return cal;
}

const std::string& embedded_rules_identity_current() { return identity_of(embedded::cn_rules_2026_11_27()); }
const std::string& embedded_rules_identity_previous() { return identity_of(embedded::cn_rules_2026_08_23()); }
const std::string& embedded_calendar_identity() { return identity_of(embedded::cn_calendar_2021()); }
const std::string& embedded_calendar_depth_identity() { return identity_of(embedded::cn_calendar_2021_depth_2010()); }

// Embedded editions are answered before the store is asked, so they stay available when the store
// fails. Their statics hold one shared copy per edition, and callers share ownership of it. A
// store failure passes its own error on, while an identity the store does not hold becomes a
// mismatch.
Result<SharedText> rules_json_by_sha256(std::string_view identity) {
  static const SharedText current = std::make_shared<const std::string>(embedded::cn_rules_2026_11_27());
  static const SharedText previous = std::make_shared<const std::string>(embedded::cn_rules_2026_08_23());
  if (identity == embedded_rules_identity_current()) return current;
  if (identity == embedded_rules_identity_previous()) return previous;
  auto stored = find_rule_text(identity);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail("derived_rule_identity_mismatch");
  return **stored;
}

Result<std::string_view> calendar_json_by_sha256(std::string_view identity) {
  if (identity == embedded_calendar_identity()) return embedded::cn_calendar_2021();
  if (identity == embedded_calendar_depth_identity()) return embedded::cn_calendar_2021_depth_2010();
  return fail("authority_calendar_identity_mismatch");
}

// Does not check that any rules document defines the bound profile; parse_rule_asset makes that
// check before it appends.
std::optional<RuleAssignment> catalog_binding_assignment(std::string_view rule_key) {
  const auto b = lookup_catalog_binding(rule_key);
  if (!b) return std::nullopt;
  return RuleAssignment{b->session_profile_id, b->from_date, std::nullopt, {std::string(rule_key)}};
}

std::optional<Date> catalog_binding_start_date(std::string_view rule_key) {
  const auto b = lookup_catalog_binding(rule_key);
  if (!b) return std::nullopt;
  return parse_date_text(b->from_date);
}

// The checks run in the order identity, calendar document, date, so with several bad inputs the
// first of these decides the code. Details of a calendar parse failure are replaced by one code,
// while errors from next_open_day pass through unchanged.
Result<std::optional<std::string>> next_open_trading_date(std::string_view date_text,
                                                          std::string_view calendar_identity) {
  const auto text = calendar_json_by_sha256(calendar_identity);
  if (!text) return fail("authority_calendar_identity_mismatch");
  const auto calendar = read_calendar_asset(*text);
  if (!calendar) return fail("derived_calendar_json_invalid");
  const auto day = parse_date_text(date_text);
  if (!day) return fail("derived_base_coverage_invalid");
  const auto next = next_open_day(*calendar, *day);
  if (!next) return std::unexpected(next.error());
  // An empty inner optional is a successful answer meaning that the calendar ends first; it must
  // not be turned into an error.
  if (!*next) return std::optional<std::string>();
  return std::optional<std::string>(format_date_text(**next));
}

}  // namespace cme
