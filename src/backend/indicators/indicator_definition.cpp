/*
 * Turns a submitted indicator definition into the store's shape and fills the gaps in its
 * metainfo. normalize_indicator_definition checks the required members, then sends the metainfo
 * through normalize_indicator_metainfo and the constructor text through replace_legacy_bar_time.
 * The metainfo pass first repairs entries that exist and afterwards adds entries for plots without
 * one, so its step order decides which values a plot ends up with. The functions keep no state
 * between calls.
 */
#include "backend/indicators/indicator_definition.hpp"

#include <array>

#include "backend/user_data/user_state_store.hpp"

namespace orv::indicators {

namespace {

using nlohmann::json;

// The chart-side barTime function: the legacy text extrapolated future bar
// times from the two latest bars; the current one answers 0 after the last bar.
constexpr std::string_view kLegacyBarTime =
    R"BT(barTime: function(barIdx) { var b = Math.round(Number(barIdx)); if (!Number.isFinite(b)) return 0; if (b > 1e7) return b > 1e11 ? Math.floor(b / 1000) : b; var cur = this.barIndex(); var off = cur - b; if (off >= 0) { var t = Number(this.sourceHistory("time", off)); if (!Number.isFinite(t) || t <= 0) return 0; return t > 1e11 ? Math.floor(t / 1000) : t; } var t0 = Number(this.sourceHistory("time", 0)); var t1 = Number(this.sourceHistory("time", 1)); if (Number.isFinite(t0) && Number.isFinite(t1) && t0 > t1) { var ft = t0 + (b - cur) * (t0 - t1); return ft > 1e11 ? Math.floor(ft / 1000) : ft; } return 0; })BT";
// With the current bar at 100, asking for bar 103 gives off = -3 and so 0. The legacy text
// answered t0 + 3 * (t0 - t1), a time for a bar that does not exist yet.
constexpr std::string_view kCurrentBarTime =
    R"BT(barTime: function(barIdx) { var b = Math.round(Number(barIdx)); if (!Number.isFinite(b)) return 0; if (b > 1e7) return b > 1e11 ? Math.floor(b / 1000) : b; var cur = this.barIndex(); var off = cur - b; if (off < 0) return 0; var t = Number(this.sourceHistory("time", off)); if (!Number.isFinite(t) || t <= 0) return 0; return t > 1e11 ? Math.floor(t / 1000) : t; })BT";

constexpr std::string_view kRuntimeDriver = "plot_runtime_driver";
constexpr std::string_view kRuntimeRangeMin = "plot_runtime_range_min";
constexpr std::string_view kRuntimeRangeMax = "plot_runtime_range_max";

// Covers all three runtime plots, while runtime_range_title leaves out the driver. The difference
// matters below: the driver is hidden like the range plots but does not get their black, fully
// transparent defaults.
std::optional<std::string_view> definition_runtime_title(std::string_view id) {
  if (id == kRuntimeDriver) return std::string_view("Runtime Driver");
  return runtime_range_title(id);
}

// The trimmed text of a string member when it is not blank.
std::optional<std::string> definition_trimmed(const json& object, std::string_view key) {
  const std::string* s = user_data::string_member(object, key);
  if (!s) return std::nullopt;
  std::string_view t = user_data::trim_unicode(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A plot without a string type counts as "line", so it also receives the line defaults further
// down.
std::string definition_plot_type(const json& plot) {
  const std::string* t = plot.is_object() ? user_data::string_member(plot, "type") : nullptr;
  return t ? *t : std::string("line");
}

void definition_ensure_object(json& parent, const char* key) {
  auto it = parent.find(key);
  // A value of the wrong kind is overwritten: "styles": 3 becomes {}. Indexing a number by key
  // would otherwise throw.
  if (it == parent.end() || !it->is_object()) parent[key] = json::object();
}

}  // namespace

// "text_colorer" is not in this list, although colorer_plot_ids treats it like "colorer"; the two
// checks are not interchangeable.
bool is_color_plot_type(std::string_view type) {
  static constexpr std::array<std::string_view, 12> kTypes = {
      "colorer",      "bg_colorer",     "up_colorer",     "BarColorer",        "bar_colorer",
      "TextColorer",  "ohlc_colorer",   "wick_colorer",   "down_colorer",      "border_colorer",
      "CandleWickColorer", "CandleBorderColorer"};
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

std::optional<std::string_view> runtime_range_title(std::string_view plot_id) {
  if (plot_id == kRuntimeRangeMin) return std::string_view("Runtime Range Min");
  if (plot_id == kRuntimeRangeMax) return std::string_view("Runtime Range Max");
  return std::nullopt;
}

std::vector<std::string> colorer_plot_ids(const json& plots) {
  std::vector<std::string> out;
  if (!plots.is_array()) return out;
  for (const auto& plot : plots) {
    if (!plot.is_object()) continue;
    const std::string type = definition_plot_type(plot);
    if (type != "colorer" && type != "text_colorer") continue;
    // The id is returned untrimmed because the caller uses it to erase style keys, which must
    // match exactly.
    if (const std::string* id = user_data::string_member(plot, "id")) out.push_back(*id);
  }
  return out;
}

std::string replace_legacy_bar_time(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  std::size_t at = 0;
  while (true) {
    // The match is exact to the byte, so a copy with one changed blank stays as it is. The search
    // runs over source, not over out, so inserted text is not scanned again.
    std::size_t hit = source.find(kLegacyBarTime, at);
    if (hit == std::string_view::npos) break;
    out.append(source.substr(at, hit - at));
    out.append(kCurrentBarTime);
    at = hit + kLegacyBarTime.size();
  }
  // Appends what follows the last match, or the whole text if there was none.
  out.append(source.substr(at));
  return std::string(user_data::trim_unicode(out));
}

json normalize_indicator_metainfo(json meta) {
  if (!meta.is_object()) return meta;

  // 1. Input ids and names.
  if (auto inputs = meta.find("inputs"); inputs != meta.end() && inputs->is_array()) {
    std::size_t n = 0;
    for (auto& input : *inputs) {
      // Counted before the type check, so the number is the position in the array. In [5, {}] the
      // object becomes "input2", not "input1".
      ++n;
      if (!input.is_object()) continue;
      const std::string fallback = "input" + std::to_string(n);
      // The id is filled first because the name falls back to it. An id that is not a string, such
      // as 7, stays as it is and the name then takes the positional fallback.
      if (!input.contains("id")) input["id"] = fallback;
      if (!definition_trimmed(input, "name")) input["name"] = definition_trimmed(input, "id").value_or(fallback);
    }
  }

  // 2. Style titles; runtime plots hidden.
  if (auto styles = meta.find("styles"); styles != meta.end() && styles->is_object()) {
    for (auto it = styles->begin(); it != styles->end(); ++it) {
      if (!it->is_object()) continue;
      auto runtime = definition_runtime_title(it.key());
      if (!definition_trimmed(*it, "title")) (*it)["title"] = runtime ? std::string(*runtime) : it.key();
      // Set even when the style brought its own title or "isHidden": false; a custom title
      // survives, visibility does not.
      if (runtime) (*it)["isHidden"] = true;
    }
  }

  // 3. Fixed default styles of the runtime plots that have one.
  if (auto defaults = meta.find("defaults"); defaults != meta.end() && defaults->is_object()) {
    // Only entries already present are changed. A driver entry first created in step 5 therefore
    // keeps the general values, such as display 15, until the metainfo is normalised again and
    // gets 14 here.
    if (auto ds = defaults->find("styles"); ds != defaults->end() && ds->is_object()) {
      if (auto d = ds->find(kRuntimeDriver); d != ds->end() && d->is_object()) {
        (*d)["visible"] = true;
        (*d)["display"] = 14;
        (*d)["transparency"] = 99;
        (*d)["trackPrice"] = false;
        (*d)["joinPoints"] = false;
        (*d)["plottype"] = "line";
        // Colour, line width and line style are only filled in for the driver, so chosen values
        // stay. The range plots below have these overwritten as well.
        if (!d->contains("color")) (*d)["color"] = "#FFFFFF";
        if (!d->contains("linewidth")) (*d)["linewidth"] = 1;
        if (!d->contains("linestyle")) (*d)["linestyle"] = 0;
      }
      for (auto id : {kRuntimeRangeMin, kRuntimeRangeMax}) {
        auto r = ds->find(id);
        if (r == ds->end() || !r->is_object()) continue;
        (*r)["visible"] = true;
        (*r)["display"] = 1;
        (*r)["transparency"] = 100;
        (*r)["color"] = "#000000";
        (*r)["linewidth"] = 1;
        (*r)["linestyle"] = 0;
        (*r)["trackPrice"] = false;
        (*r)["joinPoints"] = false;
        (*r)["plottype"] = "line";
      }
    }
  }

  // 4-5. A style and a default style for every plot that lacks one.
  auto plots_it = meta.find("plots");
  // Without plots nothing is added, so a metainfo without styles or defaults comes back without
  // them.
  if (plots_it == meta.end() || !plots_it->is_array() || plots_it->empty()) return meta;
  const json plots = *plots_it;
  definition_ensure_object(meta, "styles");
  definition_ensure_object(meta, "defaults");
  definition_ensure_object(meta["defaults"], "styles");
  // These references are taken only after all three objects exist, since definition_ensure_object
  // may replace the value they would point to.
  json& styles = meta["styles"];
  json& default_styles = meta["defaults"]["styles"];
  // Removes old entries of colorer plots. The facts list below skips the same two types, so the
  // entries are not added again.
  for (const auto& id : colorer_plot_ids(plots)) {
    styles.erase(id);
    default_styles.erase(id);
  }
  struct PlotFacts {
    std::string id, type;
  };
  std::vector<PlotFacts> facts;
  for (const auto& plot : plots) {
    if (!plot.is_object()) continue;
    // The trimmed id becomes the style key, and a plot with a blank or non-string id gets no style
    // at all.
    auto id = definition_trimmed(plot, "id");
    if (!id) continue;
    std::string type = definition_plot_type(plot);
    if (type == "colorer" || type == "text_colorer") continue;
    facts.push_back({*id, std::move(type)});
  }
  for (const auto& p : facts) {
    // An existing style is left alone even if it is incomplete. For two plots with the same id the
    // first one decides, as the second finds its entry already there.
    if (styles.contains(p.id)) continue;
    auto runtime = definition_runtime_title(p.id);
    json style = {{"title", runtime ? std::string(*runtime) : p.id},
                  {"histogramBase", 0},
                  {"joinPoints", false},
                  {"isHidden", runtime ? true : is_color_plot_type(p.type)}};
    if (p.type == "chars") style["plottype"] = "cross";
    if (p.type == "shapes") style["plottype"] = "shape_circle";
    styles[p.id] = std::move(style);
  }
  for (const auto& p : facts) {
    if (default_styles.contains(p.id)) continue;
    const bool range = runtime_range_title(p.id).has_value();
    const bool colour = is_color_plot_type(p.type);
    // Colour is tested before range for display. A "bg_colorer" plot gets display 0 and visible
    // false, a range plot of type "line" gets 1 with transparency 100, and an ordinary plot gets
    // 15 with transparency 0.
    json d = {{"color", range ? "#000000" : "#2962FF"},
              {"display", colour ? 0 : range ? 1 : 15},
              {"transparency", range ? 100 : 0},
              {"visible", !colour}};
    if (p.type == "chars") {
      d["plottype"] = "cross";
      d["location"] = "AboveBar";
    } else if (p.type == "shapes") {
      d["plottype"] = "shape_circle";
      d["location"] = "AboveBar";
    } else if (p.type == "line") {
      d["linestyle"] = 0;
      d["linewidth"] = 1;
      d["plottype"] = "line";
      d["trackPrice"] = false;
      d["joinPoints"] = false;
    }
    default_styles[p.id] = std::move(d);
  }
  return meta;
}

std::optional<json> normalize_indicator_definition(const json& def) {
  if (!def.is_object()) return std::nullopt;
  auto name = definition_trimmed(def, "name");
  auto meta = def.find("metainfo");
  auto ctor = definition_trimmed(def, "constructor_source");
  if (!name || meta == def.end() || !meta->is_object() || !ctor) return std::nullopt;
  // Built from an empty object, so members not copied below, updated_at among them, are dropped.
  json out = json::object();
  out["name"] = *name;
  out["metainfo"] = normalize_indicator_metainfo(*meta);
  out["constructor_source"] = replace_legacy_bar_time(*ctor);
  // The source is tested for blankness but copied untrimmed, so its leading and trailing
  // whitespace survives, unlike the members in the next loop.
  if (const std::string* source = user_data::string_member(def, "source"))
    if (!user_data::trim_unicode(*source).empty()) out["source"] = *source;
  // Optional members of the wrong type or with blank text are left out silently; only the required
  // members can refuse a definition.
  for (const char* key : {"package_name", "package_role", "graphics_mode", "transpiler_version", "replay_policy"})
    if (auto v = definition_trimmed(def, key)) out[key] = *v;
  if (auto w = def.find("semantic_warnings"); w != def.end() && w->is_array()) out["semantic_warnings"] = *w;
  for (const char* key : {"native_graphics", "study_graphics"})
    if (auto g = def.find(key); g != def.end() && g->is_object()) out[key] = *g;
  return out;
}

}  // namespace orv::indicators
