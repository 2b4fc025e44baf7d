// Settings of the remote history services (history CDN and its backup
// download host) and the one process-wide HTTP client through which history
// objects are downloaded. The market router's base is the endpoint settings'
// `data_api` (backend/core/config.hpp).
//
// Settings are environment variables read through the one settings accessor
// on every call, with built-in defaults under the reserved ".invalid" domain:
//   ORV_HISTORY_CDN_HOST     host name of the history CDN
//   ORV_HISTORY_BACKUP_HOST  host name of the backup download origin
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace orv::net {
class HttpClient;
}

namespace orv::remote {

// Failures of this subsystem carry their whole text as both code and message.
inline std::unexpected<Error> remote_fail(std::string text) {
  std::string copy = text;
  return std::unexpected<Error>(Error{std::move(text), std::move(copy)});
}

// The history CDN host and the backup host, ASCII lower-cased (as a URL parser
// normalises hosts).
std::string history_cdn_host();
std::string history_backup_host();

// The shared download client, built on first use: no proxy, no redirects,
// connect limit 2 s, idle connections kept 600 s (8 per host), TCP keep-alive
// after 60 s. A failed build gives "market_history_cdn_client:" + its text and
// is tried again on the next call. Requests set their own read limit
// (history_cdn_read_limit).
Result<std::shared_ptr<net::HttpClient>> history_cdn_client();

// Longest silence allowed on a download: from the request to its reply head,
// and between two reads of its body. 5 s unless a test shortened it.
std::chrono::milliseconds history_cdn_read_limit();

// Longest a whole download of `bytes` may last, head and body together: six
// read limits (30 s) and one second more per 64 KiB, so that a host that
// keeps each read under the read limit still cannot hold the call for ever,
// while a link of 512 kbit/s or faster never reaches it (1,054 s at 64 MiB).
std::chrono::milliseconds history_cdn_total_limit(std::uint64_t bytes);

namespace testing {
// Replaces the read limit while it lives (a test's small bound).
class ScopedHistoryCdnReadLimit {
 public:
  explicit ScopedHistoryCdnReadLimit(std::chrono::milliseconds limit);
  ~ScopedHistoryCdnReadLimit();
  ScopedHistoryCdnReadLimit(const ScopedHistoryCdnReadLimit&) = delete;
  ScopedHistoryCdnReadLimit& operator=(const ScopedHistoryCdnReadLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// Drops the shared client so that the next call builds one from the current
// test settings (test CA, connect-to map).
void reset_history_cdn_client();
}  // namespace testing

}  // namespace orv::remote
