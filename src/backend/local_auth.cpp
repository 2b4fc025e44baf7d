#include "backend/local_auth.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "platform/utf8.hpp"

namespace orv {

namespace {

struct ProtectedRule {
  std::string_view path;
  bool prefix;
  bool query_carriers;
};

// Matched in order, byte for byte, case-sensitive, on the undecoded path.
constexpr std::array<ProtectedRule, 14> kProtected = {{
    {"/signals/batches/sync", false, false},
    {"/user_state/", true, true},
    {"/user/", true, true},
    {"/workspace/", true, true},
    {"/alerts/", true, true},
    {"/integrations/", true, true},
    {"/api/account/", true, true},
    {"/api/first-install/", true, true},
    {"/api/iwencai/", true, true},
    {"/api/local/", true, false},
    {"/pine/chart-links/", true, false},
    {"/api/user/", true, false},
    {"/api/sync/", true, false},
    {"/api/market/", true, false},
}};

constexpr std::string_view kTokenUnavailable = "local auth token unavailable";
constexpr std::string_view kTokenInvalid = "missing or invalid local auth token";

// Length of the Unicode white-space character at the front of `s`, 0 if none.
std::size_t leading_space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    unsigned cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if ((c & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
      if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
          cp == 0x202F || cp == 0x205F || cp == 0x3000) {
        return 3;
      }
    }
  }
  return 0;
}

// Length of the Unicode white-space character at the back of `s`, 0 if none.
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_space_len(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// Same length and same bytes, without an early exit on the first difference.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool header_matches(const http::Headers& headers, std::string_view name, std::string_view token) {
  const std::string* value = headers.find(name);
  if (!value || !visible_ascii(*value)) return false;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return constant_time_equal(v, token);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces each maximal ill-formed subsequence of UTF-8 by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    std::size_t got = 0;
    while (got < need && j < n) {
      unsigned char d = at(j);
      unsigned char l = got == 0 ? lo : 0x80;
      unsigned char h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    if (need > 0 && got == need) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

bool query_matches(std::string_view query, std::string_view key, std::string_view token) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (decode_query_component(raw_key) == key) {
      // Only the first piece with the key counts.
      return constant_time_equal(decode_query_component(raw_value), token);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return false;
}

}  // namespace

http::Response auth_error_response(std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["errmsg"] = std::string(message);
  body["s"] = "error";
  http::Response res;
  res.status = 403;
  res.headers.add("content-type", "application/json");
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

std::string decode_query_component(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
               hex_value(raw[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return to_utf8_lossy(bytes);
}

AuthScope local_auth_scope(std::string_view path) {
  for (const auto& rule : kProtected) {
    bool hit = rule.prefix ? path.starts_with(rule.path) : path == rule.path;
    if (hit) return rule.query_carriers ? AuthScope::kHeaderOrQuery : AuthScope::kHeaderOnly;
  }
  return AuthScope::kOpen;
}

std::optional<http::Response> local_auth_check(std::string_view path, std::string_view query,
                                               const http::Headers& headers,
                                               std::string_view expected_token) {
  AuthScope scope = local_auth_scope(path);
  if (scope == AuthScope::kOpen) return std::nullopt;
  std::string_view token = trim_unicode_space(expected_token);
  if (token.empty()) return auth_error_response(kTokenUnavailable);
  if (header_matches(headers, "x-ov-local-auth", token) ||
      header_matches(headers, "x-orvanta-local-history-token", token)) {
    return std::nullopt;
  }
  if (scope == AuthScope::kHeaderOrQuery &&
      (query_matches(query, "ov_local_auth", token) ||
       query_matches(query, "ov_local_history_token", token))) {
    return std::nullopt;
  }
  return auth_error_response(kTokenInvalid);
}

http::Layer local_auth_layer(AppStateHandle state) {
  return [state](http::Request& req, const http::Handler& next) -> Task<http::Response> {
    auto refusal = local_auth_check(req.path(), req.query(), req.headers,
                                    state->runtime.local_history_token);
    if (refusal) co_return std::move(*refusal);
    co_return co_await next(req);
  };
}

}  // namespace orv
