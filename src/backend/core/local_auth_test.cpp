/*
 * Pins down the token check from outside: the exact refusal bodies, which carriers count on which
 * path, and how unusual spellings of a path are classified. The cases are tables run in loops, and
 * each row puts its name or input into the failure message so that a broken row can be found. The
 * first table sends whole requests through the check, the second asks for the scope of a path
 * alone, and the last covers the query decoding that the check relies on.
 */
#include "backend/core/local_auth.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kLocalAuthToken = "tok_ABC-123";
// Compared as exact text, so key order and the absence of blanks are part of what is tested.
constexpr const char* kInvalid = R"({"errmsg":"missing or invalid local auth token","s":"error"})";
constexpr const char* kUnavailable = R"({"errmsg":"local auth token unavailable","s":"error"})";

TEST(LocalAuthTest, RefusalShape) {
  http::Response r = auth_error_response("missing or invalid local auth token");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(*r.headers.find("content-type"), "application/json");
  EXPECT_EQ(r.body, kInvalid);
  // The raw string holds real backslashes: quotes in a message must arrive escaped, or the body
  // would not be valid JSON.
  EXPECT_EQ(auth_error_response("say \"x\"").body, R"({"errmsg":"say \"x\"","s":"error"})");
}

TEST(LocalAuthTest, CheckTable) {
  struct Case {
    const char* name;
    const char* path;
    // The raw query without a '?', still percent-encoded, because the check does its own decoding.
    const char* query;
    HeaderPairs headers;
    const char* token;
    // The full expected body, which tells a missing or wrong token apart from a server that has no
    // usable token.
    const char* refusal;  // nullptr: passes
  };
  using H = HeaderPairs;
  // Rows differ from a neighbour in one detail where they can. Header values are trimmed but query
  // values are not, so " \ttok_ABC-123 " passes in a header while "+tok_ABC-123" fails in a query.
  // For a repeated key the first value counts, but the other key is still tried by itself. "%2F"
  // stays undecoded here because the check expects a path that the caller has already decoded, so
  // that row is open.
  const Case cases[] = {
      // Which paths are protected.
      {"open path", "/history", "", {}, kLocalAuthToken, nullptr},
      {"root", "/", "", {}, kLocalAuthToken, nullptr},
      {"empty path", "", "", {}, kLocalAuthToken, nullptr},
      {"exact sync path", "/signals/batches/sync", "x=1", {}, kLocalAuthToken, kInvalid},
      {"sync path with slash", "/signals/batches/sync/", "", {}, kLocalAuthToken, kInvalid},
      {"sync path longer", "/signals/batches/sync2", "", {}, kLocalAuthToken, nullptr},
      {"prefix without slash", "/user_state", "", {}, kLocalAuthToken, nullptr},
      {"alerts without slash", "/alerts", "", {}, kLocalAuthToken, nullptr},
      {"market without slash", "/api/market", "", {}, kLocalAuthToken, nullptr},
      {"case counts", "/User_state/x", "", {}, kLocalAuthToken, nullptr},
      {"protected prefix", "/user_state/x", "", {}, kLocalAuthToken, kInvalid},
      {"encoded slash not decoded", "/user_state%2Fx", "", {}, kLocalAuthToken, nullptr},
      // Header carriers.
      {"first header", "/api/sync/x", "", H{{"X-Ov-Local-Auth", kLocalAuthToken}}, kLocalAuthToken, nullptr},
      {"second header", "/api/sync/x", "", H{{"x-orvanta-local-history-token", kLocalAuthToken}}, kLocalAuthToken, nullptr},
      {"blanks around header", "/api/sync/x", "", H{{"x-ov-local-auth", " \t" + std::string(kLocalAuthToken) + " "}}, kLocalAuthToken, nullptr},
      {"wrong first, right second", "/api/sync/x", "", H{{"x-ov-local-auth", "nope"}, {"x-orvanta-local-history-token", kLocalAuthToken}}, kLocalAuthToken, nullptr},
      {"repeated header: first counts", "/api/sync/x", "", H{{"x-ov-local-auth", "nope"}, {"x-ov-local-auth", kLocalAuthToken}}, kLocalAuthToken, kInvalid},
      {"prefix of token", "/api/sync/x", "", H{{"x-ov-local-auth", "tok_ABC"}}, kLocalAuthToken, kInvalid},
      {"token plus more", "/api/sync/x", "", H{{"x-ov-local-auth", std::string(kLocalAuthToken) + "x"}}, kLocalAuthToken, kInvalid},
      {"non-ASCII header counts as absent", "/api/sync/x", "", H{{"x-ov-local-auth", std::string(kLocalAuthToken) + "\xC3\xA9"}}, kLocalAuthToken, kInvalid},
      // Query carriers.
      {"query on header-only prefix", "/api/market/quotes", "ov_local_auth=tok_ABC-123", {}, kLocalAuthToken, kInvalid},
      {"query on query prefix", "/user_state/x", "ov_local_auth=tok_ABC-123", {}, kLocalAuthToken, nullptr},
      {"second query key", "/user_state/x", "a=1&ov_local_history_token=tok_ABC-123", {}, kLocalAuthToken, nullptr},
      {"first of repeated key counts", "/user_state/x", "ov_local_auth=bad&ov_local_auth=tok_ABC-123", {}, kLocalAuthToken, kInvalid},
      {"repeated key, other key right", "/user_state/x", "ov_local_auth=bad&ov_local_auth=tok_ABC-123&ov_local_history_token=tok_ABC-123", {}, kLocalAuthToken, nullptr},
      {"plus before token", "/user_state/x", "ov_local_auth=+tok_ABC-123", {}, kLocalAuthToken, kInvalid},
      {"escaped blank after token", "/user_state/x", "ov_local_auth=tok_ABC-123%20", {}, kLocalAuthToken, kInvalid},
      {"every character escaped", "/user_state/x", "ov_local_auth=%74%6F%6b%5F%41%42%43%2D%31%32%33", {}, kLocalAuthToken, nullptr},
      {"escaped key", "/user_state/x", "ov%5Flocal%5Fauth=tok_ABC-123", {}, kLocalAuthToken, nullptr},
      {"key without value", "/user_state/x", "ov_local_auth", {}, kLocalAuthToken, kInvalid},
      {"sync path takes no query", "/signals/batches/sync", "ov_local_auth=tok_ABC-123", {}, kLocalAuthToken, kInvalid},
      // The token itself.
      {"empty token", "/user_state/x", "", H{{"x-ov-local-auth", ""}}, "", kUnavailable},
      {"blank token", "/api/sync/x", "", H{{"x-ov-local-auth", "x"}}, " \t\xE3\x80\x80", kUnavailable},
      {"blank token, open path", "/history", "", {}, "  ", nullptr},
      {"configured token trimmed", "/api/sync/x", "", H{{"x-ov-local-auth", kLocalAuthToken}}, "\xC2\xA0tok_ABC-123\n", nullptr},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    // Adds the pairs in order and keeps repeats, which the row with the same header twice depends
    // on: "nope" comes first and decides.
    for (const auto& [k, v] : c.headers) headers.add(k, v);
    auto refusal = local_auth_check(c.path, c.query, headers, c.token);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal.has_value()) << c.name;
    } else {
      // Stops the test before an empty optional would be dereferenced, so rows after a wrongly
      // passed one are not run.
      ASSERT_TRUE(refusal.has_value()) << c.name;
      EXPECT_EQ(refusal->status, 403u) << c.name;
      EXPECT_EQ(refusal->body, c.refusal) << c.name;
    }
  }
}

// Decoded paths that a server stripping path parameters, a trailing '/' or
// blanks and controls reads as a protected path are judged as that path.
TEST(LocalAuthTest, SpellingsOfProtectedPathsKeepTheirScope) {
  // Short names keep the table readable; `kHeader` and `kQuery` differ in whether the query may
  // carry the token.
  constexpr AuthScope kOpen = AuthScope::kOpen;
  constexpr AuthScope kHeader = AuthScope::kHeaderOnly;
  constexpr AuthScope kQuery = AuthScope::kHeaderOrQuery;
  // The two rows with a NUL byte give their length, since a view made from a plain literal would
  // end at the NUL: the path is 21 bytes, so 22 includes the NUL and 25 the "x/y" behind it.
  // "/x/.;/signals/batches/sync" is open because "." drops only itself and leaves
  // "/x/signals/batches/sync". "/user_state/..;/x" stays protected because the path as given
  // already matches. "/signals/batches/x;sync" is open because the cut at ';' leaves "x" as the
  // last segment.
  const std::pair<std::string_view, AuthScope> cases[] = {
      {"/signals/batches/sync", kHeader},
      {"/signals/batches/sync/", kHeader},
      {"/signals/batches/sync;x=1", kHeader},
      {"/signals/batches/sync;", kHeader},
      {"/signals/batches/sync/;x", kHeader},
      {"/signals;a/batches;b/sync;c", kHeader},
      {"/signals/batches/sync ", kHeader},
      {"/signals/batches/ sync", kHeader},
      {"/signals/batches/sync\t", kHeader},
      {"/signals/batches/sync\r\n", kHeader},
      {std::string_view("/signals/batches/sync\0", 22), kHeader},
      {std::string_view("/signals/batches/sync\0x/y", 25), kHeader},
      {"/signals/batches/sync\x7F", kHeader},
      {"/signals/batches/sync\x0B\x1F", kHeader},
      {"/signals/batches/sync\xC2\xA0", kHeader},
      {"/signals/batches/sync\xE3\x80\x80", kHeader},
      {"/signals/batches/sync \t/ ", kHeader},
      {"/signals/ /batches/sync", kHeader},
      {"/user_state;x/y", kQuery},
      {"/user_state /y", kQuery},
      {"/user_state/;x", kQuery},
      {"/user_state/ ", kQuery},
      {"/ /user_state/y", kQuery},
      {"/api/market;v=1/quotes", kHeader},
      {"/api/market\t/quotes", kHeader},
      // Dot segments that only a lenient server sees, and the path as routed.
      {"/x/..;/user_state/y", kQuery},
      {"/x/.. /user_state/y", kQuery},
      {"/.;/signals/batches/sync", kHeader},
      {"/x/.;/signals/batches/sync", kOpen},
      {"/signals/batches/sync/.;", kHeader},
      {"/user_state/..;/x", kQuery},
      // Still open: other paths, and the prefixes without a segment after them.
      {"/signals/batches/sync2", kOpen},
      {"/signals/batches/syncx;y", kOpen},
      {"/signals/batches/sy nc", kOpen},
      {"/signals/batches/sync.", kOpen},
      {"/signals/batches", kOpen},
      {"/signals/batches/x;sync", kOpen},
      {"/user_state", kOpen},
      {"/user_state;x", kOpen},
      {"/user_state ", kOpen},
      {"/api/market", kOpen},
      {"/", kOpen},
      {"", kOpen},
      {" ", kOpen},
      {";", kOpen},
  };
  // The path is printed on failure, since many rows differ by a single blank or control byte.
  for (const auto& [path, scope] : cases) EXPECT_EQ(local_auth_scope(path), scope) << path;
}

TEST(LocalAuthTest, DecodeQueryComponent) {
  // A '%' without two hex digits stays, and decoding goes on right behind it, so "%zz%41" gives
  // "%zzA". The bytes E4 B8 begin a three-byte character that never ends and become one U+FFFD
  // together. C0 cannot start any character and AF cannot stand alone, so "%C0%AF" gives two.
  const std::pair<const char*, const char*> cases[] = {
      {"a+b", "a b"},
      {"%41%6a", "Aj"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"x%4g", "x%4g"},
      {"%zz%41", "%zzA"},
      {"%E4%B8%AD", "\xE4\xB8\xAD"},
      {"%FF", "\xEF\xBF\xBD"},
      {"a%E4%B8", "a\xEF\xBF\xBD"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  // Both sides are compared as bytes, so the expected values spell out their UTF-8: EF BF BD is
  // U+FFFD.
  for (const auto& [raw, want] : cases) EXPECT_EQ(decode_query_component(raw), want) << raw;
}

}  // namespace
}  // namespace orv
