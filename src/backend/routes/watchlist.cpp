/*
 * Registers the two watchlist endpoints and passes request bodies to the user_data calls as raw
 * bytes, so no payload check is made at this level.
 */
#include "backend/routes/watchlist.hpp"

#include <string>
#include <utility>

#include "backend/user_data/watchlist_store.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_watchlist(http::Router& router, const AppStateHandle& state) {
  router.route("/user/watchlist", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    if (req.method != "POST") co_return co_await user_data::watchlist_get(state, user_data::is_sync_read(req));
    auto body = co_await http::read_body_bytes(req);
    // A body that cannot be read ends the request with its own error response, before the store is
    // called.
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::watchlist_save(state, std::move(*body));
  });
  router.route("/user/watchlist/sync", {"POST"}, [state](http::Request& req) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::watchlist_import(state, std::move(*body));
  });
}

}  // namespace orv
