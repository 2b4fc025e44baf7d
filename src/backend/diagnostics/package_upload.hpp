// Sending a diagnostics or feedback package to the account service: one
// multipart POST to <auth>/auth/diagnostics/upload, its reply classified, and
// the helpers the two package routes share (page text cleaners, the JSON
// error reply, the mapping of an upload failure to the route's reply).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/async_runtime.hpp"
#include "platform/http_message.hpp"

namespace orv::diagnostics {

struct PackageUpload {
  std::string package;         // the finished tar archive
  std::string package_id;      // "diag-…" or "feedback-…", sent as diagnostics_id
  std::string reason;
  std::string severity;
  std::string client_version;
  std::string app_instance_id;
  std::string session_id;
  std::string file_name;       // orvanta-diagnostics.tar / orvanta-feedback.tar
  bool auto_upload = false;
  std::string auth_base_url;
};

// Kinds: network, bad_request, unauthorized, forbidden, not_found, conflict,
// too_many_requests, upgrade_required, http_status, invalid_reply.
struct PackageUploadError {
  std::string kind;
  std::string detail;  // for the developer; never in a route reply
};

// "<base without trailing '/'><path>".
std::string auth_service_url(std::string_view base, std::string_view path);

// A boundary of 67 characters: four random 64-bit numbers as 16 lower-case
// hex digits each, joined by "-".
std::string multipart_boundary();

// The form body: the seven text parts, then the file part
// ("application/x-tar"), then the closing delimiter.
std::string package_multipart_body(const PackageUpload& upload, std::string_view boundary);

// One exchange with a fresh upload client (12 s), no retry. Returns the
// reply's JSON (any value) on 2xx, else the classified failure.
Task<std::expected<nlohmann::json, PackageUploadError>> upload_diagnostics_package(PackageUpload upload);

// Classifies a reply that arrived: its JSON on 2xx, else the failure. A body
// nesting deeper than kJsonDocumentMaxDepth is "invalid_reply", as text that is not JSON.
std::expected<nlohmann::json, PackageUploadError> classify_upload_reply(int status, std::string_view body);


// status, content-type "application/json; charset=utf-8",
// {"s":"error","error":code,"message":message}.
http::Response package_error_reply(unsigned status, std::string_view code, std::string_view message);

// The route reply of a failed upload: status and message by kind, `code` as
// the error.
http::Response upload_failure_reply(const PackageUploadError& failure, std::string_view code);

// Keeps tab and line feed, drops other controls (U+0000-U+001F, U+007F), stops
// after `max` kept characters, then trims Unicode white space.
std::string clean_multiline_text(std::string_view text, size_t max);
// Drops every control, trims Unicode white space; empty gives `fallback`,
// else the first `max` characters.
std::string clean_single_line_text(std::string_view text, size_t max, std::string_view fallback);

}  // namespace orv::diagnostics
