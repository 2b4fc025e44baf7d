// Fuzz target of the request side (what the page sends the service): request
// targets, origins, hosts, queries and the local token check. The first byte
// picks the reader. Properties: the path the local auth layer judges is the
// path the router matched, segment for segment, for every target the router
// accepts; an origin judged local is one of the plain local origins; the query
// readers agree with one another.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/core/local_auth.hpp"
#include "backend/core/local_page.hpp"
#include "backend/history/history_query.hpp"
#include "platform/http_extract.hpp"
#include "platform/http_router.hpp"
#include "support/fuzz_input.hpp"
#include "support/run_task.hpp"

namespace {

using orv::fuzz::require;
namespace http = orv::http;

// What one request met on its way through the router.
struct Seen {
  std::string layer_path;                // what a path-based layer judges
  std::vector<std::string> route_params; // the segments the route matched
  bool routed = false;
};

Seen g_seen;

// Routes "/:s0" .. "/:s0/../:s7": every non-empty segment list up to eight
// segments lands on a route, whose parameters are the router's segments.
const http::Router& catch_all_router() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    std::string pattern;
    for (int depth = 0; depth < 8; ++depth) {
      pattern += "/:s" + std::to_string(depth);
      r->route(pattern, {"GET"}, [](http::Request& req) -> orv::Task<http::Response> {
        g_seen.routed = true;
        for (auto& [name, value] : req.params) g_seen.route_params.push_back(value);
        co_return http::Response{};
      });
    }
    r->fallback([](http::Request&) -> orv::Task<http::Response> { co_return http::Response{}; });
    r->layer([](http::Request& req, const http::Handler& next) -> orv::Task<http::Response> {
      g_seen.layer_path = http::decoded_path(req);
      co_return co_await next(req);
    });
    return r;
  }();
  return *router;
}

void check_target(std::string_view target) {
  const bool canonical = http::canonical_request_target(target);
  (void)http::percent_decode(target);
  if (!canonical) return;
  g_seen = Seen{};
  http::Request req;
  req.method = "GET";
  req.target = std::string(target);
  (void)orv::test::run_task([&] { return catch_all_router().handle(req); });
  require(g_seen.layer_path == http::decoded_path(req));
  if (!g_seen.routed) return;
  std::string joined;
  for (const auto& seg : g_seen.route_params) joined += "/" + seg;
  require(joined == g_seen.layer_path);
  require(orv::local_auth_scope(joined) == orv::local_auth_scope(g_seen.layer_path));
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What an accepted origin must look like, judged as text: a loopback or
// shell scheme, "://", one of the loopback or shell hosts, an optional
// decimal port, and nothing else (no path, query, fragment or user part);
// http and https on a loopback host only with `service_port`.
bool origin_is_plain_local(std::string_view origin, std::uint16_t service_port) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "orvanta") return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host = rest;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']', colon) == std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    host = rest.substr(0, colon);
  }
  const std::string h = lower(host);
  if (h == "orvanta.localhost") return true;
  if (h != "127.0.0.1" && h != "localhost" && h != "[::1]") return false;
  if (scheme == "orvanta") return true;
  const std::string port = host.size() == rest.size() ? std::string() : std::string(rest.substr(host.size() + 1));
  const bool default_port = service_port == (scheme == "http" ? 80 : 443);
  return port == (default_port ? std::string() : std::to_string(service_port));
}

bool plain_token(std::string_view token) {
  if (token.empty()) return false;
  for (unsigned char c : token)
    if (!std::isalnum(c)) return false;
  return true;
}

void check_query(std::string_view raw) {
  auto pairs = http::parse_query(raw);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The history route's reader finds the first value of every key.
    bool first_of_key = true;
    for (std::size_t j = 0; j < i; ++j) first_of_key = first_of_key && pairs[j].first != pairs[i].first;
    if (first_of_key) require(orv::history::query_param(raw, pairs[i].first) == pairs[i].second);
  }
  std::vector<std::string_view> keys;
  for (const auto& [key, value] : pairs) keys.push_back(key);
  auto fields = http::read_query_fields(raw, keys);
  if (fields) {
    // No key twice: every field is the value parse_query read for it.
    require(fields->size() == pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) require((*fields)[i] == pairs[i].second);
  }
  (void)orv::history::parse_history_query(raw);
}

void check_token(std::string_view token, std::string_view query) {
  http::Headers none;
  const bool passed = orv::check_local_history_token(token, query, none);
  if (plain_token(token)) {
    std::optional<std::string> carried;
    for (const auto& [key, value] : http::parse_query(query)) {
      if (key == "ov_local_history_token") {
        carried = value;
        break;
      }
    }
    require(passed == (carried == std::string(token)));
  }
  (void)orv::local_auth_check(http::percent_decode(query), query, none, token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orv::fuzz::FuzzInput in(data, size);
  switch (in.byte() % 6) {
    case 0:
      check_target(in.rest());
      break;
    case 1: {
      const unsigned high = in.byte();
      const std::uint16_t port = static_cast<std::uint16_t>(high << 8 | in.byte());
      std::string_view origin = in.rest();
      // A look-alike ("https://127.0.0.1.evil.example", a path, user
      // information, another port) is never local.
      if (orv::is_local_page_origin(origin, port)) require(origin_is_plain_local(origin, port));
      http::Headers headers;
      headers.add("origin", std::string(origin));
      (void)orv::is_local_page_request(headers, port);
      break;
    }
    case 2: {
      std::uint16_t port = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
      (void)orv::is_loopback_host(in.rest(), port);
      break;
    }
    case 3: {
      std::string_view raw = in.rest();
      require(http::form_decode(raw) == orv::decode_query_component(raw));
      break;
    }
    case 4:
      check_query(in.rest());
      break;
    case 5: {
      std::string_view token = in.field();
      check_token(token, in.rest());
      break;
    }
  }
  return 0;
}
