// The local access token check of the loopback service: requests for the
// protected path prefixes (user data, account, cloud sync, market and query
// bridges) pass on only when they carry the run's token in a header (or, on
// some prefixes, in the query); others are refused with a 403 JSON reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "platform/http_router.hpp"

namespace orv {

// The refusal: status 403, content-type application/json, body
// {"errmsg":<message>,"s":"error"}.
http::Response auth_error_response(std::string_view message);

// Decodes one raw query key or value: '+' is a blank, "%XY" (hex, any case)
// the byte it names, a '%' without two hex digits stays literal; malformed
// UTF-8 in the result becomes U+FFFD.
std::string decode_query_component(std::string_view raw);

// How a path falls in the protected set.
enum class AuthScope { kOpen, kHeaderOnly, kHeaderOrQuery };
// Takes the request path (no query) percent-decoded, as the router matches
// it. Returns its scope: protected when that path or the path a lenient
// server could read for it (cut at a NUL, ';' parameters cut, blanks and
// control bytes trimmed from each segment, empty and dot segments resolved) is in the
// protected set; an exact path counts with a trailing '/' too.
AuthScope local_auth_scope(std::string_view path);

// The whole check for one request: `path` decoded (http::decoded_path),
// `query` raw as received,
// `expected_token` as configured (trimmed here). Returns nothing when the
// request may pass, else the refusal. Tokens are compared in constant time.
std::optional<http::Response> local_auth_check(std::string_view path, std::string_view query,
                                               const http::Headers& headers,
                                               std::string_view expected_token);

// The history route's own gate: the trimmed `expected_token` is non-empty and
// equals the decoded first `ov_local_history_token` of the raw `query` or the
// trimmed `x-orvanta-local-history-token` header. Compared in constant time.
bool check_local_history_token(std::string_view expected_token, std::string_view query,
                               const http::Headers& headers);

// True when the request carries a history token at all (right or wrong): a
// non-blank visible-ASCII token header, or the query parameter with any value.
bool carries_local_history_token(std::string_view query, const http::Headers& headers);

// The layer: reads the token from the state's runtime environment on every
// request; a refused request never reaches the inner service.
http::Layer local_auth_layer(AppStateHandle state);

}  // namespace orv
