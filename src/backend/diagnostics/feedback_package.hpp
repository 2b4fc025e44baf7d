// The feedback package: the page's message, e-mail, Pine source, compile
// error, optional screenshot and context, checked and cleaned, written into
// a small tar archive (feedback/feedback.json and feedback/screenshot.<ext>).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/diagnostics/package_requests.hpp"
#include "platform/http_message.hpp"

namespace orv::diagnostics {

inline constexpr size_t kScreenshotMaxBytes = 5'242'880;
inline constexpr size_t kScreenshotMaxEncoded = 6'990'522;

struct PreparedFeedback {
  std::string feedback_id;  // "feedback-<unix ms>"
  std::string archive;      // closed archive
  std::string severity;     // "error" with a compile error, else "info"
  std::string session_id;
  std::string app_instance_id;
};

// Standard base64 with canonical "=" padding and nothing else; nothing when
// the text does not decode.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Runs the checks in order (message, e-mail, screenshot) and builds the
// archive. A failed check gives its 400 reply (feedback_message_empty,
// feedback_email_invalid, feedback_screenshot_invalid).
std::expected<PreparedFeedback, http::Response> prepare_feedback(const FeedbackUploadRequest& request,
                                                                 std::string_view app_version, uint64_t now_ms);

}  // namespace orv::diagnostics
