// Records of the CN futures rules and trading calendar documents, the date and
// clock readers they use, and the walks over the calendar.
//
// A rules document names session profiles (wall-clock segments of a trading day)
// and assigns products, by rule key ("XSGE:RB"), to profiles from a date. A
// calendar document names the closed weekdays and the evenings without a night
// session. Dates stay texts in the records; every user parses them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "derive/calendar_date.hpp"
#include "engine_error.hpp"

namespace cme {

struct RuleSegment {
  std::string start;         // rule clock, e.g. "21:00"
  std::string end;           // an end not after the start lies on the next day
  std::string wall_day;      // "trading_day" or "previous_trading_day"
  std::string end_wall_day;  // "day_after_previous_trading_day" or empty
  std::string owner;         // "day", "night" or empty
  friend bool operator==(const RuleSegment&, const RuleSegment&) = default;
};

struct RuleProfile {
  std::string id;
  std::string effective_from;
  std::optional<std::string> effective_through;  // none: open-ended
  std::vector<RuleSegment> segments;
  friend bool operator==(const RuleProfile&, const RuleProfile&) = default;
};

struct RuleAssignment {
  std::string profile;
  std::string effective_from;
  std::optional<std::string> effective_through;
  std::vector<std::string> instruments;  // rule keys
};

struct RuleAsset {
  std::string version;
  std::vector<RuleProfile> profiles;
  std::vector<RuleAssignment> assignments;
};

struct NightSessionSuspension {
  std::string date;
};

struct CalendarAsset {
  std::string version;
  std::string valid_from;
  std::string valid_through;
  std::vector<std::string> closed_dates;
  std::vector<NightSessionSuspension> night_session_suspended_dates;
};

using DateSet = std::set<Date>;
using SharedText = std::shared_ptr<const std::string>;

inline constexpr std::string_view kWallTradingDay = "trading_day";
inline constexpr std::string_view kWallPreviousTradingDay = "previous_trading_day";
inline constexpr std::string_view kWallDayAfterPrevious = "day_after_previous_trading_day";

// Member index of a segment member name: start 0, end 1, wall_day 2,
// end_wall_day 3, owner 4; none for any other name (it is ignored).
std::optional<int> match_rule_segment_field(std::string_view name);

// Reads a "%Y-%m-%d" text; refuses it with the caller's code unchanged.
Result<Date> parse_iso_trading_date(std::string_view text, std::string_view code);
// Reads a rule range date; refuses with "derived_rule_range_invalid".
Result<Date> parse_rule_range_date(std::string_view text);
// Reads a rule clock "H:M" (signed 32-bit parts, "9:5" and "+9:05" accepted) as a
// minute of day 0..1440; refuses with "derived_rule_clock_invalid".
Result<std::int32_t> parse_rule_clock(std::string_view text);
// The leading ASCII letters of a contract code, case kept ("rb2510" gives "rb").
std::string contract_root_letters(std::string_view code);
// The assignments whose instruments contain the key, in list order (no date filter).
std::vector<RuleAssignment> assignments_for_instrument(const std::vector<RuleAssignment>& assignments,
                                                       std::string_view rule_key);
// True when the profile or assignment dates include the day; none when a date
// text does not read.
std::optional<bool> effective_on(std::string_view from, const std::optional<std::string>& through, Date day);

// Reads every text as "%Y-%m-%d"; none at the first unreadable text.
std::optional<DateSet> parse_date_set(const std::vector<std::string>& texts);
// The suspension dates of a calendar as texts.
std::vector<std::string> suspension_date_texts(const CalendarAsset& calendar);
// True for Monday to Friday outside the closed set.
bool is_open_day(Date day, const DateSet& closed);
bool night_session_suspended(const DateSet& suspended, Date day);

// The nearest open day before the date; codes "derived_calendar_range_invalid",
// "derived_calendar_previous_day_invalid", "derived_calendar_previous_open_missing".
Result<Date> previous_open_trading_day(const CalendarAsset& calendar, Date day);
// The nearest open day after a date the calendar covers (up to its
// `valid_through`); none when no open day follows inside the calendar (the next
// open day lies past it and is not known). Codes "derived_calendar_range_invalid",
// "derived_calendar_closed_date_invalid", and "derived_calendar_next_open_missing"
// for a date past `valid_through`.
Result<std::optional<Date>> next_open_day(const CalendarAsset& calendar, Date day);

}  // namespace cme

namespace cme {

// Every assignment listing the key and effective on the date, in list order; an
// assignment whose date texts do not read is not selected. Never fails.
std::vector<const RuleAssignment*> select_rule_assignments_for_day(const std::vector<RuleAssignment>& assignments,
                                                                  std::string_view rule_key, Date day);

}  // namespace cme

namespace cme {

class JsonRef;

// Reads a rules document (object or positional array; unknown members ignored,
// duplicates and missing members refused). A failure is code "json_invalid".
Result<RuleAsset> read_rule_asset(std::string_view text);
Result<RuleAsset> read_rule_asset_value(JsonRef value);
// read_rule_asset, then one assignment appended for every catalog binding whose
// key no assignment lists and whose profile the asset has.
Result<RuleAsset> parse_rule_asset(std::string_view text);
// Reads a calendar document. A failure is code "json_invalid".
Result<CalendarAsset> read_calendar_asset(std::string_view text);

// Identities (lower-case hexadecimal SHA-256) of the embedded documents.
const std::string& embedded_rules_identity_current();   // rules "2026-11-27.1"
const std::string& embedded_rules_identity_previous();  // rules "2026-08-23.1"
const std::string& embedded_calendar_identity();        // "cn-futures-2021-v1"
const std::string& embedded_calendar_depth_identity();  // "cn-futures-2021-v1-daily-depth-2010"

// The rules text of an identity: an embedded edition, else the rule text store.
// Codes "derived_rule_store_unavailable", "derived_rule_identity_mismatch".
Result<SharedText> rules_json_by_sha256(std::string_view identity);
// The embedded calendar text of an identity; else
// "authority_calendar_identity_mismatch".
Result<std::string_view> calendar_json_by_sha256(std::string_view identity);

// The assignment made from the key's catalog binding; none when unbound or the
// binding store is unavailable.
std::optional<RuleAssignment> catalog_binding_assignment(std::string_view rule_key);
// The listing date of the key's catalog binding; none when unbound, unreadable
// or the store is unavailable.
std::optional<Date> catalog_binding_start_date(std::string_view rule_key);

// The next open day after a "%Y-%m-%d" date under a calendar identity, as text;
// none when it lies past the calendar (see next_open_day). Codes
// "authority_calendar_identity_mismatch", "derived_calendar_json_invalid",
// "derived_base_coverage_invalid" and those of next_open_day.
Result<std::optional<std::string>> next_open_trading_date(std::string_view date_text,
                                                          std::string_view calendar_identity);

}  // namespace cme
