/*
 * Exercises the composite generation check with days, live identities and authorities from the
 * shared fixture. Most tests start from an input that passes, change one thing and compare the
 * name of the resulting error through generation_check. Because the check stops at its first
 * failure, the expected names also pin down the order of its steps. The last test covers the two
 * forms of a day, parsed record and raw text, which are hashed differently.
 */
#include "futures_handoff/composite_generation_check.hpp"

#include <gtest/gtest.h>

#include "futures_handoff/handoff_test_fixture.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::au_authority;
using testing::au_day;
using testing::au_live;

// An empty text means the input was accepted, so a failed expectation prints the error name
// directly.
std::string generation_check(const ResolvedAuthorityIndex& index, const std::vector<HandoffDayInput>& days,
                  const LiveIdentity& live) {
  auto r = validate_composite_generation(index, testing::kAu, days, live);
  return r ? "" : std::string(composite_generation_error_name(r.error()));
}

// The body re-hashed after a change (record form).
HandoffDayInput rehash(HandoffDayInput d) {
  // The content hash is taken last because it covers the body after the count and the rows hash
  // have been renewed.
  d.body.rows_count = d.body.rows.size();
  d.body.rows_sha256 = handoff_day_rows_sha256(d.body.rows);
  d.content_sha256 = handoff_day_body_sha256(d.body);
  return d;
}

TEST(CompositeGenerationCheck, DaySequence) {
  auto index = au_authority();
  // The authority's next open day is 2025-11-04, so with that as the live day there is nothing to
  // hand off.
  EXPECT_EQ(generation_check(index, {}, au_live("2025-11-04")), "");
  // The walk still expects 2025-11-04 when the days run out, and the live day is one later.
  EXPECT_EQ(generation_check(index, {}, au_live("2025-11-05")), "DayMissing");
  EXPECT_EQ(generation_check(index, {au_day("2025-11-04", 3)}, au_live("2025-11-05")), "");
  // After the first day the walk expects 2025-11-05, which is the live day itself, so a handoff
  // day for it is one too many.
  EXPECT_EQ(generation_check(index, {au_day("2025-11-04", 3), au_day("2025-11-05", 3)}, au_live("2025-11-05")), "DayExtra");
  // Across the October holiday: 2025-09-30 is followed by 2025-10-09.
  auto before_holiday = au_authority("2025-09-29");
  EXPECT_EQ(generation_check(before_holiday, {au_day("2025-09-30", 3), au_day("2025-10-09", 3)}, au_live("2025-10-10")), "");
  // After 2025-09-30 the calendar gives 2025-10-09, so 2025-10-10 leaves a gap. The live day is
  // later still, which keeps DayExtra out of the way.
  EXPECT_EQ(generation_check(before_holiday, {au_day("2025-09-30", 3), au_day("2025-10-10", 3)}, au_live("2025-10-13")),
            "DaySequenceInvalid");
  // The right days in the wrong order: the first is compared with 2025-11-04 and fails there, as
  // the check does not sort its input.
  EXPECT_EQ(generation_check(index, {au_day("2025-11-05", 3), au_day("2025-11-04", 3)}, au_live("2025-11-06")),
            "DaySequenceInvalid");
  // The calendar ends on 2026-12-31: that day may be the live day, but no day
  // can be proven to follow it.
  EXPECT_EQ(generation_check(au_authority("2026-12-30"), {}, au_live("2026-12-31")), "");
  // The handoff day matches the expected date, but the step after it finds no later open day.
  EXPECT_EQ(generation_check(au_authority("2026-12-30"), {au_day("2026-12-31", 3)}, au_live("2027-01-04")),
            "DaySequenceInvalid");
  // Fails before the loop: there is no open day after the end of the signed history.
  EXPECT_EQ(generation_check(au_authority("2026-12-31"), {}, au_live("2027-01-04")), "DaySequenceInvalid");
}

TEST(CompositeGenerationCheck, GenerationRecord) {
  auto index = au_authority();
  auto day = au_day("2025-11-04", 3);
  auto r = validate_composite_generation(index, testing::kAu, {day}, au_live("2025-11-05"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->record.source_compatibility_edge_id, "edge-1");
  ASSERT_EQ(r->record.handoff_days.size(), 1u);
  EXPECT_EQ(r->record.handoff_days[0].content_sha256, day.content_sha256);
  EXPECT_FALSE(r->record.live_snapshot_identity);
  // The plain hash equals the id because the record already carries the current schema by default.
  EXPECT_EQ(r->generation_id, sha256_hex(*write_composite_generation(r->record)));
}

TEST(CompositeGenerationCheck, IdentityAndCompatibility) {
  auto index = au_authority();
  auto live = au_live("2025-11-04");
  EXPECT_EQ(generation_check(index, {}, live), "");
  struct Case {
    const char* what;
    std::function<void(LiveIdentity&)> mutate;
    const char* code;
  };
  // The rule, calendar, engine and epoch cases fail in the identity checks, before any edge is
  // looked up. Price tick and price mode have no check of their own there, so a change to them
  // shows up as a missing edge.
  const Case cases[] = {
      {"rule", [](LiveIdentity& l) { l.rule_sha256 = testing::kHex(1); }, "IdentityInvalid"},
      {"unknown calendar", [](LiveIdentity& l) { l.calendar_sha256 = testing::kHex(2); }, "IdentityInvalid"},
      {"engine abi", [](LiveIdentity& l) { l.engine_abi = "abi-2"; }, "IdentityInvalid"},
      {"epoch", [](LiveIdentity& l) { l.coverage_epoch = "ABC"; }, "IdentityInvalid"},
      {"price tick", [](LiveIdentity& l) { l.price_tick_contract = "tick_v2"; }, "SourceCompatibilityMissing"},
      {"price mode", [](LiveIdentity& l) { l.price_mode = "back_adjusted"; }, "SourceCompatibilityMissing"},
  };
  for (const auto& c : cases) {
    LiveIdentity l = live;
    c.mutate(l);
    EXPECT_EQ(generation_check(index, {}, l), c.code) << c.what;
  }
  // This instrument is not in the index, which is reported like a bad identity.
  EXPECT_EQ(validate_composite_generation(index, "future:XSGE:AG2512", {}, live).error(),
            CompositeGenerationError::IdentityInvalid);
  // A live calendar that agrees with the authority's from the reference day on
  // (the deeper calendar differs only before 2021), under an edge naming it.
  auto deep = au_authority();
  // The added edge differs in its id and calendar. It stands after the existing one, so getting
  // "edge-deep" back shows that the first edge did not match the live calendar.
  SourceCompatibility edge = testing::au_edge();
  edge.edge_id = "edge-deep";
  edge.calendar_sha256 = embedded_calendar_depth_identity();
  deep.source_compatibility.push_back(edge);
  LiveIdentity l = live;
  l.calendar_sha256 = embedded_calendar_depth_identity();
  auto r = validate_composite_generation(deep, testing::kAu, {}, l);
  ASSERT_TRUE(r) << composite_generation_error_name(r.error());
  EXPECT_EQ(r->record.source_compatibility_edge_id, "edge-deep");
}

TEST(CompositeGenerationCheck, DayStructure) {
  auto index = au_authority();
  auto live = au_live("2025-11-05");
  struct Case {
    const char* what;
    std::function<void(HandoffDayInput&)> mutate;
    const char* code;
  };
  // Each change but one breaks a structure or row rule. The exception is the missing open
  // interest, which counts as 0 and is accepted.
  const Case cases[] = {
      {"revision 0", [](HandoffDayInput& d) { d.body.revision = 0; }, "DayInvalid"},
      {"t 0", [](HandoffDayInput& d) { d.body.rows[0].set("t", 0); }, "DayInvalid"},
      {"t 1.5", [](HandoffDayInput& d) { d.body.rows[1].set("t", 1.5); }, "DayInvalid"},
      {"open 0", [](HandoffDayInput& d) { d.body.rows[1].set("open", 0); }, "DayInvalid"},
      {"volume 2.5", [](HandoffDayInput& d) { d.body.rows[1].set("volume", 2.5); }, "DayInvalid"},
      {"equal times", [](HandoffDayInput& d) { d.body.rows[1].set("t", d.body.rows[0].as_object().at("t")); },
       "DayInvalid"},
      {"no open interest", [](HandoffDayInput& d) { d.body.rows[1].as_object().erase("open_interest"); }, ""},
      {"handoff contract", [](HandoffDayInput& d) { d.body.source_contract = "live_v1"; }, "DayInvalid"},
  };
  for (const auto& c : cases) {
    HandoffDayInput d = au_day("2025-11-04", 3);
    c.mutate(d);
    // Rehashing after the change lets the accepted case get past the hash checks, which would
    // otherwise report DayContentMismatch.
    EXPECT_EQ(generation_check(index, {rehash(d)}, live), c.code) << c.what;
  }
}

TEST(CompositeGenerationCheck, RawTextAndRecordDigests) {
  auto index = au_authority();
  auto live = au_live("2025-11-05");
  HandoffDayInput record = au_day("2025-11-04", 3);
  HandoffDayInput wrong = record;
  // The rows and proof hashes still hold, so this isolates the comparison of the content hash.
  wrong.content_sha256 = testing::kHex(3);
  EXPECT_EQ(generation_check(index, {wrong}, live), "DayContentMismatch");
  // The same day as raw text with its rows spread over lines and members reversed.
  json j = json::parse(*write_handoff_day_body(record.body));
  std::string rows_text = j["rows"].dump(1);
  std::string proof_text = j["source_proof"].dump(1);
  // Both hashes are taken over the indented texts and stored in the object before its members are
  // written out, so the raw text declares the hashes of its own bytes.
  j["rows_sha256"] = sha256_hex(rows_text);
  j["source_proof_sha256"] = sha256_hex(proof_text);
  std::string raw = "{";
  bool first = true;
  for (auto it = j.rbegin(); it != j.rend(); ++it) {
    raw += first ? "" : ", ";
    first = false;
    // Rows and proof go in verbatim; dumping them again would change their spacing and break the
    // hashes stored above.
    std::string value = it.key() == "rows" ? rows_text : it.key() == "source_proof" ? proof_text : it.value().dump();
    raw += json(it.key()).dump() + ": " + value;
  }
  raw += "}";
  HandoffDayInput day;
  day.body = *read_handoff_day_body(raw);
  day.raw_text = raw;
  day.content_sha256 = sha256_hex(raw);
  EXPECT_EQ(generation_check(index, {day}, live), "");
  HandoffDayInput canonical_claim = day;
  // With raw text present, the content hash must be that of the raw bytes. The hash of the
  // canonical form names the same values but is refused.
  canonical_claim.content_sha256 = handoff_day_body_sha256(day.body);
  EXPECT_EQ(generation_check(index, {canonical_claim}, live), "DayContentMismatch");
  HandoffDayInput other_body = day;
  // Revision 2 is valid in itself, so the day gets through the structure checks and fails because
  // the body no longer equals the text.
  other_body.body.revision = 2;
  EXPECT_EQ(generation_check(index, {other_body}, live), "DayContentMismatch");
  HandoffDayInput broken = day;
  // The extra brace makes the text unreadable, which is reported as DayInvalid before its hash is
  // compared.
  broken.raw_text = raw + "}";
  EXPECT_EQ(generation_check(index, {broken}, live), "DayInvalid");
}

}  // namespace
}  // namespace cme
