/*
 * Builds the market overview reply from a cache, from a fresh assembly or, failing both, from the
 * sidecar. A request first registers demand for the snapshot and then tries the cache. On a miss
 * it asks for live limit lists, assembles the reply on a blocking thread and stores it for later
 * requests with the same key.
 */
#include "backend/routes/market_panorama.hpp"

#include "backend/core/http_client.hpp"
#include "backend/core/proxy.hpp"
#include "backend/market/snapshot_demand.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/sectors/market_panorama.hpp"
#include "platform/async_runtime.hpp"
#include "platform/loopback_client.hpp"
#include "platform/task_clock.hpp"

namespace orv {
namespace {

// The sidecar's live limit lists (5 s for the head, 5 s more for the body),
// when it is healthy and answers an object with `s` "ok".
Task<std::optional<sectors::PanoramaLimitPayload>> market_panorama_live_limit(AppState& state) {
  if (!state.loopback_client || !co_await probe_python_fallback_health(state)) co_return std::nullopt;
  net::LoopbackRequest req;
  req.port = state.runtime.python_fallback_port;
  req.target = "/market/limit/latest?realtime=1";
  req.head_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  req.body_limit = std::chrono::seconds(5);
  req.max_body_bytes = kJsonReplyCap;
  auto reply = co_await state.loopback_client->send(std::move(req));
  if (!reply) co_return std::nullopt;
  co_return sectors::panorama_live_limit_payload(reply->body);
}

}  // namespace

void mount_market_panorama(http::Router& router, const AppStateHandle& state) {
  router.route("/market/panorama/latest", {"GET"}, [state](http::Request& request) -> Task<http::Response> {
    auto query = sectors::read_panorama_query(request.query());
    if (!query) co_return std::move(query.error());
    // Comes before the cache lookup, so that requests answered from the cache also register their
    // demand.
    market::request_snapshot_start(state, market::kSnapshotReasonPanorama);
    const bool force = query->force == "1";
    const sectors::PanoramaCacheKey key = sectors::panorama_cache_key(*query);
    TaskClock& clock = market::market_task_clock(*state);
    sectors::PanoramaCache& cache = sectors::panorama_cache();
    // Force skips only the lookup; the new result is still stored below and replaces nothing but
    // this key's use of the cache.
    if (!force)
      if (auto hit = cache.lookup(key, clock.now())) co_return market::market_json_response(200, std::move(*hit));

    // Awaited before the blocking work, so no pool thread is held while the sidecar takes its
    // time.
    auto live = co_await market_panorama_live_limit(*state);
    std::optional<Result<std::string>> assembled;
    // The lambda uses this coroutine's locals by reference, which holds because the coroutine
    // waits here until it is done.
    co_await run_blocking([&] {
      const sectors::PanoramaLimitPayload limit = live ? *live : sectors::panorama_disk_limit_payload(*state);
      assembled = sectors::assemble_panorama(*state, key, limit);
    });
    if (assembled && *assembled) {
      // Must come before the reply, which moves the text away.
      cache.insert(key, **assembled, clock.now());
      co_return market::market_json_response(200, std::move(**assembled));
    }
    co_return co_await proxy_sidecar_get(*state, std::string(request.path_and_query()));
  });
}

}  // namespace orv
