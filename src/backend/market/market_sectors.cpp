/*
 * Answers the sector list from a local package file and falls back to the sidecar. The handler
 * reads and renders the file on the blocking pool, then, back in the coroutine, either sends the
 * finished body or forwards the request. The body is written by hand, so its members must be
 * appended in byte order.
 */
#include "backend/market/market_sectors.hpp"

#include <nlohmann/json.hpp>

#include "backend/core/proxy.hpp"
#include "backend/core/state.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_data/json_members.hpp"
#include "json_value.hpp"
#include "platform/async_runtime.hpp"

namespace orv::market {

std::string market_sectors_body(const Package& package) {
  std::string out = "{\"data\":[";
  bool lead = true;
  for (const UniverseRow& row : package.selected_rows()) {
    if (!lead) out += ',';
    lead = false;
    // The replace handler substitutes invalid UTF-8 in a row; the default one would throw and lose
    // the whole reply.
    out += row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  out += "],";
  market_data::append_text_member(out, "data_version", package.data_version.value_or("unknown"));
  market_data::append_text_member(out, "error", "");
  market_data::append_text_member(out, "meta_ts",
                                  package.updated_at ? *package.updated_at : package.meta_ts.value_or(""));
  out += "\"s\":\"ok\",";
  market_data::append_text_member(out, "source", "client_cache");
  out += "\"stale\":false}";
  return out;
}

Task<http::Response> market_sectors_handler(AppState& state, std::optional<std::string> force) {
  if (force && *force == "1") co_return co_await proxy_sidecar_get(state, "/market/sectors?force=1");
  std::optional<std::string> body;
  // The lambda fills `body` by reference, which holds because the coroutine frame keeps it alive
  // until the awaited work is done.
  co_await run_blocking([&] {
    try {
      const auto candidates = market_package_candidate_paths({state.runtime.app_data_dir, state.runtime.resource_dir},
                                                             "sector-metadata.json.gz");
      auto package = read_market_package_file(candidates);
      if (package) body = market_sectors_body(*package);
    } catch (...) {
      body.reset();  // a task failure: the sidecar answers
    }
  });
  if (!body) co_return co_await proxy_sidecar_get(state, "/market/sectors");
  co_return market_json_response(200, std::move(*body));
}

}  // namespace orv::market
