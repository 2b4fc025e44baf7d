/*
 * Takes telemetry batches from the local page, wraps them with drained route statistics and sends
 * them on in the background. smoothness_batch_reply_for validates the body and queues one
 * serialized envelope; the uploader coroutine that smoothness_queue starts for a runtime receives
 * it and has smoothness_upload_one compress and post it. They share one process-wide state, with
 * separate mutexes for the counters, the configuration and the queue. A configuration learned from
 * an upload reaches the page with a later reply.
 */
#include "backend/diagnostics/smoothness_telemetry.hpp"

#include <sys/utsname.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/core/local_page.hpp"
#include "backend/diagnostics/package_upload.hpp"
#include "platform/async_channel.hpp"
#include "platform/async_runtime.hpp"
#include "platform/json_document.hpp"

namespace orv::diagnostics {

using Json = nlohmann::json;

namespace {

using EnvelopeQueue = AsyncChannel<std::string>;  // serialized envelopes

struct SmoothnessState {
  std::mutex stats_mutex;
  SmoothnessUploaderStats stats;
  std::mutex config_mutex;
  Json config;  // null until an upload reply supplied one
  // The queue and the runtime whose uploader receives from it. A queue whose
  // runtime is gone (a service started again in the same process) is left as
  // it is, never sent to nor closed: waking its receiver would resume a
  // coroutine of a runtime that no longer exists.
  std::mutex queue_mutex;
  EnvelopeQueue* queue = nullptr;
  std::uint64_t queue_runtime = 0;
  std::vector<EnvelopeQueue*> left;  // queues of runtimes that are gone
  // Envelopes waiting in the current queue plus places just reserved by senders; the one being
  // posted is no longer counted.
  std::atomic<size_t> queued{0};
};
SmoothnessState& smoothness() {
  static auto* s = new SmoothnessState();  // lives for the process
  return *s;
}

void smoothness_count(uint64_t SmoothnessUploaderStats::*member) {
  std::lock_guard lock(smoothness().stats_mutex);
  smoothness().stats.*member += 1;
}

Json smoothness_reply(bool accepted) {
  Json config;
  {
    std::lock_guard lock(smoothness().config_mutex);
    config = smoothness().config;
  }
  return {{"s", "ok"}, {"accepted", accepted}, {"config", std::move(config)}};
}

// JSON has no form for NaN or infinity, so those become null; 12.5 becomes 13.0 and -12.5 becomes
// -13.0.
Json smoothness_round(double v) {
  if (!std::isfinite(v)) return nullptr;
  return std::round(v);  // half away from zero, as a floating-point number
}

std::string smoothness_arch() {
  utsname u{};
  if (::uname(&u) == 0 && u.machine[0] != '\0') return u.machine;
  return "unknown";
}

// The url and version are taken by value because the task outlives the request that started it, so
// its frame must own them. An envelope gets one attempt; a failed one is counted and dropped, and
// the loop goes on.
Task<void> smoothness_upload_task(EnvelopeQueue* queue, std::string url, std::string version) {
  for (;;) {
    std::optional<std::string> envelope = co_await queue->receive();
    if (!envelope) co_return;
    // The place is given back on receipt, before the post, so eight envelopes can wait while a
    // ninth is being sent.
    smoothness().queued.fetch_sub(1);
    co_await run_outbound([&]() noexcept {
      bool sent = false;
      // The lambda is noexcept, so an exception that left it would end the process; caught here,
      // it counts as a failed upload.
      try {
        sent = smoothness_upload_one(*envelope, url, version).has_value();
      } catch (...) {
      }
      smoothness_count(sent ? &SmoothnessUploaderStats::sent : &SmoothnessUploaderStats::failed);
    });
  }
}

// The queue of the uploader on the calling worker's runtime, started with
// the queue when that runtime has none; nullptr outside a runtime's workers.
EnvelopeQueue* smoothness_queue(AppState& state) {
  AsyncRuntime* runtime = AsyncRuntime::current();
  if (runtime == nullptr) return nullptr;
  SmoothnessState& s = smoothness();
  // Held through the spawn, so two requests arriving together cannot start two uploaders for one
  // runtime.
  std::lock_guard lock(s.queue_mutex);
  if (s.queue != nullptr && s.queue_runtime == runtime->serial()) return s.queue;
  if (s.queue != nullptr) s.left.push_back(s.queue);
  s.queue = new EnvelopeQueue();
  s.queue_runtime = runtime->serial();
  // Envelopes left in an abandoned queue will not be received, so their count must not use up room
  // in the new one.
  s.queued.store(0);
  runtime->spawn(smoothness_upload_task(s.queue, auth_service_url(state.endpoints.auth_api, "/auth/telemetry/batch"),
                                        state.runtime.app_version));
  return s.queue;
}

}  // namespace

Result<void> smoothness_upload_one(const std::string& envelope, const std::string& url, const std::string& version) {
  auto body = gzip_compress(envelope);
  if (!body) return fail("telemetry_compress_failed", "the envelope could not be compressed");
  auto holder = build_upload_http_client();
  if (!holder) return std::unexpected(holder.error());
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"X-OV-Body-Encoding", "gzip"},
                     {"X-OV-Client-Version", version}};
  request.body = std::move(*body);
  request.max_body_bytes = kSmallReplyCap;
  // A refusal is taken at its head: its body is never waited for.
  auto reply = net::send_reading_body_if(*shared_http_client(**holder), request,
                                         [](int status) { return status >= 200 && status <= 299; });
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return fail("telemetry_http_status", "the service answered " + std::to_string(reply->status));
  // The reply's config is written out and kept: nesting past the cap is a failed reply.
  const Json parsed = parse_json_or_discarded(reply->body);
  if (parsed.is_discarded()) return fail("telemetry_reply_invalid", "the reply is not one JSON value");
  // A config that is missing, not an object or longer than 4096 bytes when serialized is ignored:
  // the upload still succeeds and the earlier configuration stays.
  if (parsed.is_object() && parsed.contains("config") && parsed["config"].is_object() &&
      parsed["config"].dump().size() <= 4096) {
    std::lock_guard lock(smoothness().config_mutex);
    smoothness().config = parsed["config"];
  }
  return {};
}

SmoothnessUploaderStats smoothness_uploader_stats() {
  std::lock_guard lock(smoothness().stats_mutex);
  return smoothness().stats;
}

Json backend_routes_json(const RouteStatsMap& rows) {
  Json out = Json::object();
  for (const auto& [key, r] : rows) {
    // A row with count 0 is divided by 1 instead of 0; 3 calls totalling 100 ms average 33.33 and
    // are reported as 33.
    const double n = static_cast<double>(std::max<uint64_t>(r.count, 1));
    out[key] = {{"n", r.count},
                {"errors", r.errors},
                {"slow", r.slow},
                {"avg_ms", smoothness_round(r.total_ms / n)},
                {"max_ms", smoothness_round(r.max_ms)}};
  }
  return out;
}

std::optional<std::string> gzip_compress(std::string_view bytes) {
  z_stream z{};
  // Window bits 15 plus 16 ask zlib for a gzip wrapper instead of its own header, as the upload's
  // body encoding header announces.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can take the whole
  // input; any result but Z_STREAM_END means incomplete output.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

Json smoothness_batch_reply_for(AppState& state, const http::Headers& headers, std::string_view body,
                                RouteStatsTable& table) {
  auto reject = [] {
    smoothness_count(&SmoothnessUploaderStats::rejected_invalid);
    return smoothness_reply(false);
  };
  if (!is_local_page_request(headers, state.runtime.inproc_port) || body.size() > kSmoothnessBodyLimit) return reject();
  // Batches are copied into the envelope and written out: nesting past the cap is refused.
  const Json upload = parse_json_or_discarded(body);
  if (!upload.is_object() || !upload.contains("schema") || upload["schema"] != "ov.smoothness.upload.v1" ||
      !upload.contains("batches") || !upload["batches"].is_array())
    return reject();
  Json kept = Json::array();
  // Entries that are not objects are skipped without using a place: of a number followed by five
  // objects, the first four objects are kept and the fifth is dropped without notice in the reply.
  for (const Json& b : upload["batches"])
    if (b.is_object() && kept.size() < 4) kept.push_back(b);
  if (kept.empty()) return reject();

  // Drained only once the upload is known to be valid. From here until the envelope is queued
  // these numbers exist only in this request, so a failed send must merge them back.
  RouteStatsMap drained = table.take();
  // The snapshot precedes the counting of this upload, so the first accepted envelope reports
  // accepted as 0.
  const SmoothnessUploaderStats stats = smoothness_uploader_stats();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  Json envelope = Json::object();
  envelope["schema"] = "ov.smoothness.ingest.v1";
  envelope["client_version"] = state.runtime.app_version;
  envelope["os"] = "linux";
  envelope["arch"] = smoothness_arch();
  envelope["received_local_at"] = std::max<int64_t>(0, now);
  envelope["backend_routes"] = backend_routes_json(drained);
  envelope["uploader"] = {{"accepted", stats.accepted},
                          {"rejected_invalid", stats.rejected_invalid},
                          {"dropped_queue_full", stats.dropped_queue_full},
                          {"failed", stats.failed},
                          {"sent", stats.sent}};
  envelope["batches"] = std::move(kept);

  bool queued = false;
  if (EnvelopeQueue* queue = smoothness_queue(state)) {
    // Adds first and tests the former count, so two requests cannot both take the last place: a
    // former count of 7 passes, while 8 does not and the addition is undone.
    if (smoothness().queued.fetch_add(1) < kSmoothnessQueueRoom) {
      // The replace handler substitutes invalid UTF-8, where the default one would throw after the
      // statistics were drained.
      queued = queue->send(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
      if (!queued) smoothness().queued.fetch_sub(1);
    } else {
      smoothness().queued.fetch_sub(1);
    }
  }
  // Reached without a runtime on this thread, with a full queue or after a refused send; all three
  // count as dropped_queue_full.
  if (!queued) {
    table.merge_back(drained);
    smoothness_count(&SmoothnessUploaderStats::dropped_queue_full);
    return smoothness_reply(false);
  }
  smoothness_count(&SmoothnessUploaderStats::accepted);
  return smoothness_reply(true);
}

}  // namespace orv::diagnostics
