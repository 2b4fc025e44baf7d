/*
 * Turns a list of quote servers into one agreed security list. The setting text becomes endpoints,
 * and agree_on_tdx_universe asks them one at a time through the fetch function it is given. A
 * server's records are decoded, filtered, sorted and validated before its list may count as a
 * candidate. Candidates are compared by digest alone, and the digest depends on row order, so
 * sorting has to come before hashing. A failing server only adds to the error text, while a second
 * list with a known digest ends the search.
 */
#include "backend/tdx_universe/tdx_universe_builder.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <unordered_set>

#include <openssl/evp.h>

#include "backend/market_packages/symbol_normalization.hpp"
#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"

namespace orv::tdx {
namespace {

using market::TdxSecurityKind;

// Carries the whole trimmed entry, so a list of several servers shows which one was refused.
std::unexpected<Error> bad_endpoint(std::string_view entry) {
  return std::unexpected(Error{"tdx_endpoint_invalid", "tdx_endpoint_invalid: " + std::string(entry)});
}

}  // namespace

Result<std::vector<TdxEndpoint>> parse_tdx_endpoints(std::string_view text) {
  std::vector<TdxEndpoint> out;
  std::size_t start = 0;
  // The bound is inclusive because start may equal the size after a trailing comma, where substr
  // still gives an empty entry. For "a,b" start goes 0, 2, 4, and 4 is past size 3, which ends the
  // loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view entry = market::trim_white_space(text.substr(start, comma - start));
    start = comma + 1;
    // Blank entries are skipped and not refused, so empty text gives an empty list and a trailing
    // comma does no harm.
    if (entry.empty()) continue;
    TdxEndpoint ep;
    std::string_view host = entry, port;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string_view::npos) return bad_endpoint(entry);
      // For "[::1]:7000" close is 4, so host is the three characters "::1", rest is ":7000" and
      // port is "7000".
      host = entry.substr(1, close - 1);
      std::string_view rest = entry.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return bad_endpoint(entry);
        port = rest.substr(1);
      }
    } else if (auto colon = entry.rfind(':'); colon != std::string_view::npos) {
      // The split is at the last colon, so "::1:7709" gives host "::1", and the colon left in it
      // gets the entry refused.
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return bad_endpoint(entry);  // v6 needs brackets
    }
    if (host.empty()) return bad_endpoint(entry);
    ep.host = std::string(host);
    // An entry without a port keeps the default of TdxEndpoint. The check for a final ':' sends
    // "a:" into the parser as well, where the empty port is refused and does not fall back to that
    // default.
    if (!port.empty() || entry.back() == ':') {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // from_chars stops at the first non-digit, so "77x" parses as 77 and only the end check
      // refuses it. The range is tested on the wider unsigned value, because 65536 would become 0
      // in the cast below.
      if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return bad_endpoint(entry);
      ep.port = static_cast<std::uint16_t>(value);
    }
    out.push_back(std::move(ep));
  }
  return out;
}

Result<std::vector<TdxEndpoint>> tdx_endpoints_setting() {
  if (auto text = env::get("ORVANTA_TDX_ENDPOINTS")) return parse_tdx_endpoints(*text);
  // An empty list is a success here; agree_on_tdx_universe then fails with successful_variants=0.
  return std::vector<TdxEndpoint>{};
}

bool keep_universe_row(const TdxSecurityRow& row) {
  switch (market::classify_tdx_security(row.market, row.code)) {
    case TdxSecurityKind::other: return false;
    case TdxSecurityKind::etf: {
      // Only the comparison uses the trimmed name; the row that is kept still has its name as
      // decoded.
      std::string_view name = market::trim_white_space(row.name);
      if (name.empty() || name == row.code || name == "认购款" || name == "申购款" || name == "赎回款") return false;
      return !(row.market == "SZ" && row.code.starts_with("158"));
    }
    default: return true;
  }
}

void sort_universe_rows(std::vector<TdxSecurityRow>& rows) {
  // Names are not compared. Rows with equal market and code keep their arrival order, and
  // validate_universe_variant refuses such a pair afterwards.
  std::stable_sort(rows.begin(), rows.end(), [](const TdxSecurityRow& a, const TdxSecurityRow& b) {
    if (a.market != b.market) return a.market < b.market;
    return a.code < b.code;
  });
}

Result<void> validate_universe_variant(std::span<const TdxSecurityRow> rows) {
  std::unordered_set<std::string> keys;
  keys.reserve(rows.size());
  // The transparent std::less<> lets the lookup below use a string_view without building a string.
  std::map<std::string, std::size_t, std::less<>> stocks;
  for (const auto& row : rows) {
    std::string key = row.market + "." + row.code;
    if (!keys.insert(key).second) return tdx_fail("tdx_universe_duplicate: " + key);
    // Only stocks count toward the minimums, so funds and indexes cannot make up for missing
    // stocks.
    if (market::classify_tdx_security(row.market, row.code) == TdxSecurityKind::stock) ++stocks[row.market];
  }
  // The first exchange that falls short is the one reported, so an empty list names SH.
  for (auto [exchange, minimum] : {std::pair<std::string_view, std::size_t>{"SH", 2000}, {"SZ", 2500}, {"BJ", 250}}) {
    auto it = stocks.find(exchange);
    std::size_t count = it == stocks.end() ? 0 : it->second;
    if (count < minimum)
      return tdx_fail("tdx_universe_market_too_small: exchange=" + std::string(exchange) + " rows=" +
                      std::to_string(count) + " minimum=" + std::to_string(minimum));
  }
  return {};
}

std::string universe_variant_digest(std::span<const TdxSecurityRow> rows) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The zero bytes keep the fields apart: without them code "60" with name "0a" would hash like
  // code "600" with name "a".
  const unsigned char zero = 0x00, newline = 0x0A;
  for (const auto& row : rows) {
    EVP_DigestUpdate(ctx, row.market.data(), row.market.size());
    EVP_DigestUpdate(ctx, &zero, 1);
    EVP_DigestUpdate(ctx, row.code.data(), row.code.size());
    EVP_DigestUpdate(ctx, &zero, 1);
    EVP_DigestUpdate(ctx, row.name.data(), row.name.size());
    EVP_DigestUpdate(ctx, &newline, 1);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // SHA-256 yields 32 bytes, so the text has 64 characters; a byte 0xE3 becomes 'e' and then '3'.
  for (unsigned i = 0; i < len; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return hex;
}

boost::asio::awaitable<Result<std::vector<TdxSecurityRow>>> fetch_tdx_server_universe(TdxEndpoint endpoint,
                                                                                      TdxTimeLimits limits,
                                                                                      std::uint32_t date) {
  // The clock starts before the connect, so connecting counts toward limits.whole too.
  const auto started = std::chrono::steady_clock::now();
  // A step that failed once the whole limit had passed failed by that limit.
  auto failed = [&](Error error) {
    if (std::chrono::steady_clock::now() - started >= limits.whole)
      return tdx_fail("tdx_fetch_timeout: " + endpoint.host + ":" + std::to_string(endpoint.port));
    return std::unexpected(std::move(error));
  };
  auto connection = co_await open_tdx_connection(endpoint, limits);
  if (!connection) co_return failed(connection.error());
  std::vector<TdxSecurityRow> rows;
  for (TdxMarket market : {TdxMarket::sz, TdxMarket::sh, TdxMarket::bj}) {
    auto records = co_await list_market_securities(*connection, market, date);
    if (!records) co_return failed(records.error());
    for (const auto& record : *records) {
      // One record that cannot be decoded fails the whole server and is not just left out, since a
      // list with a gap would have a different digest. Decoding comes before the filter, which
      // needs the decoded name.
      auto row = decode_security_record(record, tdx_market_text(market));
      if (!row) co_return std::unexpected(row.error());
      if (keep_universe_row(*row)) rows.push_back(std::move(*row));
    }
  }
  sort_universe_rows(rows);
  if (auto valid = validate_universe_variant(rows); !valid) co_return std::unexpected(valid.error());
  co_return rows;  // the connection closes here
}

// Both parameters are taken by value, so the coroutine frame owns them across every co_await.
boost::asio::awaitable<Result<std::vector<TdxSecurityRow>>> agree_on_tdx_universe(std::vector<TdxEndpoint> endpoints,
                                                                                  TdxServerFetch fetch) {
  std::map<std::string, std::pair<int, std::vector<TdxSecurityRow>>> variants;
  std::string errors;
  // A server listed twice is asked once: it cannot agree with itself.
  std::unordered_set<std::string> asked;
  for (const auto& endpoint : endpoints) {
    // The port is part of the key, so one host on two ports counts as two servers.
    if (!asked.insert(ascii_lower(endpoint.host) + ":" + std::to_string(endpoint.port)).second) continue;
    auto rows = co_await fetch(endpoint);
    if (!rows) {
      if (!errors.empty()) errors += " | ";
      errors += endpoint.host + ":" + std::to_string(endpoint.port) + "=" + rows.error().message;
      // Lists already collected stay in place, so a failing server may stand between two that
      // agree.
      continue;
    }
    auto digest = universe_variant_digest(*rows);
    auto it = variants.find(digest);
    if (it == variants.end()) {
      // The rows are moved only after their digest was taken from them.
      variants.emplace(std::move(digest), std::pair{1, std::move(*rows)});
      continue;
    }
    // A second server delivered this digest, so the copy stored from the first one is returned.
    co_return std::move(it->second.second);
  }
  // The count is of distinct lists: 2 means two servers answered but differed, while failed
  // servers appear only under errors.
  co_return tdx_fail("tdx_universe_no_two_host_agreement: successful_variants=" + std::to_string(variants.size()) +
                     " errors=" + errors);
}

}  // namespace orv::tdx
