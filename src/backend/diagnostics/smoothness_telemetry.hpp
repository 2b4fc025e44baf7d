// Smoothness telemetry (POST /app/telemetry/batch): the page's batches, up to
// four per upload, wrapped in an ingest envelope with the service's route
// statistics (drained from the table) and the uploader's counters, queued
// (room for 8) for one uploader task that posts each envelope gzip-compressed
// to <auth>/auth/telemetry/batch, once. The reply returns the telemetry
// configuration the service sent back last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/route_stats.hpp"
#include "backend/core/state.hpp"
#include "platform/error.hpp"
#include "platform/http_message.hpp"

namespace orv::diagnostics {

inline constexpr size_t kSmoothnessBodyLimit = 163'840;
inline constexpr size_t kSmoothnessQueueRoom = 8;

struct SmoothnessUploaderStats {
  uint64_t accepted = 0;
  uint64_t rejected_invalid = 0;
  uint64_t dropped_queue_full = 0;
  uint64_t failed = 0;
  uint64_t sent = 0;
};
SmoothnessUploaderStats smoothness_uploader_stats();

// The `backend_routes` object of drained statistics.
nlohmann::json backend_routes_json(const RouteStatsMap& rows);

// The gzip form (level 6) of `bytes`; nothing when zlib fails.
std::optional<std::string> gzip_compress(std::string_view bytes);

// Posts one envelope, gzip-compressed, to `url` (blocks: run it on the
// outbound pool) and keeps the reply's telemetry configuration. Fails when the
// post fails, the status is not 2xx or the reply is not one JSON value.
Result<void> smoothness_upload_one(const std::string& envelope, const std::string& url, const std::string& version);

// The route: {"s":"ok","accepted":bool,"config":<last config or null>}.
// Uses `table` for the statistics (the process-wide one in the service).
nlohmann::json smoothness_batch_reply_for(AppState& state, const http::Headers& headers, std::string_view body,
                                          RouteStatsTable& table = route_stats_table());

}  // namespace orv::diagnostics
