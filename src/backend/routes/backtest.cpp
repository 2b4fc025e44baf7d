/*
 * Ties the journal URLs to their handlers in the backtest namespace. A handler branches on the
 * method, copies the ids out of the path, reads the body where one is needed, then awaits the
 * service call and passes its reply on. A failed body read ends the request with the reader's own
 * reply before the service is called. The bridge routes hand over the request itself, with its
 * body unread.
 */
#include "backend/routes/backtest.hpp"

#include <string>
#include <utility>

#include "backend/backtest/journal_service.hpp"
#include "platform/http_extract.hpp"

namespace orv {

// Each handler holds its own copy of state, because requests come in after this call has returned.
// The lambdas are coroutines whose captures live in the closure object, so the router has to keep
// the closures alive while a request is suspended.
void mount_backtest(http::Router& router, const AppStateHandle& state) {
  namespace bt = backtest;
  router.route("/backtest/signals", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    if (req.method == "GET") co_return co_await bt::list_signals_handler(state, req);
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await bt::create_signal_handler(state, std::move(*body));
  });
  router.route("/backtest/signals/:signal_id", {"GET", "PUT", "DELETE"},
               [state](http::Request& req) -> Task<http::Response> {
                 // The id is copied from the request and then moved into the one call that uses
                 // it. Each branch returns, so no later line sees a moved-from string.
                 std::string id = *req.param("signal_id");
                 if (req.method == "GET") co_return co_await bt::get_signal_handler(state, req, std::move(id));
                 // Delete is settled before the body read, so only PUT needs a body.
                 if (req.method == "DELETE") co_return co_await bt::delete_signal_handler(state, std::move(id));
                 auto body = co_await http::read_body_bytes(req);
                 if (!body) co_return std::move(body.error());
                 co_return co_await bt::update_signal_handler(state, std::move(id), std::move(*body));
               });
  router.route("/backtest/signals/:signal_id/trades", {"POST"}, [state](http::Request& req) -> Task<http::Response> {
    std::string id = *req.param("signal_id");
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await bt::create_trade_handler(state, std::move(id), std::move(*body));
  });
  router.route("/backtest/signals/:signal_id/trades/:trade_id", {"PUT"},
               [state](http::Request& req) -> Task<http::Response> {
                 std::string id = *req.param("signal_id");
                 // Both names must match the pattern above, since param is dereferenced without a
                 // check.
                 std::string trade = *req.param("trade_id");
                 auto body = co_await http::read_body_bytes(req);
                 if (!body) co_return std::move(body.error());
                 co_return co_await bt::update_trade_handler(state, std::move(id), std::move(trade), std::move(*body));
               });
  router.route("/backtest/signals/:signal_id/flush", {"POST"}, [state](http::Request& req) -> Task<http::Response> {
    std::string id = *req.param("signal_id");
    auto body = co_await http::read_body_bytes(req);
    // Whether an empty body will do is left to the service, which gets the bytes as they came.
    if (!body) co_return std::move(body.error());
    co_return co_await bt::flush_signal_handler(state, std::move(id), std::move(*body));
  });

  router.route("/backtest/stats", {"GET"}, [state](http::Request& req) -> Task<http::Response> {
    co_return co_await bt::stats_handler(state, req);
  });
  router.route("/backtest/export", {"GET"}, [state](http::Request& req) -> Task<http::Response> {
    co_return co_await bt::export_handler(state, req);
  });
  // One handler serves both paths. It does not capture the path, so the bridge has to tell them
  // apart by the request.
  for (const char* path : {"/backtest/export_xlsx", "/backtest/export_zip"}) {
    router.route(path, {"GET"}, [state](http::Request& req) -> Task<http::Response> {
      co_return co_await bt::export_file_bridge(state, req);
    });
  }
  for (const char* path : {"/backtest/volume_ratio", "/backtest/weekly_volume_ratio"}) {
    router.route(path, {"GET"}, [state](http::Request& req) -> Task<http::Response> {
      co_return co_await bt::metric_bridge(state, req);
    });
  }
  router.route("/backtest/clear_unassigned", {"DELETE"}, [state](http::Request&) -> Task<http::Response> {
    co_return co_await bt::clear_unassigned_handler(state);
  });

  router.route("/backtest/batches", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    if (req.method == "GET") co_return co_await bt::list_batches_handler(state, req);
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await bt::create_batch_handler(state, std::move(*body));
  });
  router.route("/backtest/batches/:batch_id", {"DELETE"}, [state](http::Request& req) -> Task<http::Response> {
    co_return co_await bt::delete_batch_handler(state, *req.param("batch_id"));
  });

  router.route("/backtest/attachments", {"POST"}, [state](http::Request& req) -> Task<http::Response> {
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await bt::upload_attachment_handler(state, std::move(*body));
  });
  router.route("/backtest/attachments/:name", {"GET"}, [state](http::Request& req) -> Task<http::Response> {
    // The name can hold a decoded slash (x%2FA.PNG stands for x/A.PNG), so the service settles
    // which file is meant.
    co_return co_await bt::get_attachment_handler(state, *req.param("name"));
  });

  router.route("/backtest/review_templates", {"GET", "POST", "PUT"},
               [state](http::Request& req) -> Task<http::Response> {
                 if (req.method == "GET") co_return co_await bt::get_review_templates_handler(state, req);
                 auto body = co_await http::read_body_bytes(req);
                 if (!body) co_return std::move(body.error());
                 // POST and PUT share the body read above. Whatever is neither GET nor POST goes
                 // to the PUT handler, so a new method needs its own branch before it.
                 if (req.method == "POST") co_return co_await bt::post_review_template_handler(state, std::move(*body));
                 co_return co_await bt::put_review_template_handler(state, std::move(*body));
               });
  router.route("/backtest/review_schema", {"GET", "PUT"}, [state](http::Request& req) -> Task<http::Response> {
    if (req.method == "GET") co_return co_await bt::get_review_schema_handler(state, req);
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    co_return co_await bt::put_review_schema_handler(state, std::move(*body));
  });
}

}  // namespace orv
