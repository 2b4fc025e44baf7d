/*
 * Connects the native-storage URLs to the workspace operations that do the work. A POST body is
 * first parsed on the blocking pool, then the operation is packed into a closure and run there as
 * well, and its outcome becomes either a JSON reply or a failure reply. The handlers share only
 * the application state handle, which each closure copies. A body that fails to read or parse is
 * answered at once, so the operation behind it is not started.
 */
#include "backend/routes/native_storage.hpp"

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "backend/workspace/native_storage.hpp"
#include "backend/workspace/profile_transitions.hpp"
#include "backend/workspace/storage_route_guard.hpp"
#include "platform/async_runtime.hpp"
#include "platform/http_extract.hpp"
#include "platform/json_document.hpp"

namespace orv {
namespace {

using workspace::NsJson;
using workspace::NsOutcome;

// Runs `fn` as one blocking task; an exception becomes the failure text.
Task<http::Response> native_storage_task(std::function<NsOutcome()> fn) {
  NsOutcome out = co_await workspace::native_storage_blocking<NsJson>(std::move(fn));
  if (!out) co_return native_storage_failure_reply(out.error());
  co_return native_storage_json_reply(*out);
}

// The JSON body the way the framework's extractor takes it: 415 without the
// JSON content type, 413 over the limit, 400 when it does not parse. A body may
// be hundreds of MiB, so it is parsed on the blocking pool, never on the
// thread that serves the other requests.
Task<http::Extracted<NsJson>> native_storage_json_body(http::Request& req) {
  // The reader's rejection is passed on unchanged, so its status reaches the client as it was
  // made.
  auto body = co_await http::read_json_body(req);
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::string text = std::move(*body);
  NsJson value;
  std::string error;
  // The lambda borrows this coroutine's locals, which works because the coroutine stays suspended
  // here until the task ends. Swapping with an empty string releases the raw text's buffer, which
  // a plain clear() need not do, so a large text and its parsed document are not both held
  // afterwards.
  co_await run_blocking([&] {
    error = parse_json_document(text, value);
    std::string().swap(text);
  });
  // An empty error string means the parse succeeded; otherwise value must not be used.
  if (!error.empty()) co_return std::unexpected(http::json_syntax_rejection(error));
  co_return value;
}

}  // namespace

void mount_native_storage(http::Router& router, const AppStateHandle& state) {
  // One handler serves both methods: GET returns before any body is read, and what is left is the
  // POST path.
  router.route("/api/local/native-storage/transition", {"GET", "POST"},
               [state](http::Request& req) -> Task<http::Response> {
                 if (req.method == "GET") {
                   std::function<NsOutcome()> task = [state] { return workspace::get_transition(*state); };
                   co_return co_await native_storage_task(std::move(task));
                 }
                 auto body = co_await native_storage_json_body(req);
                 if (!body) co_return std::move(body.error());
                 // std::function needs a copyable callable, so the document is held through a
                 // shared pointer; copying the closure then copies a pointer and not a document
                 // that may be very large.
                 auto value = std::make_shared<NsJson>(std::move(*body));
                 // The document is moved out of the shared value, so this task is good for one run
                 // only.
                 std::function<NsOutcome()> task = [state, value] {
                   return workspace::post_transition(*state, std::move(*value));
                 };
                 co_return co_await native_storage_task(std::move(task));
               });
  router.route("/api/local/native-storage/transition/before", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    std::function<NsOutcome()> task = [state] { return workspace::get_transition_backup(*state); };
    co_return co_await native_storage_task(std::move(task));
  });
  router.route("/api/local/native-storage/adoptions/:owner", {"GET", "POST"},
               [state](http::Request& req) -> Task<http::Response> {
                 // The pattern names :owner, so the parameter is present on a match. The string is
                 // copied because the closure that uses it runs on another thread.
                 std::string owner = *req.param("owner");
                 if (req.method == "GET") {
                   std::function<NsOutcome()> task = [state, owner] { return workspace::get_adoption(*state, owner); };
                   co_return co_await native_storage_task(std::move(task));
                 }
                 auto body = co_await native_storage_json_body(req);
                 if (!body) co_return std::move(body.error());
                 auto value = std::make_shared<NsJson>(std::move(*body));
                 // Unlike the transition task, this one passes the document without moving from
                 // it.
                 std::function<NsOutcome()> task = [state, owner, value] {
                   return workspace::post_adoption(*state, owner, *value);
                 };
                 co_return co_await native_storage_task(std::move(task));
               });
  router.route("/api/local/native-storage/adoptions/:owner/source", {"GET"},
               [state](http::Request& req) -> Task<http::Response> {
                 std::string owner = *req.param("owner");
                 std::function<NsOutcome()> task = [state, owner] {
                   return workspace::get_adoption_source(*state, owner);
                 };
                 co_return co_await native_storage_task(std::move(task));
               });
  router.route(
      "/api/local/native-storage/refs/:owner", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
        std::string owner = *req.param("owner");
        if (req.method == "GET") {
          std::function<NsOutcome()> task = [state, owner] { return workspace::get_storage_references(*state, owner); };
          co_return co_await native_storage_task(std::move(task));
        }
        auto body = co_await native_storage_json_body(req);
        if (!body) co_return std::move(body.error());
        auto value = std::make_shared<NsJson>(std::move(*body));
        std::function<NsOutcome()> task = [state, owner, value] {
          return workspace::post_storage_reference(*state, owner, *value);
        };
        co_return co_await native_storage_task(std::move(task));
      });
}

}  // namespace orv
