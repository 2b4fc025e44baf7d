/*
 * Streams a history object into memory under a byte cap and accepts it only after its status,
 * length and digest have been checked. The blocking core, capped_object_get, records what happened
 * without judging it; verified_object_get sets its limits and turns the record into one error text
 * or a body. fetch_with_backup runs that same verified attempt up to twice, against the primary
 * and then the backup host.
 */
#include "backend/remote_history/object_download.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "backend/remote_history/history_cdn_client.hpp"
#include "canonical_json.hpp"
#include "platform/http_message.hpp"

namespace orv::remote {
namespace {

// The exact length a head announces (Content-Length without chunking).
std::optional<std::uint64_t> object_download_announced_length(const std::vector<net::Header>& headers) {
  // Transfer-Encoding gives no length wherever it stands among the headers, even after a
  // Content-Length that has already been read.
  std::optional<std::uint64_t> length;
  for (const auto& h : headers) {
    if (http::iequals(h.name, "transfer-encoding")) return std::nullopt;
    if (!http::iequals(h.name, "content-length")) continue;
    std::uint64_t v = 0;
    const char* b = h.value.data();
    const char* e = b + h.value.size();
    while (b != e && (*b == ' ' || *b == '\t')) ++b;
    while (e != b && (e[-1] == ' ' || e[-1] == '\t')) --e;
    auto [p, ec] = std::from_chars(b, e, v);
    // The whole trimmed value must be one number that fits 64 bits: "12" gives 12, while "12x", an
    // empty value or an overflow gives none.
    if (ec != std::errc() || p != e || b == e) return std::nullopt;
    length = v;
  }
  return length;
}

}  // namespace

double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<double>(ns) / 1e9 * 1000.0;
}

CappedGet capped_object_get(const net::HttpClient& client, const std::string& url,
                            const std::vector<net::Header>& headers, const CappedGetOptions& options) {
  CappedGet out;
  net::HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.decompress = false;  // the digest is over the bytes as stored
  // A host that accepts and never answers ends at the same read limit as a
  // stalled body, so the backup host is tried and the pool thread freed.
  request.head_timeout = history_cdn_read_limit();
  request.body_idle_timeout = history_cdn_read_limit();
  // A host that keeps every read under that limit (one byte at a time) ends
  // at the whole download's limit for the largest body it may send.
  request.total_timeout = history_cdn_total_limit(options.cap);
  request.cancel = options.cancel;
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point head_at = start;
  net::ResponseSink sink{
      [&](int status, std::string_view, const std::vector<net::Header>& head_headers) {
        head_at = std::chrono::steady_clock::now();
        out.head = true;
        out.status = status;
        out.request_to_headers_ms = elapsed_ms(start, head_at);
        out.announced = object_download_announced_length(head_headers);
        // The status is judged before the length, so a 404 with a short error page is reported as
        // a status and not as a wrong length.
        if (options.status_ok && !options.status_ok(status)) {
          out.stop = CappedGet::Stop::kStatus;
          return false;
        }
        if (out.announced && options.announced_ok && !options.announced_ok(*out.announced)) {
          out.stop = CappedGet::Stop::kAnnounced;
          return false;
        }
        if (options.reserve > 0) out.body.reserve(options.reserve);
        return true;
      },
      [&](std::string_view chunk) {
        // Checked before appending, so the body never grows past the cap. With a cap of 10 and 8
        // bytes held, a chunk of 3 stops the transfer and the 8 bytes stay.
        if (out.body.size() + chunk.size() > options.cap) {
          out.stop = CappedGet::Stop::kOverCap;
          return false;
        }
        out.body.append(chunk);
        return true;
      }};
  auto sent = client.send_streaming(request, sink);
  if (out.head) out.body_download_ms = elapsed_ms(head_at, std::chrono::steady_clock::now());
  // A callback that returned false has already set the stop reason; a send error is kept as the
  // failure only when the transfer was not ended here.
  if (!sent && out.stop == CappedGet::Stop::kNone) out.failure = sent.error();
  return out;
}

Task<Result<VerifiedDownload>> verified_object_get(const ObjectDownloadRequest& request) {
  auto client = history_cdn_client();
  if (!client) co_return std::unexpected(client.error());
  // An expected size of 100 caps the body at 100 bytes. One above the limit caps it at the limit,
  // and the line for reserve then sets nothing aside.
  const std::uint64_t cap =
      request.expected_bytes ? std::min(*request.expected_bytes, kMaxHistoryObjectBytes) : kMaxHistoryObjectBytes;
  CappedGetOptions options;
  options.cap = cap;
  options.reserve = request.expected_bytes && *request.expected_bytes <= kMaxHistoryObjectBytes ? cap : 0;
  options.status_ok = [](int status) { return status == 200; };
  options.announced_ok = [&](std::uint64_t n) {
    return n <= kMaxHistoryObjectBytes && (!request.expected_bytes || n == *request.expected_bytes);
  };
  options.cancel = request.cancel;
  CappedGet got;
  // The lambda borrows locals of this coroutine, which stays suspended until the transfer has
  // ended.
  co_await run_outbound([&] { got = capped_object_get(**client, request.url, request.headers, options); });
  // The order decides which error is seen: no head, then the status, then a length refused while
  // streaming, then a broken body.
  if (!got.head) co_return remote_fail("network:" + (got.failure ? got.failure->message : std::string("no reply")));
  if (got.status != 200) co_return remote_fail("http_" + std::to_string(got.status));
  if (got.stop == CappedGet::Stop::kAnnounced || got.stop == CappedGet::Stop::kOverCap)
    co_return remote_fail("length_mismatch");
  if (got.failure) co_return remote_fail("body:" + got.failure->message);
  // The cap has already stopped a body that is too long. This catches one that ended early without
  // an announced length, such as 12 bytes where 13 were expected.
  if (got.body.size() > kMaxHistoryObjectBytes ||
      (request.expected_bytes && got.body.size() != *request.expected_bytes))
    co_return remote_fail("length_mismatch");
  VerifiedDownload out;
  out.request_to_headers_ms = got.request_to_headers_ms;
  out.body_download_ms = got.body_download_ms;
  const auto hash_start = std::chrono::steady_clock::now();
  if (cme::sha256_hex(std::string_view(got.body)) != request.expected_sha256) co_return remote_fail("sha_mismatch");
  out.sha256_ms = elapsed_ms(hash_start, std::chrono::steady_clock::now());
  out.body = std::move(got.body);
  co_return out;
}

std::optional<std::string> backup_object_url(const std::string& url, const std::string& backup_host) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || backup_host.empty()) return std::nullopt;
  // The host must be a plain registered name or address: a setting that adds a
  // port, a user, a path, a query or a fragment is refused, not trimmed.
  auto host_check = boost::urls::parse_uri("https://" + backup_host);
  if (!host_check || host_check->has_port() || host_check->has_userinfo() || host_check->host().empty() ||
      !host_check->encoded_path().empty() || host_check->has_query() || host_check->has_fragment())
    return std::nullopt;
  // Starting from the parsed primary URL keeps its scheme, port and path; only the host is
  // replaced.
  boost::urls::url u(*parsed);
  u.set_encoded_host(host_check->encoded_host());
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

Task<Result<VerifiedDownload>> fetch_with_backup(const ObjectDownloadRequest& request) {
  // Formed before the primary is tried, so a bad backup setting fails each call at once and not
  // only when the backup is needed.
  auto backup = backup_object_url(request.url, history_backup_host());
  if (!backup) co_return remote_fail("backup_url_invalid");
  auto primary = co_await verified_object_get(request);
  if (primary) co_return primary;
  // A canceled primary is not a failure to work around.
  if (request.cancel && request.cancel->load()) co_return primary;
  // Filled field by field so that the primary's headers, which can carry a lease, are not sent to
  // the backup host.
  ObjectDownloadRequest second;
  second.url = *backup;
  second.expected_bytes = request.expected_bytes;
  second.expected_sha256 = request.expected_sha256;
  second.cancel = request.cancel;
  auto fallback = co_await verified_object_get(second);
  if (fallback) co_return fallback;
  co_return primary;
}

}  // namespace orv::remote
