/*
 * Exercises the composite from JSON documents to answer text, and the validation of live
 * snapshots. Composite cases build segments with `rows`, run them through `compose` and compare
 * either the parsed answer or the failure code. Snapshot cases start from one good document, alter
 * a copy and compare the code, the rows or their hash.
 */
#include "futures_handoff/composite_series.hpp"

#include <gtest/gtest.h>

#include "canonical_json.hpp"
#include "futures_handoff/handoff_test_fixture.hpp"
#include "futures_handoff/live_snapshot.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::json_of;

// Every bar gets the same price in all four price columns and volume 1, so a price in the answer
// tells which segment a bar came from. There is no `oi`; a test that wants one adds it.
json rows(std::vector<std::int64_t> t, double price) {
  json j = {{"s", "ok"}, {"t", t}, {"o", json::array()}, {"h", json::array()}, {"l", json::array()},
            {"c", json::array()}, {"v", json::array()}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    for (const char* k : {"o", "h", "l", "c"}) j[k].push_back(price);
    j["v"].push_back(1);
  }
  return j;
}

OwnedCompositeGeneration generation() { return {FuturesCompositeGeneration{}, "gen-id"}; }

// The answer's text, or the failure code prefixed with "ERR ".
std::string compose(const json& eo, std::optional<json> handoff, std::optional<json> live,
                    WindowRequest w = {0, 1000, 1, false}) {
  std::optional<JsonValue> h, l;
  if (handoff) h = json_of(*handoff);
  if (live) l = json_of(*live);
  // The answer refers into `doc`, so it has to be written before `doc` leaves this scope.
  auto doc = *JsonDocument::parse(eo.dump());
  auto r = build_futures_composite(doc.root(), h, l, w, generation());
  return r ? write_futures_composite(*r) : "ERR " + r.error().code;
}

TEST(CompositeSeries, JoinsSegmentsByTime) {
  json eo = rows({10, 20}, 1);
  eo["oi"] = {7, 8};
  eo["nextTime"] = 99;
  eo["ov_futures_base_1d_rows"] = json::array();
  json live = rows({25, 40}, 3);
  live["oi"] = {nullptr, 1200};
  // Countback is 1 but four bars are expected: it is a lower bound, and the window from 0 up to 40
  // holds all four.
  std::string text = compose(eo, rows({30}, 2), live, {0, 40, 1, false});
  ASSERT_NE(text.rfind("ERR", 0), 0u) << text;
  json out = json::parse(text);
  // The live bar at 25 comes before the handoff bar at 30; the one at `to` is dropped.
  EXPECT_EQ(out["t"], json({10, 20, 25, 30}));
  // The live null at 25 is kept, the bar at 30 has no `oi` column and is filled with null, and
  // 1200 goes with the dropped bar at 40.
  EXPECT_EQ(out["oi"], json({7, 8, nullptr, nullptr}));
  EXPECT_EQ(out["o"], json({1, 1, 3, 2}));
  EXPECT_FALSE(out.contains("nextTime"));
  EXPECT_FALSE(out.contains("ov_futures_base_1d_rows"));
  EXPECT_EQ(out["ov_futures_composite_generation"]["content_sha256"], "gen-id");
  // The result hash is over the answer as it stands without it.
  std::string hash = out["ov_futures_composite_result_sha256"];
  out.erase("ov_futures_composite_result_sha256");
  EXPECT_EQ(hash, sha256_hex(write_canonical_json(json_of(out))));
  // Reordered input members give the same answer.
  json reordered = json::object();
  for (auto it = eo.rbegin(); it != eo.rend(); ++it) reordered[it.key()] = it.value();
  EXPECT_EQ(compose(reordered, rows({30}, 2), live, {0, 40, 1, false}), text);
  // Any member of the document, even one the composite does not read, enters the hash.
  json extra = eo;
  extra["note"] = 1;
  EXPECT_NE(json::parse(compose(extra, rows({30}, 2), live, {0, 40, 1, false}))["ov_futures_composite_result_sha256"],
            hash);
}

TEST(CompositeSeries, Failures) {
  EXPECT_EQ(compose(rows({10, 20}, 1), rows({20}, 2), std::nullopt), "ERR futures_composite_segment_overlap");
  EXPECT_EQ(compose(rows({20, 10}, 1), std::nullopt, std::nullopt), "ERR futures_eo_history_order_invalid");
  json bad = rows({10}, 1);
  bad["v"] = json::array();
  EXPECT_EQ(compose(rows({1}, 1), bad, std::nullopt), "ERR futures_handoff_history_shape_invalid");
  EXPECT_EQ(compose(json::array(), std::nullopt, std::nullopt), "ERR futures_eo_history_shape_invalid");
  EXPECT_EQ(compose(rows({10}, 1), std::nullopt, std::nullopt, {0, 100, -1, false}),
            "ERR futures_history_countback_invalid");
  // One bar for a countback of 5, with the source not marked as exhausted.
  EXPECT_EQ(compose(rows({10}, 1), std::nullopt, std::nullopt, {0, 100, 5, false}),
            "ERR futures_composite_history_window:InsufficientCoverage");
}

TEST(CompositeSeries, NoDataKeepsNextTime) {
  json eo = {{"s", "no_data"}, {"nextTime", 77}};
  json live = rows({5}, 1);
  // The bar at 5 stays in the document, but "no_data" makes the build skip the segment's columns,
  // so `t` comes out empty.
  live["s"] = "no_data";
  // With the source marked as exhausted, no bars for a countback of 1 is an answer and not a
  // failure.
  json out = json::parse(compose(eo, std::nullopt, live, {0, 100, 1, true}));
  EXPECT_EQ(out["s"], "no_data");
  EXPECT_EQ(out["t"], json::array());
  EXPECT_EQ(out["nextTime"], 77);
  EXPECT_TRUE(out.contains("ov_futures_composite_result_sha256"));
}

TEST(LiveSnapshot, IdentityBeforeBarsAndBarChecks) {
  LiveIdentity live = testing::au_live("2025-11-05");
  json good = testing::au_snapshot(live, "1", 3);
  // Gives an empty string on success, so a case with an empty code expects the snapshot to pass.
  auto run = [&](const json& s) {
    auto doc = *JsonDocument::parse(s.dump());
    auto r = validate_live_snapshot(testing::kAu, "1", live, doc.root());
    return r ? std::string() : r.error().code;
  };
  EXPECT_EQ(run(good), "");
  struct Case {
    const char* what;
    std::function<void(json&)> mutate;
    const char* code;
  };
  // A generation given as text or as 1.0 is refused although it reads as 1, and revision 0 passes
  // while generation 0 does not.
  const Case cases[] = {
      {"wrong canonical and a bad bar",
       [](json& s) {
         // Both the identity and a bar are wrong; the identity code is expected, so identity must
         // be checked before the bars.
         s["canonical"] = "future:XSGE:AG2512";
         s["bars"][0]["open"] = "x";
       },
       "futures_live_snapshot_identity_mismatch"},
      {"generation 0", [](json& s) { s["subscription_generation"] = 0; }, "futures_live_snapshot_identity_mismatch"},
      {"generation 1.0", [](json& s) { s["subscription_generation"] = 1.0; }, "futures_live_snapshot_identity_mismatch"},
      {"generation text", [](json& s) { s["subscription_generation"] = "1"; }, "futures_live_snapshot_identity_mismatch"},
      {"partial", [](json& s) { s["completeness"] = "partial"; }, "futures_live_snapshot_identity_mismatch"},
      {"revision 0", [](json& s) { s["revision"] = 0; }, ""},
      {"same t", [](json& s) { s["bars"][1]["t"] = s["bars"][0]["t"]; }, "futures_live_snapshot_order_invalid"},
      {"high below close", [](json& s) { s["bars"][1]["high"] = 610.5; }, "futures_live_snapshot_ohlcv_invalid"},
      {"open text", [](json& s) { s["bars"][1]["open"] = "610"; }, "futures_live_snapshot_invalid"},
      {"no bars", [](json& s) { s.erase("bars"); }, "futures_live_snapshot_invalid"},
  };
  for (const auto& c : cases) {
    json s = good;
    c.mutate(s);
    EXPECT_EQ(run(s), c.code) << c.what;
  }
  json empty = good;
  // An empty `bars` list is valid, unlike the missing one in the cases above, and gives empty
  // columns with "no_data".
  empty["bars"] = json::array();
  auto doc = *JsonDocument::parse(empty.dump());
  auto r = validate_live_snapshot(testing::kAu, "1", live, doc.root());
  ASSERT_TRUE(r);
  EXPECT_EQ(write_json(r->rows), "{\"c\":[],\"h\":[],\"l\":[],\"o\":[],\"oi\":[],\"s\":\"no_data\",\"t\":[],\"v\":[]}");
  EXPECT_EQ(r->rows_sha256, sha256_hex("[]"));
  json with_oi = good;
  with_oi["bars"][0]["open_interest"] = 1200;
  auto doc2 = *JsonDocument::parse(with_oi.dump());
  auto r2 = validate_live_snapshot(testing::kAu, "1", live, doc2.root());
  ASSERT_TRUE(r2);
  // One bar with open interest is enough for a full column; the other two bars get null.
  EXPECT_EQ(write_json(r2->rows.as_object().at("oi")), "[1200,null,null]");
}

}  // namespace
}  // namespace cme
