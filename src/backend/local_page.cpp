#include "backend/local_page.hpp"

#include <boost/url/parse.hpp>

#include <string>

#include "platform/ascii_text.hpp"
#include "backend/local_auth.hpp"

namespace orv {

namespace {

}  // namespace

bool is_local_page_origin(std::string_view origin) {
  if (origin == "null") return false;
  auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return false;
  if (ascii_lower(url->scheme()) == kShellAssetScheme) return true;
  if (!url->has_authority()) return false;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv6:
      return url->host_ipv6_address().is_loopback();
    case boost::urls::host_type::ipv4:
      return url->encoded_host() == "127.0.0.1";
    case boost::urls::host_type::name: {
      std::string host = ascii_lower(url->encoded_host());
      return host == "localhost" || host == kShellAssetHost;
    }
    default:
      return false;
  }
}

bool is_local_page_request(const http::Headers& headers) {
  if (const std::string* site = headers.find("sec-fetch-site");
      site && is_visible_ascii_text(*site) && http::iequals(*site, "cross-site")) {
    return false;
  }
  const std::string* origin = headers.find("origin");
  if (!origin || !is_visible_ascii_text(*origin)) return true;
  return is_local_page_origin(*origin);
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
