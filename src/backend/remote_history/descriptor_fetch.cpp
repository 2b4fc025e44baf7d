/*
 * Runs one descriptor from cache lookup through download and decoding to cache insertion, as a
 * coroutine that reports every handled failure inside its outcome. The cancel flag is read at the
 * start and after each of the two awaits, and a cancel found there wins over any result or error
 * of that step. Timings are filled in as steps finish, so an early end leaves the later ones at 0.
 */
#include "backend/remote_history/descriptor_fetch.hpp"

#include <chrono>

#include <boost/url/parse.hpp>

#include "backend/remote_history/history_cdn_client.hpp"
#include "backend/remote_history/object_download.hpp"

namespace orv::remote {

// `expected_bytes` includes cache hits: a hit of 1000 bytes and a miss of 500 add up to 1500,
// though only 500 were to be downloaded.
CdnFetchTimings& CdnFetchTimings::operator+=(const CdnFetchTimings& o) {
  object_count += o.object_count;
  cache_hits += o.cache_hits;
  cache_misses += o.cache_misses;
  expected_bytes += o.expected_bytes;
  request_to_headers_ms += o.request_to_headers_ms;
  body_download_ms += o.body_download_ms;
  sha256_ms += o.sha256_ms;
  arrow_decode_ms += o.arrow_decode_ms;
  return *this;
}

namespace {

bool fetch_canceled(const FetchCancelFlag& cancel) { return cancel && cancel->load(); }

// Keeps the timings gathered so far, so a task canceled during its download still counts as one
// object and one miss.
DescriptorFetchOutcome& fetch_mark_canceled(DescriptorFetchOutcome& out) {
  out.canceled = true;
  out.object = remote_fail("descriptor_fetch_canceled");
  return out;
}

}  // namespace

Task<DescriptorFetchOutcome> descriptor_object_fetch_task(ObjectDescriptor descriptor, std::uint64_t tag,
                                                          FetchCancelFlag cancel) {
  DescriptorFetchOutcome out{SharedDecodedObject{}, tag, {}};
  if (fetch_canceled(cancel)) co_return fetch_mark_canceled(out);
  out.timings.object_count = 1;
  out.timings.expected_bytes = descriptor.bytes;
  // A hit returns before the URL and `kind` are looked at.
  if (auto hit = history_object_cache_get(descriptor)) {
    out.timings.cache_hits = 1;
    out.object = std::move(hit);
    co_return out;
  }
  out.timings.cache_misses = 1;
  if (!boost::urls::parse_uri(descriptor.url)) {
    out.object = remote_fail("descriptor_url_invalid");
    co_return out;
  }
  ObjectDownloadRequest request;
  request.url = descriptor.url;
  request.expected_bytes = descriptor.bytes;
  request.expected_sha256 = descriptor.sha256;
  request.cancel = cancel.get();  // `cancel` outlives the download: this frame holds it
  auto download = co_await fetch_with_backup(request);
  if (fetch_canceled(cancel)) co_return fetch_mark_canceled(out);
  if (!download) {
    out.object = remote_fail("descriptor_fetch_" + download.error().message);
    co_return out;
  }
  out.timings.request_to_headers_ms = download->request_to_headers_ms;
  out.timings.body_download_ms = download->body_download_ms;
  out.timings.sha256_ms = download->sha256_ms;
  // Must precede decoding, where any kind other than "hot_pack" is taken as ordinary.
  if (descriptor.kind != "hot_pack" && descriptor.kind != "ordinary") {
    out.object = remote_fail("descriptor_kind_invalid");
    co_return out;
  }
  Result<DecodedDescriptorObject> decoded = remote_fail("descriptor_decode_not_run");
  const auto decode_start = std::chrono::steady_clock::now();
  // The lambda borrows locals of this frame, which stay alive while the coroutine waits for it.
  co_await run_blocking([&] {
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(download->body.data()),
                                             download->body.size());
    decoded = descriptor.kind == "hot_pack" ? decode_hot_pack_object(body, descriptor)
                                            : decode_ordinary_object(body, descriptor.rows);
  });
  if (fetch_canceled(cancel)) co_return fetch_mark_canceled(out);
  if (!decoded) {
    out.object = std::unexpected(decoded.error());
    co_return out;
  }
  out.timings.arrow_decode_ms = elapsed_ms(decode_start, std::chrono::steady_clock::now());
  auto shared = std::make_shared<const DecodedDescriptorObject>(std::move(*decoded));
  // The cache gets its reference before `shared` is moved from; afterwards the pointer would be
  // null.
  history_object_cache_put(descriptor, shared);
  out.object = std::move(shared);
  co_return out;
}

}  // namespace orv::remote
