/*
 * Connects three HTTP endpoints to the query service in the market namespace and returns its
 * replies unchanged. Both POST routes read the body first and send back the reader's own error if
 * that fails. Saving and checking the key go through run_blocking, while the query is awaited
 * directly.
 */
#include "backend/routes/iwencai.hpp"

#include <utility>

#include "backend/market/iwencai_query.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_iwencai(http::Router& router, const AppStateHandle& state) {
  router.route("/api/iwencai/query", {"POST"}, [state](http::Request& req) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await market::iwencai_query(*state, std::move(*body));
  });
  router.route("/api/iwencai/save-key", {"POST"}, [state](http::Request& req) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    http::Response reply;
    // The lambda may capture locals by reference because the coroutine is suspended here until it
    // has run.
    co_await run_blocking([&] { reply = market::iwencai_save_key(*state, *body); });
    co_return reply;
  });
  router.route("/api/iwencai/key-status", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    http::Response reply;
    co_await run_blocking([&] { reply = market::iwencai_key_status(*state); });
    co_return reply;
  });
}

}  // namespace orv
