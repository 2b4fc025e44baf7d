/*
 * Serves the pending-sync and sync-baseline URLs through one shared handler builder. The mount
 * function picks an operation code for each method and path and says whether a body is expected;
 * the handler then collects the path parameters, the body and one header and makes a single call
 * into cloud_sync.
 */
#include "backend/routes/pending_sync.hpp"

#include <string>
#include <utility>

#include "backend/cloud_sync/pending_sync.hpp"
#include "platform/http_extract.hpp"

namespace orv {
namespace {

// With reads_body false the operation gets an empty string, and whatever body the client sent is
// not looked at.
http::Handler pending_sync_route(const AppStateHandle& state, cloud_sync::PendingSyncRoute route, bool reads_body) {
  return [state, route, reads_body](http::Request& request) -> Task<http::Response> {
    std::string bytes;
    if (reads_body) {
      auto body = co_await http::read_body_bytes(request);
      if (!body) co_return std::move(body.error());
      bytes = std::move(*body);
    }
    const std::string* profile = request.param("profile_id");
    const std::string* bucket = request.param("bucket");
    const std::string* current_only = request.headers.find("x-ov-pending-current-only");
    std::string profile_id = profile != nullptr ? *profile : std::string();
    std::string bucket_name = bucket != nullptr ? *bucket : std::string();
    // Only the exact value "1" turns the flag on; a missing header or a word such as "true" leaves
    // it off.
    const bool only = current_only != nullptr && *current_only == "1";
    co_return co_await cloud_sync::pending_sync_request(*state, route, std::move(profile_id), std::move(bucket_name),
                                                        std::move(bytes), only);
  };
}

}  // namespace

void mount_pending_sync(http::Router& router, const AppStateHandle& state) {
  using cloud_sync::PendingSyncRoute;
  const char* pending = "/api/local/pending-sync/:profile_id/:bucket";
  const char* baseline = "/api/local/sync-baseline/:profile_id/:bucket";
  router.route(pending, {"GET"}, pending_sync_route(state, PendingSyncRoute::kGetPending, false));
  router.route(pending, {"PUT"}, pending_sync_route(state, PendingSyncRoute::kPutPending, true));
  // Deleting a pending entry takes a body, while deleting a baseline below does not.
  router.route(pending, {"DELETE"}, pending_sync_route(state, PendingSyncRoute::kDeletePending, true));
  router.route(baseline, {"GET"}, pending_sync_route(state, PendingSyncRoute::kGetBaseline, false));
  router.route(baseline, {"PUT"}, pending_sync_route(state, PendingSyncRoute::kPutBaseline, true));
  router.route(baseline, {"DELETE"}, pending_sync_route(state, PendingSyncRoute::kDeleteBaseline, false));
}

}  // namespace orv
