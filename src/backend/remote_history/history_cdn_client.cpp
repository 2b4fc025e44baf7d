/*
 * Supplies the host names, time limits and shared HTTP client for history downloads. Hosts are
 * read from the environment on each call, while the client is built on first use and then handed
 * to later callers. The read limit is process-wide and feeds the total limit, so a test that
 * changes it changes both.
 */
#include "backend/remote_history/history_cdn_client.hpp"

#include <atomic>
#include <mutex>

#include "backend/core/http_client.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/outbound_http.hpp"

#ifndef ORV_DEFAULT_HISTORY_CDN_HOST
#define ORV_DEFAULT_HISTORY_CDN_HOST "history-cdn.orvanta.invalid"
#endif
#ifndef ORV_DEFAULT_HISTORY_BACKUP_HOST
#define ORV_DEFAULT_HISTORY_BACKUP_HOST "history-backup.orvanta.invalid"
#endif

namespace orv::remote {
namespace {

// A value that is empty or only blanks counts as unset. For example, " CDN.Test " gives
// "cdn.test"; the fallback is lower-cased too.
std::string remote_host_setting(const char* name, std::string_view fallback) {
  std::string host(fallback);
  if (auto raw = env::get(name)) {
    std::string_view v = *raw;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty()) host = std::string(v);
  }
  return ascii_lower(host);
}

struct CdnClientSlot {
  std::mutex mutex;
  std::shared_ptr<net::HttpClient> client;
};

CdnClientSlot& cdn_client_slot() {
  static CdnClientSlot slot;
  return slot;
}

std::atomic<long long>& cdn_read_limit_ms() {
  static std::atomic<long long> ms{5000};
  return ms;
}

}  // namespace

std::string history_cdn_host() { return remote_host_setting("ORV_HISTORY_CDN_HOST", ORV_DEFAULT_HISTORY_CDN_HOST); }

std::string history_backup_host() {
  return remote_host_setting("ORV_HISTORY_BACKUP_HOST", ORV_DEFAULT_HISTORY_BACKUP_HOST);
}

std::chrono::milliseconds history_cdn_read_limit() { return std::chrono::milliseconds(cdn_read_limit_ms().load()); }

// Allows six read limits plus one second per 64 KiB. With the default of 5000 ms, 1 MiB gets 30000
// + 16000 = 46000 ms.
std::chrono::milliseconds history_cdn_total_limit(std::uint64_t bytes) {
  constexpr std::uint64_t kBytesPerSecond = 64 * 1024;
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 40;  // keeps the product in range
  const auto per_size = std::chrono::milliseconds(
      static_cast<long long>((bytes < kLargest ? bytes : kLargest) * 1000 / kBytesPerSecond));
  return 6 * history_cdn_read_limit() + per_size;
}

// The lock is not held while building, so two first callers may both build a client; the second
// lock decides which one is shared.
Result<std::shared_ptr<net::HttpClient>> history_cdn_client() {
  CdnClientSlot& slot = cdn_client_slot();
  {
    std::lock_guard lock(slot.mutex);
    if (slot.client) return slot.client;
  }
  net::ClientBuilder builder = fresh_client_builder();
  builder.proxy_rule = nullptr;  // system proxy settings are ignored
  // A redirect answer comes back to the caller as it is, so a request does not move on to another
  // host.
  builder.follow_redirects = false;
  builder.connect_timeout = std::chrono::seconds(2);
  builder.idle_pool_keep = std::chrono::seconds(600);
  builder.max_idle_per_host = 8;
  builder.tcp_keepalive_idle = std::chrono::seconds(60);
  auto built = builder.build();
  // Nothing is stored on failure, so the next call tries to build again.
  if (!built) return remote_fail("market_history_cdn_client:" + built.error().message);
  std::lock_guard lock(slot.mutex);
  if (!slot.client) slot.client = std::move(*built);  // a client stored first is kept
  if (!slot.client) return remote_fail("market_history_cdn_client_unavailable");
  return slot.client;
}

namespace testing {
// The old limit is saved before the new one is stored, and the destructor puts it back, so nested
// scopes must end in reverse order.
ScopedHistoryCdnReadLimit::ScopedHistoryCdnReadLimit(std::chrono::milliseconds limit)
    : previous_(history_cdn_read_limit()) {
  cdn_read_limit_ms().store(limit.count());
}
ScopedHistoryCdnReadLimit::~ScopedHistoryCdnReadLimit() { cdn_read_limit_ms().store(previous_.count()); }

void reset_history_cdn_client() {
  std::lock_guard lock(cdn_client_slot().mutex);
  // Callers that still hold the old client keep it alive; the next request for a client builds a
  // new one.
  cdn_client_slot().client.reset();
}
}  // namespace testing

}  // namespace orv::remote
