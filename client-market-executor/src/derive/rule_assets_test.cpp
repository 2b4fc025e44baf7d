/*
 * Checks the rule and calendar readers against the embedded documents and against small JSON
 * literals written in the tests. The embedded cases pin exact counts, keys and dates, so a change
 * to those documents shows up here. Other cases cover lookup by identity, the merge of catalog
 * bindings, clock parsing and walks across holidays. The rule stores outlive a single test, so the
 * fixture resets them around each one, and some tests break a store on purpose to see what still
 * works.
 */
#include "derive/rule_assets.hpp"

#include <gtest/gtest.h>

#include "derive/calendar_test_support.hpp"

#include <algorithm>
#include <cctype>

#include "authority/rule_stores.hpp"
#include "canonical_json.hpp"
#include "embedded_assets.hpp"

namespace cme {
namespace {

// The cast to unsigned char is required because std::toupper is undefined for negative char
// values. The tests use it to show that identities are compared with case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using testing::D;

// Resetting both before and after keeps bindings, registered texts and simulated store failures
// from leaking into a neighbouring test, whatever the order of the run.
class RuleAssets : public ::testing::Test {
 protected:
  void SetUp() override { reset_rule_stores_for_testing(); }
  void TearDown() override { reset_rule_stores_for_testing(); }
};

TEST_F(RuleAssets, EmbeddedDocumentsReadWithTheirTables) {
  auto current = read_rule_asset(embedded::cn_rules_2026_11_27());
  auto previous = read_rule_asset(embedded::cn_rules_2026_08_23());
  ASSERT_TRUE(current) << current.error().detail;
  ASSERT_TRUE(previous) << previous.error().detail;
  EXPECT_EQ(current->version, "2026-11-27.1");
  EXPECT_EQ(previous->version, "2026-08-23.1");
  // Counts listings across the assignments, so a key listed in two assignments would count twice.
  auto keys = [](const RuleAsset& a) {
    std::size_t n = 0;
    for (const auto& x : a.assignments) n += x.instruments.size();
    return n;
  };
  EXPECT_EQ(keys(*current), 89u);
  EXPECT_EQ(keys(*previous), 88u);
  // An assertion, not an expectation, because the next line indexes the fifth profile and would
  // read out of bounds in a shorter list.
  ASSERT_EQ(current->profiles.size(), 6u);
  const RuleProfile& night = current->profiles[4];
  EXPECT_EQ(night.id, "cn-futures-product-night-0100-v1");
  EXPECT_FALSE(night.effective_through);
  // The first segment carries an explicit end day, while the second has none, and that reads as an
  // empty string.
  EXPECT_EQ(night.segments[0].end_wall_day, "day_after_previous_trading_day");
  EXPECT_EQ(night.segments[1].end_wall_day, "");
  EXPECT_EQ(night.segments[1].owner, "day");

  auto cal = read_calendar_asset(embedded::cn_calendar_2021());
  auto depth = read_calendar_asset(embedded::cn_calendar_2021_depth_2010());
  ASSERT_TRUE(cal);
  ASSERT_TRUE(depth);
  EXPECT_EQ(cal->closed_dates.size(), 111u);
  EXPECT_EQ(depth->closed_dates.size(), 307u);
  EXPECT_EQ(cal->night_session_suspended_dates.size(), 39u);
  EXPECT_EQ(depth->valid_from, "2010-01-01");

  // Exact values, written out from the published tables: one year of closed
  // days, the first of the depth calendar, one year of suspended nights and
  // one profile's keys.
  auto in_year = [](const std::vector<std::string>& dates, std::string_view year) {
    std::vector<std::string> out;
    for (const auto& d : dates) {
      // A prefix test, so the same helper selects a year with "2025-" or a single month with
      // "2010-02".
      if (d.starts_with(year)) out.push_back(d);
    }
    return out;
  };
  // Only weekdays appear. The list goes from Friday 2025-01-31 to Monday 2025-02-03 because the
  // weekend between them is closed by rule and needs no entry.
  const std::vector<std::string> closed_2025 = {
      "2025-01-01", "2025-01-28", "2025-01-29", "2025-01-30", "2025-01-31", "2025-02-03",
      "2025-02-04", "2025-04-04", "2025-05-01", "2025-05-02", "2025-05-05", "2025-06-02",
      "2025-10-01", "2025-10-02", "2025-10-03", "2025-10-06", "2025-10-07", "2025-10-08"};
  EXPECT_EQ(in_year(cal->closed_dates, "2025-"), closed_2025);
  EXPECT_EQ(in_year(depth->closed_dates, "2025-"), closed_2025);
  EXPECT_EQ(in_year(depth->closed_dates, "2010-02"),
            (std::vector<std::string>{"2010-02-15", "2010-02-16", "2010-02-17", "2010-02-18", "2010-02-19"}));
  EXPECT_EQ(cal->closed_dates.front(), "2021-01-01");
  EXPECT_EQ(depth->closed_dates.front(), "2010-01-01");
  // The first five suspended nights each fall on the last open day before a closure in
  // closed_2025; for example, Friday 2025-05-30 comes before the closed Monday 2025-06-02.
  std::vector<std::string> suspended;
  for (const auto& s : cal->night_session_suspended_dates) suspended.push_back(s.date);
  EXPECT_EQ(in_year(suspended, "2025-"), (std::vector<std::string>{"2025-01-27", "2025-04-03", "2025-04-30",
                                                                  "2025-05-30", "2025-09-30", "2025-12-31"}));
  const RuleAssignment* gold = nullptr;
  for (const auto& a : current->assignments) {
    if (a.profile == "cn-futures-product-night-0230-v1") gold = &a;
  }
  ASSERT_NE(gold, nullptr);
  // Sorted in a copy, so the check does not depend on the order of keys in the document.
  std::vector<std::string> gold_keys = gold->instruments;
  std::sort(gold_keys.begin(), gold_keys.end());
  EXPECT_EQ(gold_keys, (std::vector<std::string>{"XINE:SC", "XSGE:AG", "XSGE:AU"}));
}

// Covers the object form and the positional array form of the same record. The first case carries
// an extra "id" in its segment, which must be ignored. In the array form the open end must be
// written as null: leaving it out shifts the segments into its place, and the text is refused.
TEST_F(RuleAssets, RecordReadingRules) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case rules[] = {
      {R"({"version":"v","profiles":[{"id":"p","effective_from":"2025-01-01","effective_through":null,
          "segments":[{"id":"x","start":"09:00","end":"10:00","wall_day":"trading_day"}]}],"assignments":[]})", true},
      {R"(["v",[["p","2025-01-01",null,[["09:00","10:00","trading_day"]]]],[]])", true},
      {R"({"version":"v","profiles":[]})", false},                                   // no assignments
      {R"({"version":"v","version":"w","profiles":[],"assignments":[]})", false},   // twice
      {R"({"version":"v","profiles":[],"assignments":[]} x)", false},               // trailing text
      {R"(["v",[["p","2025-01-01",[["09:00","10:00","trading_day"]]]],[]])", false},  // through left out
  };
  for (const auto& c : rules) {
    SCOPED_TRACE(c.text);
    auto r = read_rule_asset(c.text);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      // Runs for every accepted case, so a new accepted text needs at least one profile with one
      // segment, no owner and an open end.
      EXPECT_EQ(r->profiles[0].segments[0].owner, "");
      EXPECT_FALSE(r->profiles[0].effective_through);
    }
  }
  auto no_suspensions = read_calendar_asset(R"({"version":"c","valid_from":"2021-01-01",
      "valid_through":"2021-12-31","closed_dates":[]})");
  ASSERT_TRUE(no_suspensions);
  EXPECT_TRUE(no_suspensions->night_session_suspended_dates.empty());
  // Leaving out closed_dates is refused, while the calendar above could leave out its suspensions.
  EXPECT_FALSE(read_calendar_asset(R"({"version":"c","valid_from":"2021-01-01","valid_through":"2021-12-31"})"));
}

// An identity must match in full and in lower case: the upper-case form and the first 63
// characters both miss. The lookup also has to return the very text that was hashed.
TEST_F(RuleAssets, IdentitiesSelectExactTextsOnly) {
  const std::string cur = sha256_hex(embedded::cn_rules_2026_11_27());
  EXPECT_EQ(embedded_rules_identity_current(), cur);
  EXPECT_EQ(*rules_json_by_sha256(cur).value(), embedded::cn_rules_2026_11_27());
  EXPECT_EQ(*rules_json_by_sha256(embedded_rules_identity_previous()).value(), embedded::cn_rules_2026_08_23());
  EXPECT_EQ(rules_json_by_sha256(upper(cur)).error().code, "derived_rule_identity_mismatch");
  EXPECT_EQ(rules_json_by_sha256(cur.substr(0, 63)).error().code, "derived_rule_identity_mismatch");
  EXPECT_EQ(calendar_json_by_sha256(embedded_calendar_identity()).value(), embedded::cn_calendar_2021());
  EXPECT_EQ(calendar_json_by_sha256(embedded_calendar_depth_identity()).value(),
            embedded::cn_calendar_2021_depth_2010());
  EXPECT_EQ(calendar_json_by_sha256(upper(embedded_calendar_identity())).error().code,
            "authority_calendar_identity_mismatch");

  const std::string text = R"({"version":"stored","profiles":[],"assignments":[]})";
  auto stored = register_rule_text(text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*rules_json_by_sha256(sha256_hex(text)).value(), text);
  // From here the store reports failure. The embedded edition must still resolve, and the
  // registered text must now give the store's code instead of a mismatch, so that an outage is not
  // mistaken for an unknown identity.
  fail_rule_text_update_for_testing();
  EXPECT_TRUE(rules_json_by_sha256(cur));
  auto broken = rules_json_by_sha256(sha256_hex(text));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "derived_rule_store_unavailable");
}

// The three bindings cover the three merge cases: RB is listed by both editions, XX by neither,
// and LI by the current one only. Bindings are made for contracts such as RB2510 but merge under
// the product key XSGE:RB.
TEST_F(RuleAssets, CatalogBindingsMergeIntoParsedRules) {
  auto count_key = [](const RuleAsset& a, const std::string& key) {
    int n = 0;
    for (const auto& x : a.assignments) {
      for (const auto& k : x.instruments) n += k == key;
    }
    return n;
  };
  ASSERT_TRUE(bind_catalog_profile("future:XSGE:RB2510", "cn-futures-product-night-2300-v1", "2026-08-03"));
  ASSERT_TRUE(bind_catalog_profile("future:XSGE:XX2609", "cn-futures-product-night-2300-v1", "2026-08-03"));
  ASSERT_TRUE(bind_catalog_profile("future:XGFE:LI2601", "cn-futures-product-day-v1", "2026-08-03"));
  auto cur = parse_rule_asset(embedded::cn_rules_2026_11_27()).value();
  auto prev = parse_rule_asset(embedded::cn_rules_2026_08_23()).value();
  EXPECT_EQ(count_key(cur, "XSGE:RB"), 1);
  EXPECT_EQ(count_key(cur, "XSGE:XX"), 1);
  // Merged assignments go to the end of the list, so the last one carries the binding's start
  // date.
  EXPECT_EQ(cur.assignments.back().effective_from, "2026-08-03");
  EXPECT_EQ(count_key(cur, "XGFE:LI"), 1);   // listed by this edition from 2026-11-26
  EXPECT_EQ(count_key(prev, "XGFE:LI"), 1);  // appended from the binding
  // Equal totals reached differently: the current edition has 8 assignments of its own and gains
  // XX, while the previous one has 7 and gains XX and LI.
  EXPECT_EQ(cur.assignments.size(), 9u);
  EXPECT_EQ(prev.assignments.size(), 9u);

  // A profile the parsed asset lacks appends nothing.
  const std::string other =
      R"({"version":"o","profiles":[{"id":"q","effective_from":"2025-01-01","segments":[]}],"assignments":[]})";
  // All three bindings are still in place here, but the only profile is "q", so none of them
  // applies.
  EXPECT_TRUE(parse_rule_asset(other).value().assignments.empty());
  EXPECT_EQ(format_date_text(catalog_binding_start_date("XSGE:XX").value()), "2026-08-03");
  // With the binding store failing, parsing still succeeds and gives the 7 assignments of the
  // document itself, and the single-key lookup gives none.
  fail_catalog_binding_update_for_testing();
  EXPECT_EQ(parse_rule_asset(embedded::cn_rules_2026_08_23()).value().assignments.size(), 7u);
  EXPECT_FALSE(catalog_binding_assignment("XSGE:XX"));
}

TEST_F(RuleAssets, ClocksRootsAndDates) {
  struct Clock {
    const char* text;
    int minute;  // -1: refused
  };
  // The accepted values include both ends of the range, 0 and 1440. "+9:05" and "9:5" both give 9
  // * 60 + 5 = 545. The last entry has an hour too large for 32 bits and must be refused with the
  // same code as the others, not wrapped into range.
  const Clock clocks[] = {{"00:00", 0},  {"+9:05", 545}, {"9:5", 545},   {"24:00", 1440}, {"24:30", -1},
                          {"-1:00", -1}, {"12:60", -1},  {"12", -1},     {":30", -1},     {"12:", -1},
                          {"12:30:00", -1}, {"25:00", -1}, {"99999999999:00", -1}};
  for (const auto& c : clocks) {
    SCOPED_TRACE(c.text);
    auto r = parse_rule_clock(c.text);
    if (c.minute < 0) {
      EXPECT_EQ(r.error().code, "derived_rule_clock_invalid");
    } else {
      EXPECT_EQ(r.value(), c.minute);
    }
  }
  EXPECT_EQ(contract_root_letters("rb2510"), "rb");
  EXPECT_EQ(contract_root_letters("2510"), "");
  // The two bytes after "AU" are one non-ASCII letter in UTF-8, which must end the root.
  EXPECT_EQ(contract_root_letters("AU\xC3\xA9"), "AU");
  EXPECT_EQ(parse_rule_range_date("2025-13-01").error().code, "derived_rule_range_invalid");
  // The code given by the caller must come back unchanged.
  EXPECT_EQ(parse_iso_trading_date("x", "my_code").error().code, "my_code");
  EXPECT_EQ(match_rule_segment_field("owner"), 4);
  EXPECT_FALSE(match_rule_segment_field("id"));
}

TEST_F(RuleAssets, CalendarWalks) {
  const auto cal = read_calendar_asset(embedded::cn_calendar_2021()).value();
  struct Walk {
    Date day;
    bool forward;
    const char* expected;  // date text or code
  };
  // The walks from 2025-10-09 back and from 2025-09-30 forward cross the same closure from
  // opposite sides, so the two functions must agree on its edges. Dates at the calendar's limits
  // show which outcome is an error and which is merely unknown.
  const Walk walks[] = {
      {D(2021, 2, 18), false, "2021-02-10"},  // across the spring festival
      {D(2021, 1, 4), false, "derived_calendar_previous_open_missing"},
      {D(2025, 10, 9), false, "2025-09-30"},  // across the Golden Week
      {D(2026, 9, 30), true, "2026-10-08"},
      // The calendar's last day: the next open day lies past it, not known.
      {D(2026, 12, 31), true, "unknown"},
      {D(2027, 1, 4), true, "derived_calendar_next_open_missing"},
      {D(2025, 9, 30), true, "2025-10-09"},
  };
  for (const auto& w : walks) {
    SCOPED_TRACE(format_date_text(w.day));
    if (w.forward) {
      auto r = next_open_day(cal, w.day);
      // Folds the three outcomes into one string for comparison: a date, "unknown" for a success
      // without a date, or the error code.
      EXPECT_EQ(r ? (*r ? format_date_text(**r) : "unknown") : r.error().code, w.expected);
    } else {
      auto r = previous_open_trading_day(cal, w.day);
      EXPECT_EQ(r ? format_date_text(*r) : r.error().code, w.expected);
    }
  }
  EXPECT_EQ(next_open_trading_date("2026-12-31", embedded_calendar_identity()).value(), std::nullopt);
  EXPECT_EQ(next_open_trading_date("2026-12-31", embedded_calendar_depth_identity()).value(), std::nullopt);
  // The same start date gives different answers under the two calendars. The depth calendar holds
  // the 2015 closures and skips to 2015-10-08; the other lists closed dates from 2021 on, so it
  // takes Thursday 2015-10-01 as open.
  EXPECT_EQ(next_open_trading_date("2015-09-30", embedded_calendar_depth_identity()).value(), "2015-10-08");
  EXPECT_EQ(next_open_trading_date("2015-09-30", embedded_calendar_identity()).value(), "2015-10-01");
  EXPECT_EQ(next_open_trading_date("2015-9-x", embedded_calendar_identity()).error().code,
            "derived_base_coverage_invalid");
  EXPECT_EQ(next_open_trading_date("2015-09-30", "00").error().code, "authority_calendar_identity_mismatch");
}

}  // namespace
}  // namespace cme
