/*
 * Decides whether a request may pass on the strength of the local token. The path is classified
 * against a rule table, first as given and then, if that finds nothing, in a normalised reading;
 * an open path passes before the token is looked at. For a protected path the configured token is
 * trimmed and compared with two headers and, where the matching rule allows it, two query keys.
 * The history check skips the path step and accepts just the history carriers. The layer at the
 * end runs the check ahead of the next handler.
 */
#include "backend/core/local_auth.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <vector>

#include "derive/text_trim.hpp"
#include "platform/ascii_text.hpp"
#include "platform/http_extract.hpp"

namespace orv {

namespace {

using cme::trim_unicode_space;

// One row of the table. With `prefix` the path must start with `path`, whose closing '/' matters:
// "/user/" covers "/user/x" but neither "/user" nor "/username". Without it the whole path must
// match. `query_carriers` lets the token come in the query as well as in a header.
struct ProtectedRule {
  std::string_view path;
  bool prefix;
  bool query_carriers;
};

// Matched in order, byte for byte, case-sensitive, on the decoded path the
// router matches and on the path a lenient server could read for it
// (lenient_path).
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

// The cast is needed where `char` is signed: bytes from 0x80 up would be negative there, and UTF-8
// text would count as control bytes.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// `s` without white space and control bytes at either end.
std::string_view trim_space_and_controls(std::string_view s) {
  // Removing one kind can uncover the other, so the passes repeat until the length stays the same.
  // In " \x01 x" the first pass drops the blank, the second drops the control byte and the blank
  // behind it, and the third finds nothing more.
  for (;;) {
    const std::size_t before = s.size();
    while (!s.empty() && is_control(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_control(s.back())) s.remove_suffix(1);
    s = trim_unicode_space(s);
    if (s.size() == before) return s;
  }
}

// Same length and same bytes, without an early exit on the first difference.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths end here, which also keeps the index below inside `b`.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // A bit once set stays set, so `diff` is zero at the end only if every pair of bytes was
    // equal.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// `token` must not be empty, or a blank header would match it; both callers refuse an empty token
// first.
bool header_matches(const http::Headers& headers, std::string_view name, std::string_view token) {
  const std::string* value = headers.find(name);
  if (!value || !is_visible_ascii_text(*value)) return false;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return constant_time_equal(v, token);
}

bool query_matches(std::string_view query, std::string_view key, std::string_view token) {
  std::size_t start = 0;
  // `<=` lets the loop look at the empty piece after a closing '&', and at the single empty piece
  // of an empty query.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    std::size_t eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    // Decoding comes after the split, so an escaped '&' or '=' stays part of its key or value. The
    // value is not trimmed, unlike a header's: "+tok" decodes to a blank and "tok", and fails.
    if (decode_query_component(raw_key) == key) {
      // Only the first piece with the key counts.
      return constant_time_equal(decode_query_component(raw_value), token);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return false;
}

// The path a lenient server could read for `path` (decoded): cut at a NUL
// byte, each segment cut at its first ';' (path parameters) and trimmed of
// white space and control bytes; then empty and "." segments dropped and
// ".." taking the segment before it away; a trailing '/' when the last
// segment came out empty, "." or "..".
std::string lenient_path(std::string_view path) {
  // Without a NUL byte `find` gives `npos` and the path stays whole.
  path = path.substr(0, path.find('\0'));
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    // The cut comes before the trim, so the blank in "sync ;x" is removed too. For
    // "/x/..;/user_state/y" the second segment becomes "..", which takes "x" away and leaves
    // "/user_state/y".
    seg = trim_space_and_controls(seg.substr(0, seg.find(';')));
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    // Assigned anew for each segment, so the last one decides.
    trailing_slash = seg.empty() || seg == "." || seg == "..";
    start = slash + 1;
  }
  std::string out;
  for (std::string_view seg : kept) {
    out += '/';
    out += seg;
  }
  // The closing '/' matters to the prefix rules: "/user_state/;x" becomes "/user_state/" and is
  // protected, while "/user_state;x" becomes "/user_state" and is open.
  if (out.empty() || trailing_slash) out += '/';
  return out;
}

// The rule table on one path; an exact path counts with a trailing '/' too.
AuthScope rule_scope(std::string_view path) {
  // `bare` serves the exact rules alone; prefix rules need the full path, because "/user_state/"
  // without its '/' would no longer match.
  const std::string_view bare = path.size() > 1 && path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
  for (const auto& rule : kProtected) {
    bool hit = rule.prefix ? path.starts_with(rule.path) : bare == rule.path;
    if (hit) return rule.query_carriers ? AuthScope::kHeaderOrQuery : AuthScope::kHeaderOnly;
  }
  return AuthScope::kOpen;
}

}  // namespace

http::Response auth_error_response(std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["errmsg"] = std::string(message);
  body["s"] = "error";
  http::Response res;
  res.status = 403;
  res.headers.add("content-type", "application/json");
  // Compact output. With `replace`, malformed UTF-8 in the message becomes U+FFFD, where the
  // default handler would throw.
  res.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

std::string decode_query_component(std::string_view raw) { return http::form_decode(raw); }

AuthScope local_auth_scope(std::string_view path) {
  const AuthScope as_routed = rule_scope(path);
  // The normalised reading can add protection but not remove it: "/user_state/..;/x" keeps its
  // scope although it normalises to "/x".
  return as_routed != AuthScope::kOpen ? as_routed : rule_scope(lenient_path(path));
}

std::optional<http::Response> local_auth_check(std::string_view path, std::string_view query,
                                               const http::Headers& headers,
                                               std::string_view expected_token) {
  AuthScope scope = local_auth_scope(path);
  if (scope == AuthScope::kOpen) return std::nullopt;
  std::string_view token = trim_unicode_space(expected_token);
  // Has to come before the comparisons, since an empty header value would equal an empty token.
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

bool check_local_history_token(std::string_view expected_token, std::string_view query,
                               const http::Headers& headers) {
  std::string_view token = trim_unicode_space(expected_token);
  if (token.empty()) return false;
  return header_matches(headers, "x-orvanta-local-history-token", token) ||
         query_matches(query, "ov_local_history_token", token);
}

bool carries_local_history_token(std::string_view query, const http::Headers& headers) {
  if (const std::string* value = headers.find("x-orvanta-local-history-token")) {
    std::string_view v = *value;
    bool blank = v.find_first_not_of(" \t") == std::string_view::npos;
    // A header that is blank or not visible ASCII does not settle the question; the query still
    // decides.
    if (is_visible_ascii_text(v) && !blank) return true;
  }
  for (const auto& [key, value] : http::parse_query(query))
    if (key == "ov_local_history_token") return true;
  return false;
}

http::Layer local_auth_layer(AppStateHandle state) {
  // The handle is captured by value, so the layer keeps its own copy for later requests.
  return [state](http::Request& req, const http::Handler& next) -> Task<http::Response> {
    auto refusal = local_auth_check(http::decoded_path(req), req.query(), req.headers,
                                    state->runtime.local_history_token);
    if (refusal) co_return std::move(*refusal);
    co_return co_await next(req);
  };
}

}  // namespace orv
