#include "platform/http_extract.hpp"

namespace orv::http {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Response body_limit_rejection() {
  return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

Response json_content_type_rejection() {
  return text_response(415, "Expected request with `Content-Type: application/json`");
}

Response json_syntax_rejection(std::string_view detail) {
  return text_response(400, "Failed to parse the request body as JSON: " + std::string(detail));
}

Response json_data_rejection(std::string_view detail) {
  return text_response(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

Response query_rejection(std::string_view detail) {
  return text_response(400, "Failed to deserialize query string: " + std::string(detail));
}

Task<Extracted<std::string>> read_body_bytes(Request& request) {
  const std::size_t limit = request.body_limit;
  if (auto announced = request.body->announced_length(); announced && *announced > limit) {
    co_return std::unexpected(body_limit_rejection());
  }
  std::string body;
  for (;;) {
    auto chunk = co_await request.body->next_chunk();
    if (!chunk) {
      co_return std::unexpected(
          text_response(400, "Failed to buffer the request body: " + chunk.error().message));
    }
    if (chunk->empty()) break;
    if (chunk->size() > limit - body.size()) co_return std::unexpected(body_limit_rejection());
    body += *chunk;
  }
  co_return body;
}

Task<Extracted<std::string>> read_body_text(Request& request) {
  auto bytes = co_await read_body_bytes(request);
  if (!bytes) co_return bytes;
  if (!is_valid_utf8(*bytes)) {
    co_return std::unexpected(text_response(400, "Request body didn't contain valid UTF-8"));
  }
  co_return bytes;
}

Task<Extracted<std::string>> read_json_body(Request& request) {
  if (!has_json_content_type(request.headers)) {
    co_return std::unexpected(json_content_type_rejection());
  }
  co_return co_await read_body_bytes(request);
}

bool has_json_content_type(const Headers& headers) {
  const std::string* value = headers.find("content-type");
  if (!value) return false;
  std::string_view mime = *value;
  if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  mime = trim_ows(mime);
  auto slash = mime.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = mime.substr(0, slash);
  std::string_view subtype = mime.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned min;
    unsigned cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace orv::http
