/*
 * Sends a diagnostics package to the account service as a multipart form and turns the outcome
 * into JSON or a short error kind. upload_diagnostics_package builds the request, sends it through
 * run_outbound and passes the reply to classify_upload_reply. The resulting kind is the link to
 * upload_failure_reply, which picks the status and text for the page, so a kind added in one needs
 * a row in the other. The two text cleaners are independent of the upload and work on whole UTF-8
 * characters.
 */
#include "backend/diagnostics/package_upload.hpp"

#include <openssl/rand.h>

#include <cstdio>

#include "backend/core/http_client.hpp"
#include "backend/diagnostics/diagnostics_reply.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/http_status_text.hpp"
#include "platform/json_document.hpp"

namespace orv::diagnostics {

using Json = nlohmann::json;

namespace {

// Writes name and value as given, without escaping, so the boundary must not occur inside a value.
void upload_append_part(std::string& out, std::string_view boundary, std::string_view name, std::string_view value) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += name;
  out += "\"\r\n\r\n";
  out += value;
  out += "\r\n";
}

// Appends the character starting at text[i] (a whole UTF-8 sequence) and
// returns the index after it.
size_t upload_next_char(std::string_view text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xE4 >> 4 is 14, so three bytes. A stray
  // continuation byte counts as one character, and a sequence cut off by the end of the text is
  // clipped to what is left.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(text.size(), i + n);
}

// Covers the single bytes below 0x20 and 0x7F; longer sequences are not treated as controls.
bool upload_is_control(std::string_view ch) {
  return ch.size() == 1 && (static_cast<unsigned char>(ch[0]) < 0x20 || ch[0] == 0x7F);
}

}  // namespace

// Strips every trailing slash from the base, and `path` has to bring its own: "a//" and "/b" give
// "a/b".
std::string auth_service_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

// Four groups of 16 hex digits and three dashes make 67 characters, within the 70 that MIME allows
// for a boundary.
std::string multipart_boundary() {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = 0;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    if (i) out += '-';
    out += buf;
  }
  return out;
}

std::string package_multipart_body(const PackageUpload& u, std::string_view boundary) {
  std::string out;
  // The extra 2048 bytes leave room for the part headers and short fields, so that a large package
  // is normally not copied again as the string grows.
  out.reserve(u.package.size() + 2048);
  upload_append_part(out, boundary, "diagnostics_id", u.package_id);
  upload_append_part(out, boundary, "reason", u.reason);
  upload_append_part(out, boundary, "severity", u.severity);
  upload_append_part(out, boundary, "auto_upload", u.auto_upload ? "1" : "0");
  upload_append_part(out, boundary, "client_version", u.client_version);
  upload_append_part(out, boundary, "app_instance_id", u.app_instance_id);
  upload_append_part(out, boundary, "session_id", u.session_id);
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"";
  out += u.file_name;
  out += "\"\r\nContent-Type: application/x-tar\r\n\r\n";
  out += u.package;
  out += "\r\n--";
  out += boundary;
  // The two dashes after the last boundary mark the end of the form.
  out += "--\r\n";
  return out;
}

// The body is parsed before the status is looked at, so an error status with an HTML page as its
// body is reported as "invalid_reply" and not under its status.
std::expected<Json, PackageUploadError> classify_upload_reply(int status, std::string_view body) {
  // One whole JSON text: nothing after it (a NUL included), no byte-order
  // mark, no nesting past the cap (the reply is written out or copied later,
  // which recurses once per level).
  Json value;
  if (std::string refused = parse_json_document(body, value); !refused.empty())
    return std::unexpected(PackageUploadError{"invalid_reply", "上传响应不是合法 JSON: " + refused});
  if (status >= 200 && status <= 299) return value;
  // The text is taken from "detail" if there is one, else from the whole value, and there
  // "message" goes before "error": {"detail":{"message":"x"}} gives x. Any other shape is written
  // out as JSON.
  const Json& detail = value.is_object() && value.contains("detail") ? value["detail"] : value;
  std::string text;
  if (detail.is_object() && detail.contains("message") && detail["message"].is_string()) {
    text = detail["message"].get<std::string>();
  } else if (detail.is_object() && detail.contains("error") && detail["error"].is_string()) {
    text = detail["error"].get<std::string>();
  } else {
    text = diagnostics_dump(detail);
  }
  static const std::pair<int, const char*> kKinds[] = {{400, "bad_request"}, {401, "unauthorized"},
                                                       {403, "forbidden"},   {404, "not_found"},
                                                       {409, "conflict"},    {426, "upgrade_required"},
                                                       {429, "too_many_requests"}};
  for (auto [code, kind] : kKinds)
    if (code == status) return std::unexpected(PackageUploadError{kind, text});
  // Statuses outside the table, redirects and 5xx included, share one kind and carry the number in
  // the text.
  return std::unexpected(PackageUploadError{"http_status", "HTTP " + http::status_with_reason(status) + ": " + text});
}

Task<std::expected<Json, PackageUploadError>> upload_diagnostics_package(PackageUpload upload) {
  auto holder = build_upload_http_client();
  if (!holder) co_return std::unexpected(PackageUploadError{"network", holder.error().message});
  auto client = shared_http_client(**holder);
  // The header and the body must use the same boundary, so it is made once and passed to both.
  const std::string boundary = multipart_boundary();
  net::HttpRequest request;
  request.method = "POST";
  request.url = auth_service_url(upload.auth_base_url, "/auth/diagnostics/upload");
  request.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  request.body = package_multipart_body(upload, boundary);
  // The request body holds its own copy by now, and nothing below reads the package again.
  upload.package.clear();
  request.max_body_bytes = kSmallReplyCap;
  Result<net::HttpResponse> reply = std::unexpected(Error{"request_failed", "not sent"});
  net::TransferFailure failure;
  // The request keeps a pointer to `failure`, which lives in the coroutine frame and so outlasts
  // the awaited send.
  request.failure_detail = &failure;
  co_await run_outbound([&]() noexcept { reply = client->send(request); });
  if (!reply) {
    // A failure after the head arrived was a failure to read the body.
    const bool head_seen = failure.head_status != 0;
    co_return std::unexpected(PackageUploadError{
        "network", std::string(head_seen ? "读取上传响应失败: " : "上传诊断包失败: ") + reply.error().message});
  }
  co_return classify_upload_reply(reply->status, reply->body);
}

http::Response package_error_reply(unsigned status, std::string_view code, std::string_view message) {
  http::Response out;
  out.status = status;
  out.headers.set("content-type", "application/json; charset=utf-8");
  out.body = diagnostics_dump({{"s", "error"}, {"error", code}, {"message", message}});
  return out;
}

// The page gets a fixed text chosen by kind; failure.message is not passed on. `code` names the
// failed operation in the "error" member, so a "conflict" gives status 409 with the caller's code.
http::Response upload_failure_reply(const PackageUploadError& failure, std::string_view code) {
  struct KindReply {
    const char* kind;
    unsigned status;
    const char* message;
  };
  static const KindReply kReplies[] = {
      {"network", 502, "网络连接异常，请检查网络后重试"},
      {"bad_request", 400, "请求内容不正确，请检查后重试"},
      {"unauthorized", 401, "登录已失效，请重新登录后重试"},
      {"forbidden", 403, "没有权限执行此操作"},
      {"not_found", 404, "上传服务暂不可用，请稍后再试"},
      {"conflict", 409, "该内容已提交，请勿重复上传"},
      {"too_many_requests", 429, "请求过于频繁，请稍后再试"},
      {"upgrade_required", 426, "当前版本过旧，请更新后继续使用"},
      {"http_status", 502, "服务暂时不可用，请稍后再试"},
      {"invalid_reply", 400, "服务响应异常，请稍后再试"},
  };
  for (const auto& r : kReplies)
    if (failure.kind == r.kind) return package_error_reply(r.status, code, r.message);
  // A kind without a row is answered like a general service failure.
  return package_error_reply(502, code, "服务暂时不可用，请稍后再试");
}

// Drops control characters except tab and newline, so "a\r\nb" becomes "a\nb". `max` counts kept
// characters, not bytes, and trimming comes after the cut, so the result can be shorter than
// `max`.
std::string clean_multiline_text(std::string_view text, size_t max) {
  std::string kept;
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < max;) {
    const size_t next = upload_next_char(text, i);
    const std::string_view ch = text.substr(i, next - i);
    i = next;
    if (upload_is_control(ch) && ch[0] != '\t' && ch[0] != '\n') continue;
    kept += ch;
    ++count;
  }
  return std::string(user_data::trim_unicode(kept));
}

// Newlines and tabs are removed, not replaced by a space: "a\nb" becomes "ab". Here trimming comes
// before the cut, so leading blanks do not use up `max`. The fallback is returned unchanged,
// without applying `max` to it.
std::string clean_single_line_text(std::string_view text, size_t max, std::string_view fallback) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    const size_t next = upload_next_char(text, i);
    const std::string_view ch = text.substr(i, next - i);
    i = next;
    if (!upload_is_control(ch)) kept += ch;
  }
  const std::string_view trimmed = user_data::trim_unicode(kept);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(user_data::first_chars(trimmed, max));
}

}  // namespace orv::diagnostics
