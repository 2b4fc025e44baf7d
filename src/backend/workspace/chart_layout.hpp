// The chart layout bucket, user_state/chart_layout.json: the chart library's
// whole saved layout under `state`, with `updated_at` and `version` 1.
//
// Every layout is cleaned: a save drops locked callout drawings; save and load
// remove the custom Pine studies (marker "OVPine_") with everything that points
// at them, and normalise every indicator metainfo, pruning the style entries it
// no longer declares. The cleaning edits the parsed tree in place. The load has
// a strict form (X-Orvanta-Sync-Read: 1) that reports an unreadable file as the
// sync-read failure of bucket "chart_session".
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv::workspace {

inline constexpr std::size_t kChartLayoutLimit = 134217728;

// True when `value` is or holds a string or a member name containing "OVPine_".
bool value_mentions_pine(const nlohmann::json& value);
// True for a source object (not the main series) whose metaInfo or metainfo
// mentions the marker.
bool is_pine_study_source(const nlohmann::json& source);
// Removes locked callouts (both selection and editing off) from state.chart.charts[].panes[].sources.
void drop_locked_callouts(nlohmann::json& state);
// Removes Pine studies and their axis references from one layout object.
void sanitize_layout_pine_studies(nlohmann::json& value);
// Runs the above on `chart` and on the state, then cleans chartStyle.studiesOverrides.
void sanitize_chart_layout_state(nlohmann::json& state);
// Normalises every metaInfo/metainfo object and prunes state.styles to it.
void normalize_layout_metainfo(nlohmann::json& value);
// The GET reply {"s","state","updated_at","version"} of a stored envelope.
nlohmann::json chart_layout_reply(const nlohmann::json& stored);

// Reads a request body as user_data::parse_json_object_body does (the same
// value, number kinds included, and the same refusal text), with the engine's
// reader: the body is tokenised once and the strings are copied once.
std::string read_layout_body(std::string&& body, nlohmann::json& out);
// Appends to `out` the bytes dump_json_document gives for `value`, copying
// strings with nothing to escape as they are. Returns the empty string, or the
// writer's message.
std::string write_layout_text(const nlohmann::json& value, std::string& out);

// PUT and POST /user_state/chart_layout with the body bytes.
Task<http::Response> save_chart_layout(AppStateHandle state, std::string body);
// GET /user_state/chart_layout; `strict` for the sync read.
Task<http::Response> get_chart_layout(AppStateHandle state, bool strict);

}  // namespace orv::workspace
