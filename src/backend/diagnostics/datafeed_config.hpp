// The chart's datafeed configuration (GET /config) and the symbol search
// configuration document it copies from, which the market routes' symbol
// search reads as well.
#pragma once

#include <string>
#include <string_view>

namespace orv::diagnostics {

// The built-in symbol search configuration: one JSON object with the members
// `symbols_types` (11 types), `exchanges` (55 filters) and
// `popular_index_symbols` (50 index codes), in that order. Always parses.
std::string_view symbol_search_config_text();

// The /config body: the eight feature flags, the offered resolutions and
// copies of the document's `symbols_types` and `exchanges` (null when absent),
// members in ascending key order. Built once for the process.
const std::string& datafeed_config_body();

}  // namespace orv::diagnostics
