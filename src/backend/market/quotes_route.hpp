// GET /quotes: the quotes of a symbol list, one UDF quotes entry per symbol in
// request order, from the source that serves each kind. Mainland futures and
// the other symbols are split and run concurrently ("mixed-futures-snapshot");
// inside each part HK index futures go to the market router and the rest to
// the sidecar's live quotes (when every symbol is live) or the disk snapshot.
// A stale or missing snapshot nudges the snapshot worker through the demand
// gate, and a foreground request waits up to 12 x 250 ms (on the market task
// clock) for a fresh one before it answers the fallback payload.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "backend/market/quote_symbols.hpp"
#include "platform/http_message.hpp"

namespace orv::market {

// Times the foreground wait polls the snapshot, and the pause before each poll.
inline constexpr int kQuoteSnapshotRetries = 12;
inline constexpr long long kQuoteSnapshotRetryMs = 250;

// The whole route for a read query.
Task<http::Response> quotes_route_handler(AppStateHandle state, QuotesQuery query);

// The HK split and merge of one part: the router alone, the local quotes
// alone, or both concurrently merged (200, no engine header).
Task<http::Response> dispatch_quote_symbols(AppStateHandle state, std::vector<std::string> symbols,
                                            std::string priority);

// The sidecar's live quotes ("python-pytdx-live") when every symbol is live,
// else the disk snapshot with its wait and fallback ("inproc-snapshot").
Task<http::Response> local_quotes_reply(AppStateHandle state, std::vector<std::string> symbols,
                                        std::string priority);

// `payload` (status 200, JSON) with the fallback headers: engine
// "inproc-snapshot", snapshot state "pending" and the fallback `reason`
// ("worker_unavailable", "snapshot_stale" or "snapshot_unavailable").
http::Response quote_fallback_reply(std::string payload, std::string_view reason);

}  // namespace orv::market
