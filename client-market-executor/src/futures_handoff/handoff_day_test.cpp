/*
 * Checks the handoff day's canonical text, its strict reader, the raw text reader and the row
 * helpers. An independent JSON library serves as the reference: it dumps, reorders and alters
 * bodies, and the code under test must agree with it or refuse the result. Sample days come from
 * the shared fixture.
 */
#include "futures_handoff/handoff_day.hpp"

#include <gtest/gtest.h>

#include "futures_handoff/handoff_test_fixture.hpp"
#include "record_test_support.hpp"

namespace cme {
namespace {

using nlohmann::json;

// Goes through the canonical text, so number kinds are those of the text: a 600.0 held in a row
// comes back as the integer 600.
json body_json(const HandoffDayBody& b) { return json::parse(*write_handoff_day_body(b)); }

TEST(HandoffDay, CanonicalTextMatchesASortedCompactDump) {
  HandoffDayInput day = testing::au_day("2025-11-04", 5);
  std::string text = *write_handoff_day_body(day.body);
  // nlohmann sorts members and writes integers plainly: the same bytes for this body.
  EXPECT_EQ(text, json::parse(text).dump());
  // The first name in sorted order stands right after the brace, with no white space between.
  EXPECT_EQ(text.rfind("{\"actual_first_t\":", 0), 0u);
  // The streamed hashes must match hashes of the whole text built at once, which guards the
  // spilling between rows.
  EXPECT_EQ(handoff_day_body_sha256(day.body), sha256_hex(text));
  EXPECT_EQ(handoff_day_rows_sha256(day.body.rows), sha256_hex(*write_handoff_day_rows(day.body.rows)));
  EXPECT_EQ(*write_handoff_day_rows({}), "[]");
}

TEST(HandoffDay, StrictReaderAndRoundTrip) {
  HandoffDayInput day = testing::au_day("2025-11-04", 3);
  json j = body_json(day.body);
  // Members in another order read into the same body.
  json reversed = json::object();
  // The library's objects sort their members, so text in reverse order has to be put together by
  // hand.
  std::string text = "{";
  bool first = true;
  for (auto it = j.rbegin(); it != j.rend(); ++it) {
    if (!first) text += ",";
    first = false;
    text += json(it.key()).dump() + ":" + it.value().dump();
  }
  text += "}";
  auto read = read_handoff_day_body(text);
  ASSERT_TRUE(read) << read.error().detail;
  auto canonical = read_handoff_day_body(*write_handoff_day_body(day.body));
  ASSERT_TRUE(canonical);
  EXPECT_TRUE(handoff_day_bodies_equal(*read, *canonical));
  // Writing the reordered body restores name order and so the same bytes, which makes the content
  // identity independent of the order received.
  EXPECT_EQ(*write_handoff_day_body(*read), *write_handoff_day_body(day.body));
  // Number kinds count: 600.0 in a row is not the 600 its canonical text holds.
  EXPECT_FALSE(handoff_day_bodies_equal(*read, day.body));

  struct Case {
    const char* what;
    std::function<void(json&)> mutate;
    bool ok;
  };
  // Strictness ends at the body's own members: a note in a row is kept. A revision must be an
  // unsigned integer, so 1.0 and -1 fail, while times are signed and take -5.
  const Case cases[] = {
      {"note at the top", [](json& b) { b["note"] = "x"; }, false},
      {"note inside a row", [](json& b) { b["rows"][0]["note"] = "x"; }, true},
      {"revision 1.0", [](json& b) { b["revision"] = 1.0; }, false},
      {"revision -1", [](json& b) { b["revision"] = -1; }, false},
      {"actual_first_t -5", [](json& b) { b["actual_first_t"] = -5; }, true},
      {"rows as an object", [](json& b) { b["rows"] = json::object(); }, false},
      {"missing proof", [](json& b) { b.erase("source_proof"); }, false},
  };
  for (const auto& c : cases) {
    // Each case alters a fresh copy, so one change cannot hide behind another.
    json b = j;
    c.mutate(b);
    EXPECT_EQ(read_handoff_day_body(b.dump()).has_value(), c.ok) << c.what;
  }
  EXPECT_FALSE(read_handoff_day_body(""));
  EXPECT_FALSE(read_handoff_day_body(j.dump() + " x"));
  EXPECT_FALSE(read_handoff_day_body("{\"schema\":\"a\",\"schema\":\"b\"}"));
  // The first absent member in declaration order is named.
  auto missing = read_handoff_day_body("{}");
  ASSERT_FALSE(missing);
  // An empty object lacks all the members, and `schema` comes first in the declaration.
  EXPECT_NE(missing.error().detail.find("schema"), std::string::npos);
}

TEST(HandoffDay, PartsAreTheExactRawSpans) {
  // White space around the values must go and white space inside them must stay, as in `{"p" :
  // 2}`.
  auto parts = read_handoff_day_parts("{\"a\":1,\"rows\":  [ {\"t\":1} ]  ,\"source_proof\":{\"p\" : 2}}");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->rows, "[ {\"t\":1} ]");
  EXPECT_EQ(parts->source_proof, "{\"p\" : 2}");
  EXPECT_TRUE(read_handoff_day_parts("[[1], null]"));
  EXPECT_FALSE(read_handoff_day_parts("[[1]]"));
  EXPECT_FALSE(read_handoff_day_parts("{\"rows\":[],\"rows\":[],\"source_proof\":1}"));
  EXPECT_FALSE(read_handoff_day_parts("{\"source_proof\":1}"));
  // A body in the 25-element array form does not read as parts (the day then fails closed).
  HandoffDayInput day = testing::au_day("2025-11-04", 2);
  json j = body_json(day.body);
  json array = json::array();
  // The array form carries no names, so this list has to follow declaration order for each value
  // to reach its member.
  for (const char* name : {"schema", "canonical", "trading_day", "revision", "completeness", "rows_schema", "rows",
                           "rows_count", "rows_sha256", "actual_first_t", "actual_last_t",
                           "planned_first_segment_start", "planned_last_segment_end", "coverage_epoch",
                           "market_profile_sha256", "rule_sha256", "calendar_sha256", "source_contract",
                           "price_mode", "price_tick_contract", "volume_contract", "open_interest_contract",
                           "engine_abi", "source_proof", "source_proof_sha256"}) {
    array.push_back(j[name]);
  }
  // The same text reads as a body but not as parts, because the parts reader takes an array of
  // exactly two values.
  EXPECT_TRUE(read_handoff_day_body(array.dump()));
  EXPECT_FALSE(read_handoff_day_parts(array.dump()));
}

TEST(HandoffDay, RowCells) {
  JsonValue row = testing::json_of({{"open", 5}, {"high", 5.5}, {"low", "x"}});
  EXPECT_EQ(*row_number_cell(row, "open"), 5.0);
  EXPECT_EQ(*row_number_cell(row, "high"), 5.5);
  EXPECT_FALSE(row_number_cell(row, "low"));
  // This row has no `open_interest`, and absence is a failure, not a zero.
  EXPECT_FALSE(row_open_interest_cell(row));
  EXPECT_FALSE(strictly_ascending({1, 1}));
  EXPECT_TRUE(strictly_ascending({1}));
  EXPECT_TRUE(strictly_ascending({1, 2, 3}));
}

}  // namespace
}  // namespace cme
