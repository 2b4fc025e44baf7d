/*
 * Mounts one POST route for each kind in the list; its handler reads the body and hands it, with
 * the kind, to the validator.
 */
#include "backend/routes/integrations.hpp"

#include <string>
#include <utility>

#include "backend/user_data/integrations.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_integrations(http::Router& router, const AppStateHandle& ) {
  for (std::string_view kind : {"dingtalk", "feishu"}) {
    std::string path = "/integrations/" + std::string(kind) + "/test";
    // Capturing the view by value is enough, since it points to a string literal that outlives the
    // loop.
    router.route(path, {"POST"}, [kind](http::Request& req) -> Task<http::Response> {
      auto body = co_await http::read_body_bytes(req);
      if (!body) co_return std::move(body.error());
      co_return user_data::validate_integration_test(kind, *body);
    });
  }
}

}  // namespace orv
