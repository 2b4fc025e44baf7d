/*
 * Registers the chart-tab endpoints. Apart from the legacy read, each handler wraps its work in a
 * function that takes a key and returns a WorkspaceReply, then awaits run_workspace_route with it
 * for the HTTP response. Request bodies are read before that call, so an unreadable body is
 * answered without starting any workspace work.
 */
#include "backend/routes/workspace_tabs.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "backend/workspace/workspace_session_store.hpp"
#include "backend/workspace/workspace_tabs.hpp"
#include "platform/http_extract.hpp"

namespace orv {

void mount_workspace_tabs(http::Router& router, const AppStateHandle& state) {
  using workspace::WorkspaceReply;
  router.route("/workspace/chart-tabs", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    // The lambdas below capture this copy by value, so they hold no reference to the handler's
    // locals.
    const auto dir = state->runtime.app_data_dir;
    if (req.method == "GET") {
      std::function<WorkspaceReply(const std::string&)> body_fn = [dir](const std::string& key) {
        return workspace::read_workspace_session(dir, key);
      };
      co_return co_await workspace::run_workspace_route(state, std::move(body_fn));
    }
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    // std::function needs a copyable callable; holding the bytes through a shared pointer lets
    // copies of the lambda refer to one buffer instead of duplicating the body.
    auto bytes = std::make_shared<std::string>(std::move(*body));
    std::function<WorkspaceReply(const std::string&)> body_fn = [dir, bytes](const std::string& key) {
      // The payload is handed over by move, so the function is meant to run once: a second run
      // could not count on the bytes still being there.
      return workspace::apply_workspace_mutation(dir, key, std::move(*bytes));
    };
    co_return co_await workspace::run_workspace_route(state, std::move(body_fn));
  });
  router.route("/workspace/chart-tabs/sync", {"GET", "POST"}, [state](http::Request& req) -> Task<http::Response> {
    const auto dir = state->runtime.app_data_dir;
    if (req.method == "GET") {
      std::function<WorkspaceReply(const std::string&)> body_fn = [dir](const std::string& key) {
        return workspace::export_cloud_workspaces(dir, key);
      };
      co_return co_await workspace::run_workspace_route(state, std::move(body_fn));
    }
    auto body = co_await http::read_body_bytes(req);
    if (!body) co_return std::move(body.error());
    auto bytes = std::make_shared<std::string>(std::move(*body));
    std::function<WorkspaceReply(const std::string&)> body_fn = [dir, bytes](const std::string& key) {
      return workspace::import_cloud_workspaces(dir, key, std::move(*bytes));
    };
    co_return co_await workspace::run_workspace_route(state, std::move(body_fn));
  });
  router.route("/workspace/chart-tabs/legacy", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    // A legacy file can be large: read it on the blocking pool, without the lock.
    std::optional<WorkspaceReply> reply;
    // The lambda works on locals by reference, which relies on this coroutine staying suspended
    // until the lambda has finished.
    co_await run_blocking([&] {
      try {
        // This route does not go through run_workspace_route, so it works out the profile key
        // itself.
        reply = workspace::legacy_workspace_tabs(state->runtime.app_data_dir, workspace::workspace_profile_key(*state));
      } catch (...) {
        // An exception becomes a 500 reply here, so reply is filled on this path too and the
        // dereference after the await has a value.
        reply = workspace::workspace_error_response(500, "工作区读写任务异常结束，已保留原保存状态");
      }
    });
    co_return workspace::to_http_response(std::move(*reply));
  });
  router.route("/workspace/chart-tabs/:workspace_id", {"PUT", "DELETE"},
               [state](http::Request& req) -> Task<http::Response> {
                 const auto dir = state->runtime.app_data_dir;
                 // The dereference needs the pattern's :workspace_id to keep this name.
                 std::string id = *req.param("workspace_id");
                 if (req.method == "DELETE") {
                   std::function<WorkspaceReply(const std::string&)> body_fn = [dir, id](const std::string& key) {
                     return workspace::delete_workspace_task(dir, key, id);
                   };
                   co_return co_await workspace::run_workspace_route(state, std::move(body_fn));
                 }
                 auto body = co_await http::read_body_bytes(req);
                 if (!body) co_return std::move(body.error());
                 auto bytes = std::make_shared<std::string>(std::move(*body));
                 std::function<WorkspaceReply(const std::string&)> body_fn = [dir, id, bytes](const std::string& key) {
                   return workspace::save_workspace_state(dir, key, id, std::move(*bytes));
                 };
                 co_return co_await workspace::run_workspace_route(state, std::move(body_fn));
               });
}

}  // namespace orv
