/*
 * Forwards watchlist, detail, news, wave and strategy requests through a table of three calls, and
 * labels most replies with an engine header. The handlers decide the target, the class number, and
 * whether the call goes through admission; the functions behind the table do the sending, so
 * another table can replace them without touching the handlers. Lists made up of mainland futures
 * alone skip admission. A watchlist request that also names HK index futures is split, sent to
 * both sources at once, and joined by key. State, request and table are held by reference across
 * suspensions and must outlive each call.
 */
#include "backend/market/sidecar_bridges.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "backend/core/proxy.hpp"
#include "backend/market/quote_symbols.hpp"
#include "backend/market_data/feature_package.hpp"
#include "json_reader.hpp"
#include "json_value.hpp"
#include "platform/http_extract.hpp"

namespace orv::market {
namespace {

constexpr std::string_view kSidecarBridgeEngine = "python-pytdx-sidecar";

// The value of the last pair named `key` of a raw query, or none.
std::optional<std::string> sidecar_bridge_last_value(std::string_view query, std::string_view key) {
  std::optional<std::string> out;
  // The walk does not stop at the first match, so "symbols=a&symbols=b" gives "b".
  for (auto& [k, v] : http::parse_query(query))
    if (k == key) out = std::move(v);
  return out;
}

std::string_view sidecar_bridge_query_of(std::string_view uri) {
  const std::size_t q = uri.find('?');
  return q == std::string_view::npos ? std::string_view{} : uri.substr(q + 1);
}

// Without a "?" find returns npos, and substr then gives the whole text.
std::string_view sidecar_bridge_path_of(std::string_view uri) { return uri.substr(0, uri.find('?')); }

std::string sidecar_bridge_join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

Task<http::Response> sidecar_bridge_default_get(AppState& state, std::string target, FallbackQosClass c, bool admit) {
  // Without admission the class no longer selects the forward; it survives only as the flag that
  // tells class 4 from the others.
  if (!admit) co_return co_await forward_futures_source_to_python(state, std::move(target), c == 4);
  if (c == 2) co_return co_await proxy_sidecar_get_background(state, std::move(target));
  if (c == 3) co_return co_await forward_to_python_market_class(state, std::move(target));
  // Classes other than 2 and 3 end here, among them the watchlist batch with class 4.
  co_return co_await proxy_sidecar_request(state, std::move(target), c);
}

Task<http::Response> sidecar_bridge_default_whole(AppState& state, http::Request& request,
                                                  std::chrono::milliseconds limit) {
  co_return co_await serve_static_or_forward(state, request, limit, 0);
}

Task<http::Response> sidecar_bridge_default_router(AppState& state, HkQuoteFetch fetch) {
  co_return co_await hk_quote_fetch(state, std::move(fetch));
}

// A detail bridge: class 2 with admission, then the engine header.
Task<http::Response> sidecar_detail_bridge(AppState& state, std::string uri, std::string_view own_path,
                                           std::string_view header, const SidecarForwards& fwd) {
  // An empty target falls back to the bridge's own path, without a query.
  if (uri.empty()) uri = own_path;
  http::Response reply = co_await fwd.sidecar_get(state, std::move(uri), 2, true);
  reply.headers.set(std::string(header), std::string(kSidecarBridgeEngine));
  co_return reply;
}

// A whole-request bridge: the body read first, then forwarded with `limit`.
Task<http::Response> sidecar_whole_bridge(AppState& state, http::Request& request, std::chrono::milliseconds limit,
                                          std::string_view header, std::string_view engine,
                                          const SidecarForwards& fwd) {
  // A body that cannot be read ends the request with the reader's own error reply: nothing is
  // forwarded and no engine header is set. The time limit is passed to the forward only and does
  // not cover this read.
  auto body = co_await http::read_body_bytes(request);
  if (!body) co_return std::move(body.error());
  // Reading used up the body, so the bytes are put back for the forward to send.
  request.body = http::buffered_body(std::move(*body));
  http::Response reply = co_await fwd.whole_request(state, request, limit);
  reply.headers.set(std::string(header), std::string(engine));
  co_return reply;
}

// Copies the members of the `quotes` object of one partial reply into `merged`.
void sidecar_merge_quotes_from(const http::Response& reply, std::optional<cme::JsonDocument>& doc,
                               std::map<std::string, std::string_view>& merged) {
  // An oversized, unparsable or otherwise unsuitable reply returns early and leaves `merged` as it
  // was, so the other reply still counts.
  if (reply.body.size() > kWatchlistMergeBodyLimit) return;
  auto parsed = cme::JsonDocument::parse(reply.body, cme::JsonSource::kDocument);
  if (!parsed || !parsed->root().is_object()) return;
  // The document moves to the caller's storage before any view is taken, because the views put
  // into `merged` must stay valid after this function returns.
  doc.emplace(std::move(*parsed));
  const cme::JsonRef root = doc->root();
  auto quotes = root.find("quotes");
  if (!quotes || !quotes->is_object()) return;
  const std::string_view text = doc->text();
  for (auto m : quotes->members())
    merged.insert_or_assign(std::string(m.key()),
                            text.substr(m.value.begin_offset(), m.value.end_offset() - m.value.begin_offset()));
}

}  // namespace

const SidecarForwards& default_sidecar_forwards() {
  // The table is built once and lives until the program ends, so a suspended handler can keep its
  // reference.
  static const SidecarForwards kForwards{&sidecar_bridge_default_get, &sidecar_bridge_default_whole,
                                         &sidecar_bridge_default_router};
  return kForwards;
}

// Uses the same last-value rule and list splitting as the watchlist handler, so both judge the
// same symbols. A missing key, an empty list or a single other symbol gives false, which keeps the
// request under admission.
bool query_lists_only_cn_futures(std::string_view uri, std::string_view key) {
  auto value = sidecar_bridge_last_value(sidecar_bridge_query_of(uri), key);
  if (!value) return false;
  const std::vector<std::string> parts = quote_symbol_list(value);
  // Without this check an empty list would pass the loop below and count as futures only.
  if (parts.empty()) return false;
  for (const std::string& p : parts)
    if (!is_cn_futures_symbol(p)) return false;
  return true;
}

std::string watchlist_sidecar_target(std::string_view path, std::string_view query,
                                     const std::vector<std::string>& others) {
  std::string out(path);
  out += '?';
  // The pairs come out of the parser decoded, so key and value are encoded again. Each kept pair
  // ends in "&", which lets "symbols=" follow directly: "a=1&symbols=X&b=2" with others {Y} gives
  // "a=1&b=2&symbols=Y".
  for (auto& [k, v] : http::parse_query(query)) {
    // Every `symbols` pair is dropped, repeated ones too, so that the reduced list is the only one
    // sent.
    if (k == "symbols") continue;
    out += form_encode_component(k);
    out += '=';
    out += form_encode_component(v);
    out += '&';
  }
  out += "symbols=";
  out += form_encode_component(sidecar_bridge_join(others));
  return out;
}

std::string merge_watchlist_quotes(const http::Response& first, const http::Response& second) {
  // These hold the text that the views in `merged` point into, so they must live until the output
  // is built.
  std::optional<cme::JsonDocument> first_doc, second_doc;
  // An ordered map makes the output follow the byte order of the keys, not the request order.
  std::map<std::string, std::string_view> merged;
  sidecar_merge_quotes_from(first, first_doc, merged);
  // Recorded last, so on a shared key the second reply's value stands.
  sidecar_merge_quotes_from(second, second_doc, merged);
  std::string out = "{\"quotes\":{";
  bool lead = true;
  for (const auto& [key, raw] : merged) {
    if (!lead) out += ',';
    lead = false;
    cme::append_json_string(out, key);
    out += ':';
    out += raw;
  }
  out += "},\"s\":\"ok\"}";
  return out;
}

Task<http::Response> forward_watchlist_quotes_batch(AppState& state, std::string uri, const SidecarForwards& fwd) {
  // Must be worked out before the next line moves `uri` away.
  const bool futures_only = query_lists_only_cn_futures(uri, "symbols");
  http::Response reply = co_await fwd.sidecar_get(state, std::move(uri), 4, !futures_only);
  reply.headers.set("x-orvanta-watchlist-quotes-engine", "python-pytdx-batch");
  co_return reply;
}

Task<http::Response> watchlist_quotes_handler(AppState& state, std::string uri, const SidecarForwards& fwd) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::vector<std::string> symbols =
      quote_symbol_list(sidecar_bridge_last_value(sidecar_bridge_query_of(uri), "symbols"));
  std::vector<std::string> hk, others;
  for (const std::string& s : symbols) (is_hk_index_future_symbol(s) ? hk : others).push_back(s);
  // With no HK symbol the original target is forwarded untouched, including when the symbol list
  // is empty or missing.
  if (hk.empty()) co_return co_await forward_watchlist_quotes_batch(state, std::move(uri), fwd);
  HkQuoteFetch fetch{"udf/watchlist/quotes", "symbols", sidecar_bridge_join(hk)};
  if (others.empty()) co_return co_await fwd.market_router(state, std::move(fetch));
  // The batch forward judges this reduced target afresh. For "HKEX:HSI0,XSGE:rb2501" only the
  // futures symbol is left, so that half skips admission although the full list would not have.
  std::string target = watchlist_sidecar_target(sidecar_bridge_path_of(uri), sidecar_bridge_query_of(uri), others);
  auto [router_reply, sidecar_reply] =
      co_await (fwd.market_router(state, std::move(fetch)) && forward_watchlist_quotes_batch(state, std::move(target), fwd));
  // The router reply goes in first, so the sidecar's value stands for a key that both return. The
  // joined reply has status 200 whatever the parts had, and does not carry the batch engine
  // header.
  co_return market_json_response(200, merge_watchlist_quotes(router_reply, sidecar_reply));
}

Task<http::Response> futures_details_handler(AppState& state, std::string uri, const SidecarForwards& fwd) {
  // A missing `symbol` becomes an empty text, and the request then takes the sidecar path below
  // unless the HK test accepts it.
  std::string symbol = sidecar_bridge_last_value(sidecar_bridge_query_of(uri), "symbol").value_or("");
  if (is_hk_index_future_symbol(symbol)) {
    HkQuoteFetch fetch{"futures/details", "symbol", std::move(symbol)};
    // The router's reply is returned as it is, without the order book header that the sidecar path
    // sets.
    co_return co_await fwd.market_router(state, std::move(fetch));
  }
  const bool futures_only = query_lists_only_cn_futures(uri, "symbol");
  // Class 3 matters only with admission: "symbol=XSGE:rb2501" goes to the futures forward, any
  // other symbol to the market class.
  http::Response reply = co_await fwd.sidecar_get(state, std::move(uri), 3, !futures_only);
  reply.headers.set("x-orvanta-order-book-engine", std::string(kSidecarBridgeEngine));
  co_return reply;
}

Task<http::Response> futures_settlement_handler(AppState& state, std::string uri, const SidecarForwards& fwd) {
  // Admission applies even to mainland futures here, unlike in the details handler, and no engine
  // header is added.
  co_return co_await fwd.sidecar_get(state, std::move(uri), 3, true);
}

Task<http::Response> f10_bridge_handler(AppState& state, std::string uri, const SidecarForwards& fwd) {
  co_return co_await sidecar_detail_bridge(state, std::move(uri), "/f10_categories", "x-orvanta-f10-engine", fwd);
}

Task<http::Response> symbol_pine_metadata_handler(AppState& state, std::string uri, const SidecarForwards& fwd) {
  co_return co_await sidecar_detail_bridge(state, std::move(uri), "/symbol_pine_metadata",
                                           "x-orvanta-symbol-pine-metadata-engine", fwd);
}

Task<http::Response> symbol_fundamentals_handler(AppState& state, std::string uri, const SidecarForwards& fwd) {
  co_return co_await sidecar_detail_bridge(state, std::move(uri), "/symbol_fundamentals",
                                           "x-orvanta-symbol-fundamentals-engine", fwd);
}

Task<http::Response> news_bridge_handler(AppState& state, http::Request& request, const SidecarForwards& fwd) {
  // The limit depends on path and query, so different requests to this bridge can get different
  // limits.
  const auto limit = fallback_forward_limit(request.path(), request.query());
  co_return co_await sidecar_whole_bridge(state, request, limit, "x-orvanta-news-engine", "python-news-sidecar-proxy",
                                          fwd);
}

Task<http::Response> wave_bridge_handler(AppState& state, http::Request& request, const SidecarForwards& fwd) {
  const auto limit = fallback_forward_limit(request.path(), request.query());
  co_return co_await sidecar_whole_bridge(state, request, limit, "x-orvanta-wave-engine", "python-wave-bridge", fwd);
}

Task<http::Response> strategy_bridge_handler(AppState& state, http::Request& request, const SidecarForwards& fwd) {
  // Uses one fixed limit for each request, where the news and wave bridges look theirs up.
  co_return co_await sidecar_whole_bridge(state, request, kStrategyBridgeLimit, "x-orvanta-strategy-engine",
                                          "python-strategy-bridge", fwd);
}

}  // namespace orv::market
