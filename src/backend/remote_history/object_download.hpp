// Content-addressed downloads of history objects from the history CDN: one
// GET whose body is accepted only when its length and SHA-256 digest are the
// promised ones (`verified_object_get`), and the same against the backup
// download host when the primary attempt fails (`fetch_with_backup`).
//
// A download waits at most the read limit (history_cdn_read_limit) for its
// reply head and between two reads of its body, and lasts at most the total
// limit for its cap (history_cdn_total_limit) in all.
//
// The body is capped while it streams: the transfer stops as soon as it passes
// the expected length (64 MiB when none is given), so a peer that announces
// no length cannot make the service buffer more than that.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/outbound_http.hpp"

namespace orv::remote {

// Largest history object body accepted, announced or received.
inline constexpr std::uint64_t kMaxHistoryObjectBytes = 67108864;

struct VerifiedDownload {
  std::string body;
  double request_to_headers_ms = 0;
  double body_download_ms = 0;
  double sha256_ms = 0;
};

struct ObjectDownloadRequest {
  std::string url;                    // absolute URL (checked by the caller)
  std::vector<net::Header> headers;   // extra request headers (primary only)
  std::optional<std::uint64_t> expected_bytes;
  std::string expected_sha256;        // compared exactly, case-sensitive
  const std::atomic<bool>* cancel = nullptr;  // set to abandon the transfer
};

// One verified GET on the history CDN client. Errors: the client's own text,
// "network:"+text (not sent, no head within the read limit), "http_"+status (any status but 200),
// "length_mismatch" (announced or received length over 64 MiB or not the
// expected one), "body:"+text (body not read completely), "sha_mismatch".
Task<Result<VerifiedDownload>> verified_object_get(const ObjectDownloadRequest& request);

// The primary URL, then (on any failure but a cancel) the backup URL: the URL
// with its host replaced by the backup host and its query removed, sent with no
// extra headers. Gives the backup's download, or the primary's error;
// "backup_url_invalid" (no request made) when the backup URL cannot be formed.
Task<Result<VerifiedDownload>> fetch_with_backup(const ObjectDownloadRequest& request);

// The backup URL of `url` (scheme, port and path kept, query and fragment
// dropped), or none when the host cannot be set.
std::optional<std::string> backup_object_url(const std::string& url, const std::string& backup_host);

// The streaming core shared by the verified downloads: sends a GET of `url`
// with `headers` and collects the body up to `cap` bytes.
struct CappedGet {
  enum class Stop { kNone, kStatus, kAnnounced, kOverCap };
  bool head = false;                       // a response head arrived
  int status = 0;
  std::optional<std::uint64_t> announced;  // exact announced body length
  Stop stop = Stop::kNone;                 // why the transfer was abandoned by us
  std::optional<Error> failure;            // the client's failure when not ours
  std::string body;
  double request_to_headers_ms = 0;
  double body_download_ms = 0;
};
struct CappedGetOptions {
  std::uint64_t cap = kMaxHistoryObjectBytes;  // the body may not grow past it
  std::uint64_t reserve = 0;                   // bytes reserved once for the body
  std::function<bool(int status)> status_ok;   // false: stop at the head
  std::function<bool(std::uint64_t announced)> announced_ok;  // false: stop at the head
  const std::atomic<bool>* cancel = nullptr;
};
// Blocking; callers run it on the blocking pool.
CappedGet capped_object_get(const net::HttpClient& client, const std::string& url,
                            const std::vector<net::Header>& headers, const CappedGetOptions& options);

// Milliseconds on the monotonic clock between two instants.
double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

}  // namespace orv::remote
