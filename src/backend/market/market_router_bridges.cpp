/*
 * Relays chart page requests to a market router and turns its answers into checked JSON replies.
 * The handlers share one path: validate the input, get a token and a URL, fetch, then check the
 * body. The fetch step reports through flags in MarketBridgeAnswer rather than through an error,
 * and the handlers test `completed` first, because without it there is no status or body to judge.
 * Nothing is kept between requests; tokens, calls and answers are moved from step to step.
 */
#include "backend/market/market_router_bridges.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>

#include "backend/account/account_refresh.hpp"
#include "backend/account/account_session.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/market/quote_symbols.hpp"
#include "backend/market_data/feature_package.hpp"
#include "json_value.hpp"
#include "platform/async_runtime.hpp"

namespace orv::market {
namespace {

// Compared exactly, case included. An absent or empty group is not checked against this list and
// is left out of the router query.
constexpr std::array<std::string_view, 4> kMarketContractGroups = {"dominant", "continuous", "night", "secondary"};

// The reason of the query reader for a text that is not an unsigned number.
std::string market_bridge_number_reason(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  for (char c : digits)
    if (c < '0' || c > '9') return "invalid digit found in string";
  if (digits.empty()) return "invalid digit found in string";
  // Reached only for well-formed digits. As the caller asks for a reason only after parsing has
  // failed, size is what remains: "99999999999999999999" is above the 64-bit maximum. A lone "+"
  // was caught just above as an invalid digit.
  return "number too large to fit in target type";
}

// Returns a view into `base`, so the caller's text must outlive the result.
std::string_view market_bridge_trim_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

// A code point of U+0000..U+001F or U+007F..U+009F in valid UTF-8 text.
bool market_search_has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are encoded as 0xC2 followed by 0x80..0x9F. So U+0085 (C2 85) is refused,
    // while U+00A9 (C2 A9) passes.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Key and value are both encoded, so a "&" or "=" inside a value cannot start another pair. The
// separator is added only when `out` already holds a pair.
void market_search_pair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += '&';
  out += form_encode_component(key);
  out += '=';
  out += form_encode_component(value);
}

// The checked JSON text with the surrounding white space left out.
std::string market_bridge_json_text(const cme::JsonDocument& doc) {
  const cme::JsonRef root = doc.root();
  // Copied into a string of its own, so the reply does not depend on the life of `doc`.
  return std::string(doc.text().substr(root.begin_offset(), root.end_offset() - root.begin_offset()));
}

// market_bridge_token sets exactly one of the two. Handlers test `refusal` first and may then
// dereference `token`.
struct MarketBridgeToken {
  std::optional<std::string> token;
  std::optional<http::Response> refusal;
};

Task<MarketBridgeToken> market_bridge_token(AppState& state) {
  auto token = co_await account::account_access_token(state);
  MarketBridgeToken out;
  if (token) out.token = std::move(*token);
  else out.refusal = account::market_account_error_reply(token.error().code);
  co_return out;
}

}  // namespace

http::Response market_bridge_coded_reply(unsigned status, std::string_view code) {
  std::string body = "{\"code\":";
  cme::append_json_string(body, code);
  body += ",\"s\":\"error\"}";
  return market_json_response(status, std::move(body));
}

http::Extracted<MarketSearchQuery> read_market_search_query(std::string_view raw) {
  // The fields come back in the order of these keys and are read by index below, so a change to
  // this list must be matched there.
  static constexpr std::string_view kKeys[] = {"query", "limit", "start", "exchange",
                                               "type", "contract_group", "new_products"};
  auto fields = http::read_query_fields(raw, kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto& v = *fields;
  MarketSearchQuery q;
  // Indexes 1 and 2 are `limit` and `start`. An absent one stays unset here;
  // market_search_router_query supplies its default.
  for (int i : {1, 2}) {
    if (!v[i]) continue;
    auto n = http::parse_query_unsigned(*v[i]);
    if (!n) return std::unexpected(http::query_rejection(market_bridge_number_reason(*v[i])));
    (i == 1 ? q.limit : q.start) = *n;
  }
  q.query = std::move(v[0]);
  q.exchange = std::move(v[3]);
  q.type = std::move(v[4]);
  q.contract_group = std::move(v[5]);
  q.new_products = std::move(v[6]);
  return q;
}

http::Extracted<std::string> read_market_instrument_query(std::string_view raw, std::string_view key) {
  const std::string_view keys[] = {key};
  auto fields = http::read_query_fields(raw, keys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  if (!(*fields)[0]) return std::unexpected(http::query_rejection("missing field `" + std::string(key) + "`"));
  // The outer dereference opens the checked result, the inner one the optional in slot 0. Only
  // presence is tested here; the form of an id is the business of valid_instrument_id.
  return std::move(*(*fields)[0]);
}

bool valid_instrument_id(std::string_view text) {
  // Lengths are in bytes, which equal characters here because the loop below refuses non-ASCII
  // bytes.
  if (text.size() < 3 || text.size() > 128) return false;
  if (text.front() == ' ' || text.back() == ' ') return false;  // other white space is refused below
  std::size_t colons = 0;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    // "/", "?" and "#" separate the parts of a URL, and the id becomes one path segment in
    // market_capabilities_url. A blank inside the id is allowed.
    if (b >= 0x80 || b < 0x20 || b == 0x7F || ch == '#' || ch == '/' || ch == '?') return false;
    colons += ch == ':';
  }
  // "A:B:C" passes with its two colons; "A:B" and "A:B:C:D" do not.
  return colons == 2;
}

Result<std::string> market_router_udf_url(std::string_view base, std::string_view name) {
  std::string url(market_bridge_trim_slashes(base));
  // Tested on the base alone, before any path is added, because the caller will send the bearer
  // token to this URL.
  if (!market_router_base_allowed(url)) return fail("market_data_endpoint_invalid", "market_data_endpoint_invalid");
  url += "/v1/market/udf/";
  url += name;
  // The parse is only a check; the string itself is returned. Callers append "?" and their query
  // to it.
  if (!boost::urls::parse_absolute_uri(url)) return fail("market_data_endpoint_invalid", "market_data_endpoint_invalid");
  return url;
}

Result<std::string> market_capabilities_url(std::string_view base, std::string_view instrument_id) {
  std::string text(market_bridge_trim_slashes(base));
  if (!market_router_base_allowed(text)) return fail("market_data_endpoint_invalid", "market_data_endpoint_invalid");
  text += "/v1/market/capabilities";
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !parsed->has_authority())
    return fail("market_data_endpoint_invalid", "market_data_endpoint_invalid");
  // `parsed` is a view into `text`, so an owning copy is made that can be extended.
  boost::urls::url url(*parsed);
  // Adding the id as a segment lets the URL library percent-encode what a path segment cannot
  // hold; plain text appending would not.
  url.segments().push_back(instrument_id);
  return std::string(url.buffer());
}

std::string market_search_router_query(const MarketSearchQuery& q) {
  std::string out;
  // Written even when empty, so the router query starts with "query=" in each case.
  market_search_pair(out, "query", q.query.value_or(""));
  std::uint64_t limit = q.limit.value_or(30);
  // Numbers out of range are pulled into it rather than refused: 0 becomes 1 and 500 becomes 100.
  // Text that is no number was already turned away by read_market_search_query.
  if (limit == 0) limit = 1;
  if (limit > 100) limit = 100;
  market_search_pair(out, "limit", std::to_string(limit));
  market_search_pair(out, "start", std::to_string(std::min<std::uint64_t>(q.start.value_or(0), 100000)));
  if (q.exchange && !q.exchange->empty()) market_search_pair(out, "exchange", *q.exchange);
  if (q.type && !q.type->empty()) market_search_pair(out, "type", *q.type);
  if (q.contract_group && !q.contract_group->empty()) market_search_pair(out, "contract_group", *q.contract_group);
  // Any other value, such as "true" or "0", is dropped without an error.
  if (q.new_products && *q.new_products == "1") market_search_pair(out, "new_products", "1");
  return out;
}

// `call` is taken by value so that its parts can be moved into the request. The request, the sink
// and the answer live in the coroutine, which lets the callbacks refer to them while it waits.
Task<MarketBridgeAnswer> fetch_market_bridge_answer(AppState& state, MarketBridgeCall call) {
  net::HttpRequest request;
  request.method = std::move(call.method);
  request.url = std::move(call.url);
  request.headers.push_back({"Authorization", "Bearer " + call.token});
  if (call.json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*call.json_body);
  }
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kMarketBridgeTimeLimit);
  request.follow_redirects = false;  // a 3xx is the router's own answer

  MarketBridgeAnswer answer;
  bool sent = false;
  net::ResponseSink sink;
  sink.on_head = [&](int status, std::string_view, const std::vector<net::Header>& headers) {
    // Set before the length test, so an answer refused for its length still counts as a reply and
    // keeps its status.
    answer.completed = true;
    answer.status = status;
    for (const auto& h : headers) {
      if (!http::iequals(h.name, "content-length")) continue;
      // A Content-Length that is no number is ignored; the limit in `on_data` still holds for such
      // a body.
      auto declared = http::parse_query_unsigned(h.value);
      if (declared && *declared > kMarketBridgeBodyLimit) {
        answer.declared_too_large = true;
        return false;
      }
    }
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    // Tested before appending, so `body` never grows past the limit: with 262,000 bytes held, a
    // chunk of 200 is refused and the body stays at 262,000.
    if (answer.body.size() + chunk.size() > kMarketBridgeBodyLimit) return false;
    answer.body.append(chunk);
    return true;
  };
  std::shared_ptr<net::HttpClient> client = state.backend_client ? shared_http_client(*state.backend_client) : nullptr;
  // Without a client nothing is sent and `completed` stays false, which the handlers report as a
  // network failure.
  if (client) co_await run_outbound([&] { sent = client->send_streaming(request, sink).has_value(); });
  // A head is not enough: if the connection breaks during the body, `completed` is true but this
  // is false.
  answer.body_complete = sent && answer.completed;
  co_return answer;
}

// One failure code covers all causes, because the handlers replace it with a code of their own
// route.
Result<CheckedBridgeAnswer> check_market_bridge_response(MarketBridgeAnswer answer) {
  auto refuse = [] { return fail("market_bridge_check_failed", "market router answer refused"); };
  // Also refuses the initial status 0 of an answer without a head.
  if (answer.status < 100 || answer.status > 999) return refuse();
  if (answer.declared_too_large || !answer.body_complete || answer.body.size() > kMarketBridgeBodyLimit)
    return refuse();
  auto doc = cme::JsonDocument::parse_owned(std::move(answer.body), kMarketBridgeBodyLimit, cme::kJsonMaxDepth);
  if (!doc) return refuse();
  return CheckedBridgeAnswer{answer.status, std::move(*doc)};
}

http::Response read_stream_ticket_reply(MarketBridgeAnswer answer, const StreamTicketStep* ticket) {
  const unsigned status = answer.status >= 100 && answer.status <= 999 ? static_cast<unsigned>(answer.status) : 502;
  // Comes before the completeness test, because a body left unread for its declared length is
  // incomplete too and would be reported as a failed read.
  if (answer.declared_too_large) return market_bridge_coded_reply(502, "market_bridge_response_too_large");
  if (!answer.body_complete || answer.body.size() > kMarketBridgeBodyLimit)
    return market_bridge_coded_reply(502, "market_bridge_response_read_failed");
  auto doc = cme::JsonDocument::parse_owned(std::move(answer.body), kMarketBridgeBodyLimit, cme::kJsonMaxDepth);
  if (!doc || !doc->root().is_object()) return market_bridge_coded_reply(502, "market_bridge_invalid_json");
  // A null pointer and an empty function both mean no ticket step. A 404 with a JSON object skips
  // the step but is still passed on with its status.
  if (ticket && *ticket && status >= 200 && status <= 299) (*ticket)(doc->root());
  return market_json_response(status, market_bridge_json_text(*doc));
}

Task<http::Response> market_search_handler(AppState& state, MarketSearchQuery query) {
  const std::string text = query.query.value_or("");
  // The limit is in bytes: 42 Chinese characters of three bytes (126) pass, 43 (129) do not. An
  // absent query is treated as empty and passes.
  if (text.size() > 128 || market_search_has_control(text))
    co_return market_bridge_coded_reply(400, "invalid_search_query");
  if (query.contract_group && !query.contract_group->empty() &&
      std::find(kMarketContractGroups.begin(), kMarketContractGroups.end(), *query.contract_group) ==
          kMarketContractGroups.end())
    co_return market_bridge_coded_reply(400, "invalid_contract_group");
  // Asked for only after the query checks, so a refused query costs no token lookup.
  auto token = co_await market_bridge_token(state);
  if (token.refusal) co_return std::move(*token.refusal);
  auto url = market_router_udf_url(market_router_base_url(state.endpoints), "search");
  if (!url) co_return market_bridge_coded_reply(502, "market_data_endpoint_invalid");
  MarketBridgeCall call;
  call.url = *url + "?" + market_search_router_query(query);
  call.token = std::move(*token.token);
  auto answer = co_await fetch_market_bridge_answer(state, std::move(call));
  if (!answer.completed) co_return market_bridge_coded_reply(502, "market_search_network_failed");
  auto checked = check_market_bridge_response(std::move(answer));
  if (!checked) co_return market_bridge_coded_reply(502, "market_search_invalid_json");
  const cme::JsonRef root = checked->value.root();
  const bool success = checked->status >= 200 && checked->status <= 299;
  // An array is passed on with whatever status it came with, an object only as an error: a 404
  // with {"s":"error"} keeps its 404, whereas a 200 with an object becomes 502.
  if (root.is_array() || (root.is_object() && !success))
    co_return market_json_response(static_cast<unsigned>(checked->status), market_bridge_json_text(checked->value));
  co_return market_bridge_coded_reply(502, "market_search_invalid_json");
}

Task<http::Response> market_symbols_handler(AppState& state, std::string symbol) {
  if (!valid_instrument_id(symbol)) co_return market_bridge_coded_reply(400, "invalid_instrument_id");
  auto token = co_await market_bridge_token(state);
  if (token.refusal) co_return std::move(*token.refusal);
  auto url = market_router_udf_url(market_router_base_url(state.endpoints), "symbols");
  if (!url) co_return market_bridge_coded_reply(502, "market_data_endpoint_invalid");
  std::string pair;
  market_search_pair(pair, "symbol", symbol);
  MarketBridgeCall call;
  call.url = *url + "?" + pair;
  call.token = std::move(*token.token);
  auto answer = co_await fetch_market_bridge_answer(state, std::move(call));
  if (!answer.completed) co_return market_bridge_coded_reply(502, "market_symbols_network_failed");
  auto checked = check_market_bridge_response(std::move(answer));
  // Unlike the search route, this one takes an object with any status from 100 to 999, so the
  // router's own error objects reach the page unchanged.
  if (!checked || !checked->value.root().is_object())
    co_return market_bridge_coded_reply(502, "market_symbols_invalid_json");
  co_return market_json_response(static_cast<unsigned>(checked->status), market_bridge_json_text(checked->value));
}

Task<http::Response> market_capabilities_handler(AppState& state, std::string instrument_id) {
  if (!valid_instrument_id(instrument_id)) co_return market_bridge_coded_reply(400, "invalid_instrument_id");
  // Built before the token is requested, so an unusable endpoint is reported to signed-out users
  // too, and with 400 where the other two handlers answer 502.
  auto url = market_capabilities_url(market_router_base_url(state.endpoints), instrument_id);
  if (!url) co_return market_bridge_coded_reply(400, "market_data_endpoint_invalid");
  auto token = co_await market_bridge_token(state);
  if (token.refusal) co_return std::move(*token.refusal);
  MarketBridgeCall call;
  call.url = std::move(*url);
  call.token = std::move(*token.token);
  auto answer = co_await fetch_market_bridge_answer(state, std::move(call));
  // Must come before the shared reader, which would report an answer that never arrived as
  // "market_bridge_response_read_failed".
  if (!answer.completed) co_return market_bridge_coded_reply(502, "market_capabilities_network_failed");
  // Called without a ticket step, so the reader only checks the object and passes it on.
  co_return read_stream_ticket_reply(std::move(answer));
}

}  // namespace orv::market
