/*
 * Routes the three methods of one large-value path to the workspace functions that serve them,
 * passing on the id taken from the path.
 */
#include "backend/routes/large_values.hpp"

#include <string>
#include <utility>

#include "backend/workspace/large_values.hpp"

namespace orv {

void mount_large_values(http::Router& router, const AppStateHandle& state) {
  router.route("/user_state/large_values/:id", {"GET", "DELETE", "PUT"},
               [state](http::Request& req) -> Task<http::Response> {
                 std::string id = *req.param("id");
                 if (req.method == "GET") co_return co_await workspace::get_large_value(state, std::move(id));
                 if (req.method == "DELETE") co_return co_await workspace::delete_large_value(state, std::move(id));
                 // Only PUT is left here, as the route admits three methods; it alone needs the
                 // request itself.
                 co_return co_await workspace::put_large_value(state, std::move(id), req);
               });
}

}  // namespace orv
