// The chart's datafeed configuration (GET /config), built from the market
// routes' symbol search configuration document (market_data/symbol_search_documents).
#pragma once

#include <string>
#include <string_view>

namespace orv::diagnostics {

// The /config body: the eight feature flags, the offered resolutions and
// copies of the document's `symbols_types` and `exchanges` (null when absent),
// members in ascending key order. Built once for the process.
const std::string& datafeed_config_body();

}  // namespace orv::diagnostics
