/*
 * Checks the layout cleaning, the metainfo normaliser, the layout's own JSON reader and writer,
 * and the save and load routes. The cleaning tests build small trees and call the functions
 * directly. The reader and writer are held against the generic ones, first on hand-made tables and
 * then on random and damaged documents from RandomJsonText. The route tests go through HTTP calls
 * and the file on disk, and end by comparing saved bytes with those of reference_saved_bytes,
 * which uses the same cleanings between the generic reader and writer.
 */
#include "backend/workspace/chart_layout.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "backend/indicators/indicator_definition.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/json_document.hpp"
#include "backend/workspace/workspace_test_fixture.hpp"
#include "support/deep_json.hpp"

namespace orv::workspace {
namespace {

using testing::WorkspaceRoutesTest;
using Json = nlohmann::json;

// A null id leaves the member out, which gives the unnamed kind of Pine study. The marker stands
// in the middle of metaInfo.id, so a prefix test would miss it.
Json pine_source(const char* id) {
  Json s = {{"type", "Study"}, {"metaInfo", {{"id", "Script$OVPine_x@tv-scripting-101"}}}};
  if (id) s["id"] = id;
  return s;
}

// Source a goes and takes its references on both axes with it, while b, the number 3 and the
// non-object axis entry survive. The unnamed Pine source goes as well, because a supplies an id
// for the pane.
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
  // Kept for comparison, since the cleaning changes its argument in place.
  Json copy = only_unnamed;
  sanitize_chart_layout_state(only_unnamed);
  EXPECT_EQ(only_unnamed, copy);

  // Three rules of the classifier: the type MainSeries overrides the marker, the lowercase
  // spelling metainfo counts too, and the marker may be a member name deep inside the metadata.
  Json main_series = {{"type", "MainSeries"}, {"id", "m"}, {"metaInfo", {{"id", "OVPine_"}}}};
  EXPECT_FALSE(is_pine_study_source(main_series));
  EXPECT_TRUE(is_pine_study_source(Json{{"metainfo", {{"x", {{"OVPine_k", 1}}}}}}));

  // Covers each way a map entry can match: by its own name, by a string nested in an array inside
  // the value, and by a plain string value. Only c and keep hold no marker.
  Json maps = {{"studyMetaInfoMap", {{"OVPine_a", 1}, {"b", {{"deep", {"x", "has OVPine_ inside"}}}}, {"c", 2}}},
               {"chartStyle", {{"studiesOverrides", {{"k", "OVPine_"}, {"keep", 1}}}}}};
  sanitize_chart_layout_state(maps);
  EXPECT_EQ(maps["studyMetaInfoMap"], Json({{"c", 2}}));
  EXPECT_EQ(maps["chartStyle"]["studiesOverrides"], Json({{"keep", 1}}));
}

// A pane with thousands of studies and axis references: every reference to a
// removed study goes, every other one stays in its order, whatever mix of
// names (shared prefixes, ids of kept studies, repeats, non-strings).
TEST(ChartLayoutCleaningTest, ManyStudiesAndReferencesKeepTheRestInOrder) {
  // A multiple of 3, so that exactly a third of the studies, 2,000, are Pine and 4,000 remain.
  constexpr int kStudies = 6000;
  Json sources = Json::array();
  for (int i = 0; i < kStudies; ++i) {
    const std::string id = "s" + std::to_string(i);
    if (i % 3 == 0) {
      sources.push_back(pine_source(id.c_str()));
    } else {
      sources.push_back({{"type", "Study"}, {"id", id}});
    }
  }
  Json refs = Json::array();
  Json kept = Json::array();
  for (int i = 0; i < 2 * kStudies; ++i) {
    // Every id twice, in reverse order, with a near-miss name and a number between.
    const int n = (2 * kStudies - 1 - i) % kStudies;
    const std::string id = "s" + std::to_string(n);
    refs.push_back(id);
    if (n % 3 != 0) kept.push_back(id);
    // A name like "s0x" begins with the removed id "s0" but is not equal to it, so it has to stay;
    // ids are matched whole.
    refs.push_back(id + "x");
    kept.push_back(id + "x");
    refs.push_back(n);
    kept.push_back(n);
  }
  Json pane = {{"sources", sources},
               {"leftAxisesState", {{{"sources", refs}}, {{"sources", refs}}}},
               {"rightAxisesState", {{{"sources", refs}}}}};
  Json state = {{"chart", {{"charts", {{{"panes", {pane}}}}}}}};
  sanitize_chart_layout_state(state);
  const Json& p = state["chart"]["charts"][0]["panes"][0];
  ASSERT_EQ(p["sources"].size(), static_cast<std::size_t>(kStudies - kStudies / 3));
  for (const Json& s : p["sources"]) EXPECT_FALSE(is_pine_study_source(s));
  EXPECT_EQ(p["leftAxisesState"][0]["sources"], kept);
  EXPECT_EQ(p["leftAxisesState"][1]["sources"], kept);
  EXPECT_EQ(p["rightAxisesState"][0]["sources"], kept);
}

TEST(ChartLayoutCleaningTest, LockedCalloutsOnlyWhenBothFlagsAreFalse) {
  // Passing null omits the flag altogether, so callout(false, nullptr) stands for a drawing
  // without userEditEnabled.
  auto callout = [](Json sel, Json edit) {
    Json c = {{"type", "LineToolCallout"}};
    if (!sel.is_null()) c["isSelectionEnabled"] = sel;
    if (!edit.is_null()) c["userEditEnabled"] = edit;
    return c;
  };
  // Only the first has both flags false, so one of the four goes and three stay.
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
  // This metadata declares no styles and has no plots from which the normaliser could add some, so
  // there is nothing to prune against and both own styles must stay.
  Json no_styles = {{"metaInfo", {{"id", "x"}}}, {"state", {{"styles", {{"a", 1}, {"b", 2}}}}}};
  Json layout = {{"charts", {study, no_styles}}};
  normalize_layout_metainfo(layout);
  EXPECT_EQ(layout["charts"][0]["state"]["styles"], Json({{"p1", 1}, {"p2", 2}}));
  EXPECT_EQ(layout["charts"][0]["metaInfo"]["defaults"]["styles"]["p2"]["plottype"], "line");
  EXPECT_EQ(layout["charts"][1]["state"]["styles"], Json({{"a", 1}, {"b", 2}}));
}

// Runs the normaliser twice on one object. The first pass fills in missing input names, adds
// styles and defaults for plots and drops styles that match no plot; existing values such as the
// title "Mine" are kept.
TEST(IndicatorMetainfoTest, Normalises) {
  Json meta = {{"inputs", {5, Json::object(), {{"id", " len "}}}},
               {"styles", {{"plot_runtime_range_max", {{"title", "Mine"}}}, {"plot_0", Json::object()}, {"gone", 1}}},
               {"plots",
                {{{"id", "plot_0"}, {"type", "colorer"}},
                 {{"id", "bg"}, {"type", "bg_colorer"}},
                 {{"id", "plot_runtime_driver"}},
                 {{"id", "c"}, {"type", "chars"}}}}};
  meta = indicators::normalize_indicator_metainfo(std::move(meta));
  // The generated id counts from one by position: index 1 becomes input2, although the entry
  // before it is a number and not an input object.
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
  // The second pass is not a plain repeat: display for plot_runtime_driver goes from 15 to 14. A
  // load normalises again what a save already normalised, so both values matter.
  meta = indicators::normalize_indicator_metainfo(std::move(meta));
  EXPECT_EQ(meta["defaults"]["styles"]["plot_runtime_driver"]["display"], 14);

  // A value that is not an object comes back unchanged, and an empty plots list adds neither
  // styles nor defaults.
  Json not_object = "x";
  not_object = indicators::normalize_indicator_metainfo(std::move(not_object));
  EXPECT_EQ(not_object, "x");
  Json no_plots = {{"plots", Json::array()}};
  no_plots = indicators::normalize_indicator_metainfo(std::move(no_plots));
  EXPECT_EQ(no_plots, Json({{"plots", Json::array()}}));
}

// The generic reader's verdict and value next to the layout reader's: the same
// refusal text, and on success the same tree (number kinds included: the
// generic writer prints 1 and 1.0 differently, and -0.0 apart from 0.0).
void expect_same_read(const std::string& body) {
  Json generic, layout;
  const std::string want = user_data::parse_json_object_body(body, generic);
  // Reads from a copy, because read_layout_body consumes its argument and the body is still needed
  // for the failure messages.
  const std::string got = read_layout_body(std::string(body), layout);
  ASSERT_EQ(got, want) << body;
  if (!want.empty()) return;
  std::string a, b;
  ASSERT_EQ(dump_json_document(generic, a), "");
  ASSERT_EQ(dump_json_document(layout, b), "");
  EXPECT_EQ(b, a) << body;
  // Compares the kinds node by node, since equality between JSON values treats 1 and 1.0 as equal.
  // The explicit stacks replace recursion, and both are pushed and popped in step so that the two
  // tops stay partners.
  std::vector<const Json*> left{&generic}, right{&layout};
  while (!left.empty()) {
    const Json* x = left.back();
    const Json* y = right.back();
    left.pop_back();
    right.pop_back();
    ASSERT_EQ(x->type(), y->type()) << body;
    if (x->is_structured()) {
      ASSERT_EQ(x->size(), y->size()) << body;
      // Object members are held sorted by name in both trees, so walking them side by side pairs
      // equal names.
      for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
        left.push_back(&*i);
        right.push_back(&*j);
      }
    }
  }
}

// The layout writer's bytes (or failure) next to the generic writer's.
void expect_same_text(const Json& value) {
  // The text already in `got` shows two things: the writer appends, and on failure it removes its
  // own partial output but not what was there before.
  std::string want, got = "kept:";
  const std::string want_error = dump_json_document(value, want);
  const std::string got_error = write_layout_text(value, got);
  EXPECT_EQ(got_error, want_error);
  EXPECT_EQ(got, "kept:" + want);
}

TEST(ChartLayoutFastPathTest, BodyReaderMatchesTheGenericReaderOnATable) {
  // Chosen for the depth limit of 1,000: inside the root object it makes 999 levels, and with one
  // more array exactly 1,000. The refused part of the table holds 1,000 arrays in an object, which
  // is 1,001.
  const std::string nested = test::nested_arrays(998);
  // Covers repeated names, number limits, escapes, malformed UTF-8 and plain syntax errors.
  // 18446744073709551615 is the largest unsigned 64-bit value and the next number no longer fits,
  // likewise one below -9223372036854775808. Bodies with a NUL byte are built with an explicit
  // length, or the string would end at that byte.
  const std::vector<std::string> bodies = {
      R"({"state":{}})", R"(  {"b":1,"a":2,"b":3} )", R"({"a":{"x":1,"x":{"y":2}},"a":[1]})",
      R"({"n":[0,-0,1,-1,0.0,-0.0,1.0,1e2,1E-2,-1.5e+3,0.1,123.456e-7]})",
      R"({"n":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]})",
      R"({"n":[1e-400,-1e-400,4e-320,1.7976931348623157e308,123456789012345678901234567890]})",
      R"({"s":["\u0000\u001f\"\\\/\b\f\n\r\t","\ud83d\ude00","中文 ✓","\u00e9",""]})",
      "{\"s\":\"\x7f raw del\"}", R"({"t":true,"f":false,"z":null})", "\t\r\n{}\n",
      "{\"d\":" + nested + "}", "{\"d\":[" + nested + "]}",
      // refused or not an object
      "", " ", "{", "}", "[]", "1", "\"x\"", "null", R"({"a":1,})", R"({"a":1}x)", R"({"a":1} {})",
      R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":-})", R"({"a":1e})", R"({"a":+1})", R"({"a":1e400})",
      R"({"a":-1e400})", R"({"a":NaN})", R"({"a":Infinity})", R"({'a':1})", R"({a:1})", R"({"a":1 /* c */})",
      R"({"a":"\ud800"})", R"({"a":"\udc00"})", R"({"a":"\ud800\u0041"})", R"({"a":"\x"})", R"({"a":"\u12"})",
      "{\"a\":\"\x01\"}", "{\"a\":\"\xc0\x80\"}", "{\"a\":\"\xed\xa0\x80\"}", "{\"a\":\"\xf4\x90\x80\x80\"}",
      "{\"a\":\"\xff\"}", "{\"a\":\"\xe4\xb8\"}", "{\"a\xe4\xb8\xad\":1}",
      std::string("{\"a\":1}\0", 8), std::string("{\"a\":1}\0 junk", 13),
      std::string("{\"a\":\0}", 7), std::string("{\"a\":\"\0\"}", 9),
      "\xef\xbb\xbf{\"bom\":1}", "\xef\xbb\xbf[]", "{\"d\":" + test::nested_arrays(1000) + "}",
      test::nested_arrays(10000), R"({"a":tru})", R"({"a":nul})", R"({"a":[1,2)",
  };
  for (const auto& body : bodies) expect_same_read(body);
}

TEST(ChartLayoutFastPathTest, WriterMatchesTheGenericWriterOnATable) {
  Json value = Json::parse(R"({"b":[1,-2,3.5,-0.0,1e300,true,null,"plain"],"a":{"中":"文","e":"\u00e9"}})");
  // The explicit length of 12 counts every byte; the control characters, quote and backslash force
  // the generic path.
  value["ctl"] = std::string("a\x01\x1f\"\\/\b\f\n\r\t\x7f", 12);
  value["key \"quoted\""] = Json::object();
  value["nul"] = std::string("\0x", 2);
  value["u"] = static_cast<std::uint64_t>(18446744073709551615ull);
  // Written as a subtraction because 9223372036854775808 alone does not fit a signed 64-bit
  // literal.
  value["i"] = static_cast<std::int64_t>(-9223372036854775807ll - 1);
  value["f"] = 0.1;
  expect_same_text(value);
  expect_same_text(Json::array());
  expect_same_text(Json::object());
  expect_same_text(Json("x"));
  // Not UTF-8: the generic writer's failure, nothing written.
  expect_same_text(Json{{"bad", std::string("\xff\xfe")}});
  // The same failure from a member name, which LayoutWriter handles in text() and not in value().
  expect_same_text(Json{{std::string("\xc0"), 1}});
}

// Random documents written with the generic writer's freedoms undone
// (white space, member order, repeats, escapes), then damaged at random.
class RandomJsonText {
 public:
  // The seed fixes the sequence, so a failing document comes up again on the next run with the
  // same library.
  explicit RandomJsonText(unsigned seed) : rng_(seed) {}
  std::string document() {
    std::string out;
    object(out, 0);
    return out;
  }
  // Applies one of five damages: erase one to three bytes, insert a NUL, overwrite a byte, insert
  // a byte, or cut the text short. The result may still be valid JSON; that is fine, as the two
  // readers only have to agree.
  std::string damaged(std::string text) {
    // pick needs at least one choice, so an empty text must not reach it.
    if (text.empty()) return text;
    std::size_t at = pick(text.size());
    switch (pick(5)) {
      case 0: text.erase(at, 1 + pick(3)); break;
      case 4: text.insert(at, 1, '\0'); break;
      // The minus one leaves out the terminating NUL of the array; NUL bytes have their own case.
      case 1: text[at] = kChars[pick(sizeof kChars - 1)]; break;
      case 2: text.insert(at, 1, kChars[pick(sizeof kChars - 1)]); break;
      default: text.resize(at); break;
    }
    return text;
  }

 private:
  // Mixes structural characters, parts of numbers and escapes, and raw bytes above 0x7F, so that
  // damage hits the UTF-8 check as well as the grammar.
  static constexpr char kChars[] = "{}[]\",:\\ u0e.-+1ax\x80\xff\xc3\xa9";
  // Gives 0 to n - 1. With n = 0 the bound would wrap around to the largest size.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  void space(std::string& out) {
    // Three of the seven entries are empty, so tokens often touch. The number given to pick must
    // follow the length of the list, here and in the two lists below.
    static constexpr const char* kSpaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += kSpaces[pick(7)];
  }
  void text(std::string& out) {
    // Names come from the same pieces as values, so documents contain empty and repeated names,
    // the marker, and the metaInfo, styles and state members on which the cleaning acts.
    static constexpr const char* kPieces[] = {"a",      "OVPine_", "metaInfo", "styles", "\\n",     "\\\"",
                                              "\\u00e9", "\\u0000", "\\/",     "中",     "\\ud83d\\ude00",
                                              "é",      "\\\\",    " ",        "\x7f",   "state"};
    out += '"';
    for (std::size_t n = pick(4); n > 0; --n) out += kPieces[pick(16)];
    out += '"';
  }
  void number(std::string& out) {
    static constexpr const char* kNumbers[] = {"0", "-0", "7", "-12", "1.5", "-0.0", "1e5", "2E-3", "1.0",
                                               "18446744073709551615", "18446744073709551616",
                                               "-9223372036854775808", "-9223372036854775809", "1e-400",
                                               "0.30000000000000004", "123456789.123456789e10"};
    out += kNumbers[pick(16)];
  }
  void value(std::string& out, int depth) {
    space(out);
    // Beyond depth 5 only the four scalar kinds are drawn, which ends the recursion. Above that,
    // objects have two chances in seven and arrays one.
    std::size_t kind = depth > 5 ? pick(4) : pick(7);
    switch (kind) {
      case 0: text(out); break;
      case 1: number(out); break;
      case 2: out += pick(2) ? "true" : "false"; break;
      case 3: out += "null"; break;
      case 4:
      case 5: object(out, depth + 1); break;
      default: {
        out += '[';
        for (std::size_t n = pick(5), i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        space(out);
        out += ']';
      }
    }
    space(out);
  }
  void object(std::string& out, int depth) {
    out += '{';
    for (std::size_t n = pick(6), i = 0; i < n; ++i) {
      if (i) out += ',';
      space(out);
      text(out);
      space(out);
      out += ':';
      value(out, depth);
    }
    space(out);
    out += '}';
  }
  std::mt19937 rng_;
};

TEST(ChartLayoutFastPathTest, ReaderAndWriterMatchTheGenericOnesOnRandomDocuments) {
  RandomJsonText gen(20261217);
  for (int i = 0; i < 3000; ++i) {
    const std::string doc = gen.document();
    expect_same_read(doc);
    expect_same_read(gen.damaged(doc));
    Json value;
    // The writer is compared only on documents the generic reader accepts, since a refusal gives
    // no value to write.
    if (user_data::parse_json_object_body(doc, value).empty()) expect_same_text(value);
    // A failed ASSERT leaves only the helper it stands in, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

// The old save path: the generic reader, the three cleanings, the generic writer.
std::string reference_saved_bytes(const std::string& body, int64_t stamp) {
  Json object;
  if (!user_data::parse_json_object_body(body, object).empty()) return {};
  Json layout = object["state"];
  drop_locked_callouts(layout);
  sanitize_chart_layout_state(layout);
  normalize_layout_metainfo(layout);
  Json doc = {{"state", layout}, {"updated_at", stamp}, {"version", 1}};
  std::string out;
  dump_json_document(doc, out);
  return out;
}

class ChartLayoutRoutesTest : public WorkspaceRoutesTest {
 protected:
  std::string error_of(const test::HttpReply& r) { return json_of(r).value("error", ""); }
};

// Follows one bucket through its states: no file, refused bodies, a cleaned save, a stored file
// with old content, and a file that cannot be read.
TEST_F(ChartLayoutRoutesTest, SaveCleansLoadKeepsCalloutsStrictReadFails) {
  const Json empty = {{"s", "ok"}, {"state", Json::object()}, {"updated_at", 0}, {"version", 1}};
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout")), empty);
  // A missing file is not a read failure, so the strict form answers with the same empty layout.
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
  std::string deep = R"({"state":)" + test::nested_arrays(10000) + "}";
  auto r = call("POST", "/user_state/chart_layout", deep);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "请求体必须是合法 JSON");

  Json locked = {{"type", "LineToolCallout"}, {"isSelectionEnabled", false}, {"userEditEnabled", false}};
  Json state = {{"chart", {{"charts", {{{"panes", {{{"sources", {locked, pine_source("a")}}}}}}}}}}};
  r = call("PUT", "/user_state/chart_layout", Json{{"state", state}, {"extra", 1}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("x-orvanta-user-state-engine"), "inproc-json-store");
  Json file = Json::parse(file_bytes(state_file("chart_layout.json")));
  // Indexing a missing member yields null, so this shows that the layout was stored under state
  // and not at the top level.
  EXPECT_EQ(file["chart"], nullptr);
  EXPECT_EQ(file["state"]["chart"]["charts"][0]["panes"][0]["sources"], Json::array());
  EXPECT_EQ(file["version"], 1);

  // A stored file keeps its callouts on load but loses Pine studies.
  put_file(state_file("chart_layout.json"),
           Json{{"state", state}, {"updated_at", 5}, {"version", "7"}}.dump());
  Json loaded = json_of(call("GET", "/user_state/chart_layout"));
  // The callout is still there because only the save path calls drop_locked_callouts.
  EXPECT_EQ(loaded["state"]["chart"]["charts"][0]["panes"][0]["sources"], Json::array({locked}));
  EXPECT_EQ(loaded["version"], 7);
  EXPECT_EQ(loaded["updated_at"], 5);

  put_file(state_file("chart_layout.json"), "not json");
  // The lenient read gives the empty layout and says the stored one could not be read.
  Json told = empty;
  told["storage_error"] = {{"code", "store_read_failed"}, {"message", std::string(user_data::kDamagedStoreLeft)}};
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout")), told);
  // The header value "true" does not select the strict form, so the damaged file is answered
  // leniently; "1" below does select it.
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout", "", {{"X-Orvanta-Sync-Read", "true"}})), told);
  r = call("GET", "/user_state/chart_layout", "", {{"X-Orvanta-Sync-Read", "1"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r), Json({{"s", "error"},
                              {"code", "local_sync_read_failed"},
                              {"bucket", "chart_session"},
                              {"message", "本机资料无法完整读取，该项云同步暂缓；原文件未改动"}}));
  // Valid JSON with odd members is not damage: the strict form accepts the null state as {}, reads
  // "7" as 7 and replaces the fractional updated_at by 0.
  put_file(state_file("chart_layout.json"), R"({"version":"7","updated_at":1.5,"state":null})");
  EXPECT_EQ(json_of(call("GET", "/user_state/chart_layout", "", {{"X-Orvanta-Sync-Read", "1"}})),
            (Json{{"s", "ok"}, {"state", Json::object()}, {"updated_at", 0}, {"version", 7}}));
}

// The normaliser adds levels under each metadata object: a layout the body
// reader takes may come out deeper than the store's reader takes. Such a save
// is refused like a body nested past the cap, and the saved layout stays
// readable; a file that the reader cannot take is kept aside before a save.
TEST_F(ChartLayoutRoutesTest, SavesTheReaderCouldNotReadBackAreRefused) {
  const Json saved = {{"panes", {{{"id", "kept"}}}}};
  ASSERT_EQ(call("PUT", "/user_state/chart_layout", Json{{"state", saved}}.dump()).status, 200);
  const std::string before = file_bytes(state_file("chart_layout.json"));
  // Root, state and 994 arrays: the plot object stands at the reader's 1,000
  // levels, and the default styles the normaliser adds go one deeper.
  const std::string study = R"({"metaInfo":{"plots":[{"id":"p","type":"line"}]}})";
  const std::string deep = R"({"state":{"x":)" + test::nested_arrays(994, study) + "}}";
  // Proves that the body itself is within the limit, so the 400 below comes from the levels added
  // by the normaliser.
  ASSERT_TRUE(json_fits_depth(deep, 0));
  auto r = call("PUT", "/user_state/chart_layout", deep);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(error_of(r), user_data::kBodyNotJson);
  // The refused save must leave the earlier file byte for byte as it was.
  EXPECT_EQ(file_bytes(state_file("chart_layout.json")), before);
  for (const char* strict : {"0", "1"}) {
    r = call("GET", "/user_state/chart_layout", "", {{"X-Orvanta-Sync-Read", strict}});
    ASSERT_EQ(r.status, 200) << strict << r.body;
    EXPECT_EQ(json_of(r)["state"], saved) << strict;
  }
  // One level less fits, normalised and all.
  const std::string fits = R"({"state":{"x":)" + test::nested_arrays(993, study) + "}}";
  ASSERT_EQ(call("PUT", "/user_state/chart_layout", fits).status, 200);
  EXPECT_TRUE(json_fits_depth(file_bytes(state_file("chart_layout.json")), 0));

  // A file past the reader's depth that some other writer left is kept aside.
  const std::string unreadable = R"({"state":{"x":)" + test::nested_arrays(1000) + "},\"version\":1}";
  put_file(state_file("chart_layout.json"), unreadable);
  ASSERT_EQ(call("PUT", "/user_state/chart_layout", Json{{"state", saved}}.dump()).status, 200);
  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(state_file("chart_layout.json").parent_path()))
    if (e.path().filename().string().starts_with("chart_layout.corrupt-")) kept.push_back(file_bytes(e.path()));
  // Exactly one file is set aside, with the original bytes; the save itself still succeeds.
  EXPECT_EQ(kept, std::vector<std::string>{unreadable});
}

// Saved file bytes equal the old path's for the same body: a table of layouts
// and random ones (Pine studies, locked callouts, styles, escapes, repeats).
TEST_F(ChartLayoutRoutesTest, SavedBytesEqualTheGenericPath) {
  // This study must survive with p1 and p2 but without stale, and its title holds a quote and a
  // newline, so the cleaning and the escaping meet in one body.
  Json study = {{"type", "Study"},
                {"id", "s1"},
                {"metaInfo", {{"plots", {{{"id", "p2"}, {"type", "line"}}}}, {"styles", {{"p1", Json::object()}}}}},
                {"state", {{"styles", {{"p1", 1}, {"p2", 2}, {"stale", 3}}}, {"title", "量 \"x\"\n"}}}};
  Json locked = {{"type", "LineToolCallout"}, {"isSelectionEnabled", false}, {"userEditEnabled", false}};
  Json pane = {{"sources", {pine_source("a"), study, locked, pine_source(nullptr)}},
               {"leftAxisesState", {{{"sources", {"a", "s1", 3}}}}}};
  std::vector<std::string> bodies = {
      R"({"state":{}})",
      Json{{"state", {{"chart", {{"charts", {{{"panes", {pane}}}}}}}, {"studyMetaInfoMap", {{"OVPine_x", 1}, {"k", 2}}}}}}
          .dump(),
      R"({"extra":[1,2],"state":{"b":1.0,"a":-0.0,"b":{"z":"\u00e9\ud83d\ude00","y":18446744073709551616}}})",
      "{\"state\":{\"chartStyle\":{\"studiesOverrides\":{\"OVPine_a\":1,\"x\":\"\\u0001\"}},\"n\":[1e-400,7]}}",
  };
  // Each random document is an object, so it is accepted as a state. The fixed seed gives the same
  // twenty on each run.
  RandomJsonText gen(7);
  for (int i = 0; i < 20; ++i) bodies.push_back("{\"state\":" + gen.document() + "}");
  for (const auto& body : bodies) {
    auto r = call("PUT", "/user_state/chart_layout", body);
    ASSERT_EQ(r.status, 200) << body << r.body;
    // The save time differs from run to run, so the expected bytes are built with the stamp from
    // the reply. This also checks that the reply and the file carry the same one.
    const int64_t stamp = json_of(r)["updated_at"].get<int64_t>();
    EXPECT_EQ(file_bytes(state_file("chart_layout.json")), reference_saved_bytes(body, stamp)) << body;
  }
}

}  // namespace
}  // namespace orv::workspace
