// Feature packages: the gzip JSON tables (index metadata, hot lists, limit
// lists, top lists, money flow, daily basics) that the sidecar leaves in
// runtime/tushare_feature_cache. A feature route answers from its package when
// the file is there and recent (1800 s), paged from one section, and otherwise
// sends the same path, with the query rebuilt from the fields it understood, to
// the sidecar. Rows pass through as their bytes in the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/market_data/quote_snapshot.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"
#include "platform/http_extract.hpp"
#include "platform/http_message.hpp"

namespace cme {
class JsonDocument;
}

namespace orv {
struct AppState;
}

namespace orv::market {

// The market data clock of the service (the injected one, else the system's).
WallTime market_data_now(const AppState& state);

// The query of every feature route.
struct FeatureQuery {
  std::optional<std::string> section;
  std::optional<std::string> source;  // the section name when `section` is absent
  std::optional<std::uint64_t> limit;   // 5000 when absent; 0: every row from the offset on
  std::optional<std::uint64_t> offset;  // 0 when absent
  std::optional<std::string> force;     // exactly "1": straight to the sidecar
  std::optional<std::string> realtime;  // passed on to the sidecar only
};

// Reads the raw query (form decoding; unknown keys ignored). Refuses with the
// framework's 400 reply a repeated key and a `limit` or `offset` that is not
// decimal digits with an optional leading "+" within 64 bits.
http::Extracted<FeatureQuery> read_feature_query(std::string_view raw_query);

// The package file name of a package key ("hot" -> market-hot-full.json.gz),
// or nothing for an unknown key.
std::optional<std::string_view> feature_package_file_name(std::string_view key);

struct FeaturePackage {
  std::shared_ptr<const cme::JsonDocument> document;
  bool stale = false;  // modified more than 1800 whole seconds before `now`
};

// Locates, reads and parses (once per file generation) the package of `key`
// under `root`. Fails for an unknown key, a missing file or a read or parse
// failure; callers only tell success from failure.
Result<FeaturePackage> feature_package_file(const std::filesystem::path& root, std::string_view key, WallTime now);

// The sidecar path and query: `section` (else `source`, percent-encoded, when
// not blank), `limit` and `offset` when given, `force=1` with `force`, and
// `realtime` when not blank; the path alone when none applies.
std::string sidecar_feature_path(std::string_view sidecar_path, const FeatureQuery& query, bool force);

// The disk answer of a package route: the paged section (or the section
// summary) as a JSON text, or nothing when the request goes to the sidecar
// (no usable package, a stale one, or a sharded section).
std::optional<std::string> feature_package_reply(const std::filesystem::path& root, const FeatureQuery& query,
                                                 std::string_view key, WallTime now);

// The body of the six package routes: force=1 to the sidecar, else the disk
// answer with status 200, else the sidecar's reply for sidecar_feature_path.
Task<http::Response> read_feature_package_section(AppState& state, const FeatureQuery& query, std::string_view key,
                                                  std::string_view sidecar_path);

// `status` with content type application/json and `body`.
http::Response market_json_response(unsigned status, std::string body);

}  // namespace orv::market
