/*
 * Checks the definition and metainfo normalisers with small JSON inputs and exact expected
 * outputs. The cases move from replacing the barTime text through required and optional members to
 * input names, style titles and plot defaults. One case feeds a normalised metainfo back in, which
 * fixes what a second pass may change.
 */
#include "backend/indicators/indicator_definition.hpp"

#include <gtest/gtest.h>

namespace orv::indicators {
namespace {

using nlohmann::json;

// Own copies of both texts, because the originals sit in an unnamed namespace. A change to either
// text there must be repeated here, or the replacement test fails.
constexpr std::string_view kLegacy =
    R"BT(barTime: function(barIdx) { var b = Math.round(Number(barIdx)); if (!Number.isFinite(b)) return 0; if (b > 1e7) return b > 1e11 ? Math.floor(b / 1000) : b; var cur = this.barIndex(); var off = cur - b; if (off >= 0) { var t = Number(this.sourceHistory("time", off)); if (!Number.isFinite(t) || t <= 0) return 0; return t > 1e11 ? Math.floor(t / 1000) : t; } var t0 = Number(this.sourceHistory("time", 0)); var t1 = Number(this.sourceHistory("time", 1)); if (Number.isFinite(t0) && Number.isFinite(t1) && t0 > t1) { var ft = t0 + (b - cur) * (t0 - t1); return ft > 1e11 ? Math.floor(ft / 1000) : ft; } return 0; })BT";
constexpr std::string_view kCurrent =
    R"BT(barTime: function(barIdx) { var b = Math.round(Number(barIdx)); if (!Number.isFinite(b)) return 0; if (b > 1e7) return b > 1e11 ? Math.floor(b / 1000) : b; var cur = this.barIndex(); var off = cur - b; if (off < 0) return 0; var t = Number(this.sourceHistory("time", off)); if (!Number.isFinite(t) || t <= 0) return 0; return t > 1e11 ? Math.floor(t / 1000) : t; })BT";

TEST(IndicatorDefinitionTest, LegacyBarTimeIsReplacedEverywhere) {
  // The lengths guard the two copies: an accidentally added or lost character fails here, before
  // the comparisons below become hard to read.
  ASSERT_EQ(kLegacy.size(), 612u);
  ASSERT_EQ(kCurrent.size(), 364u);
  // Two occurrences with other text between them show that the search continues after the first
  // hit. The outer blanks and the newline show the trimming at the end.
  std::string twice = "  { " + std::string(kLegacy) + ", x: 1, " + std::string(kLegacy) + " }\n";
  EXPECT_EQ(replace_legacy_bar_time(twice), "{ " + std::string(kCurrent) + ", x: 1, " + std::string(kCurrent) + " }");
  std::string off_by_blank(kLegacy);
  // Puts a blank inside the word "function", giving "f unction". The text no longer matches, so
  // only the outer blanks may go.
  off_by_blank.insert(10, " ");
  EXPECT_EQ(replace_legacy_bar_time(" " + off_by_blank + " "), off_by_blank);
}

TEST(IndicatorDefinitionTest, DefinitionNormaliser) {
  json meta = json::object();
  // One case for each ground of refusal: not an object, blank constructor text, a numeric name, an
  // array as metainfo, and no metainfo at all.
  struct Refused {
    json def;
  } refused[] = {
      {json::array()},
      {{{"name", "A"}, {"metainfo", meta}, {"constructor_source", "   "}}},
      {{{"name", 5}, {"metainfo", meta}, {"constructor_source", "x"}}},
      {{{"name", "A"}, {"metainfo", json::array()}, {"constructor_source", "x"}}},
      {{{"name", "A"}, {"constructor_source", "x"}}},
  };
  for (const auto& r : refused) EXPECT_FALSE(normalize_indicator_definition(r.def)) << r.def.dump();

  // Mixes usable and unusable optional members. The blank package_role, the numeric graphics_mode,
  // the string study_graphics and the unknown extra must vanish, while source keeps its blanks and
  // package_name loses them.
  json def = {{"name", " My RS "},
              {"metainfo", meta},
              {"constructor_source", "  ctor  "},
              {"source", "  study()  "},
              {"package_name", "  pkg "},
              {"package_role", "   "},
              {"graphics_mode", 3},
              {"semantic_warnings", json::array({"w"})},
              {"native_graphics", json::object()},
              {"study_graphics", "no"},
              {"extra", 1}};
  auto out = normalize_indicator_definition(def);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, json::parse(R"({"constructor_source":"ctor","metainfo":{},"name":"My RS","native_graphics":{},
      "package_name":"pkg","semantic_warnings":["w"],"source":"  study()  "})"));
  def["source"] = "   ";
  // A blank source is left out, but the definition as a whole is still accepted.
  EXPECT_FALSE(normalize_indicator_definition(def)->contains("source"));
}

TEST(IndicatorDefinitionTest, MetainfoInputsAndStyleTitles) {
  // The inputs cover a non-object, an empty object, an id with blanks, a numeric id with a blank
  // name, and a complete entry.
  json meta = json::parse(R"({
    "inputs": [5, {}, {"id": " len "}, {"id": 7, "name": " "}, {"id": "x", "name": "Named"}],
    "styles": {"plot_0": {}, "plot_runtime_range_max": {"title": "Keep"}, "plot_runtime_driver": {"title": " "},
               "other": 3}
  })");
  json out = normalize_indicator_metainfo(meta);
  EXPECT_EQ(out["inputs"][0], 5);
  EXPECT_EQ(out["inputs"][1], json::parse(R"({"id":"input2","name":"input2"})"));
  // The id keeps its blanks because it is present; only the name derived from it is trimmed.
  EXPECT_EQ(out["inputs"][2], json::parse(R"({"id":" len ","name":"len"})"));
  // The id 7 is not a string and cannot serve as a name, so the fourth position gives "input4".
  EXPECT_EQ(out["inputs"][3], json::parse(R"({"id":7,"name":"input4"})"));
  EXPECT_EQ(out["inputs"][4]["name"], "Named");
  EXPECT_EQ(out["styles"]["plot_0"], json::parse(R"({"title":"plot_0"})"));
  // A runtime plot keeps the title it came with but is hidden all the same.
  EXPECT_EQ(out["styles"]["plot_runtime_range_max"], json::parse(R"({"isHidden":true,"title":"Keep"})"));
  EXPECT_EQ(out["styles"]["plot_runtime_driver"]["title"], "Runtime Driver");
  EXPECT_EQ(out["styles"]["other"], 3);
  EXPECT_FALSE(out.contains("defaults"));  // no plots: nothing added
  // Input that is not an object must come back unchanged and without an exception.
  EXPECT_EQ(normalize_indicator_metainfo(json("text")), json("text"));
  EXPECT_EQ(normalize_indicator_metainfo(json(nullptr)), json(nullptr));
}

TEST(IndicatorDefinitionTest, MetainfoPlotStyles) {
  // Plot "c" starts with entries in both style maps, so the checks below prove removal and not
  // just that nothing was added. The last two plots have a blank id and no id.
  json meta = json::parse(R"({
    "plots": [{"id": "plot_0"}, {"id": "c", "type": "colorer"}, {"id": "bg", "type": "bg_colorer"},
              {"id": "s", "type": "shapes"}, {"id": "ch", "type": "chars"}, {"id": "plot_runtime_driver"},
              {"id": "plot_runtime_range_min", "type": "line"}, {"id": "  "}, {"type": "line"}],
    "styles": {"c": {"title": "gone"}},
    "defaults": {"styles": {"c": {}}}
  })");
  json out = normalize_indicator_metainfo(meta);
  const json& st = out["styles"];
  const json& ds = out["defaults"]["styles"];
  EXPECT_FALSE(st.contains("c"));
  EXPECT_FALSE(ds.contains("c"));
  EXPECT_EQ(st["plot_0"], json::parse(R"({"histogramBase":0,"isHidden":false,"joinPoints":false,"title":"plot_0"})"));
  // plot_0 names no type, so the full set of line fields shows that a missing type is treated as
  // "line".
  EXPECT_EQ(ds["plot_0"], json::parse(R"({"color":"#2962FF","display":15,"joinPoints":false,"linestyle":0,
      "linewidth":1,"plottype":"line","trackPrice":false,"transparency":0,"visible":true})"));
  EXPECT_EQ(st["bg"]["isHidden"], true);
  // Exact comparison also proves that a colour plot gets no plottype or line fields.
  EXPECT_EQ(ds["bg"], json::parse(R"({"color":"#2962FF","display":0,"transparency":0,"visible":false})"));
  EXPECT_EQ(st["s"]["plottype"], "shape_circle");
  EXPECT_EQ(ds["s"]["location"], "AboveBar");
  EXPECT_EQ(st["ch"]["plottype"], "cross");
  EXPECT_EQ(st["plot_runtime_driver"]["isHidden"], true);
  EXPECT_EQ(st["plot_runtime_driver"]["title"], "Runtime Driver");
  EXPECT_EQ(ds["plot_runtime_driver"]["display"], 15);  // the runtime values come with the next pass
  EXPECT_EQ(ds["plot_runtime_range_min"]["display"], 1);
  EXPECT_EQ(ds["plot_runtime_range_min"]["color"], "#000000");
  // Nine plots minus the colorer, the blank id and the missing id leave six styles.
  EXPECT_EQ(st.size(), 6u);

  // Normalising again changes only the runtime plots' default styles.
  json again = normalize_indicator_metainfo(out);
  EXPECT_EQ(again["styles"], out["styles"]);
  EXPECT_EQ(again["defaults"]["styles"]["plot_runtime_driver"]["display"], 14);
  EXPECT_EQ(again["defaults"]["styles"]["plot_runtime_driver"]["transparency"], 99);
  // The colour from the first pass stays because the driver's white is used only when no colour is
  // set, whereas display and transparency are overwritten.
  EXPECT_EQ(again["defaults"]["styles"]["plot_runtime_driver"]["color"], "#2962FF");
  // The driver is taken out of both copies so that the rest can be compared whole.
  // plot_runtime_range_min may stay in: as a line plot it already got the fixed range values in
  // the first pass.
  json a = again["defaults"]["styles"], b = out["defaults"]["styles"];
  a.erase("plot_runtime_driver");
  b.erase("plot_runtime_driver");
  EXPECT_EQ(a, b);
}

TEST(IndicatorDefinitionTest, SmallParts) {
  EXPECT_TRUE(is_color_plot_type("CandleBorderColorer"));
  // "text_colorer" and the capitalised "Colorer" both fail, since the comparison is exact and case
  // counts.
  EXPECT_FALSE(is_color_plot_type("text_colorer"));
  EXPECT_FALSE(is_color_plot_type("Colorer"));
  EXPECT_EQ(runtime_range_title("plot_runtime_range_min"), "Runtime Range Min");
  // The driver has a title in the normaliser, but this function must give none for it, as its
  // result also selects the range defaults.
  EXPECT_FALSE(runtime_range_title("plot_runtime_driver"));
  // The ids keep their blanks, the numeric id is skipped, and "c" is left out because a plot
  // without a type counts as a line.
  EXPECT_EQ(colorer_plot_ids(json::parse(R"([{"id":" a ","type":"colorer"},{"id":"b","type":"text_colorer"},
      {"id":3,"type":"colorer"},{"id":"c"}])")),
            (std::vector<std::string>{" a ", "b"}));
}

}  // namespace
}  // namespace orv::indicators
