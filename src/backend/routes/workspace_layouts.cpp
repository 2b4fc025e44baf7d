/*
 * Registers the layout endpoints, handing request bodies to the user_data calls as raw bytes, so
 * no payload check is made at this level.
 */
#include "backend/routes/workspace_layouts.hpp"

#include <string>
#include <utility>

#include "backend/user_data/layouts_store.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_workspace_layouts(http::Router& router, const AppStateHandle& state) {
  router.route("/workspace/layouts", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    if (req.method != "POST") co_return co_await user_data::layouts_list(state, user_data::is_sync_read(req));
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::layouts_create(state, std::move(*body));
  });
  router.route("/workspace/layouts/sync", {"POST"}, [state](http::Request& req) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::layouts_sync(state, std::move(*body));
  });
  router.route("/workspace/layouts/:layout_id", {"PUT", "DELETE"}, [state](http::Request& req) -> Task<http::Response> {
    // The dereference relies on the route pattern declaring :layout_id under this same name, so
    // both must change together.
    std::string id = *req.param("layout_id");
    // Deletion needs only the id, so it is answered before any body is read; PUT goes on to move
    // both id and bytes into the update.
    if (req.method == "DELETE") co_return co_await user_data::layouts_delete(state, std::move(id));
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::layouts_update(state, std::move(id), std::move(*body));
  });
}

}  // namespace orv
