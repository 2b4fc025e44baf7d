#include "backend/routes/large_values.hpp"

#include <string>
#include <utility>

#include "backend/workspace/large_values.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_large_values(http::Router& router, const AppStateHandle& state) {
  router.route("/user_state/large_values/:id", {"GET", "PUT", "DELETE"},
               [state](http::Request& req) -> Task<http::Response> {
                 std::string id = *req.param("id");
                 if (req.method == "GET") co_return co_await workspace::get_large_value(state, std::move(id));
                 if (req.method == "DELETE") co_return co_await workspace::delete_large_value(state, std::move(id));
                 auto body = co_await http::read_body_bytes(req);
                 if (!body) co_return std::move(body.error());
                 co_return co_await workspace::put_large_value(state, std::move(id), std::move(*body));
               });
}

}  // namespace orv
