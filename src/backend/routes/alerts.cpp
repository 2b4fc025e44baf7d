/*
 * Registers three alert handlers on the router. Those that need a body read it whole first and
 * answer with the reader's own error reply when that fails, so the store sees only complete
 * bodies.
 */
#include "backend/routes/alerts.hpp"

#include <string>
#include <utility>

#include "backend/user_data/alerts_store.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_alerts(http::Router& router, const AppStateHandle& state) {
  // The handler runs after mount_alerts has returned, so it captures state by copy.
  router.route("/alerts/rules", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    // Anything but POST lists the rules, so a method added to this route would list too.
    if (req.method != "POST") co_return co_await user_data::alerts_list(state);
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::alerts_create(state, std::move(*body));
  });
  router.route("/alerts/rules/:rule_id", {"PUT", "DELETE"}, [state](http::Request& req) -> Task<http::Response> {
    std::string id = *req.param("rule_id");
    if (req.method == "DELETE") co_return co_await user_data::alerts_delete(state, std::move(id));
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await user_data::alerts_update(state, std::move(id), std::move(*body));
  });
  router.route("/alerts/webhook/test", {"POST"}, [](http::Request& req) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return user_data::webhook_test(*body);
  });
}

}  // namespace orv
