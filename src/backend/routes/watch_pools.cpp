/*
 * Translates watch-pool HTTP requests into calls on the market service. Changes to pools and
 * members meet in one coroutine, which takes an action name plus the ids from the path; listing,
 * member reads and sync call the service from their own handlers. Service calls run through
 * run_blocking and fill a reply that the suspended handler owns. A member read has a second way
 * out, the sidecar, when the service returns no reply.
 */
#include "backend/routes/watch_pools.hpp"

#include <optional>
#include <string>
#include <utility>

#include "backend/core/proxy.hpp"
#include "backend/market/watch_pool_service.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_extract.hpp"

namespace orv {
namespace {

// An absent parameter becomes an empty string, so callers need no null check.
std::string watch_pools_param(const http::Request& req, std::string_view name) {
  const std::string* value = req.param(name);
  return value ? *value : std::string();
}

// Reads the body, then runs one engine change on the blocking pool.
Task<http::Response> watch_pools_change(AppStateHandle state, http::Request& req, std::string action,
                                        std::string pool_id, std::string symbol, bool with_body) {
  // Stays an empty object for changes without a body, so the service gets an object either way.
  cme::JsonValue input = cme::JsonValue::object();
  if (with_body) {
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    input = market::watch_pool_body_object(*body);
  }
  http::Response reply;
  // The lambda borrows locals of this coroutine, so the await has to finish before they go out of
  // scope or the reply is read.
  co_await run_blocking([&] { reply = market::mutate_watch_pools(*state, action, pool_id, symbol, input); });
  co_return reply;
}

}  // namespace

void mount_watch_pools(http::Router& router, const AppStateHandle& state) {
  router.route("/market/watch-pools", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    if (req.method == "POST") co_return co_await watch_pools_change(state, req, "create", "", "", true);
    http::Response reply;
    co_await run_blocking([&] { reply = market::list_watch_pools(*state); });
    co_return reply;
  });
  router.route("/market/watch-pools/:pool_id", {"PUT", "DELETE"}, [state](http::Request& req) -> Task<http::Response> {
    // Also serves as the with_body flag below: a body sent with DELETE is not read.
    const bool update = req.method == "PUT";
    co_return co_await watch_pools_change(state, req, update ? "update" : "delete", watch_pools_param(req, "pool_id"),
                                          "", update);
  });
  router.route("/market/watch-pools/:pool_id/members", {"GET", "POST"},
               [state](http::Request& req) -> Task<http::Response> {
    const std::string pool_id = watch_pools_param(req, "pool_id");
    if (req.method == "POST") co_return co_await watch_pools_change(state, req, "add_member", pool_id, "", true);
    // The order here fixes the indexes below: 0 is metric, 1 is order.
    static constexpr std::string_view kKeys[] = {"metric", "order"};
    auto fields = http::read_query_fields(req.query(), kKeys);
    if (!fields) co_return std::move(fields.error());
    // Defaults cover absent keys only; a given value such as metric=foo is passed on unchecked.
    const std::string metric = (*fields)[0].value_or("change_pct");
    const std::string order = (*fields)[1].value_or("desc");
    std::optional<http::Response> local;
    co_await run_blocking([&] { local = market::watch_pool_members_local(*state, pool_id, metric, order); });
    if (local) co_return std::move(*local);
    // No fresh snapshot or no such pool: the sidecar answers the same request.
    co_return co_await proxy_sidecar_get(*state, std::string(req.path_and_query()));
  });
  router.route("/market/watch-pools/:pool_id/members/:symbol", {"DELETE"},
               [state](http::Request& req) -> Task<http::Response> {
    co_return co_await watch_pools_change(state, req, "delete_member", watch_pools_param(req, "pool_id"),
                                          watch_pools_param(req, "symbol"), false);
  });
  router.route("/user_state/watch_pools/sync", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    http::Response reply;
    if (req.method == "GET") {
      co_await run_blocking([&] { reply = market::read_watch_pools_for_sync(*state); });
      co_return reply;
    }
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    // The raw bytes go to the service, without the conversion to an object that the other changes
    // use.
    co_await run_blocking([&] { reply = market::restore_watch_pools(*state, *body); });
    co_return reply;
  });
}

}  // namespace orv
