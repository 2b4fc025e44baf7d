/*
 * Serves three routes: a download of the diagnostics archive, an upload of the same archive to the
 * account service, and a feedback upload. Both upload handlers run the same path: parse the body,
 * check its fields, obtain an archive, fill a PackageUpload, send it, then turn the service's
 * reply into a small JSON answer. Any failed step ends the handler at once with its own error
 * reply, so nothing is sent for a request that did not parse. The handlers keep no state of their
 * own and read the app version and the upload base URL from AppState.
 */
#include "backend/routes/diagnostics.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "backend/core/proxy.hpp"
#include "backend/diagnostics/diagnostics_package.hpp"
#include "backend/diagnostics/diagnostics_reply.hpp"
#include "backend/diagnostics/feedback_package.hpp"
#include "backend/diagnostics/package_requests.hpp"
#include "backend/diagnostics/package_upload.hpp"
#include "platform/http_extract.hpp"

namespace orv {

namespace {

// A system clock set before 1970 gives a negative count; returning 0 keeps the cast from wrapping
// it to a huge unsigned value.
uint64_t diagnostics_route_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The fallback covers a reply that is not an object, such as [], as well as a missing member. A
// member that is present but null is returned as null, not replaced.
nlohmann::json diagnostics_route_member(const nlohmann::json& reply, const char* name, nlohmann::json fallback) {
  if (reply.is_object() && reply.contains(name)) return reply[name];
  return fallback;
}

// The health probe is awaited first because its result is an input to the archive. An unhealthy
// fallback does not stop the download; only a failed build does.
Task<http::Response> diagnostics_package_download(AppState& state) {
  const bool health_ok = co_await probe_python_fallback_health(state);
  auto archive = co_await diagnostics::build_package_on_blocking_pool(state, health_ok);
  if (!archive) co_return diagnostics::text_error_reply(archive.error());
  http::Response out;
  out.headers.set("Content-Type", "application/x-tar");
  out.headers.set("Content-Disposition", "attachment; filename=\"orvanta-diagnostics.tar\"");
  out.body = std::move(*archive);
  co_return out;
}

// The body is read and checked before the probe and the build, so a bad request costs neither.
Task<http::Response> diagnostics_upload(AppState& state, http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  auto parsed = diagnostics::read_diagnostics_upload_request(*body);
  if (!parsed) co_return std::move(parsed.error());
  const bool health_ok = co_await probe_python_fallback_health(state);
  auto archive = co_await diagnostics::build_package_on_blocking_pool(state, health_ok);
  if (!archive) co_return diagnostics::package_error_reply(500, archive.error(), "日志生成失败");
  const std::string local_id = "diag-" + std::to_string(diagnostics_route_now_ms());

  diagnostics::PackageUpload upload;
  upload.package = std::move(*archive);
  upload.package_id = local_id;
  // Absent and blank are different cases, most visibly for severity: no field gives "warn", while
  // a field that is blank after cleaning gives "info". For reason both end as
  // "manual_user_report".
  upload.reason = parsed->reason ? diagnostics::clean_single_line_text(*parsed->reason, 64, "manual_user_report")
                                 : "manual_user_report";
  upload.severity = parsed->severity ? diagnostics::clean_single_line_text(*parsed->severity, 16, "info") : "warn";
  upload.client_version = state.runtime.app_version;
  upload.app_instance_id = diagnostics::clean_single_line_text(parsed->app_instance_id, 96, "");
  upload.session_id = diagnostics::clean_single_line_text(parsed->session_id, 96, "");
  upload.file_name = "orvanta-diagnostics.tar";
  upload.auto_upload = parsed->auto_upload;
  upload.auth_base_url = state.endpoints.auth_api;
  auto reply = co_await diagnostics::upload_diagnostics_package(std::move(upload));
  if (!reply) co_return diagnostics::upload_failure_reply(reply.error(), "diagnostics_upload_failed");
  nlohmann::json out = {{"s", "ok"},
                        {"diagnostics_id", diagnostics_route_member(*reply, "diagnostics_id", local_id)},
                        {"upload_id", diagnostics_route_member(*reply, "upload_id", nullptr)},
                        {"size_bytes", diagnostics_route_member(*reply, "size_bytes", nullptr)},
                        {"sha256", diagnostics_route_member(*reply, "sha256", nullptr)}};
  co_return diagnostics::diagnostics_json_reply(200, out);
}

Task<http::Response> diagnostics_feedback(AppState& state, http::Request& request) {
  auto body = co_await http::read_json_body(request);
  if (!body) co_return std::move(body.error());
  auto parsed = diagnostics::read_feedback_upload_request(*body);
  if (!parsed) co_return std::move(parsed.error());
  auto prepared = diagnostics::prepare_feedback(*parsed, state.runtime.app_version, diagnostics_route_now_ms());
  if (!prepared) co_return std::move(prepared.error());
  diagnostics::PackageUpload upload;
  // Only the archive is moved out of prepared; its other fields are still read below, feedback_id
  // as late as the final reply.
  upload.package = std::move(prepared->archive);
  upload.package_id = prepared->feedback_id;
  // auto_upload is not set on this path and keeps its default, unlike in diagnostics_upload.
  upload.reason = "pine_feedback";
  upload.severity = prepared->severity;
  upload.client_version = state.runtime.app_version;
  upload.app_instance_id = prepared->app_instance_id;
  upload.session_id = prepared->session_id;
  upload.file_name = "orvanta-feedback.tar";
  upload.auth_base_url = state.endpoints.auth_api;
  auto reply = co_await diagnostics::upload_diagnostics_package(std::move(upload));
  if (!reply) co_return diagnostics::upload_failure_reply(reply.error(), "feedback_upload_failed");
  nlohmann::json out = {{"s", "ok"},
                        {"feedback_id", prepared->feedback_id},
                        {"upload_id", diagnostics_route_member(*reply, "upload_id", nullptr)}};
  co_return diagnostics::diagnostics_json_reply(200, out);
}

}  // namespace

void mount_diagnostics(http::Router& router, const AppStateHandle& state) {
  // The lambda is a coroutine, and its captured state lives in the closure rather than in the
  // coroutine frame, so the stored handler must outlive each task it starts.
  router.route("/app/diagnostics/package", {"GET"}, [state](http::Request&) -> Task<http::Response> {
    co_return co_await diagnostics_package_download(*state);
  });
  router.route("/app/diagnostics/upload", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await diagnostics_upload(*state, request);
  });
  router.route("/app/feedback", {"POST"}, [state](http::Request& request) -> Task<http::Response> {
    co_return co_await diagnostics_feedback(*state, request);
  });
}

}  // namespace orv
