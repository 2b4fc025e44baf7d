/*
 * Completes an indicator's JSON description in place, working from the values already there
 * towards the ones that must be created. Inputs, style titles and runtime default styles are
 * handled first and touch only entries that exist. The plot list then drives the rest: style
 * entries of colorer plots are removed, and two passes over the same list add what is missing,
 * first to the styles and then to the default styles. Small helpers supply trimmed text, member
 * lookup and the runtime plot titles, and a blank string counts as missing wherever text is
 * trimmed.
 */
#include "backend/workspace/indicator_metainfo.hpp"

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/user_data/user_state_store.hpp"

namespace orv::indicators {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kMetaDriver = "plot_runtime_driver";
constexpr std::string_view kMetaRangeMin = "plot_runtime_range_min";
constexpr std::string_view kMetaRangeMax = "plot_runtime_range_max";

bool meta_is_runtime(std::string_view id) { return id == kMetaDriver || id == kMetaRangeMin || id == kMetaRangeMax; }
bool meta_is_range(std::string_view id) { return id == kMetaRangeMin || id == kMetaRangeMax; }

std::string_view meta_runtime_title(std::string_view id) {
  if (id == kMetaDriver) return "Runtime Driver";
  if (auto t = runtime_range_title(id)) return *t;
  return {};
}

// The trimmed text of a string with something left after trimming.
std::optional<std::string> meta_trimmed(const Json* v) {
  // The trimmed view points into the JSON string itself, so the result is copied out before the
  // caller changes the object.
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view t = user_data::trim_unicode(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

const Json* meta_member(const Json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

Json& meta_object_member(Json& o, const char* name) {
  // Indexing inserts a null when the member is absent, so absent and wrongly typed members both
  // end up as an empty object; a non-object value is discarded.
  Json& m = o[name];
  if (!m.is_object()) m = Json::object();
  return m;
}

}  // namespace

bool is_color_plot_type(std::string_view type) {
  // The match is exact and case-sensitive: "TextColorer" is listed, "text_colorer" is not and
  // gives false.
  static constexpr std::array<std::string_view, 12> kTypes = {
      "colorer",      "bg_colorer",    "up_colorer",   "BarColorer",   "bar_colorer",       "TextColorer",
      "ohlc_colorer", "wick_colorer",  "down_colorer", "border_colorer", "CandleWickColorer", "CandleBorderColorer"};
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

std::optional<std::string_view> runtime_range_title(std::string_view plot_id) {
  if (plot_id == kMetaRangeMin) return "Runtime Range Min";
  if (plot_id == kMetaRangeMax) return "Runtime Range Max";
  return std::nullopt;
}

void normalize_indicator_metainfo(Json& meta) {
  if (!meta.is_object()) return;
  // 1. Inputs.
  if (auto it = meta.find("inputs"); it != meta.end() && it->is_array()) {
    std::size_t n = 0;
    for (Json& input : *it) {
      // Counted before the object check, so the number is the 1-based position in the array: in
      // [5, {}] the second element becomes "input2".
      ++n;
      if (!input.is_object()) continue;
      // Only an absent id is filled. A blank or null one stays, and the name below then falls back
      // to the position.
      if (!input.contains("id")) input["id"] = "input" + std::to_string(n);
      if (!meta_trimmed(meta_member(input, "name"))) {
        auto id = meta_trimmed(meta_member(input, "id"));
        input["name"] = id ? *id : "input" + std::to_string(n);
      }
    }
  }
  // 2. Style titles.
  if (auto it = meta.find("styles"); it != meta.end() && it->is_object()) {
    for (auto& [key, style] : it->items()) {
      if (!style.is_object()) continue;
      if (!meta_trimmed(meta_member(style, "title"))) {
        style["title"] = meta_is_runtime(key) ? std::string(meta_runtime_title(key)) : key;
      }
      // Set even when the style already carries another value, unlike the title, which is kept if
      // it has text.
      if (meta_is_runtime(key)) style["isHidden"] = true;
    }
  }
  // 3. Runtime default styles (existing entries only).
  if (auto d = meta.find("defaults"); d != meta.end() && d->is_object()) {
    if (auto s = d->find("styles"); s != d->end() && s->is_object()) {
      if (auto e = s->find(kMetaDriver); e != s->end() && e->is_object()) {
        Json& x = *e;
        x["visible"] = true;
        x["display"] = 14;
        x["transparency"] = 99;
        x["trackPrice"] = false;
        x["joinPoints"] = false;
        x["plottype"] = "line";
        // Colour, width and line style of the driver survive if present; the range plots below
        // have theirs overwritten.
        if (!x.contains("color")) x["color"] = "#FFFFFF";
        if (!x.contains("linewidth")) x["linewidth"] = 1;
        if (!x.contains("linestyle")) x["linestyle"] = 0;
      }
      for (std::string_view id : {kMetaRangeMin, kMetaRangeMax}) {
        if (auto e = s->find(id); e != s->end() && e->is_object()) {
          Json& x = *e;
          x["visible"] = true;
          x["display"] = 1;
          x["transparency"] = 100;
          x["color"] = "#000000";
          x["linewidth"] = 1;
          x["linestyle"] = 0;
          x["trackPrice"] = false;
          x["joinPoints"] = false;
          x["plottype"] = "line";
        }
      }
    }
  }
  // 4 and 5. Plot styles and default styles.
  auto plots_it = meta.find("plots");
  // Leaving here keeps a description without plots from gaining empty "styles" and "defaults"
  // objects.
  if (plots_it == meta.end() || !plots_it->is_array() || plots_it->empty()) return;
  const Json& plots = *plots_it;  // object members live in a std::map: the reference stays valid
  Json& styles = meta_object_member(meta, "styles");
  Json& defaults = meta_object_member(meta, "defaults");
  Json& default_styles = meta_object_member(defaults, "styles");
  for (const Json& plot : plots) {
    if (!plot.is_object()) continue;
    const Json* type = meta_member(plot, "type");
    const Json* id = meta_member(plot, "id");
    // Removal runs over the whole list before anything is added, so an ordinary plot sharing a
    // colorer's id still gets a fresh entry afterwards.
    if (type && type->is_string() && (*type == "colorer" || *type == "text_colorer") && id && id->is_string()) {
      styles.erase(id->get_ref<const std::string&>());
      default_styles.erase(id->get_ref<const std::string&>());
    }
  }
  // Each pass tests only its own target, so a plot with a style but no default style gains just
  // the latter.
  for (int pass = 0; pass < 2; ++pass) {
    Json& target = pass == 0 ? styles : default_styles;
    for (const Json& plot : plots) {
      if (!plot.is_object()) continue;
      auto id = meta_trimmed(meta_member(plot, "id"));
      if (!id) continue;
      const Json* type_v = meta_member(plot, "type");
      // A missing or non-string type is treated as "line" and so receives the line fields too.
      std::string type = type_v && type_v->is_string() ? type_v->get<std::string>() : "line";
      // Existing entries are left untouched, and among plots with the same trimmed id the first
      // one decides the entry.
      if (type == "colorer" || type == "text_colorer" || target.contains(*id)) continue;
      const bool color = is_color_plot_type(type);
      Json entry = Json::object();
      if (pass == 0) {
        entry["title"] = meta_is_runtime(*id) ? std::string(meta_runtime_title(*id)) : *id;
        entry["histogramBase"] = 0;
        entry["joinPoints"] = false;
        entry["isHidden"] = meta_is_runtime(*id) ? true : color;
        if (type == "chars") entry["plottype"] = "cross";
        if (type == "shapes") entry["plottype"] = "shape_circle";
      } else {
        entry["color"] = meta_is_range(*id) ? "#000000" : "#2962FF";
        // The colour test comes first: a colour plot gets 0 even under a range id, a range plot 1,
        // others 15.
        entry["display"] = color ? 0 : meta_is_range(*id) ? 1 : 15;
        entry["transparency"] = meta_is_range(*id) ? 100 : 0;
        entry["visible"] = !color;
        if (type == "chars") {
          entry["plottype"] = "cross";
          entry["location"] = "AboveBar";
        } else if (type == "shapes") {
          entry["plottype"] = "shape_circle";
          entry["location"] = "AboveBar";
        } else if (type == "line") {
          entry["linestyle"] = 0;
          entry["linewidth"] = 1;
          entry["plottype"] = "line";
          entry["trackPrice"] = false;
          entry["joinPoints"] = false;
        }
      }
      target[*id] = std::move(entry);
    }
  }
}

}  // namespace orv::indicators
