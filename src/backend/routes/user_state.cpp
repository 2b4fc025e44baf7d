/*
 * Connects two saved-state endpoints to the bucket functions in user_data. A read goes straight to
 * the bucket's get function, together with the verdict of is_sync_read. A write first loads the
 * whole body, and a failed load returns its own error reply before the bucket is touched.
 */
#include "backend/routes/user_state.hpp"

#include <string>
#include <utility>

#include "backend/user_data/user_state_buckets.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_user_state(http::Router& router, const AppStateHandle& state) {
  router.route("/user_state/signal_batches_sync", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    if (req.method != "POST") co_return co_await user_data::signal_batches_get(state, user_data::is_sync_read(req));
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::signal_batches_save(state, std::move(*body));
  });
  router.route("/user_state/orv_save_load", {"GET", "PUT", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    // PUT saves just as POST does, so both must be excluded from the read branch.
    if (req.method != "POST" && req.method != "PUT") {
      co_return co_await user_data::chart_templates_get(state, user_data::is_sync_read(req));
    }
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::chart_templates_save(state, std::move(*body));
  });
}

}  // namespace orv
