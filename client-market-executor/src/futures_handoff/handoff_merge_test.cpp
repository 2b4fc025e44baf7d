/*
 * Runs the whole futures merge on fixture inputs that it should accept, and checks either the
 * written answer or the error code. The default inputs line up as consecutive trading days: signed
 * history for 2025-11-03, a handoff day for 2025-11-04 and a live snapshot for 2025-11-05. Each
 * test starts from these and changes members of the input set, so an expected code points at the
 * change. The set also holds the parsed documents, so an answer has to be written out before the
 * same set runs again.
 */
#include "futures_handoff/handoff_merge.hpp"

#include <gtest/gtest.h>

#include "back_adjustment/back_adjustment.hpp"
#include "futures_handoff/composite_generation_check.hpp"
#include "futures_handoff/handoff_test_fixture.hpp"
#include "json_value.hpp"

namespace cme {
namespace {

using nlohmann::json;
using testing::au_authority;
using testing::au_day;
using testing::au_history;
using testing::au_live;
using testing::au_minutes;
using testing::au_snapshot;

// One editable set of merge inputs. The constructor derives the history and the snapshot from the
// authority, resolution and live identity only once, so a test that later replaces `index` or
// `resolution` has to edit the matching members of `history` and `snapshot` itself.
struct Merge {
  ResolvedAuthorityIndex index = au_authority();
  std::string resolution = "1";
  json history;
  std::vector<HandoffDayInput> days{au_day("2025-11-04", 30)};
  LiveIdentity live = au_live("2025-11-05");
  std::optional<json> snapshot;
  Merge() {
    // The values of au_minutes are minute ends, so 60 seconds before the first one is where the
    // first minute starts. The window runs from there to one minute past the end of the live day.
    history = au_history(index, resolution, {"2025-11-03"}, au_minutes("2025-11-03").front() - 60,
                         au_minutes("2025-11-05").back() + 60, 100);
    snapshot = au_snapshot(live, resolution, 5);
  }
  // The parsed inputs; the answer points into the history document.
  mutable std::optional<JsonDocument> hdoc, sdoc;
  // Parses the JSON afresh, so edits made since the last run take effect. Assigning `hdoc`
  // destroys the previous history document.
  Result<FuturesCompositeAnswer> run() const {
    hdoc = *JsonDocument::parse(history.dump());
    HandoffMergeInputs in;
    in.authority = &index;
    in.canonical = testing::kAu;
    in.resolution = resolution;
    in.history = hdoc->root();
    in.days = days;
    in.live_identity = live;
    if (snapshot) {
      sdoc = *JsonDocument::parse(snapshot->dump());
      in.live_snapshot = sdoc->root();
    }
    return merge_futures_handoff(in);
  }
  std::string code() const {
    auto r = run();
    return r ? "" : r.error().code;
  }
};

TEST(HandoffMerge, JoinsHistoryHandoffAndLive) {
  Merge m;
  auto r = m.run();
  ASSERT_TRUE(r) << r.error().code;
  json out = json::parse(write_futures_composite(*r));
  // The day has 555 minutes, so 555 + 30 + 5 = 590 bars are expected. That is well over the
  // countback of 100, because the window starts at the first minute of the history day.
  std::size_t eo = au_minutes("2025-11-03").size();
  EXPECT_EQ(out["t"].size(), eo + 30 + 5);
  EXPECT_EQ(out["s"], "ok");
  // The intraday id includes the live snapshot identity: it differs from the check's.
  auto checked = validate_composite_generation(m.index, testing::kAu, m.days, m.live);
  ASSERT_TRUE(checked);
  const json& g = out["ov_futures_composite_generation"];
  EXPECT_NE(g["content_sha256"], checked->generation_id);
  EXPECT_EQ(g["live_snapshot_identity"]["subscription_generation"], 3);
  // Without handoff days only history and live remain.
  Merge no_days;
  // Moving the signed end to 2025-11-04 leaves no day between it and the live day 2025-11-05. The
  // bars remain those of 2025-11-03, so the total is 555 + 5 = 560.
  no_days.index = au_authority("2025-11-04");
  no_days.history["ov_futures_history"]["selected_last_trading_date"] = "2025-11-04";
  no_days.history["ov_futures_history"]["through_trading_date"] = "2025-11-04";
  no_days.history["ov_futures_history"]["next_open_trading_date"] = "2025-11-05";
  no_days.days.clear();
  auto r2 = no_days.run();
  ASSERT_TRUE(r2) << r2.error().code;
  EXPECT_EQ(json::parse(write_futures_composite(*r2))["t"].size(), eo + 5);
}

TEST(HandoffMerge, HistoryIdentity) {
  struct Case {
    const char* what;
    std::function<void(Merge&)> mutate;
    const char* code;
  };
  // The countbacks 0, 100000 and 100001 mark the accepted range of 1 to 100000. The largest one
  // passes the identity and fails only later, since the inputs hold just 590 bars.
  const Case cases[] = {
      {"window contract", [](Merge& m) { m.history["ov_futures_history"]["window_contract"] = "orv_countback_v1"; },
       "futures_handoff_history_identity:IdentityInvalid"},
      {"countback 0", [](Merge& m) { m.history["ov_futures_history"]["request_countback"] = 0; },
       "futures_handoff_history_identity:IdentityInvalid"},
      {"countback 100001", [](Merge& m) { m.history["ov_futures_history"]["request_countback"] = 100001; },
       "futures_handoff_history_identity:IdentityInvalid"},
      {"countback 100000 passes the identity",
       [](Merge& m) { m.history["ov_futures_history"]["request_countback"] = 100000; },
       "futures_composite_history_window:InsufficientCoverage"},
      {"next open day", [](Merge& m) { m.history["ov_futures_history"]["next_open_trading_date"] = "2025-11-05"; },
       "futures_handoff_history_identity:IdentityInvalid"},
      {"no identity", [](Merge& m) { m.history.erase("ov_futures_history"); },
       "futures_handoff_history_identity_missing"},
      {"resolution 10 without the sparse edge",
       [](Merge& m) {
         m.resolution = "10";
         m.history["ov_futures_history"]["resolution"] = "10";
       },
       "futures_handoff_history_identity:SourceCompatibilityMissing"},
      {"a day out of sequence", [](Merge& m) { m.days = {au_day("2025-11-05", 3)}; }, "futures_handoff:DaySequenceInvalid"},
      {"a day too many", [](Merge& m) { m.days.push_back(au_day("2025-11-05", 3)); }, "futures_handoff:DayExtra"},
      {"intraday without a snapshot", [](Merge& m) { m.snapshot.reset(); }, "futures_live_snapshot_missing"},
      {"volume 10.5",
       [](Merge& m) {
         // The two digests are recomputed from the inside out, rows first and then the body that
         // holds the rows digest, so that the refusal comes from the fractional volume and not
         // from a stale digest.
         m.days[0].body.rows[2].set("volume", 10.5);
         m.days[0].body.rows_sha256 = handoff_day_rows_sha256(m.days[0].body.rows);
         m.days[0].content_sha256 = handoff_day_body_sha256(m.days[0].body);
       },
       "futures_handoff:DayInvalid"},
  };
  for (const auto& c : cases) {
    Merge m;
    c.mutate(m);
    EXPECT_EQ(m.code(), c.code) << c.what;
  }
}

TEST(HandoffMerge, SparseMinuteChartsNeedTheSparseEdge) {
  Merge m;
  m.resolution = "10";
  m.history["ov_futures_history"]["resolution"] = "10";
  m.history["ov_futures_history"]["source_contract"] = "tdx_lc5_sparse_vol0_placeholder_v1";
  SourceCompatibility sparse = testing::au_edge();
  sparse.edge_id = "tdx-lc5-derived-history-realtime-composition-v1";
  sparse.eo_source_contract = "tdx_lc5_sparse_vol0_placeholder_v1";
  m.index.source_compatibility.push_back(sparse);
  // The identity passes; the live snapshot names resolution "1", so it is refused next.
  EXPECT_EQ(m.code(), "futures_live_snapshot_identity_mismatch");
  // "15" uses the instrument's own contract.
  Merge f;
  f.resolution = "15";
  f.history["ov_futures_history"]["resolution"] = "15";
  f.history["ov_futures_history"]["source_contract"] = "tdx_lc5_sparse_vol0_placeholder_v1";
  EXPECT_EQ(f.code(), "futures_handoff_history_identity:IdentityInvalid");
}

TEST(HandoffMerge, DailyChartsTakeNoLiveSnapshot) {
  // The history answer carries the prepared daily rows beside its identity
  // object, written as bar objects.
  Merge m;
  m.resolution = "1D";
  m.history["ov_futures_history"]["resolution"] = "1D";
  // The prepared bar sums a day of fixture minutes: 555 bars of volume 4 give 2220. Its time is
  // the last minute of 2025-10-31, which lies before the window start.
  SourceRow prepared{au_minutes("2025-10-31").back(), 600, 602, 599, 601, 4 * 555, 900, 20251031};
  // 555 + 2 = 557 bars: the history fixture still holds 555 minute bars although it is labelled
  // 1D, the handoff day adds one daily bar, and the last one has to come from the prepared rows.
  m.history["ov_futures_history"]["request_countback"] = au_minutes("2025-11-03").size() + 2;
  m.history["ov_futures_base_1d_rows"] = json::parse(write_json(write_bar_rows({&prepared, 1})));
  // The constructor's snapshot is still present here, which a daily chart refuses.
  EXPECT_EQ(m.code(), "futures_live_forming_period_forbidden");
  m.snapshot.reset();
  auto merged = m.run();
  ASSERT_TRUE(merged) << merged.error().code;
  json out = json::parse(write_futures_composite(*merged));
  EXPECT_EQ(out["s"], "ok");
  // The window reaches one bar before `from`: the prepared day's.
  ASSERT_EQ(out["t"].size(), au_minutes("2025-11-03").size() + 2);
  EXPECT_EQ(out["t"].front(), prepared.t);
  EXPECT_FALSE(out.contains("ov_futures_base_1d_rows"));
  EXPECT_FALSE(out["ov_futures_history"].contains("ov_futures_base_1d_rows"));
  // Rows inside the identity object are read as well.
  m.history["ov_futures_history"]["ov_futures_base_1d_rows"] = m.history["ov_futures_base_1d_rows"];
  m.history.erase("ov_futures_base_1d_rows");
  auto nested = m.run();
  ASSERT_TRUE(nested) << nested.error().code;
  EXPECT_EQ(json::parse(write_futures_composite(*nested))["t"], out["t"]);
  m.history["ov_futures_history"].erase("ov_futures_base_1d_rows");
  EXPECT_EQ(m.code(), "futures_handoff_base_daily_missing");
  m.history["ov_futures_base_1d_rows"] = json::array({json::object({{"t", "x"}})});
  EXPECT_EQ(m.code(), "futures_handoff_base_daily_invalid");
  // With no handoff days and no snapshot the daily id is the check's own.
  Merge d;
  d.index = au_authority("2025-11-04");
  d.resolution = "1D";
  // The base daily rows are absent here, yet success is expected: there is no handoff day to join,
  // and the 555 history bars cover the countback of 100.
  d.days.clear();
  d.snapshot.reset();
  d.history["ov_futures_history"]["resolution"] = "1D";
  d.history["ov_futures_history"]["selected_last_trading_date"] = "2025-11-04";
  d.history["ov_futures_history"]["through_trading_date"] = "2025-11-04";
  d.history["ov_futures_history"]["next_open_trading_date"] = "2025-11-05";
  auto r = d.run();
  ASSERT_TRUE(r) << r.error().code;
  auto checked = validate_composite_generation(d.index, testing::kAu, {}, d.live);
  EXPECT_EQ(json::parse(write_futures_composite(*r))["ov_futures_composite_generation"]["content_sha256"], checked->generation_id);
}

}  // namespace
}  // namespace cme
