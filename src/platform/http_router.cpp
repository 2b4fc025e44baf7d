/*
 * Routes requests through a tree of path segments to handlers. Registration fills the tables; a
 * request is checked for a canonical target and repeated headers, passes the layers from the
 * outermost inwards, and reaches dispatch, which walks the tree, sets limit and parameters on the
 * request and runs the handler, or else answers 405 or uses the fallback. The innermost service
 * shares the router's tables, so routes mounted after a layer are still covered by it. The tables
 * have no lock, so registration must be over before requests are served concurrently.
 */
#include "platform/http_router.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <unordered_map>

namespace orv::http {

namespace {

struct MethodEntry {
  std::string method;
  Handler handler;
  std::optional<std::size_t> limit;
};

struct RouteEntry {
  std::string pattern;
  std::vector<MethodEntry> methods;
  std::vector<std::string> param_names;  // in segment order
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One position in the segment tree. route is an index into Tables::routes, not a pointer, because
// that vector moves its entries as it grows; -1 means that no pattern ends here. There is one
// param child per position, so ":id" and ":name" at the same place share a node.
struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> literal;
  std::unique_ptr<Node> param;
  int route = -1;
};

[[noreturn]] void programming_error(const std::string& what) {
  std::fprintf(stderr, "router: %s\n", what.c_str());
  std::abort();
}

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // "/" gives no segments and so stands for the root node, while "/a/" gives "a" and an empty one,
  // which keeps it apart from "/a".
  if (path.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

int router_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool canonical_request_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  // Printable ASCII only (RFC 9112 section 3.2, RFC 3986): a peer may read
  // other bytes as white space and cut the path there.
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  // A request target has no fragment; a peer would cut it off.
  if (target.find('#') != std::string_view::npos) return false;
  std::string_view raw = target.substr(0, target.find('?'));
  if (raw.find('\\') != std::string_view::npos) return false;
  // Segments are judged after decoding, so "/a/%2e%2e/fixed" becomes "/a/../fixed" and is refused.
  // The leading '/' survives decoding, so one character can be dropped below.
  const std::string path = percent_decode(raw);
  if (path.find('\\') != std::string::npos) return false;
  std::string_view rest(path);
  rest.remove_prefix(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "." || seg == "..") return false;
    // This comes before the empty check so that a trailing slash passes: "/a/" ends with an empty
    // segment and no further slash.
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;  // "//" inside the path
    rest.remove_prefix(slash + 1);
  }
}

std::string decoded_path(const Request& request) { return percent_decode(request.path()); }

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters. Its result is not decoded again: "%2541" gives "%41",
    // not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = router_hex_value(text[i + 1]);
      int lo = router_hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

struct Router::Tables {
  Node root;
  std::vector<RouteEntry> routes;
  // Limits given before their route was mounted: pattern -> (method, bytes).
  std::map<std::string, std::vector<std::pair<std::string, std::size_t>>, std::less<>> limits;
  Handler fallback;

  // Finds the route of `segments` from `node`; literal children first.
  int match(const Node& node, const std::vector<std::string>& segs, std::size_t i,
            std::vector<std::string_view>& captured) const {
    if (i == segs.size()) return node.route;
    auto lit = node.literal.find(segs[i]);
    if (lit != node.literal.end()) {
      int r = match(*lit->second, segs, i + 1, captured);
      if (r >= 0) return r;
    }
    // Reached also when the literal branch led nowhere: with "/a/fixed" and "/a/:id/b" mounted,
    // "/a/fixed/b" fails below "fixed" and then matches with id "fixed". An empty segment is no
    // parameter value, so "/a/" does not match "/a/:id".
    if (node.param && !segs[i].empty()) {
      captured.push_back(segs[i]);
      int r = match(*node.param, segs, i + 1, captured);
      if (r >= 0) return r;
      // A failed branch must leave captured as it found it, since dispatch pairs captured[i] with
      // param_names[i].
      captured.pop_back();
    }
    return -1;
  }

  // The route `path` matches, or -1; matched on decoded segments, as
  // path-based layers judge the decoded path.
  int route_of(std::string_view path, std::vector<std::string>& segs,
               std::vector<std::string_view>& captured) const {
    // Split first, decode after: the "%2F" in "/a/x%2Fy" becomes part of the segment "x/y" instead
    // of a new boundary. captured will hold views into segs, so segs must be complete before the
    // match and outlive the use of captured.
    for (auto raw : split_segments(path)) segs.push_back(percent_decode(raw));
    return match(root, segs, 0, captured);
  }

  // The handler of `method` on `route` (HEAD falls back to GET), or null.
  static const MethodEntry* method_entry(const RouteEntry& route, std::string_view method) {
    const MethodEntry* entry = nullptr;
    const MethodEntry* get = nullptr;
    for (const auto& m : route.methods) {
      if (m.method == method) entry = &m;
      if (m.method == "GET") get = &m;
    }
    return entry == nullptr && method == "HEAD" ? get : entry;
  }

  Task<Response> dispatch(Request& req) const {
    std::vector<std::string> segs;
    std::vector<std::string_view> captured;
    int idx = route_of(req.path(), segs, captured);
    if (idx < 0) co_return co_await fallback(req);
    const RouteEntry& route = routes[static_cast<std::size_t>(idx)];
    const MethodEntry* entry = method_entry(route, req.method);
    if (!entry) {
      Response r = empty_response(405);
      std::string allow;
      for (const auto& m : route.methods) {
        if (!allow.empty()) allow += ',';
        allow += m.method;
        // HEAD is listed with GET because method_entry serves it that way: a route with GET and
        // DELETE gives "GET,HEAD,DELETE".
        if (m.method == "GET") allow += ",HEAD";
      }
      r.headers.add("allow", std::move(allow));
      co_return r;
    }
    // Without a limit of its own, the method keeps the value the request came with, which a layer
    // may have set.
    if (entry->limit) req.body_limit = *entry->limit;
    req.params.clear();
    for (std::size_t i = 0; i < captured.size(); ++i) {
      req.params.emplace_back(route.param_names[i], std::string(captured[i]));
    }
    co_return co_await entry->handler(req);
  }
};

Router::Router() : tables_(std::make_shared<Tables>()) {
  tables_->fallback = [](Request&) -> Task<Response> { co_return empty_response(404); };
  auto tables = tables_;
  service_ = [tables](Request& req) { return tables->dispatch(req); };
}

Router::~Router() = default;

Router& Router::route(std::string_view pattern, std::initializer_list<std::string_view> methods,
                      Handler handler) {
  if (pattern.empty() || pattern.front() != '/') {
    programming_error("pattern must begin with '/': " + std::string(pattern));
  }
  Node* node = &tables_->root;
  std::vector<std::string> names;
  for (auto seg : split_segments(pattern)) {
    if (seg.empty()) programming_error("empty segment in " + std::string(pattern));
    if (seg.front() == ':') {
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      names.emplace_back(seg.substr(1));
    } else {
      auto& child = node->literal[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  // The first mount of a path creates its entry and a later one adds methods to it. The pattern
  // text must be the same: "/a/:x" after "/a/:id" ends at the same node and stops the process, as
  // one entry has one set of parameter names.
  if (node->route < 0) {
    node->route = static_cast<int>(tables_->routes.size());
    tables_->routes.push_back(RouteEntry{std::string(pattern), {}, names});
  }
  RouteEntry& entry = tables_->routes[static_cast<std::size_t>(node->route)];
  if (entry.pattern != pattern) {
    programming_error("pattern " + std::string(pattern) + " overlaps " + entry.pattern);
  }
  for (auto m : methods) {
    for (const auto& existing : entry.methods) {
      if (existing.method == m) {
        programming_error("duplicate route " + std::string(m) + " " + std::string(pattern));
      }
    }
    MethodEntry me{std::string(m), handler, std::nullopt};
    // Picks up a limit given before the mount; body_limit() itself updates methods already
    // mounted, so either order gives the same result.
    if (auto it = tables_->limits.find(pattern); it != tables_->limits.end()) {
      for (const auto& [lm, bytes] : it->second) {
        if (lm == m) me.limit = bytes;
      }
    }
    entry.methods.push_back(std::move(me));
  }
  return *this;
}

Router& Router::body_limit(std::string_view method, std::string_view pattern, std::size_t bytes) {
  auto& list = tables_->limits[std::string(pattern)];
  std::erase_if(list, [&](const auto& p) { return p.first == method; });
  list.emplace_back(std::string(method), bytes);
  for (auto& route : tables_->routes) {
    if (route.pattern != pattern) continue;
    for (auto& m : route.methods) {
      if (m.method == method) m.limit = bytes;
    }
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  tables_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  // The current service moves into the new closure, which then takes its place. The layer gets
  // inner by reference, so the task it returns may use it only while this router lives and its
  // service_ is unchanged.
  service_ = [layer = std::move(layer), inner = std::move(service_)](Request& req) {
    return layer(req, inner);
  };
  return *this;
}

Task<Response> Router::handle(Request& request) const {
  if (!canonical_request_target(request.target)) {
    return [](Request&) -> Task<Response> {
      co_return text_response(400, "invalid request target");
    }(request);
  }
  // Headers that a judgement reads one value of: a second one would be judged
  // by one reader and acted on by another.
  for (std::string_view name : {"host", "origin", "sec-fetch-site"}) {
    std::size_t seen = 0;
    for (const auto& h : request.headers) seen += iequals(h.name, name) ? 1 : 0;
    if (seen > 1) {
      // The text is passed as a parameter, which the coroutine keeps in its frame; a capture would
      // be gone with this temporary closure once handle() returns.
      return [](Request&, std::string text) -> Task<Response> {
        co_return text_response(400, std::move(text));
      }(request, "more than one " + std::string(name) + " header");
    }
  }
  return service_(request);
}

std::size_t Router::route_count() const {
  std::size_t n = 0;
  for (const auto& r : tables_->routes) n += r.methods.size();
  return n;
}

// Expects a path without a query, as route_of does not cut one off. HEAD on a route with only GET
// reports GET's limit.
std::optional<std::size_t> Router::body_limit_at(std::string_view method, std::string_view path) const {
  std::vector<std::string> segs;
  std::vector<std::string_view> captured;
  const int idx = tables_->route_of(path, segs, captured);
  if (idx < 0) return std::nullopt;
  const MethodEntry* entry = Tables::method_entry(tables_->routes[static_cast<std::size_t>(idx)], method);
  return entry != nullptr ? entry->limit : std::nullopt;
}

// Looks up the pattern text as it was given to body_limit(), mounted or not, and without the
// fallback from HEAD to GET.
std::optional<std::size_t> Router::body_limit_of(std::string_view method,
                                                 std::string_view pattern) const {
  auto it = tables_->limits.find(pattern);
  if (it == tables_->limits.end()) return std::nullopt;
  for (const auto& [m, bytes] : it->second) {
    if (m == method) return bytes;
  }
  return std::nullopt;
}

}  // namespace orv::http
