// Completion of an indicator's metainfo (its inputs, plots and plot styles):
// missing input ids and names and style titles are filled in, the three
// runtime plots are hidden with fixed default styles, colorer plots lose their
// style entries, and every other plot gets a style and a default style when it
// has none. Never fails: a value that is not an object comes back unchanged.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orv::indicators {

// Normalises `metainfo` in place.
void normalize_indicator_metainfo(nlohmann::json& metainfo);

// True for the twelve colour-plot types ("colorer", "bg_colorer", ...).
bool is_color_plot_type(std::string_view type);
// "Runtime Range Min" / "Runtime Range Max" for the two range plot ids, else none.
std::optional<std::string_view> runtime_range_title(std::string_view plot_id);

}  // namespace orv::indicators
