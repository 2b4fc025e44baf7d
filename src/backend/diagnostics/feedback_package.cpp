/*
 * Turns a feedback request into a finished tar archive or a 400 reply. The message, the e-mail
 * address and the optional screenshot are checked in that order, and the first failure ends the
 * work before anything is put into the archive. The base64 decoder judges the encoding alone and
 * knows nothing about images. The JSON document goes in first, then the image, and closing the
 * archive comes last.
 */
#include "backend/diagnostics/feedback_package.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "backend/diagnostics/diagnostics_reply.hpp"
#include "backend/diagnostics/package_archive.hpp"
#include "backend/diagnostics/package_upload.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/time_format.hpp"

namespace orv::diagnostics {

using Json = nlohmann::json;

namespace {

// The URL-safe characters "-" and "_" give -1 like any other stranger. So does "=", which the
// decoder therefore handles before it calls this.
int feedback_b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// True when the text holds a Unicode White_Space character.
bool feedback_has_white_space(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the character: U+3000 is E3 80 80, so n is 3 and the whole
    // character is trimmed at once. A sequence cut off at the end is shortened by substr, and the
    // loop still ends.
    if (c >= 0xC0) n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view ch = text.substr(i, n);
    if (user_data::trim_unicode(ch).empty()) return true;
    i += n;
  }
  return false;
}

http::Response feedback_invalid(std::string_view code, std::string_view message) {
  return package_error_reply(400, code, message);
}

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    const bool last = i + 4 == text.size();
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding may stand only in the final positions of the last group. "A===" counts as pad 2,
        // so the "=" at k = 1 is below 4 - 2 and the text is refused.
        if (!last || k < 4 - static_cast<int>(pad)) return std::nullopt;
        v[k] = 0;
      } else {
        v[k] = feedback_b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values make 24 bits, or three bytes: "TWFu" gives 19, 22, 5, 46, which is
    // 0x4D616E, "Man".
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (!(last && pad == 2)) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (!(last && pad >= 1)) out.push_back(static_cast<char>(n & 0xFF));
    // Canonical: the bits the padding drops are zero.
    if (last && pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    // "QUI=" passes, as its third value is 8 and the low two bits are clear; "QUJ=" has 9 there
    // and is refused, although both would give the same bytes.
    if (last && pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  }
  return out;
}

std::expected<PreparedFeedback, http::Response> prepare_feedback(const FeedbackUploadRequest& r,
                                                                 std::string_view app_version, uint64_t now_ms) {
  const std::string message = clean_multiline_text(r.message, 8000);
  if (message.empty()) return std::unexpected(feedback_invalid("feedback_message_empty", "请填写反馈内容"));
  const std::string email = clean_single_line_text(r.email, 254, "");
  // An empty address is accepted, since the e-mail is optional.
  if (!email.empty() && (email.find('@') == std::string::npos || feedback_has_white_space(email)))
    return std::unexpected(feedback_invalid("feedback_email_invalid", "电子邮件格式不正确"));
  const std::string pine_source = clean_multiline_text(r.pine_source, 1'000'000);
  const std::string compile_error = clean_multiline_text(r.compile_error, 8000);

  struct Shot {
    std::string bytes, mime, ext, name;
  };
  std::optional<Shot> shot;
  const std::string_view encoded = user_data::trim_unicode(r.screenshot_base64);
  if (!encoded.empty()) {
    constexpr std::string_view kTooLarge = "截图不能超过 5 MB";
    // Checked before decoding, so an oversized text never costs a decode.
    if (encoded.size() > kScreenshotMaxEncoded)
      return std::unexpected(feedback_invalid("feedback_screenshot_invalid", kTooLarge));
    std::string type(user_data::trim_unicode(r.screenshot_type));
    for (char& c : type)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    Shot s;
    if (type == "image/png") {
      s.ext = "png";
    } else if (type == "image/jpeg") {
      s.ext = "jpg";
    } else if (type == "image/webp") {
      s.ext = "webp";
    } else {
      return std::unexpected(feedback_invalid("feedback_screenshot_invalid", "截图仅支持 PNG、JPEG 或 WebP"));
    }
    s.mime = type;
    auto bytes = decode_base64_strict(encoded);
    if (!bytes) return std::unexpected(feedback_invalid("feedback_screenshot_invalid", "截图数据损坏，请重新选择"));
    // The encoded limit is slightly loose, so the decoded size counts too: 6,990,520 characters
    // without padding pass the first check but give 5,242,890 bytes, 10 too many.
    if (bytes->empty() || bytes->size() > kScreenshotMaxBytes)
      return std::unexpected(feedback_invalid("feedback_screenshot_invalid", kTooLarge));
    s.bytes = std::move(*bytes);
    s.name = clean_single_line_text(r.screenshot_name, 160, "screenshot");
    shot = std::move(s);
  }

  PreparedFeedback out;
  // Two calls with the same now_ms get the same id. created_at below does not come from now_ms but
  // from its own clock reading.
  out.feedback_id = "feedback-" + std::to_string(now_ms);
  Json doc = Json::object();
  doc["app_version"] = app_version;
  doc["compile_error"] = compile_error;
  doc["context"] = r.context;
  doc["created_at"] = rfc3339_utc_now();
  doc["email"] = email;
  doc["feedback_id"] = out.feedback_id;
  doc["message"] = message;
  doc["pine_source"] = pine_source;
  if (shot) {
    doc["screenshot"] = {{"mime_type", shot->mime},
                         {"original_name", shot->name},
                         {"path", "feedback/screenshot." + shot->ext},
                         {"size_bytes", shot->bytes.size()}};
  } else {
    doc["screenshot"] = nullptr;
  }
  tar_append_file(out.archive, "feedback/feedback.json", diagnostics_dump(doc, 2));
  // This name must stay equal to the "path" written into the document above.
  if (shot) tar_append_file(out.archive, "feedback/screenshot." + shot->ext, shot->bytes);
  finish_diagnostics_archive(out.archive);
  out.severity = compile_error.empty() ? "info" : "error";
  out.session_id = clean_single_line_text(r.session_id, 96, "");
  out.app_instance_id = clean_single_line_text(r.app_instance_id, 96, "");
  return out;
}

}  // namespace orv::diagnostics
