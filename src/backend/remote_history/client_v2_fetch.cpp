/*
 * Builds and sends the authorised download of one history object. The request is first checked and
 * turned into headers; if that succeeds, the coroutine fills a download request and awaits
 * fetch_with_backup. The caller gets either the body or a short error code.
 */
#include "backend/remote_history/client_v2_fetch.hpp"

#include <cctype>
#include <vector>

#include <boost/url/parse.hpp>

#include "backend/remote_history/descriptor_checks.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/object_download.hpp"
#include "canonical_json.hpp"
#include "platform/http_router.hpp"

namespace orv::remote {
namespace {

// Refuses CR, LF and the other control characters, so a value cannot end its header line and begin
// another. Reading the bytes as unsigned keeps those from 128 up from comparing as negative and
// being refused.
bool client_v2_header_value_ok(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> client_v2_object_headers(const ClientV2ObjectRequest& r) {
  auto url = boost::urls::parse_uri(r.url);
  if (!url) return remote_fail("client_v2_url_invalid");
  std::string host = url->host();
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The URL must name the same object as the key: key "a/b" needs the path
  // "/futures/history/v1/a/b". has_query is true even for a bare "?", so that is refused too.
  const bool scope_ok = url->scheme() == "https" && !host.empty() && host == history_cdn_host() &&
                        !url->has_userinfo() && !url->has_query() && !url->has_fragment() &&
                        is_plain_object_key(r.key) && url->encoded_path() == "/futures/history/v1/" + r.key &&
                        // No dot segment in any encoding: the path a server resolves is the one checked.
                        http::canonical_request_target(url->encoded_path()) &&
                        cme::is_lower_hex_sha256(r.sha256) && r.manifest_sha256.size() == 64 &&
                        !r.generation.empty() && !r.lease.empty();
  if (!scope_ok) return remote_fail("client_v2_scope_invalid");
  // An absent size passes; a given one must lie between 1 and the limit.
  if (r.expected_bytes && (*r.expected_bytes == 0 || *r.expected_bytes > kMaxHistoryObjectBytes))
    return remote_fail("client_v2_object_size_invalid");
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "MarketLease " + r.lease},
      {"X-Orvanta-History-Generation", r.generation},
      {"X-Orvanta-History-Manifest", r.manifest_sha256},
      {"X-Orvanta-History-Object-SHA256", r.sha256},
  };
  // The error is a fixed code, so neither the lease nor another header value gets into it.
  for (const auto& [name, value] : headers) {
    if (!client_v2_header_value_ok(value)) return remote_fail("client_v2_scope_invalid");
  }
  return headers;
}

// The coroutine holds r by reference, so the caller must keep it, and the flag that cancel points
// to, alive until the task ends.
Task<Result<std::string>> client_v2_object_fetch(const ClientV2ObjectRequest& r) {
  auto headers = client_v2_object_headers(r);
  if (!headers) co_return std::unexpected(headers.error());
  ObjectDownloadRequest request;
  request.url = r.url;
  for (auto& [name, value] : *headers) request.headers.push_back({name, value});
  request.expected_bytes = r.expected_bytes;
  request.expected_sha256 = r.sha256;
  request.cancel = r.cancel;
  auto got = co_await fetch_with_backup(request);
  if (!got) co_return remote_fail("client_v2_fetch_" + got.error().message);
  co_return std::move(got->body);
}

}  // namespace orv::remote
