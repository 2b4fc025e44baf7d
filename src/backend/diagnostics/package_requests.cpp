/*
 * Turns the bodies of the two package routes into typed records or a ready rejection reply. Both
 * readers first pass the body through package_request_object, then fetch members by name and
 * return at the first error, so a caller gets either a complete record or a reply to send. Each
 * reader's kNames lists the members it reads, and these are the ones checked for repetition.
 */
#include "backend/diagnostics/package_requests.hpp"

#include <array>

#include "platform/http_extract.hpp"
#include "platform/json_text.hpp"

namespace orv::diagnostics {

using Json = nlohmann::json;

namespace {

// Parses the body as one JSON object with no repeated member among `counted`.
std::expected<Json, http::Response> package_request_object(std::string_view body,
                                                           std::span<const std::string_view> counted) {
  // The checks go from general to specific: broken syntax is rejected first, then repeated
  // members, then a top-level value that is not an object. The second check needs the raw body as
  // well, because a parsed object no longer shows that a name occurred twice.
  Json value;
  const JsonParse syntax = parse_json_text(body, value);
  if (!syntax.ok) return std::unexpected(http::json_syntax_rejection(syntax.error));
  const JsonParse unique = parse_json_unique_members(body, value, counted);
  if (!unique.ok) return std::unexpected(http::json_data_rejection(unique.error));
  if (!value.is_object()) return std::unexpected(http::json_data_rejection("invalid type: expected a JSON object"));
  return value;
}

// The string member into `out` (absent leaves it); a wrong type is refused.
std::optional<http::Response> package_request_string(const Json& object, const char* name, std::string& out,
                                                     bool* present = nullptr) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // An explicit null is not a string either, so it is refused and not treated as absent.
  if (!it->is_string())
    return http::json_data_rejection(std::string("invalid type for `") + name + "`: expected a string");
  out = it->get<std::string>();
  if (present != nullptr) *present = true;
  return std::nullopt;
}

}  // namespace

std::expected<DiagnosticsUploadRequest, http::Response> read_diagnostics_upload_request(std::string_view body) {
  // A member read below must also be listed here, or its repetition would go unnoticed.
  static constexpr std::array<std::string_view, 5> kNames = {"reason", "severity", "session_id", "auto_upload",
                                                             "app_instance_id"};
  auto object = package_request_object(body, kNames);
  if (!object) return std::unexpected(std::move(object.error()));
  DiagnosticsUploadRequest out;
  std::string reason, severity;
  bool has_reason = false, has_severity = false;
  // The braced list runs all four reads in order before the loop starts; with several wrong
  // members, the first in this order supplies the reply.
  for (auto r : {package_request_string(*object, "reason", reason, &has_reason),
                 package_request_string(*object, "severity", severity, &has_severity),
                 package_request_string(*object, "session_id", out.session_id),
                 package_request_string(*object, "app_instance_id", out.app_instance_id)})
    if (r) return std::unexpected(std::move(*r));
  // Copied only when the member was present, so the caller can tell an absent reason from an empty
  // string.
  if (has_reason) out.reason = reason;
  if (has_severity) out.severity = severity;
  if (auto it = object->find("auto_upload"); it != object->end()) {
    // Only true and false pass; 1 or "true" is refused.
    if (!it->is_boolean()) return std::unexpected(http::json_data_rejection("invalid type for `auto_upload`: expected a boolean"));
    out.auto_upload = it->get<bool>();
  }
  return out;
}

std::expected<FeedbackUploadRequest, http::Response> read_feedback_upload_request(std::string_view body) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "message", "email", "pine_source", "compile_error", "screenshot_base64", "screenshot_type",
      "screenshot_name", "session_id", "context", "app_instance_id"};
  auto object = package_request_object(body, kNames);
  if (!object) return std::unexpected(std::move(object.error()));
  FeedbackUploadRequest out;
  bool has_message = false;
  for (auto r : {package_request_string(*object, "message", out.message, &has_message),
                 package_request_string(*object, "email", out.email),
                 package_request_string(*object, "pine_source", out.pine_source),
                 package_request_string(*object, "compile_error", out.compile_error),
                 package_request_string(*object, "screenshot_base64", out.screenshot_base64),
                 package_request_string(*object, "screenshot_type", out.screenshot_type),
                 package_request_string(*object, "screenshot_name", out.screenshot_name),
                 package_request_string(*object, "session_id", out.session_id),
                 package_request_string(*object, "app_instance_id", out.app_instance_id)})
    if (r) return std::unexpected(std::move(*r));
  // Only presence is required here: an empty message is accepted. A wrong type elsewhere is
  // reported before a missing message.
  if (!has_message) return std::unexpected(http::json_data_rejection("missing field `message`"));
  // Any JSON type is taken as it is, and an explicit null ends up the same as an absent member.
  if (auto it = object->find("context"); it != object->end()) out.context = *it;
  return out;
}

}  // namespace orv::diagnostics
