#include "backend/core/local_page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include "backend/core/local_auth.hpp"
#include "platform/ascii_text.hpp"

namespace orv {

namespace {

// Browsers serialise an origin in lower case with nothing after the host and
// port; an origin counts only when written with these exactly.
constexpr std::array<std::string_view, 3> kOriginSchemes = {"http", "https", kShellAssetScheme};
constexpr std::array<std::string_view, 4> kOriginHosts = {"127.0.0.1", "localhost", "[::1]",
                                                          kShellAssetHost};

// A decimal port 1-65535 without a leading zero.
bool is_origin_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0' || !all_ascii_digits(text)) return false;
  unsigned value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc{} && value <= 65535;
}

}  // namespace

bool is_local_page_origin(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (std::find(kOriginSchemes.begin(), kOriginSchemes.end(), scheme) == kOriginSchemes.end()) return false;
  const std::string_view authority = origin.substr(sep + 3);
  for (std::string_view host : kOriginHosts) {
    if (!authority.starts_with(host)) continue;
    const std::string_view rest = authority.substr(host.size());
    if (rest.empty() || (rest.front() == ':' && is_origin_port(rest.substr(1)))) return true;
  }
  return false;
}

bool is_local_page_request(const http::Headers& headers) {
  // A value outside visible ASCII is no browser's: present and foreign.
  if (const std::string* site = headers.find("sec-fetch-site");
      site && (!is_visible_ascii_text(*site) || http::iequals(*site, "cross-site"))) {
    return false;
  }
  const std::string* origin = headers.find("origin");
  return !origin || is_local_page_origin(*origin);
}

bool is_loopback_host(std::string_view host, std::uint16_t port) {
  std::string suffix(1, ':');
  suffix += std::to_string(port);
  if (!host.ends_with(suffix)) return false;
  std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || name == "[::1]" || http::iequals(name, "localhost");
}

http::Layer loopback_guard_layer(std::uint16_t port) {
  return [port](http::Request& req, const http::Handler& next) -> Task<http::Response> {
    const std::string* host = req.headers.find("host");
    if (!host || !is_loopback_host(*host, port)) {
      co_return auth_error_response("request host not allowed");
    }
    if (!is_local_page_request(req.headers)) {
      co_return auth_error_response("request origin not allowed");
    }
    co_return co_await next(req);
  };
}

}  // namespace orv
