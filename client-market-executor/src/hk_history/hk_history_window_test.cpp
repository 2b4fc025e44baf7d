/*
 * Tests the history gate by building a payload it accepts, changing one thing and comparing the
 * failure code. Payloads are edited as JSON, then serialized and parsed again, so the gate reads
 * them as it would read outside data. Changes to rows or to the rules identity are followed by
 * hk_rehash; without it the key or content hash check would answer first and hide the check under
 * test. Further cases cover carried rules, window selection, empty history, daily rows, close
 * spans and the plain-bar predicate.
 */
#include "hk_history/hk_history_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "embedded_assets.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_test_payload.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::hk_context;
using testing::hk_payload;
using testing::hk_rehash;
using testing::hk_rows;
using testing::hk_time;

// Returns an empty string when the gate accepts, "parse" when the text is not JSON, and otherwise
// the gate's code.
std::string gate(const FuturesReadContext& source, const json& payload, HkSourceSeries* out = nullptr) {
  auto doc = JsonDocument::parse(payload.dump());
  if (!doc) return "parse";
  auto series = build_hk_history_window(source, doc->root());
  if (!series) return series.error().code;
  // `ov_hk_futures` is not copied, because it points into `doc`, which is destroyed on return.
  if (out) {
    out->bars = series->bars;
    out->no_data = series->no_data;
  }
  return "";
}

// 09:15 to 16:30 is 435 minutes, at most 29 rows of fifteen minutes, so a count of 30 makes
// selection reach back before `from`.
FuturesReadContext source15() {
  return hk_context("15", hk_time("2024-05-03", 9, 15), hk_time("2024-05-03", 16, 30), 30);
}

TEST(HkHistoryWindow, OneMutationPerGateCode) {
  auto source = source15();
  const json good = hk_payload(source, hk_rows("15", "2024-04-28", "2024-05-03"));
  // Asserted first: if the unchanged payload failed, the codes of the mutated ones would prove
  // nothing.
  ASSERT_EQ(gate(source, good), "");
  auto& ovk = "ov_hk_futures";
  struct Case {
    const char* code;
    std::function<void(json&, FuturesReadContext&)> mutate;
  };
  // Cases follow the order of the gate's checks. Those up to the hash case are not rehashed, since
  // they are meant to stop at the hash comparison or before it.
  const Case cases[] = {
      {"hk_history_context_invalid", [](json&, FuturesReadContext& c) { c.countback = 0; }},
      {"hk_history_window_invalid",
       [&](json& p, FuturesReadContext&) { p[ovk]["history_window"] = json::array({"future:HKEX:HSI0"}); }},
      {"hk_history_window_invalid", [&](json& p, FuturesReadContext&) { p[ovk].erase("history_key"); }},
      {"hk_history_window_mismatch", [&](json& p, FuturesReadContext&) { p[ovk]["history_window"]["countback"] = 31; }},
      {"hk_history_window_mismatch",
       [&](json& p, FuturesReadContext&) {
         std::string key = p[ovk]["history_key"];
         // Upper-casing keeps the key the same for a case-insensitive reader; the gate compares
         // bytes and must refuse it.
         for (auto& ch : key) ch = static_cast<char>(std::toupper(ch));
         p[ovk]["history_key"] = key;
       }},
      {"hk_history_window_mismatch", [&](json& p, FuturesReadContext&) { p[ovk]["rules_identity"]["x"] = 1; }},
      {"hk_history_version_invalid", [&](json& p, FuturesReadContext&) { p[ovk]["history_revision"] = 0; }},
      {"hk_history_version_invalid", [&](json& p, FuturesReadContext&) { p[ovk]["history_revision"] = 1.0; }},
      {"hk_history_version_invalid", [&](json& p, FuturesReadContext&) { p[ovk]["history_revision"] = "1"; }},
      {"hk_history_arrays_invalid", [&](json& p, FuturesReadContext&) { p[ovk]["volume_unit"].erase(0); }},
      {"hk_history_arrays_invalid", [&](json& p, FuturesReadContext&) { p["s"] = "no_data"; }},
      {"hk_history_hash_invalid", [&](json& p, FuturesReadContext&) { p["c"][3] = 25001; }},
      {"hk_history_time_invalid",
       [&](json& p, FuturesReadContext&) {
         // A row of zero length is refused by the time check, before its session or bucket is
         // looked up.
         p[ovk]["bar_end"][2] = p[ovk]["bar_start"][2];
         hk_rehash(p);
       }},
      {"hk_history_coverage_invalid",
       [&](json& p, FuturesReadContext&) {
         // The first row is taken out of all twelve columns, so the lengths still agree and the
         // payload gets past the array check to fail on coverage.
         for (const char* k : {"t", "o", "h", "l", "c", "v"}) p[k].erase(0);
         for (const char* k : {"bar_start", "bar_end", "trading_day", "open_interest", "completed", "volume_unit"}) {
           p[ovk][k].erase(0);
         }
         hk_rehash(p);
       }},
      {"hk_history_rules_hash_invalid",
       [&](json& p, FuturesReadContext&) {
         // Sixty-four times 'b' has the form of a lower-case SHA-256, and both copies of the
         // identity are changed alike, so the window checks pass and only the hash of the rules is
         // wrong.
         p[ovk]["history_window"]["rules_identity"]["calendar_sha256"] = std::string(64, 'b');
         p[ovk]["rules_identity"]["calendar_sha256"] = std::string(64, 'b');
         hk_rehash(p);
       }},
      {"hk_history_rules_invalid",
       [&](json& p, FuturesReadContext&) {
         json rules = {{"x", 1}};
         p[ovk]["history_rules"] = rules;
         // The hash is correct for these rules, which moves the failure from the hash comparison
         // to the reading of the rules.
         p[ovk]["history_window"]["rules_identity"]["calendar_sha256"] = testing::hk_sha(rules);
         p[ovk]["rules_identity"]["calendar_sha256"] = testing::hk_sha(rules);
         hk_rehash(p);
       }},
      {"hk_history_day_invalid",
       [&](json& p, FuturesReadContext&) {
         // Month 13 names no day, so the session lookup itself fails.
         p[ovk]["trading_day"][4] = "2024-13-01";
         hk_rehash(p);
       }},
      {"hk_history_bounds_invalid",
       [&](json& p, FuturesReadContext&) {
         // Start and time move together, which keeps them equal; the row now covers 14 of its 15
         // minutes and no longer matches its bucket.
         p[ovk]["bar_start"][5] = p[ovk]["bar_start"][5].get<std::int64_t>() + 60;
         p["t"][5] = p[ovk]["bar_start"][5];
         hk_rehash(p);
       }},
      {"hk_history_volume_invalid",
       [&](json& p, FuturesReadContext&) {
         // Volume has to be a whole number of lots.
         p["v"][1] = 120.5;
         hk_rehash(p);
       }},
      {"hk_history_volume_invalid",
       [&](json& p, FuturesReadContext&) {
         p[ovk]["volume_unit"][1] = "lots";
         hk_rehash(p);
       }},
      {"hk_history_facts_invalid",
       [&](json& p, FuturesReadContext&) {
         // Zero is a valid volume but not a valid price.
         p["o"][1] = 0;
         hk_rehash(p);
       }},
      {"hk_history_facts_invalid",
       [&](json& p, FuturesReadContext&) {
         p[ovk]["completed"][1] = "true";
         hk_rehash(p);
       }},
  };
  for (const auto& c : cases) {
    // Each case works on fresh copies, so no mutation leaks into the next one.
    json p = good;
    auto ctx = source;
    c.mutate(p, ctx);
    EXPECT_EQ(gate(ctx, p), c.code) << p.dump().substr(0, 0) << c.code;
  }
}

TEST(HkHistoryWindow, CarriedRulesAreReadWithinBounds) {
  auto source = source15();
  const json good = hk_payload(source, hk_rows("15", "2024-04-28", "2024-05-03"));
  // The payload carries the rules under its own calendar hash.
  const auto carry = [&](json rules) {
    json p = good;
    // Hashed before the rules are moved into the payload on the next line.
    const std::string sha = testing::hk_sha(rules);
    p["ov_hk_futures"]["history_rules"] = std::move(rules);
    p["ov_hk_futures"]["history_window"]["rules_identity"]["calendar_sha256"] = sha;
    p["ov_hk_futures"]["rules_identity"]["calendar_sha256"] = sha;
    hk_rehash(p);
    return p;
  };
  json rules = json::parse(embedded::hk_index_futures_rules());
  // The rules still read without these members, as the accepted payload below shows.
  for (const char* unread : {"instruments", "sources", "source"}) rules.erase(unread);
  // The same calendar with its closed dates in another order serves the rows.
  json reversed = rules;
  auto& closed = reversed["calendar"]["closed_dates"];
  // Closed dates may come in any order, whereas the day sessions below must be sorted. Reordering
  // changes the hash, which carry() computes anew.
  std::reverse(closed.begin(), closed.end());
  EXPECT_EQ(gate(source, carry(reversed)), "");
  struct Case {
    const char* what;
    std::function<void(json&)> spoil;
  };
  const Case cases[] = {
      {"17 day sessions",
       [](json& r) {
         r["day_sessions"] = json::array();
         // The sessions run from 09:10-09:11 to 09:42-09:43, in order and without overlap, so
         // their number is the only thing wrong.
         for (int i = 0; i < 17; ++i) {
           r["day_sessions"].push_back({"09:" + std::to_string(10 + 2 * i), "09:" + std::to_string(11 + 2 * i)});
         }
       }},
      {"day sessions out of order",
       [](json& r) { r["day_sessions"] = json::array({{"13:00", "16:30"}, {"09:15", "12:00"}}); }},
      {"day sessions overlapping",
       [](json& r) { r["day_sessions"] = json::array({{"09:15", "13:30"}, {"13:00", "16:30"}}); }},
      {"a calendar from 1900", [](json& r) { r["calendar"]["valid_from"] = "1900-01-01"; }},
  };
  for (const auto& c : cases) {
    json spoilt = rules;
    c.spoil(spoilt);
    // Every spoilt calendar carries its own correct hash, so the refusal comes from the rules
    // reader and not from the hash check.
    EXPECT_EQ(gate(source, carry(spoilt)), "hk_history_rules_invalid") << c.what;
  }
}

TEST(HkHistoryWindow, SelectionMustKeepEveryRow) {
  auto source = source15();
  auto rows = hk_rows("15", "2024-04-28", "2024-05-03");
  json p = hk_payload(source, rows);
  // One more row before `from` than the count needs.
  auto kept = testing::select_rows(rows, source.from, source.to, source.countback);
  // Lowered after `p` was built, so `p` holds one row more than the new count calls for.
  source.countback -= 1;
  json q = hk_payload(source, rows);
  q["ov_hk_futures"]["history_window"]["countback"] = source.countback;
  // The rows of `p` are placed under the window of `q`. After rehashing, everything agrees except
  // that selection would drop a row.
  for (const char* k : {"t", "o", "h", "l", "c", "v"}) q[k] = p[k];
  for (const char* k : {"bar_start", "bar_end", "trading_day", "open_interest", "completed", "volume_unit"}) {
    q["ov_hk_futures"][k] = p["ov_hk_futures"][k];
  }
  hk_rehash(q);
  EXPECT_EQ(gate(source, q), "hk_history_window_selection_invalid");
  // Confirms that `p` held exactly the rows selection keeps for the original count.
  EXPECT_EQ(kept.size(), p["t"].size());
}

TEST(HkHistoryWindow, NoDataPayloadNeedsAnExhaustedSource) {
  auto source = source15();
  json p = hk_payload(source, {}, true);
  HkSourceSeries series;
  EXPECT_EQ(gate(source, p, &series), "");
  EXPECT_TRUE(series.no_data);
  EXPECT_TRUE(series.bars.empty());
  // No rehash is needed, because the content hash covers only the columns and the window. Without
  // the flag, an empty answer does not show that the source has nothing more.
  p["ov_hk_futures"].erase("source_exhausted");
  EXPECT_EQ(gate(source, p), "hk_history_coverage_invalid");
}

TEST(HkHistoryWindow, DailyRowSpansTheNightBeforeAndTheDay) {
  auto source = hk_context("1D", day_number(*parse_date_text("2024-05-03")) * 86400,
                           day_number(*parse_date_text("2024-05-04")) * 86400, 1);
  json p = hk_payload(source, hk_rows("1D", "2024-05-03", "2024-05-03"));
  // Midnight UTC of 2024-05-03, while the bounds below are real session times: 17:15 on the
  // evening before and 16:30 on the day, both in Hong Kong time.
  ASSERT_EQ(p["t"], json::array({1714694400}));
  EXPECT_EQ(p["ov_hk_futures"]["bar_start"][0], 1714641300);
  EXPECT_EQ(p["ov_hk_futures"]["bar_end"][0], 1714725000);
  HkSourceSeries series;
  ASSERT_EQ(gate(source, p, &series), "");
  // The gate turns seconds into milliseconds.
  EXPECT_EQ(series.bars.at(0).time.as_i64(), 1714694400000);
  json q = p;
  // Zero is not the same as unknown: a daily row must leave its volume null.
  q["v"][0] = 0;
  hk_rehash(q);
  EXPECT_EQ(gate(source, q), "hk_history_daily_volume_unknown");
  q = p;
  // Still inside the window, but one hour past the midnight that a daily row must carry.
  q["t"][0] = 1714694400 + 3600;
  hk_rehash(q);
  EXPECT_EQ(gate(source, q), "hk_history_bounds_invalid");
}

// Rows of 2024-05-03 at `resolution` with the last thirty minutes given as one row.
json close_span_payload(const std::string& resolution, std::int64_t span_start) {
  auto source = hk_context(resolution, hk_time("2024-05-02", 17, 15), hk_time("2024-05-03", 16, 30), 1);
  auto rows = hk_rows(resolution, "2024-05-03", "2024-05-03");
  // Rows from the start of the span onward are removed, since the gate refuses rows that overlap a
  // close span.
  std::erase_if(rows, [&](const testing::GenRow& r) { return r.start >= span_start; });
  // Copies the last remaining row, so prices, volume and trading day stay valid and only the times
  // differ.
  testing::GenRow span = rows.back();
  span.t = span.start = span_start;
  // 16:30 Hong Kong time, the last minute end of the session.
  span.end = 1714725000;
  rows.push_back(span);
  return hk_payload(source, rows, true);
}

TEST(HkHistoryWindow, CloseSpanRowsAreMarked) {
  for (std::string resolution : {"5", "15"}) {
    SCOPED_TRACE(resolution);
    // 1714723200 is 16:00 in Hong Kong, exactly 1800 seconds before the session's end.
    json p = close_span_payload(resolution, 1714723200);
    auto source = hk_context(resolution, hk_time("2024-05-02", 17, 15), hk_time("2024-05-03", 16, 30), 1);
    HkSourceSeries series;
    ASSERT_EQ(gate(source, p, &series), "");
    EXPECT_TRUE(series.bars.back().close_span.is_true());
    // Ordinary rows carry no mark at all, not a mark set to false.
    EXPECT_FALSE(series.bars.front().close_span.present());
  }
  // Under "5" a fifteen-minute row at the open is neither a bucket nor a close span.
  auto source = hk_context("5", hk_time("2024-05-03", 9, 15), hk_time("2024-05-03", 9, 30), 1);
  json p = hk_payload(source, {{hk_time("2024-05-03", 9, 15), hk_time("2024-05-03", 9, 15),
                                hk_time("2024-05-03", 9, 30), "2024-05-03", 25000, 25010, 24990, 25005, 1, 1}},
                      true);
  EXPECT_EQ(gate(source, p), "hk_history_bounds_invalid");
}

TEST(HkHistoryWindow, PlainBarTest) {
  HkChartBar bar;
  bar.time = HkScalar::integer(1000 * 1000);
  // The bar's time is 1000000 milliseconds, which is second 1000. The comparison is strict, so the
  // bar is not before 1000 but is before 1001.
  EXPECT_FALSE(is_plain_hk_bar_before(1000, bar));
  EXPECT_TRUE(is_plain_hk_bar_before(1001, bar));
  bar.coverage_gap = HkScalar::boolean(true);
  EXPECT_FALSE(is_plain_hk_bar_before(1001, bar));
  // The gap mark is cleared so that the next check depends on the close span alone.
  bar.coverage_gap = HkScalar();
  bar.close_span = HkScalar::boolean(true);
  EXPECT_FALSE(is_plain_hk_bar_before(1001, bar));
}

}  // namespace
}  // namespace cme
