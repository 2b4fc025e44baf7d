#include "backend/market/hk_quote_fetch.hpp"

#include <chrono>
#include <cstdio>

#include "backend/account/account_refresh.hpp"
#include "backend/account/account_session.hpp"
#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "backend/market/quote_symbols.hpp"
#include "backend/market_data/feature_package.hpp"
#include "backend/market_packages/market_manifest.hpp"
#include "json_reader.hpp"
#include "platform/http_status_text.hpp"

namespace orv::market {
namespace {

constexpr std::chrono::seconds kHkQuoteTimeLimit{3};

// One standard-error line, written whole.
void hk_quote_diagnostic(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct HkQuoteOutcome {
  bool sent = false;         // the transfer ended without a failure
  bool head_seen = false;    // a reply head arrived
  bool too_large = false;    // the body outgrew the limit
  int status = 0;
  std::string body;
};

}  // namespace

std::string hk_quote_url(std::string_view data_api, const HkQuoteFetch& fetch) {
  std::string_view base = data_api;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += "/v1/market/";
  url += fetch.path;
  url += '?';
  url += form_encode_component(fetch.query_key);
  url += '=';
  url += form_encode_component(fetch.query_value);
  return url;
}

Task<http::Response> hk_quote_fetch(AppState& state, HkQuoteFetch fetch) {
  auto token = co_await account::account_access_token(state);
  if (!token) co_return account::market_account_error_reply(token.error().code);

  // Bearer tokens go only to an https router (or one on this machine).
  const std::string base = market_router_base_url(state.endpoints);
  if (!market_router_base_allowed(base)) co_return account::market_account_error_reply("hk_quote_network_failed");

  net::HttpRequest request;
  request.method = "GET";
  request.url = hk_quote_url(base, fetch);
  request.headers.push_back({"Authorization", "Bearer " + *token});
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHkQuoteTimeLimit);
  request.follow_redirects = false;  // a 3xx is the router's own answer

  HkQuoteOutcome outcome;
  const std::string path = fetch.path;
  net::ResponseSink sink;
  sink.on_head = [&](int status, std::string_view reason, const std::vector<net::Header>&) {
    (void)reason;
    outcome.head_seen = true;
    outcome.status = status;
    if (status < 200 || status > 299)
      hk_quote_diagnostic("hk_quote.response_failed path=" + path + " status=" + http::status_with_reason(status) + "\n");
    return true;
  };
  sink.on_data = [&](std::string_view chunk) {
    if (outcome.body.size() + chunk.size() > kHkQuoteBodyLimit) {
      outcome.too_large = true;
      return false;
    }
    outcome.body.append(chunk);
    return true;
  };
  std::shared_ptr<net::HttpClient> client = state.backend_client ? shared_http_client(*state.backend_client) : nullptr;
  if (client) {
    co_await run_outbound([&] { outcome.sent = client->send_streaming(request, sink).has_value(); });
  }
  if (!outcome.sent) {
    if (outcome.too_large) co_return account::market_account_error_reply("hk_quote_response_too_large");
    if (outcome.head_seen) co_return account::market_account_error_reply("hk_quote_response_read_failed");
    hk_quote_diagnostic("hk_quote.transport_failed path=" + path + "\n");
    co_return account::market_account_error_reply("hk_quote_network_failed");
  }
  if (!cme::JsonDocument::parse(outcome.body, cme::JsonSource::kDocument))
    co_return account::market_account_error_reply("hk_quote_response_invalid_json");
  co_return market_json_response(static_cast<unsigned>(outcome.status), std::move(outcome.body));
}

}  // namespace orv::market
