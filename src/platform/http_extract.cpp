#include "platform/http_extract.hpp"

#include <algorithm>
#include <span>

#include "platform/http_body_reader.hpp"
#include "platform/text_encoding.hpp"
#include "platform/utf8.hpp"

namespace orv::http {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int extract_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < raw.size() && extract_hex_value(raw[i + 1]) >= 0 &&
               extract_hex_value(raw[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(extract_hex_value(raw[i + 1]) * 16 + extract_hex_value(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return text::utf8_lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t amp = raw.find('&', start);
    std::string_view piece =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      out.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

Extracted<std::vector<std::optional<std::string>>> read_query_fields(std::string_view raw,
                                                                     std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string>> out(keys.size());
  for (auto& [key, value] : parse_query(raw)) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (key != keys[i]) continue;
      if (out[i]) return std::unexpected(query_rejection("duplicate field `" + key + "`"));
      out[i] = std::move(value);
      break;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_query_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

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
  auto announced = request.body->announced_length();
  if (announced && *announced > limit) co_return std::unexpected(body_limit_rejection());
  // The bytes are read straight into the body. An announced length is taken
  // at once, with one byte more in which the end shows without a second
  // allocation; a body of unknown length grows by pieces of kBodyPiece, at
  // most to one byte past the limit, which shows an overlong body.
  constexpr std::size_t kBodyPiece = 64 * 1024;
  BodyReader reader(*request.body);
  std::string body;
  std::size_t used = 0;
  for (;;) {
    if (used == body.size()) {
      std::size_t grow = std::min(limit - used, kBodyPiece - 1) + 1;
      if (announced && used <= *announced) grow = static_cast<std::size_t>(*announced) - used + 1;
      body.resize_and_overwrite(used + grow, [](char*, std::size_t n) { return n; });
    }
    auto got = co_await reader.read_into(std::span<char>(body).subspan(used));
    if (!got) {
      co_return std::unexpected(
          text_response(400, "Failed to buffer the request body: " + got.error().message));
    }
    if (*got == 0) break;
    used += *got;
    if (used > limit) co_return std::unexpected(body_limit_rejection());
  }
  body.resize(used);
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

}  // namespace orv::http
