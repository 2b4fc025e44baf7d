// The growth table's rows of the market router's replies that reach the
// history routes (the descriptor route's error body, the Hong Kong history
// the engine validates and shapes, the capabilities document that names the
// overseas gateway), each served by the loopback reply peer to a signed-in
// session and read by the route's own function, the router's answer to the
// futures authority bootstrap, and the sidecar's MA750 answer the indicator
// route serves when its own result is empty.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "backend/core/state.hpp"
#include "authority/authority_test_release.hpp"
#include "backend/history/history_query.hpp"
#include "backend/indicators/native_indicators.hpp"
#include "backend/market_packages/market_catalog.hpp"
#include "backend/market_transport/futures_authority_bootstrap.hpp"
#include "backend/market_transport/futures_descriptor_history.hpp"
#include "backend/market_transport/market_router_udf_history.hpp"
#include "backend/market_transport/overseas_history.hpp"
#include "backend/market_transport/stream_ticket.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "derive/calendar_date.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_test_payload.hpp"
#include "platform/http_message.hpp"
#include "support/growth_inputs.hpp"
#include "support/growth_peer.hpp"
#include "support/growth_table.hpp"
#include "support/market_fixtures.hpp"
#include "support/run_task.hpp"

namespace orv::test {

namespace {

GrowthOutcome outcome(bool accepted) { return accepted ? GrowthOutcome::kAccepted : GrowthOutcome::kRefused; }

// The router's refusal of an instrument it does not know, with n candidates.
std::string descriptor_error_body(std::size_t n) {
  return "{\"code\":\"unknown_instrument\",\"message\":" + long_json_string(n) + ",\"candidates\":" +
         json_list(n, [](std::size_t i) {
           return "{\"instrument_id\":\"future:XSGE:RB" + std::to_string(2401 + i % 400) +
                  "\",\"score\":0." + std::to_string(i % 97) + ",\"aliases\":[\"rb" + std::to_string(i) + "\"]}";
         }) +
         "}";
}

// The last day of the Hong Kong rows: inside the embedded rules' calendar,
// with about 1,000 trading days before it from the calendar's start.
constexpr const char* kHkLastDay = "2027-12-30";
constexpr const char* kHkFirstDay = "2024-01-02";

// A Hong Kong history request of n bars at 30 minutes and the router's reply
// to the source window the engine plans for it (15-minute bars, about 2n),
// as one text: "<from> <to> <countback>\n" and the reply.
std::string hk_router_history(std::size_t n) {
  const std::int64_t to = cme::testing::hk_time(kHkLastDay, 16, 30);
  const std::int64_t from = cme::testing::hk_time(kHkLastDay, 9, 15);
  const cme::FuturesReadContext context = cme::testing::hk_context("30", from, to, n);
  const auto source = cme::validate_hk_history_context(context);
  if (!source) return {};
  // About 60 bars of 15 minutes a trading day, 5 trading days in 7, and holidays.
  const std::int64_t last = cme::day_number(*cme::parse_date_text(kHkLastDay));
  const std::int64_t earliest = cme::day_number(*cme::parse_date_text(kHkFirstDay));
  const std::int64_t first = std::max(earliest, last - static_cast<std::int64_t>(source->countback / 30) - 7);
  const std::string first_day = cme::format_date_text(cme::date_at(first));
  const std::string payload =
      cme::testing::hk_payload(*source, cme::testing::hk_rows("15", first_day.c_str(), kHkLastDay)).dump();
  return std::to_string(from) + " " + std::to_string(to) + " " + std::to_string(n) + "\n" + payload;
}

// The capabilities document of an overseas instrument with n capabilities,
// its stream endpoint last.
std::string overseas_capabilities(std::size_t n) {
  return "{\"instrument_id\":\"NASDAQ:AAPL\",\"capabilities\":" + json_list(n, [](std::size_t i) {
           return "{\"name\":\"cap" + std::to_string(i) + "\",\"resolutions\":[\"1\",\"5\",\"1D\"],\"limits\":{\"bars\":" +
                  std::to_string(1000 + i) + "}}";
         }) +
         ",\"stream_endpoint\":{\"ws_url\":\"wss://gw.test/overseas/v1/stream\","
         "\"history_url\":\"https://gw.test/overseas/v1/history\"}}";
}

// The reply peer as the market router (the row's document) and as the
// account service, whose ticket reply has no ticket: the fetch ends right
// after the route document was read and its history URL checked. The
// service's account address is put back afterwards.
class OverseasPeers {
 public:
  OverseasPeers(AppState& state, std::string document) : state_(state), auth_api_(state.endpoints.auth_api) {
    state_.endpoints.auth_api = reply_peer().base_url();
    reply_peer().set_handler([document = std::move(document)](const FakeRequest& r) {
      FakeReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = r.target.starts_with("/account/market-stream-ticket") ? R"({"lease_seconds":600})" : document;
      return reply;
    });
  }
  ~OverseasPeers() { state_.endpoints.auth_api = auth_api_; }
  OverseasPeers(const OverseasPeers&) = delete;
  OverseasPeers& operator=(const OverseasPeers&) = delete;

 private:
  AppState& state_;
  std::string auth_api_;
};

// The installed authority's manifest digest the bootstrap row answers for.
const std::string& bootstrap_manifest() {
  static const std::string sha(64, 'a');
  return sha;
}

// The router's bootstrap answer that the installed authority is current, its
// eight members after n others (a later router's, skipped).
std::string bootstrap_answer(std::size_t n) {
  std::string out = json_members(n, [](std::size_t i) {
    return "{\"region\":\"r" + std::to_string(i) + "\",\"weights\":[1,2,3],\"note\":\"n\"}";
  });
  out.pop_back();
  return out + ",\"execution_mode\":\"client_v2\",\"not_modified\":true,\"generation\":\"g-growth\","
               "\"manifest_sha256\":\"" + bootstrap_manifest() + "\",\"authority_manifest_url\":\"https://" +
         remote::history_cdn_host() + "/futures/history/v1/client-v2/manifest.json\",\"history_root_url\":\"https://" +
         remote::history_cdn_host() + "/futures/history/v1/\",\"market_lease\":\"lease-1\","
         "\"market_lease_expires_at\":4102444800}";  // 2100-01-01
}

// A futures authority cache under the context's folder that trusts a test
// key and has the authority of bootstrap_manifest() installed, for one run;
// the service's cache is put back, and the lease the run stored cleared.
class BootstrapCache {
 public:
  explicit BootstrapCache(GrowthContext& context) : state_(context.state()), kept_(state_.futures_authority_cache) {
    static const cme::testing::TestSigner signer;
    auto cache = std::make_shared<remote::AuthorityCache>(context.root() / "futures-authority", signer.key_set());
    auto installed = std::make_shared<cme::ResolvedAuthorityIndex>();
    installed->generation = "g-growth";
    installed->manifest_sha256 = bootstrap_manifest();
    cache->set_installed(std::move(installed));
    state_.futures_authority_cache = std::move(cache);
  }
  ~BootstrapCache() {
    state_.futures_authority_cache = kept_;
    if (auto lease = state_.futures_market_lease.lock()) **lease = std::nullopt;
  }
  BootstrapCache(const BootstrapCache&) = delete;
  BootstrapCache& operator=(const BootstrapCache&) = delete;

 private:
  AppState& state_;
  std::shared_ptr<remote::AuthorityCache> kept_;
};

// The sidecar's MA750 answer of n bars.
std::string ma750_answer(std::size_t n) {
  auto column = [n](double base) {
    return json_list(n, [base](std::size_t i) { return std::to_string(base + 0.01 * static_cast<double>(i % 97)); });
  };
  return "{\"s\":\"ok\",\"t\":" + json_list(n, [](std::size_t i) { return std::to_string(1700000000 + 86400 * i); }) +
         ",\"ma15\":" + column(10) + ",\"ma30\":" + column(11) + ",\"ma60\":" + column(12) +
         ",\"spread_bg_pct\":" + column(0.5) + "}";
}

// The reply peer as the service's own history (three daily bars of every
// symbol, all after the row's window) and as the sidecar, whose MA750
// answer is the row's; the catalog of the context's data folder knows the
// symbol. The ports and the process's catalog are put back (empty) after.
class Ma750Peers {
 public:
  Ma750Peers(GrowthContext& context, std::string answer)
      : state_(context.state()), inproc_(state_.runtime.inproc_port), sidecar_(state_.runtime.python_fallback_port) {
    const auto universe = market_cache_file(context.data(), "market-universe.json.gz");
    if (!std::filesystem::exists(universe))
      write_gz_file(universe, nlohmann::json{{"rows", synthetic_universe_rows(1400, 0, 0, "growth")}}.dump());
    market::market_catalog_slot().clear();
    const auto port = static_cast<std::uint16_t>(reply_peer().port());
    state_.runtime.inproc_port = state_.runtime.python_fallback_port = port;
    reply_peer().set_handler([answer = std::move(answer)](const FakeRequest& r) {
      FakeReply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      reply.body = r.target.starts_with("/history?")
                       ? R"({"s":"ok","t":[1714348800,1714435200,1714521600],"o":[10,10,10],"h":[11,11,11],)"
                         R"("l":[9,9,9],"c":[10.5,10.6,10.7],"v":[100,100,100]})"
                       : answer;
      return reply;
    });
  }
  ~Ma750Peers() {
    state_.runtime.inproc_port = inproc_;
    state_.runtime.python_fallback_port = sidecar_;
    market::market_catalog_slot().clear();
  }
  Ma750Peers(const Ma750Peers&) = delete;
  Ma750Peers& operator=(const Ma750Peers&) = delete;

 private:
  AppState& state_;
  std::uint16_t inproc_, sidecar_;
};

}  // namespace

void add_more_c_rows(std::vector<GrowthRow>& rows) {
  rows.push_back({"market router's descriptor error body, many candidates (the futures history route)",
                  "futures_descriptor_history", "src/backend/market_transport/futures_descriptor_history.cpp", 20000,
                  descriptor_error_body,
                  [](GrowthContext& context, const std::string& in) {
                    serving(in, 404);
                    const RouterSession session(context.state());
                    const history::HistoryQuery query = history::parse_history_query(
                        "symbol=future:XSGE:RB0&resolution=15&from=1704160800&to=1704247200&countback=3");
                    const http::Response r = run_task([&] {
                      return market_transport::futures_descriptor_history(context.state(), query,
                                                                          std::chrono::steady_clock::now());
                    });
                    return outcome(r.status == 200 && r.body.find("\"errmsg\":\"unsupported_symbol\"") != std::string::npos &&
                                   r.body.find("\"detail\":\"unknown_instrument\"") != std::string::npos);
                  }});
  rows.push_back({"market router's Hong Kong history at 30 minutes, many bars (validated and shaped by the engine)",
                  "market_router_udf_history", "src/backend/market_transport/market_router_udf_history.cpp", 1500,
                  hk_router_history,
                  [](GrowthContext& context, const std::string& in) {
                    long long from = 0, to = 0, countback = 0;
                    const std::size_t line = in.find('\n');
                    if (line == std::string::npos || std::sscanf(in.c_str(), "%lld %lld %lld", &from, &to, &countback) != 3)
                      return GrowthOutcome::kRefused;
                    serving(in.substr(line + 1));
                    const RouterSession session(context.state());
                    const history::HistoryQuery query = history::parse_history_query(
                        "symbol=future:HKEX:HSI0&resolution=30&from=" + std::to_string(from) + "&to=" +
                        std::to_string(to) + "&countback=" + std::to_string(countback));
                    const http::Response r = run_task([&] {
                      return market_transport::market_router_udf_history(
                          context.state(), query, std::chrono::steady_clock::now(),
                          std::string(market_transport::kHkIndexRouterEngine),
                          std::string(market_transport::kHkIndexRouterPrefix));
                    });
                    return outcome(r.status == 200 && r.body.find("\"s\":\"ok\"") != std::string::npos);
                  }});
  rows.push_back({"market router's overseas capabilities document, many capabilities (the overseas history fetch)",
                  "overseas_history_route_url", "src/backend/market_transport/overseas_history.cpp", 30000,
                  overseas_capabilities,
                  [](GrowthContext& context, const std::string& in) {
                    const RouterSession session(context.state());
                    const OverseasPeers peers(context.state(), in);
                    history::HistoryQuery query = history::parse_history_query(
                        "symbol=NASDAQ:AAPL&resolution=1D&from=1700000000&to=1700864000&countback=2");
                    query.symbol = "NASDAQ:AAPL";
                    const http::Headers headers;  // the coroutine holds them by reference
                    market_transport::TransportOutcome transport;
                    const auto got = run_task([&] {
                      return market_transport::fetch_overseas_history(context.state(), std::nullopt, query, headers,
                                                                       {}, transport);
                    });
                    // The document gave a history URL of the required form.
                    return outcome(!got && got.error().code == "overseas_ticket_missing");
                  }});
  rows.push_back({"sidecar's MA750 answer, many bars (the indicator route, its own result empty)", "native_ma750",
                  "src/backend/indicators/native_indicators.cpp", 20000, ma750_answer,
                  [](GrowthContext& context, const std::string& in) {
                    const Ma750Peers peers(context, in);
                    // The context owns the state; the handle shares it without owning it.
                    const AppStateHandle state(std::shared_ptr<void>(), &context.state());
                    http::Request request;
                    request.method = "GET";
                    request.target = "/ma750_resonance?symbol=600000&resolution=1D&to=1000";  // before every bar
                    const http::Response r =
                        run_task([&] { return indicators::native_indicator_handler(state, request); });
                    const std::string* engine = r.headers.find("x-orvanta-indicator-engine");
                    return outcome(r.status == 200 && r.body.size() == in.size() && engine &&
                                   *engine == "python-indicator-bridge");
                  }});
  rows.push_back({"market router's futures authority bootstrap answer, many other members (the bootstrap, not modified)",
                  "bootstrap_read_reply", "src/backend/market_transport/futures_authority_bootstrap.cpp", 20000,
                  bootstrap_answer,
                  [](GrowthContext& context, const std::string& in) {
                    serving(in);
                    const RouterSession session(context.state());
                    const BootstrapCache cache(context);
                    const auto r = run_task([&] { return market_transport::bootstrap_futures_authority(context.state()); });
                    return outcome(r && r->status == market_transport::FuturesAuthorityBootstrapResult::Status::kNotModified &&
                                   r->manifest_sha256 == bootstrap_manifest());
                  }});
}

}  // namespace orv::test
