// The exchanges' own fund lists: the Shenzhen list (read page by page) and the
// Shanghai list (read page by page until its reported total is in), and the
// alignment of a TDX universe's fund rows with them. A list that is not
// complete fails the run, so the universe is never aligned with part of a list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/tdx_universe/tdx_protocol.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
class HttpClientHolder;
}

namespace orv::tdx {

struct EtfListing {
  std::string code;  // six ASCII digits
  std::string name;  // trimmed, never empty
  bool operator==(const EtfListing&) const = default;
};

inline constexpr std::size_t kSzseEtfMinimum = 600;
inline constexpr std::size_t kSseEtfMinimum = 800;
inline constexpr std::size_t kEtfListMaxPages = 100;
inline constexpr std::size_t kSseEtfPageSize = 2000;
// Largest list page taken, after decoding: a full SSE page of 2,000 rows is
// about 1 MiB; a longer reply fails as the page's request.
inline constexpr std::uint64_t kEtfListReplyCap = 16u << 20;

// Where the two lists are asked for. Settings: ORVANTA_SZSE_REPORT_URL,
// ORVANTA_SZSE_SITE_URL, ORVANTA_SSE_QUERY_URL, ORVANTA_SSE_SITE_URL (bases
// without a path); the defaults are the exchanges' public sites.
struct EtfListSources {
  std::string szse_report = "https://www.szse.cn";
  std::string szse_site = "https://www.szse.cn";
  std::string sse_query = "https://query.sse.com.cn";
  std::string sse_site = "https://www.sse.com.cn";
};
EtfListSources etf_list_sources_setting();

// The SZSE page URL and the SSE page URL (form-encoded query, commas as %2C).
std::string szse_etf_page_url(const EtfListSources& sources, std::size_t page);
std::string sse_etf_page_url(const EtfListSources& sources, std::size_t page);

// The funds of one SZSE page in reply order (codes 158/159 found in `sys_key`,
// names from `kzjcurl` without markup); "szse_etf_list_shape" when the reply is
// not a non-empty array whose first element has an array `data`.
Result<std::vector<EtfListing>> read_szse_etf_page(const nlohmann::json& reply);

// One SSE `result` element as a listing (an SH fund code and a non-empty
// name, both trimmed), or nothing.
std::optional<EtfListing> read_sse_etf_row(const nlohmann::json& element);

// One SSE page: its qualifying rows in order and `/pageHelp/total`. Errors:
// "sse_etf_list_shape", "sse_etf_list_missing_total".
struct SsePage {
  std::vector<EtfListing> rows;
  std::size_t result_count = 0;  // elements of `result`, qualifying or not
  std::uint64_t total = 0;
};
Result<SsePage> read_sse_etf_page(const nlohmann::json& reply);

// Sorts by code (stable) and drops repeated codes, keeping the first; then
// requires `expected` listings and at least `minimum`:
// "<prefix>_incomplete: parsed=P expected=E minimum=M".
Result<std::vector<EtfListing>> finish_etf_list(std::vector<EtfListing> listings, std::uint64_t expected,
                                                std::size_t minimum, std::string_view prefix);

// The whole SZSE list: page 1's recordcount and pagecount (at most 100 pages).
// Errors: "szse_etf_list_request: E", "szse_etf_list_http: <n> <reason>",
// "szse_etf_list_json: E", "szse_etf_list_missing_recordcount", the shape and
// the incomplete texts.
Task<Result<std::vector<EtfListing>>> fetch_szse_etf_list(HttpClientHolder& client, EtfListSources sources);

// The whole SSE list: pages of 2000 until the total is in (at most 100 pages,
// and no further once a page comes back empty). The same errors with "sse_".
Task<Result<std::vector<EtfListing>>> fetch_sse_etf_list(HttpClientHolder& client, EtfListSources sources);

// Removes the etf rows of `market` whose code the listings lack (all of them
// when the listings are empty) and appends a row for every listed code that no row of
// `market` holds. Returns (removed, added).
std::pair<std::size_t, std::size_t> align_etf_catalogs(std::vector<TdxSecurityRow>& rows, std::string_view market,
                                                       const std::vector<EtfListing>& listings);

}  // namespace orv::tdx
