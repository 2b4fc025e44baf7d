// The TDX universe builder, server side of a refresh run: fetch the security
// lists of SZ, SH and BJ from one quote server after the other, keep the rows
// the universe wants, validate each server's list, and stop as soon as two
// servers delivered exactly the same list (same SHA-256 digest).
//
// The later steps of a run (exchange fund lists, history gate, catalog reload,
// refresh state) take the agreed rows from here.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/tdx_universe/tdx_client.hpp"
#include "backend/tdx_universe/tdx_protocol.hpp"

namespace orv::tdx {

// The ordered server list from its setting text: entries "host:port", "host"
// (port 7709) or "[v6 address]:port", separated by commas, blanks around
// entries ignored. Refuses an empty host or a port outside 1-65535.
Result<std::vector<TdxEndpoint>> parse_tdx_endpoints(std::string_view text);

// The server list of this process: the setting ORVANTA_TDX_ENDPOINTS when set,
// else the built-in list (empty in this build: no quote servers are named).
Result<std::vector<TdxEndpoint>> tdx_endpoints_setting();

// The row filter: drops kind "other"; drops funds whose trimmed name is empty,
// equals the code or is 认购款/申购款/赎回款, and SZ codes starting with 158.
bool keep_universe_row(const TdxSecurityRow& row);

// Stable sort by market text, then code text (byte order: BJ, SH, SZ).
void sort_universe_rows(std::vector<TdxSecurityRow>& rows);

// Refuses a repeated market.code ("tdx_universe_duplicate: SH.600000") and too
// few stocks, tested SH (2000), SZ (2500), BJ (250):
// "tdx_universe_market_too_small: exchange=SH rows=1999 minimum=2000".
Result<void> validate_universe_variant(std::span<const TdxSecurityRow> rows);

// Lower-case hex SHA-256 over market 0x00 code 0x00 name 0x0A for every row.
std::string universe_variant_digest(std::span<const TdxSecurityRow> rows);

// One server: connect, list SZ, SH, BJ, decode and filter every record, sort,
// validate, all within limits.whole ("tdx_fetch_timeout: h:p" past it). Any
// failure is returned as the server's error text.
boost::asio::awaitable<Result<std::vector<TdxSecurityRow>>> fetch_tdx_server_universe(TdxEndpoint endpoint,
                                                                                      TdxTimeLimits limits,
                                                                                      std::uint32_t date);

using TdxServerFetch =
    std::function<boost::asio::awaitable<Result<std::vector<TdxSecurityRow>>>(const TdxEndpoint&)>;

// Asks the servers in order until two validated lists share a digest and
// returns those rows; asks no further server then. A host:port listed again
// (letter case aside) is skipped, so two distinct servers must agree. Otherwise fails with
// "tdx_universe_no_two_host_agreement: successful_variants={n} errors={host:port=error | ...}".
boost::asio::awaitable<Result<std::vector<TdxSecurityRow>>> agree_on_tdx_universe(
    std::vector<TdxEndpoint> endpoints, TdxServerFetch fetch);

}  // namespace orv::tdx
