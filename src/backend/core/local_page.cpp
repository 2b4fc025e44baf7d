#include "backend/core/local_page.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>

#include "backend/core/local_auth.hpp"
#include "platform/ascii_text.hpp"

namespace orv {

namespace {

// Browsers serialise an origin in lower case with nothing after the host and
// port; an origin counts only when written with these exactly.
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]"};

// A decimal port 1-65535 without a leading zero.
bool is_origin_port(std::string_view text) {
  if (text.empty() || text.size() > 5 || text.front() == '0' || !all_ascii_digits(text)) return false;
  unsigned value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return parsed.ec == std::errc{} && value <= 65535;
}

// When `authority` is `host` alone or `host` ":" something: that something
// ("" for the host alone); otherwise nothing.
std::optional<std::string_view> port_text_after(std::string_view authority, std::string_view host) {
  if (!authority.starts_with(host)) return std::nullopt;
  const std::string_view rest = authority.substr(host.size());
  if (rest.empty()) return rest;
  if (rest.front() != ':') return std::nullopt;
  return rest.substr(1);
}

// The asset scheme's authority: a loopback host or the asset host, with an
// optional port. Only the shell's web view makes requests from this scheme.
bool is_asset_scheme_authority(std::string_view authority) {
  for (std::string_view host : {kLoopbackHosts[0], kLoopbackHosts[1], kLoopbackHosts[2], kShellAssetHost}) {
    const auto port = port_text_after(authority, host);
    if (port && (port->empty() || is_origin_port(*port))) return true;
  }
  return false;
}

}  // namespace

bool is_local_page_origin(std::string_view origin, std::uint16_t service_port) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  const std::string_view authority = origin.substr(sep + 3);
  if (scheme == kShellAssetScheme) return is_asset_scheme_authority(authority);
  if (scheme != "http" && scheme != "https") return false;
  // The asset host as a web view that maps custom schemes to http serves it:
  // without a port. With a port it is whatever local program listens there.
  if (authority == kShellAssetHost) return true;
  // A browser leaves the scheme's default port out of the origin.
  const bool default_port = service_port == (scheme == "http" ? 80 : 443);
  const std::string own_port = default_port ? std::string() : std::to_string(service_port);
  for (std::string_view host : kLoopbackHosts) {
    const auto port = port_text_after(authority, host);
    if (port && *port == own_port) return true;
  }
  return false;
}

bool is_local_page_request(const http::Headers& headers, std::uint16_t service_port) {
  // A value outside visible ASCII is no browser's: present and foreign.
  if (const std::string* site = headers.find("sec-fetch-site");
      site && (!is_visible_ascii_text(*site) || http::iequals(*site, "cross-site"))) {
    return false;
  }
  const std::string* origin = headers.find("origin");
  return !origin || is_local_page_origin(*origin, service_port);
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
    if (!is_local_page_request(req.headers, port)) {
      co_return auth_error_response("request origin not allowed");
    }
    co_return co_await next(req);
  };
}

}  // namespace orv
