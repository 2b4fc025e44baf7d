/*
 * Checks how a CDN plan and fetched rows become an archive payload, and which error code each
 * broken plan or row set gives. A fixture builds a context, a plan and two row objects that pass;
 * a test then spoils one part and builds again. Each fixture build runs both overloads, typed rows
 * and rows left in the parsed document, and expects the same text or the same code. Two further
 * tests go through execute_request_json and limit the largest allocation, which shows that the
 * rows stay in the request document.
 */
#include "hk_history/hk_archive_payload.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "executor_api/executor_api.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_test_payload.hpp"
#include "support/allocation_hooks.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::hk_context;
using testing::hk_rows;
using testing::hk_time;

// Starts out as input that passes, so a test's own change is the one cause of a refusal. The
// constructor fills objects first and calls describe last, because the descriptors are taken from
// the finished rows. A test that changes an object's row count or its first or last time has to
// call describe again, unless that mismatch is what it checks.
struct Fixture {
  FuturesReadContext context = hk_context("15", hk_time("2024-05-03", 9, 15), hk_time("2024-05-03", 16, 30), 20);
  json plan;
  json objects = json::array({json::array(), json::array()});
  Fixture() {
    auto source = *validate_hk_history_context(context);
    auto rows = hk_rows("15", "2024-04-29", "2024-05-06");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // The rows are cut into two neighbouring objects, the first taking half rounded down: 7 rows
      // give 3 and 4. Two objects let the tests reach checks that run across an object boundary.
      objects[i < rows.size() / 2 ? 0 : 1].push_back({{"t", r.t}, {"o", r.open}, {"h", r.high}, {"l", r.low},
                                                      {"c", r.close}, {"v", r.volume}, {"bar_start", r.start},
                                                      {"bar_end", r.end}, {"trading_day", r.day},
                                                      {"open_interest", r.oi}});
    }
    std::string rules = embedded_hk_rule_identity().rules_sha256;
    // calendar_sha256 and rules_sha256 both carry the embedded rule identity, and the scope
    // members come from the validated context, so the plan matches the window it is built against.
    plan = {{"revision", std::string(64, 'a')}, {"observed_ms", 1700000000000}, {"calendar_sha256", rules},
            {"schema", "hk-history-cdn-plan-v1"}, {"symbol", testing::kHsi},
            {"resolution", source.target.resolution}, {"from", source.from}, {"to", source.to},
            {"countback", source.countback}, {"rules_sha256", rules}, {"objects", json::array()}};
    describe();
  }
  // Rewrites the descriptors from objects as they stand, with null bounds for an empty object.
  // Calling it after a change keeps plan and rows in agreement, so that a refusal comes from a
  // deeper check.
  void describe() {
    plan["objects"] = json::array();
    for (const auto& o : objects) {
      plan["objects"].push_back({{"rows", o.size()}, {"first", o.empty() ? json() : o.front()["t"]},
                                 {"last", o.empty() ? json() : o.back()["t"]}});
    }
  }
  // A row inside the window (the last one before its end).
  json& selected_row() {
    // Keeps the last row found with t below the window's end, which relies on time order across
    // the objects. The reference points into objects, so callers copy the row; at least one row
    // before the end must exist.
    std::int64_t to = plan["to"];
    json* best = nullptr;
    for (auto& o : objects) {
      for (auto& r : o) {
        if (r["t"].get<std::int64_t>() < to) best = &r;
      }
    }
    return *best;
  }
  Result<HkHistoryPayload> build() const {
    auto plan_doc = *JsonDocument::parse(plan.dump());
    auto objects_doc = *JsonDocument::parse(objects.dump());
    std::vector<std::vector<HkArchiveRow>> fetched;
    for (JsonRef o : objects_doc.root().elements()) {
      fetched.emplace_back();
      for (JsonRef r : o.elements()) fetched.back().push_back(read_hk_archive_row(r));
    }
    // The typed payload owns its rows, while the in-place one points into objects_doc. That
    // document is local, so only the typed result may leave this function.
    auto typed = build_hk_archive_payload(context, plan_doc.root(), std::move(fetched));
    // The entry's form, reading the rows where they lie, gives the same payload.
    auto in_place = build_hk_archive_payload(context, plan_doc.root(), objects_doc.root());
    EXPECT_EQ(typed.has_value(), in_place.has_value());
    if (typed && in_place) {
      EXPECT_EQ(write_hk_archive_payload(*typed), write_hk_archive_payload(*in_place));
    } else if (!typed && !in_place) {
      EXPECT_EQ(typed.error().code, in_place.error().code);
    }
    return typed;
  }
  std::string code() const {
    auto r = build();
    return r ? "" : r.error().code;
  }
};

TEST(HkHistoryPayload, CodeTable) {
  // Shows that the unchanged fixture passes; without this, a code below might not come from the
  // mutation.
  ASSERT_EQ(Fixture().code(), "");
  struct Case {
    const char* code;
    std::function<void(Fixture&)> mutate;
  };
  // With observed_ms at 1700000000000, an archive_issued_ms of 1699999999999 is one millisecond
  // too early, and a null one is refused rather than read as missing. Adding and taking away 0.5
  // keeps the value of from but makes it a float, which the scope check refuses. A calendar hash
  // fails both when malformed and when well formed but different from the rules.
  const Case cases[] = {
      {"hk_history_context_invalid", [](Fixture& f) { f.context.countback = 0; }},
      {"hk_cdn_revision_invalid", [](Fixture& f) { f.plan["revision"] = std::string(64, 'A'); }},
      {"hk_cdn_observation_invalid", [](Fixture& f) { f.plan["observed_ms"] = 999999999999; }},
      {"hk_cdn_observation_invalid", [](Fixture& f) { f.plan["observed_ms"] = 10000000000000; }},
      {"hk_cdn_edition_invalid", [](Fixture& f) { f.plan["archive_issued_ms"] = 1699999999999; }},
      {"hk_cdn_edition_invalid", [](Fixture& f) { f.plan["archive_issued_ms"] = 10000000000000; }},
      {"hk_cdn_edition_invalid", [](Fixture& f) { f.plan["archive_issued_ms"] = nullptr; }},
      {"hk_cdn_calendar_invalid", [](Fixture& f) { f.plan["calendar_sha256"] = "abc"; }},
      {"hk_cdn_calendar_invalid", [](Fixture& f) { f.plan["calendar_sha256"] = std::string(64, 'c'); }},
      {"hk_cdn_plan_scope_invalid", [](Fixture& f) { f.plan["from"] = f.plan["from"].get<double>() + 0.5 - 0.5; }},
      {"hk_cdn_plan_scope_invalid", [](Fixture& f) { f.plan["resolution"] = "30"; }},
      {"hk_cdn_plan_scope_invalid", [](Fixture& f) { f.plan["schema"] = "hk-history-cdn-plan-v2"; }},
      {"hk_cdn_objects_invalid", [](Fixture& f) {
         // An empty list with an equally empty descriptor list agrees in count, so the emptiness
         // itself is refused.
         f.objects = json::array();
         f.describe();
       }},
      {"hk_cdn_object_bounds_invalid", [](Fixture& f) {
         // describe gives this third object zero rows and null bounds, which matches it exactly;
         // an object without rows is refused all the same.
         f.objects.push_back(json::array());
         f.describe();
       }},
      {"hk_cdn_object_bounds_invalid", [](Fixture& f) { f.plan["objects"][0]["rows"] = 1; }},
      {"hk_cdn_object_bounds_invalid", [](Fixture& f) { f.plan["objects"][1]["first"] = 5; }},
      {"hk_cdn_time_invalid", [](Fixture& f) {
         // The second object now opens at the time the first one ends. Describing again keeps the
         // bounds right, so it is the strict order that fails: an equal time is refused too.
         f.objects[1][0]["t"] = f.objects[0].back()["t"];
         f.describe();
       }},
      {"hk_cdn_time_invalid", [](Fixture& f) { f.objects[0][3]["t"] = 1.5; }},
      {"hk_cdn_coverage_invalid", [](Fixture& f) {
         // Two neighbouring rows from the middle remain, in order and correctly described, so the
         // build gets as far as coverage and fails there.
         f.objects[0] = json::array({f.objects[0].back()});
         f.objects[1] = json::array({f.objects[1].front()});
         f.describe();
       }},
      {"hk_cdn_revision_conflict", [](Fixture& f) {
         json rev = f.selected_row();
         rev["c"] = 1;
         f.plan["revisions"] = json::array({rev});
       }},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps one mutation from leaking into the next.
    Fixture f;
    c.mutate(f);
    EXPECT_EQ(f.code(), c.code) << c.code;
  }
}

TEST(HkHistoryPayload, RevisionsAndEditions) {
  Fixture f;
  // The later entry of one `t` counts; text times and unselected rows are ignored.
  json rev = f.selected_row();
  json stale = rev;
  stale["c"] = 1;
  json text_t = rev;
  text_t["t"] = "x";
  // stale alone would be refused like the conflict case of the code table, so a pass shows that
  // rev replaced it.
  f.plan["revisions"] = json::array({stale, rev, text_t, 7});
  auto built = f.build();
  ASSERT_TRUE(built) << built.error().code;
  // No archive_issued_ms is set yet, so the revision falls back to observed_ms.
  EXPECT_EQ(built->history_revision, 1700000000000u);
  json p = json::parse(write_hk_archive_payload(*built));
  // Milliseconds become nanoseconds by a factor of 1000000, written as text.
  EXPECT_EQ(p["ov_hk_futures"]["source_attempt_started_at_ns"], "1700000000000000000");
  EXPECT_EQ(p["ov_hk_futures"]["source_exhausted"], false);
  EXPECT_FALSE(p["ov_hk_futures"].contains("history_rules"));
  for (const auto& u : p["ov_hk_futures"]["volume_unit"]) EXPECT_EQ(u, "lot");
  for (const auto& c : p["ov_hk_futures"]["completed"]) EXPECT_EQ(c, true);
  f.plan["archive_issued_ms"] = 1700000000005;
  EXPECT_EQ(f.build()->history_revision, 1700000000005u);
  // Carried rules that hash to the calendar identity travel in the payload.
  json rules = json::parse(write_json(to_json_value(JsonDocument::parse("{\"a\":1}")->root())));
  f.plan["history_rules"] = rules;
  // The calendar hash moves to the carried rules while rules_sha256 keeps the embedded identity;
  // without carried rules such a foreign hash gives hk_cdn_calendar_invalid.
  f.plan["calendar_sha256"] = testing::hk_sha(rules);
  auto carried = f.build();
  ASSERT_TRUE(carried);
  EXPECT_TRUE(carried->history_rules.has_value());
}

// Sends 200000 bare zeros as the rows of one object. The limit of 64 bytes a row comes to 12800000
// bytes; a typed row holds ten cells whose scalars alone take 160 bytes, so a block of typed rows
// would exceed it.
TEST(HkHistoryPayload, EntryTypesNoRowBeforeThePlanIsChecked) {
  if (!orv::test::AllocationHooks::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  Fixture f;
  constexpr std::size_t kRows = 200000;
  std::string objects = "[[0";
  for (std::size_t i = 1; i < kRows; ++i) objects += ",0";
  objects += "]]";
  std::string context = json::parse(write_json(write_futures_read_context(f.context))).dump();
  struct Case {
    std::string plan;
    std::string reply;
  } cases[] = {
      {"{}", R"({"error":"hk_cdn_revision_invalid","ok":false})"},
      // A plan that passes and names the one object: its first row has no time.
      {[&] {
         // A zero is not an object, so its t reads as null and the null first and last agree with
         // it. The descriptor check passes and the missing time is what gets refused.
         json plan = f.plan;
         plan["objects"] = json::array({{{"rows", kRows}, {"first", nullptr}, {"last", nullptr}}});
         return plan.dump();
       }(),
       R"({"error":"hk_cdn_time_invalid","ok":false})"},
  };
  using orv::test::AllocationHooks;
  for (const Case& c : cases) {
    std::string request =
        R"({"operation":"hk_archive_payload","context":)" + context + R"(,"plan":)" + c.plan + R"(,"objects":)" +
        objects + "}";
    // The request text is finished before counting starts, and counting stops before the
    // comparisons, so neither adds to the measured maximum.
    AllocationHooks::largest_here = 0;
    AllocationHooks::counting_here = true;
    std::string reply = execute_request_json(request);
    AllocationHooks::counting_here = false;
    EXPECT_EQ(reply, c.reply);
    // The parsed document is the largest thing made: no block of typed rows.
    EXPECT_LT(AllocationHooks::largest_here, kRows * 64) << c.plan.substr(0, 20);
  }
}

// Covers the path that succeeds, where the selected rows have to last until the answer is written.
// Ten typed cells a row would go past the limit of 256 bytes a row, so the limit tells the two
// forms apart.
TEST(HkHistoryPayload, EntryKeepsTheSelectedRowsInTheRequest) {
  if (!orv::test::AllocationHooks::installed) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  // Rows holding a time only, one a second up to the window's end: all selected.
  Fixture f;
  std::int64_t from = f.plan["from"], to = f.plan["to"];
  // Capped by the window's length so that the first row, at to - rows, does not fall before from.
  const std::int64_t rows = std::min<std::int64_t>(50000, to - from);
  ASSERT_GE(rows, 20000);
  std::string objects = "[[";
  for (std::int64_t t = to - rows; t < to; ++t) {
    objects += (t == to - rows ? "{\"t\":" : ",{\"t\":") + std::to_string(t) + "}";
  }
  objects += "]]";
  f.plan["objects"] = json::array({{{"rows", rows}, {"first", to - rows}, {"last", to - 1}}});
  std::string request = R"({"operation":"hk_archive_payload","context":)" +
                        json::parse(write_json(write_futures_read_context(f.context))).dump() + R"(,"plan":)" +
                        f.plan.dump() + R"(,"objects":)" + objects + "}";
  using orv::test::AllocationHooks;
  AllocationHooks::largest_here = 0;
  AllocationHooks::counting_here = true;
  std::string reply = execute_request_json(request);
  AllocationHooks::counting_here = false;
  json answer = json::parse(reply);
  ASSERT_EQ(answer["ok"], true) << reply.substr(0, 200);
  // The context asks for a countback of 20, yet every row inside the window is answered.
  EXPECT_EQ(answer["value"]["t"].size(), static_cast<std::size_t>(rows));
  EXPECT_EQ(answer["value"]["t"].back(), to - 1);
  // The answer's text is the largest thing made: the rows are not kept typed.
  EXPECT_LT(AllocationHooks::largest_here, static_cast<std::size_t>(rows) * 256);
}

}  // namespace
}  // namespace cme
