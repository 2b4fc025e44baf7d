/*
 * Sends a GET straight to the layout store with the flag that says whether it is a sync read,
 * while a PUT or POST first reads the whole body and answers a failed read without calling the
 * store.
 */
#include "backend/routes/chart_layout.hpp"

#include <string>
#include <utility>

#include "backend/user_data/user_state_store.hpp"
#include "backend/workspace/chart_layout.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_chart_layout(http::Router& router, const AppStateHandle& state) {
  router.route("/user_state/chart_layout", {"GET", "PUT", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    if (req.method == "GET") co_return co_await workspace::get_chart_layout(state, user_data::is_sync_read(req));
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await workspace::save_chart_layout(state, std::move(*body));
  });
}

}  // namespace orv
