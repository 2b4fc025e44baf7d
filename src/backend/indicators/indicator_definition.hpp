// Custom indicator definitions in the one shape the store keeps and the page
// reads: the definition normaliser (name, metainfo, constructor source and the
// optional descriptive members) and the metainfo normaliser (input ids and
// names, style titles, the three runtime plots hidden with fixed default
// styles, colorer plots without styles, a style and default style for every
// other plot). The chart-state store of the workspace runs the metainfo
// normaliser on stored layouts too. Pure; neither reports an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::indicators {

// The normalised definition, or none for a non-object, a blank or non-string
// `name`, a non-object `metainfo` or a blank or non-string `constructor_source`.
std::optional<nlohmann::json> normalize_indicator_definition(const nlohmann::json& definition);

// `metainfo` completed (a non-object comes back unchanged). Removes only the
// style entries of colorer plots.
nlohmann::json normalize_indicator_metainfo(nlohmann::json metainfo);

// Every occurrence of the legacy barTime function text replaced by the
// current one, then trimmed.
std::string replace_legacy_bar_time(std::string_view source);

// True for the twelve colour-carrying plot types (exact comparison).
bool is_color_plot_type(std::string_view type);
// The title of plot_runtime_range_min / _max, else none.
std::optional<std::string_view> runtime_range_title(std::string_view plot_id);
// The `id` strings (unchanged) of the plots typed "colorer" or "text_colorer".
std::vector<std::string> colorer_plot_ids(const nlohmann::json& plots);

}  // namespace orv::indicators
