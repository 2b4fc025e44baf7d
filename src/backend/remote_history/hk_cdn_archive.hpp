// The HK index futures archive from the history CDN: the market router's HK
// history plan, its object references, the verified download and Arrow
// decoding of each object (at most four at a time) and the engine's archive
// build from the plan and the decoded rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/history/history_query.hpp"
#include "hk_history/hk_archive_payload.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
struct AppState;
}
namespace orv::net {
class HttpClient;
}

namespace orv::remote {

// The ordered query pairs forwarded to the market router: symbol, resolution,
// from, to, countback, price_mode, then session and close_basis only when the
// raw query has them.
using FuturesHistoryQuery = std::vector<std::pair<std::string, std::string>>;
FuturesHistoryQuery parse_futures_history_query(const history::HistoryQuery& query, std::string_view raw_query);
// The pairs form-encoded as a query string.
std::string encode_futures_history_query(const FuturesHistoryQuery& pairs);

// One accepted object reference of an HK plan.
struct HkCdnObjectRef {
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t rows = 0;
};

inline constexpr std::uint64_t kHkCdnMaxObjectBytes = 4194304;
inline constexpr std::uint64_t kHkCdnMaxObjectRows = 50000;
inline constexpr std::uint64_t kHkCdnMaxTotalBytes = 16777216;
inline constexpr std::size_t kHkCdnReadsInFlight = 4;

// The plan's `objects` checked in order against the history CDN host:
// "hk_cdn_refs", "hk_cdn_hash", "hk_cdn_url", "hk_cdn_size", "hk_cdn_rows",
// "hk_cdn_reference_invalid".
Result<std::vector<HkCdnObjectRef>> check_hk_cdn_refs(cme::JsonRef plan, std::string_view cdn_host);

// The rows of one Arrow IPC file with the 11 HK columns, exactly `rows` of
// them: "hk_arrow_invalid", "hk_arrow_schema_invalid", "hk_arrow_type",
// "hk_arrow_null_invalid", "hk_arrow_rows_invalid". Blocking.
Result<std::vector<cme::HkArchiveRow>> hk_arrow_decode(std::span<const std::uint8_t> bytes, std::uint64_t rows);

// Downloads, verifies and decodes one object: "hk_cdn_read",
// "hk_cdn_object_unavailable", "hk_cdn_object_too_large",
// "hk_cdn_object_hash_invalid", "hk_cdn_decode", or the decoder's codes.
Task<Result<std::vector<cme::HkArchiveRow>>> hk_cdn_object_read(std::shared_ptr<net::HttpClient> client,
                                                                HkCdnObjectRef ref,
                                                                std::shared_ptr<std::atomic<bool>> cancel);

// The reply body for the page: the router's plan unchanged when its
// `fallback` is true; {"revision":...} when the page holds that revision;
// else {"payload":...,"revision":...}. Errors are codes (account codes,
// "hk_cdn_plan_unavailable", "hk_cdn_plan_invalid", "hk_cdn_context_invalid",
// the reference, client, read and archive codes). Setting `*cancel` abandons
// every request still running.
Task<Result<std::string>> hk_cdn_history_fetch(AppState& state, history::HistoryQuery query,
                                               std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace orv::remote
