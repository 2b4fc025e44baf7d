// GET /market/sectors: the sector metadata list of the market package file
// "sector-metadata.json.gz", answered from the file and handed to the Python
// sidecar when the file cannot serve (or when the page forces a refresh).
// No cache: every request reads the file again (on the blocking pool).
#pragma once

#include <optional>
#include <string>

#include "backend/market_packages/market_universe.hpp"
#include "platform/http_message.hpp"

namespace orv {
struct AppState;
}

namespace orv::market {

// The reply body of a read package: `s` "ok", `data_version` (else
// "unknown"), `meta_ts` (`updated_at`, else `meta_ts`, else ""), `source`
// "client_cache", `stale` false, `error` "", and `data`: the rows (`rows`
// before `data`, else none) with all their members. Members in byte order.
std::string market_sectors_body(const Package& package);

// The route for the read query member `force`: exactly "1" gives the
// sidecar's reply to /market/sectors?force=1 without reading the file; else
// the file's reply (200), or the sidecar's reply to /market/sectors when no
// candidate file exists or the first one cannot be read.
Task<http::Response> market_sectors_handler(AppState& state, std::optional<std::string> force);

}  // namespace orv::market
