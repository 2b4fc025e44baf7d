// The JSON bodies of the two package routes. Members not listed are ignored;
// a member given twice, of the wrong JSON type, or a missing required one is
// refused with the framework's 422 text (a body that is not JSON: 400).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_message.hpp"

namespace orv::diagnostics {

struct DiagnosticsUploadRequest {
  std::optional<std::string> reason;  // absent: "manual_user_report"
  std::optional<std::string> severity;  // absent: "warn"
  std::string session_id;
  bool auto_upload = false;
  std::string app_instance_id;
};

struct FeedbackUploadRequest {
  std::string message;  // required
  std::string email;
  std::string pine_source;
  std::string compile_error;
  std::string screenshot_base64;
  std::string screenshot_type;
  std::string screenshot_name;
  std::string session_id;
  nlohmann::json context;  // null when absent
  std::string app_instance_id;
};

// Takes the body bytes; returns the record or the rejection reply.
std::expected<DiagnosticsUploadRequest, http::Response> read_diagnostics_upload_request(std::string_view body);
std::expected<FeedbackUploadRequest, http::Response> read_feedback_upload_request(std::string_view body);

}  // namespace orv::diagnostics
