// One parallel fetch task of a descriptor plan: cache lookup, verified
// download (primary, then backup), decoding and cache insertion, with the
// per-task tally that the history reply reports as its `cdn_*` members.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "backend/remote_history/history_object_cache.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv::remote {

struct CdnFetchTimings {
  std::uint64_t object_count = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t expected_bytes = 0;
  double request_to_headers_ms = 0;
  double body_download_ms = 0;
  double sha256_ms = 0;
  double arrow_decode_ms = 0;

  // Adds `other` member by member.
  CdnFetchTimings& operator+=(const CdnFetchTimings& other);
};

struct DescriptorFetchOutcome {
  Result<SharedDecodedObject> object;
  std::uint64_t tag = 0;  // the spawner's value, handed back unchanged
  CdnFetchTimings timings;
  bool canceled = false;  // the task stopped because its cancel flag was set
};

// The stop flag a spawner shares with its fetch tasks; set from any thread.
using FetchCancelFlag = std::shared_ptr<const std::atomic<bool>>;

// Takes its own copy of a descriptor that passed descriptor_object_check.
// Errors: "descriptor_url_invalid", "descriptor_fetch_"+download text,
// "descriptor_kind_invalid" (checked after the download), the decoder's text.
// A failed task leaves the cache unchanged. Once `cancel` (may be null) is
// set, no further request is made, a running download is abandoned, and the
// task ends `canceled` with "descriptor_fetch_canceled", the cache unchanged.
Task<DescriptorFetchOutcome> descriptor_object_fetch_task(ObjectDescriptor descriptor, std::uint64_t tag,
                                                          FetchCancelFlag cancel = {});

}  // namespace orv::remote
