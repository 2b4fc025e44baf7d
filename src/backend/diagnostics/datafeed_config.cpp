/*
 * Serializes the chart's datafeed settings to a cached JSON string, joining fixed flags and
 * resolutions with two members of the symbol search document.
 */
#include "backend/diagnostics/datafeed_config.hpp"

#include <nlohmann/json.hpp>

#include "backend/market_data/symbol_search_documents.hpp"

namespace orv::diagnostics {

const std::string& datafeed_config_body() {
  // Static initialization is thread-safe; if parsing throws, nothing is cached and the next call
  // tries again.
  static const std::string body = [] {
    const nlohmann::json doc = nlohmann::json::parse(market::symbol_search_config_text());
    nlohmann::json out = nlohmann::json::object();
    out["supports_search"] = true;
    out["supports_screening"] = false;
    out["supports_signal_batches"] = true;
    out["supports_wave_batches"] = false;
    out["supports_group_request"] = false;
    out["supports_marks"] = false;
    out["supports_timescale_marks"] = false;
    out["supports_time"] = true;
    out["supported_resolutions"] = {"1", "5", "15", "30", "60", "1D", "1W", "1M"};
    // Indexing a const json object with an absent key is undefined behaviour, hence the contains
    // test.
    out["symbols_types"] = doc.contains("symbols_types") ? doc["symbols_types"] : nlohmann::json();
    out["exchanges"] = doc.contains("exchanges") ? doc["exchanges"] : nlohmann::json();
    return out.dump();
  }();
  return body;
}

}  // namespace orv::diagnostics
