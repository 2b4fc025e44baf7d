/*
 * Connects three paths to the indicator handlers and holds no store logic itself. On each path GET
 * is answered before any body is read; the writing methods read the body first, and when that
 * fails the error is itself the response, so no write handler starts. DELETE also runs without
 * reading a body.
 */
#include "backend/routes/custom_indicators.hpp"

#include <string>
#include <utility>

#include "backend/indicators/custom_indicator_store.hpp"
#include "backend/indicators/custom_indicator_sync.hpp"
#include "platform/http_extract.hpp"

namespace orv {

// Each handler captures its own copy of the state handle, because it runs after this function has
// returned and the reference is no longer usable.
void mount_custom_indicators(http::Router& router, const AppStateHandle& state) {
  router.route("/user_state/custom_indicators", {"GET", "PUT", "POST"},
               [state](http::Request& req) -> Task<http::Response> {
                 if (req.method == "GET") co_return co_await indicators::list_custom_indicators_handler(state);
                 auto body = co_await http::read_body_bytes(req);
                 if (!body) co_return std::move(body.error());
                 co_return co_await indicators::save_custom_indicators_bulk_handler(state, std::move(*body));
               });
  router.route("/user_state/custom_indicators/sync", {"GET", "POST"},
               [state](http::Request& req) -> Task<http::Response> {
                 if (req.method == "GET") co_return co_await indicators::custom_indicators_sync_handler(state);
                 auto body = co_await http::read_body_bytes(req);
                 if (!body) co_return std::move(body.error());
                 co_return co_await indicators::restore_custom_indicators_handler(state, std::move(*body));
               });
  router.route("/user_state/custom_indicators/:indicator_id", {"GET", "PUT", "DELETE"},
               [state](http::Request& req) -> Task<http::Response> {
                 const std::string* id = req.param("indicator_id");
                 // A missing parameter becomes an empty id, so the handlers below take a plain
                 // string and need no null check.
                 std::string indicator_id = id ? *id : std::string();
                 if (req.method == "GET") co_return co_await indicators::get_custom_indicator(state, indicator_id);
                 if (req.method == "DELETE")
                   co_return co_await indicators::delete_custom_indicator(state, indicator_id);
                 // Only PUT gets this far, since GET and DELETE have returned above.
                 auto body = co_await http::read_body_bytes(req);
                 if (!body) co_return std::move(body.error());
                 co_return co_await indicators::put_custom_indicator(state, indicator_id, std::move(*body));
               });
}

}  // namespace orv
