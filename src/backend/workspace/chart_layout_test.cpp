#include "backend/workspace/chart_layout.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/indicators/indicator_definition.hpp"
#include "backend/workspace/workspace_test_fixture.hpp"

namespace orv::workspace {
namespace {

using testing::WorkspaceRoutesTest;
using Json = nlohmann::json;

Json pine_source(const char* id) {
  Json s = {{"type", "Study"}, {"metaInfo", {{"id", "Script$OVPine_x@tv-scripting-101"}}}};
  if (id) s["id"] = id;
  return s;
}

TEST(ChartLayoutCleaningTest, PineStudiesAndTheirAxisReferencesGo) {
  Json pane = {{"sources", {pine_source("a"), {{"type", "Study"}, {"id", "b"}}, pine_source(nullptr)}},
               {"leftAxisesState", {{{"sources", {"a", "b", 3}}}}},
               {"rightAxisesState", {{{"sources", {"a"}}}, "not an object"}}};
  Json state = {{"chart", {{"charts", {{{"panes", {pane}}}}}}}};
  sanitize_chart_layout_state(state);
  const Json& p = state["chart"]["charts"][0]["panes"][0];
  EXPECT_EQ(p["sources"], Json::array({{{"type", "Study"}, {"id", "b"}}}));
  EXPECT_EQ(p["leftAxisesState"][0]["sources"], Json::array({"b", 3}));
  EXPECT_EQ(p["rightAxisesState"][0]["sources"], Json::array());

  // Pine sources without a string id leave the pane unchanged.
  Json only_unnamed = {{"charts", {{{"panes", {{{"sources", {pine_source(nullptr)}}}}}}}}};
  Json copy = only_unnamed;
  sanitize_chart_layout_state(only_unnamed);
  EXPECT_EQ(only_unnamed, copy);

  Json main_series = {{"type", "MainSeries"}, {"id", "m"}, {"metaInfo", {{"id", "OVPine_"}}}};
  EXPECT_FALSE(is_pine_study_source(main_series));
  EXPECT_TRUE(is_pine_study_source(Json{{"metainfo", {{"x", {{"OVPine_k", 1}}}}}}));

  Json maps = {{"studyMetaInfoMap", {{"OVPine_a", 1}, {"b", {{"deep", {"x", "has OVPine_ inside"}}}}, {"c", 2}}},
               {"chartStyle", {{"studiesOverrides", {{"k", "OVPine_"}, {"keep", 1}}}}}};
  sanitize_chart_layout_state(maps);
  EXPECT_EQ(maps["studyMetaInfoMap"], Json({{"c", 2}}));
  EXPECT_EQ(maps["chartStyle"]["studiesOverrides"], Json({{"keep", 1}}));
}

TEST(ChartLayoutCleaningTest, LockedCalloutsOnlyWhenBothFlagsAreFalse) {
  auto callout = [](Json sel, Json edit) {
    Json c = {{"type", "LineToolCallout"}};
    if (!sel.is_null()) c["isSelectionEnabled"] = sel;
    if (!edit.is_null()) c["userEditEnabled"] = edit;
    return c;
  };
  Json sources = {callout(false, false), callout(false, true), callout(false, nullptr), callout(true, false)};
  Json state = {{"chart", {{"charts", {{{"panes", {{{"sources", sources}}}}}}}}}, {"charts", {{{"panes", {{{"sources", sources}}}}}}}};
  drop_locked_callouts(state);
  EXPECT_EQ(state["chart"]["charts"][0]["panes"][0]["sources"].size(), 3u);
  EXPECT_EQ(state["charts"][0]["panes"][0]["sources"].size(), 4u);  // only chart.charts is searched
}

TEST(ChartLayoutCleaningTest, StylesArePrunedAgainstTheNormalisedMetainfo) {
  // The normaliser adds a style for the plot it finds, so "p2" is kept.
  Json study = {{"metaInfo", {{"plots", {{{"id", "p2"}, {"type", "line"}}}}, {"styles", {{"p1", Json::object()}}}}},
                {"state", {{"styles", {{"p1", 1}, {"p2", 2}, {"stale", 3}}}}}};
  Json no_styles = {{"metaInfo", {{"id", "x"}}}, {"state", {{"styles", {{"a", 1}, {"b", 2}}}}}};
  Json layout = {{"charts", {study, no_styles}}};
  normalize_layout_metainfo(layout);
  EXPECT_EQ(layout["charts"][0]["state"]["styles"], Json({{"p1", 1}, {"p2", 2}}));
  EXPECT_EQ(layout["charts"][0]["metaInfo"]["defaults"]["styles"]["p2"]["plottype"], "line");
  EXPECT_EQ(layout["charts"][1]["state"]["styles"], Json({{"a", 1}, {"b", 2}}));
}

TEST(IndicatorMetainfoTest, Normalises) {
  Json meta = {{"inputs", {5, Json::object(), {{"id", " len "}}}},
               {"styles", {{"plot_runtime_range_max", {{"title", "Mine"}}}, {"plot_0", Json::object()}, {"gone", 1}}},
               {"plots",
                {{{"id", "plot_0"}, {"type", "colorer"}},
                 {{"id", "bg"}, {"type", "bg_colorer"}},
                 {{"id", "plot_runtime_driver"}},
                 {{"id", "c"}, {"type", "chars"}}}}};
  meta = indicators::normalize_indicator_metainfo(std::move(meta));
  EXPECT_EQ(meta["inputs"][1], Json({{"id", "input2"}, {"name", "input2"}}));
  EXPECT_EQ(meta["inputs"][2]["name"], "len");
  EXPECT_EQ(meta["styles"]["plot_runtime_range_max"], Json({{"title", "Mine"}, {"isHidden", true}}));
  EXPECT_FALSE(meta["styles"].contains("plot_0"));
  EXPECT_EQ(meta["styles"]["bg"]["isHidden"], true);
  EXPECT_EQ(meta["defaults"]["styles"]["bg"]["display"], 0);
  EXPECT_EQ(meta["defaults"]["styles"]["bg"]["visible"], false);
  EXPECT_EQ(meta["defaults"]["styles"]["plot_runtime_driver"]["color"], "#2962FF");
  EXPECT_EQ(meta["defaults"]["styles"]["plot_runtime_driver"]["display"], 15);
  EXPECT_EQ(meta["styles"]["c"]["plottype"], "cross");
  EXPECT_EQ(meta["defaults"]["styles"]["c"]["location"], "AboveBar");
  meta = indicators::normalize_indicator_metainfo(std::move(meta));
  EXPECT_EQ(meta["defaults"]["styles"]["plot_runtime_driver"]["display"], 14);

  Json not_object = "x";
  not_object = indicators::normalize_indicator_metainfo(std::move(not_object));
  EXPECT_EQ(not_object, "x");
  Json no_plots = {{"plots", Json::array()}};
  no_plots = indicators::normalize_indicator_metainfo(std::move(no_plots));
  EXPECT_EQ(no_plots, Json({{"plots", Json::array()}}));
}

class ChartLayoutRoutesTest : public WorkspaceRoutesTest {
 protected:
  std::string error_of(const test::HttpReply& r) { return json_of(r).value("error", ""); }
};

TEST_F(ChartLayoutRoutesTest, SaveCleansLoadKeepsCalloutsStrictReadFails) {
  const Json empty = {{"s", "ok"}, {"state", Json::object()}, {"updated_at", 0}, {"version", 1}};
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout")), empty);
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout", "", {{"X-Orvanta-Sync-Read", "1"}})), empty);

  for (const auto& [body, text] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "请求体必须是 JSON object"},
           {"{", "请求体必须是合法 JSON"},
           {R"({"state":null})", "state 必须是 JSON object"},
           {R"({"state":[]})", "state 必须是 JSON object"}}) {
    auto r = call("PUT", "/user_state/chart_layout", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(error_of(r), text);
  }
  // A body nested 10,000 deep is refused, not crashed.
  std::string deep = R"({"state":)" + std::string(10000, '[') + std::string(10000, ']') + "}";
  auto r = call("POST", "/user_state/chart_layout", deep);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "请求体必须是合法 JSON");

  Json locked = {{"type", "LineToolCallout"}, {"isSelectionEnabled", false}, {"userEditEnabled", false}};
  Json state = {{"chart", {{"charts", {{{"panes", {{{"sources", {locked, pine_source("a")}}}}}}}}}}};
  r = call("PUT", "/user_state/chart_layout", Json{{"state", state}, {"extra", 1}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("x-orvanta-user-state-engine"), "inproc-json-store");
  Json file = Json::parse(file_bytes(state_file("chart_layout.json")));
  EXPECT_EQ(file["chart"], nullptr);
  EXPECT_EQ(file["state"]["chart"]["charts"][0]["panes"][0]["sources"], Json::array());
  EXPECT_EQ(file["version"], 1);

  // A stored file keeps its callouts on load but loses Pine studies.
  put_file(state_file("chart_layout.json"),
           Json{{"state", state}, {"updated_at", 5}, {"version", "7"}}.dump());
  Json loaded = json_of(call("GET", "/user_state/chart_layout"));
  EXPECT_EQ(loaded["state"]["chart"]["charts"][0]["panes"][0]["sources"], Json::array({locked}));
  EXPECT_EQ(loaded["version"], 7);
  EXPECT_EQ(loaded["updated_at"], 5);

  put_file(state_file("chart_layout.json"), "not json");
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout")), empty);
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout", "", {{"X-Orvanta-Sync-Read", "true"}})), empty);
  r = call("GET", "/user_state/chart_layout", "", {{"X-Orvanta-Sync-Read", "1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r), Json({{"s", "error"},
                              {"code", "local_sync_read_failed"},
                              {"bucket", "chart_session"},
                              {"message", "本机资料无法完整读取，该项云同步暂缓；原文件未改动"}}));
  put_file(state_file("chart_layout.json"), R"({"version":"7","updated_at":1.5,"state":null})");
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout", "", {{"X-Orvanta-Sync-Read", "1"}})),
            (Json{{"s", "ok"}, {"state", Json::object()}, {"updated_at", 0}, {"version", 7}}));
}

}  // namespace
}  // namespace orv::workspace
