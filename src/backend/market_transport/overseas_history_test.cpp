/*
 * Runs the overseas hand-off against fake servers and checks both what the page receives and what
 * each server was asked. The fixture puts a TLS front before a plain fake gateway, adds a fake
 * router and a scripted ticket service, and points the environment at them. A test scripts the
 * gateway's replies, sends a request through the blocking helper, and then counts requests on each
 * side to prove which steps ran. The envelope and failure-class tests call the pure functions
 * directly. The last test uses the non-blocking start, because it has to act while a request is
 * still waiting.
 */
#include "backend/market_transport/overseas_history_handoff.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/history/history_query.hpp"
#include "backend/market_transport/market_transport_test_fixture.hpp"
#include "platform/async_runtime.hpp"
#include "platform/environment.hpp"
#include "support/compressed_reply.hpp"
#include "support/tls_fixture.hpp"
#include "support/tls_front.hpp"

namespace orv::market_transport {
namespace {

using nlohmann::json;
using test::FakeAccountService;
using test::FakeReply;
using test::FakeRequest;

constexpr const char* kOverseasTestTicketPath = "/account/market-stream-ticket";
// Has to satisfy the owner token rules, since it is the valid base from which the envelope cases
// deviate: it is longer than the refused 15 characters and uses hyphens, not underscores.
constexpr const char* kOverseasTestOwner = "page-owner-0001-abcdef";
// Exactly the 43 characters a relay reservation must have; the ticket script returns the same
// text.
const std::string kOverseasTestReservation(43, 'R');

// Created on first use and shared by the fixtures of this process. No test here that needs TLS
// could go on without it, so a failed start aborts the run.
test::TlsFixture& overseas_test_ca() {
  static auto fixture = test::TlsFixture::start("gw.test");
  if (!fixture) {
    ADD_FAILURE() << fixture.error();
    std::abort();
  }
  return *fixture;
}

// The overseas gateway as https://gw.test (relay and direct), the market
// router's capabilities on loopback, the account service's ticket script,
// and a runtime whose blocking pool runs the requests.
struct OverseasGatewayFixture : testing::TransportFixture {
  // Answers 404 until a test scripts replies, so a request that a test did not expect shows up as
  // a failure.
  test::FakeHttpServer gateway{[](const FakeRequest&) { return FakeReply{404, "", {}, "{}"}; }};
  // Names the gateway's history URL for the direct route. Relay requests take their base from the
  // environment and should leave this server's request list empty.
  test::FakeHttpServer router{[](const FakeRequest&) {
    return FakeReply{200, "", {{"content-type", "application/json"}},
                     R"({"stream_endpoint":{"history_url":"https://gw.test/overseas/v1/history"}})"};
  }};
  std::unique_ptr<test::TlsFront> front;
  std::unique_ptr<env::ScopedOverride> env;
  std::unique_ptr<AsyncRuntime> runtime;

  OverseasGatewayFixture() {
    auto cert = overseas_test_ca().issue("gw", "gw.test", -std::chrono::hours(1), std::chrono::hours(24));
    EXPECT_TRUE(cert);
    front = std::move(test::TlsFront::start(gateway.port(), cert->cert_file, cert->key_file).value());
    // The connect map sends gw.test to the TLS front and gw-closed.test to port 1 on loopback,
    // where a connection is expected to be refused. The proxy variables are removed so that a
    // developer's own proxy settings cannot divert the requests.
    env = std::make_unique<env::ScopedOverride>(env::Values{
        {"ORV_TEST_CA_FILE", overseas_test_ca().ca_file()},
        {"ORV_TEST_CONNECT_TO",
         "gw.test:443:127.0.0.1:" + std::to_string(front->port()) + ",gw-closed.test:443:127.0.0.1:1"},
        {"ORVANTA_OVERSEAS_RELAY_ORIGIN", "https://gw.test"},
        {"ORVANTA_OVERSEAS_RELAY_FX_ORIGIN", "https://gw.test"},
        {"HTTPS_PROXY", std::nullopt},
        {"https_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"all_proxy", std::nullopt}});
    state->transport_client = *HttpClientHolder::create(fresh_client_builder);
    state->endpoints.data_api = router.base_url();
    // The default ticket carries the same reservation as the relay envelopes. Tests that need a
    // refusal or a malformed ticket script this path again.
    service.script(kOverseasTestTicketPath, {FakeAccountService::json(
                                    200, R"({"ticket":"tk-1","lease_seconds":600,"relay_reservation":")" +
                                             kOverseasTestReservation + R"(","relay_permit_v1":true})")});
    runtime = std::move(AsyncRuntime::create(2, 4).value());
  }
  // The destructor's body runs before the members are destroyed, so the runtime stops while the
  // fake servers and the state its tasks use still exist.
  ~OverseasGatewayFixture() { runtime->shutdown(); }

  // Replies are given in order and the last one repeats: with {401, 200} the calls get 401, 200,
  // 200 and so on. The list must not be empty, because the index is capped at size minus one. Each
  // call of this method starts the count again from the first reply.
  void answer(std::vector<FakeReply> replies) {
    auto list = std::make_shared<std::vector<FakeReply>>(std::move(replies));
    auto calls = std::make_shared<std::atomic<size_t>>(0);
    gateway.set_handler([list, calls](const FakeRequest&) {
      size_t i = calls->fetch_add(1);
      return (*list)[std::min(i, list->size() - 1)];
    });
  }

  // Builds an envelope that passes the checks when route, service and symbol agree. The
  // reservation header is added for gz-relay alone, since hk-direct does not need one.
  static http::Headers envelope(const std::string& route, const std::string& service, uint64_t epoch = 1,
                                const std::string& budget = "5000") {
    http::Headers h;
    h.add("x-ov-transport-route", route);
    h.add("x-ov-transport-service", service);
    h.add("x-ov-transport-owner", kOverseasTestOwner);
    h.add("x-ov-transport-epoch", std::to_string(epoch));
    h.add("x-ov-transport-profile", "3");
    h.add("x-ov-transport-budget-ms", budget);
    if (route == "gz-relay") h.add("x-orvanta-relay-reservation", kOverseasTestReservation);
    return h;
  }

  // The fixed range and countback reappear in the gateway's request target, which the relay test
  // compares character by character.
  static history::HistoryQuery query(const std::string& symbol, const std::string& raw = "") {
    history::HistoryQuery q;
    q.symbol = symbol;
    q.resolution = "1D";
    q.from = 100;
    q.to = 200;
    q.countback = 2;
    q.raw_query = raw;
    return q;
  }

  // Starts one hand-off on the runtime; `out` is set when it answers.
  void start(const history::HistoryQuery& q, const http::Headers& h, std::optional<http::Response>* out,
             std::atomic<bool>* done) {
    // The coroutine captures copies of the query and headers but only pointers to `out` and
    // `done`, so the caller must keep both alive until `done` is set.
    AppState* s = state.get();
    // Started on the runtime's own thread, where its frame is made and freed.
    boost::asio::co_spawn(
        runtime->io(),
        [s, q, h, out, done]() -> Task<void> {
          auto now = [] { return std::chrono::steady_clock::now(); };
          // The reply is stored before `done` turns true; a test that sees the flag may therefore
          // read the reply from its own thread. The hand-off's frame has also ended by then, and
          // its reservation with it.
          out->emplace(co_await overseas_history_handoff(*s, q, h, now(), std::nullopt, now));
          *done = true;
        },
        boost::asio::detached);
  }

  // Blocks the test's thread while the runtime's threads do the work. If no answer comes in time,
  // the expectation fails and a default reply is returned instead of reading an empty optional.
  http::Response handoff(const history::HistoryQuery& q, const http::Headers& h) {
    std::optional<http::Response> out;
    std::atomic<bool> done{false};
    start(q, h, &out, &done);
    EXPECT_TRUE(testing::TaskThread::wait_until([&] { return done.load(); }));
    return out ? *out : http::Response{};
  }
};

// Gives a missing header a visible marker, so that it cannot be mistaken for one that is present
// but empty.
std::string overseas_test_header(const http::Response& r, std::string_view name) {
  const std::string* v = r.headers.find(name);
  return v ? *v : "<absent>";
}

// Parses without exceptions: a body that is no JSON object yields an empty text, and the
// comparison fails with a readable message.
std::string overseas_test_errmsg(const http::Response& r) {
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j.value("errmsg", "") : "";
}

// Each case starts from one valid relay envelope and changes at most one header, so a refusal can
// be put down to that header or to the symbol.
TEST(OverseasHistoryTest, EnvelopeRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    std::string symbol;
    const char* want;  // "" ok, "none" no envelope, else the overseas_test_errmsg
  } cases[] = {
      {"no route header", {{"x-ov-transport-route", ""}}, "equity:XNAS:AAPL", "none"},
      {"relay with 42-character reservation", {{"x-orvanta-relay-reservation", std::string(42, 'a')}}, "equity:XNAS:AAPL",
       "overseas_transport_reservation_invalid"},
      {"budget 0", {{"x-ov-transport-budget-ms", "0"}}, "equity:XNAS:AAPL", "overseas_transport_envelope_invalid"},
      {"budget 90001", {{"x-ov-transport-budget-ms", "90001"}}, "equity:XNAS:AAPL", "overseas_transport_envelope_invalid"},
      {"budget 90000", {{"x-ov-transport-budget-ms", "90000"}}, "equity:XNAS:AAPL", ""},
      {"owner of 15", {{"x-ov-transport-owner", std::string(15, 'a')}}, "equity:XNAS:AAPL",
       "overseas_transport_envelope_invalid"},
      {"owner with _", {{"x-ov-transport-owner", "owner_with_underscore"}}, "equity:XNAS:AAPL",
       "overseas_transport_envelope_invalid"},
      {"forex needs fx", {}, "forex:OTC:EURUSD", "overseas_transport_envelope_invalid"},
      {"epoch 0", {{"x-ov-transport-epoch", "0"}}, "equity:XNAS:AAPL", "overseas_transport_envelope_invalid"},
      {"profile 0", {{"x-ov-transport-profile", "0"}}, "equity:XNAS:AAPL", "overseas_transport_envelope_invalid"},
      {"epoch +5", {{"x-ov-transport-epoch", "+5"}}, "equity:XNAS:AAPL", ""},
      {"unknown route", {{"x-ov-transport-route", "hk-relay"}}, "equity:XNAS:AAPL", "overseas_transport_envelope_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers h = OverseasGatewayFixture::envelope("gz-relay", "us-equity");
    for (const auto& [k, v] : c.set) {
      // An empty value in the table means the header is removed, not sent empty.
      if (v.empty()) h.erase(k); else h.set(k, v);
    }
    auto env = read_transport_envelope(h, c.symbol);
    if (std::string(c.want) == "none") {
      ASSERT_TRUE(env);
      EXPECT_FALSE(env->has_value());
    } else if (std::string(c.want).empty()) {
      ASSERT_TRUE(env);
      EXPECT_TRUE(env->has_value());
    } else {
      ASSERT_FALSE(env);
      EXPECT_EQ(env.error().status, 400u);
      EXPECT_EQ(overseas_test_errmsg(env.error()), c.want);
      // The refusal is made before the hand-off adds its engine header, so the page can tell it
      // from an answer of the fetch.
      EXPECT_EQ(env.error().headers.find("x-orvanta-history-engine"), nullptr);
    }
  }
  // The direct route passes without a reservation header, and a forex symbol passes once the
  // service is "fx".
  http::Headers direct = OverseasGatewayFixture::envelope("hk-direct", "fx");
  EXPECT_TRUE(read_transport_envelope(direct, "forex:OTC:EURUSD").value().has_value());
}

// Covers the mapping from error code to failure headers, including an unknown connect class, and
// the URL rules. Each bad URL breaks one rule: query, explicit port, path, scheme, user name, and
// a relative form without a host.
TEST(OverseasHistoryTest, FailureClassesAndUrlForm) {
  EXPECT_EQ(overseas_transport_failure("overseas_history_connect_dns_name_not_found"),
            (std::pair<std::string_view, std::optional<std::string_view>>{"network", "dns_name_not_found"}));
  EXPECT_EQ(overseas_transport_failure("overseas_history_connect_other").first, "none");
  EXPECT_FALSE(overseas_transport_failure("overseas_history_connect_other").second);
  EXPECT_EQ(overseas_transport_failure("overseas_history_network").first, "network");
  EXPECT_EQ(overseas_transport_failure("overseas_history_timeout").first, "timeout");
  EXPECT_EQ(overseas_transport_failure("overseas_history_canceled").first, "none");
  EXPECT_TRUE(overseas_history_url_acceptable("https://gw.test/overseas/v1/history"));
  for (const char* bad : {"https://gw.test/overseas/v1/history?x=1", "https://gw.test:443/overseas/v1/history",
                          "https://gw.test/crypto/v1/history", "http://gw.test/overseas/v1/history",
                          "https://u@gw.test/overseas/v1/history", "overseas/v1/history"})
    EXPECT_FALSE(overseas_history_url_acceptable(bad)) << bad;
}

TEST(OverseasHistoryTest, RelayFxGoesToTheRegistryWithoutCapabilities) {
  OverseasGatewayFixture f;
  f.answer({FakeReply{200, "", {{"content-type", "application/json"}}, R"({"s":"ok","t":[1],"c":[2.5]})"}});
  http::Headers h = OverseasGatewayFixture::envelope("gz-relay", "fx");
  // A header of the page outside the checked envelope; it is expected to reach the gateway
  // unchanged.
  h.add("x-ov-transport-request", "req-7");
  auto reply = f.handoff(OverseasGatewayFixture::query("forex:OTC:EURUSD"), h);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"s":"ok","t":[1],"c":[2.5]})");
  EXPECT_EQ(overseas_test_header(reply, "x-orvanta-history-engine"), "overseas-inproc-gateway");
  EXPECT_EQ(overseas_test_header(reply, "x-orvanta-transport-failure"), "none");
  // The relay route takes its URL from the registry, so the capabilities document must not be
  // requested.
  EXPECT_TRUE(f.router.requests().empty());
  auto sent = f.gateway.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The colons of the symbol are escaped as %3A inside the query, and the price mode is added
  // although the page did not name one.
  EXPECT_EQ(sent[0].target,
            "/overseas/v1/history?instrument_id=forex%3AOTC%3AEURUSD&resolution=1D&from=100&to=200&countback=2"
            "&price_mode=unadjusted");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tk-1");
  EXPECT_EQ(sent[0].header("x-orvanta-relay-reservation"), kOverseasTestReservation);
  EXPECT_EQ(sent[0].header("x-ov-transport-request"), "req-7");
  // The query has no request class starting with "pine_", so the compact form is not asked for.
  EXPECT_FALSE(sent[0].has_header("x-ov-history-compact"));
  EXPECT_EQ(json::parse(f.service.requests(kOverseasTestTicketPath)[0].body)["service_key"], "fx");
  // The table is shared by the whole process, so an entry left behind here would also disturb the
  // later count of zero.
  EXPECT_EQ(transport_reservation_table().size(), 0u);  // released
}

// The ticket's texts go into header values: one holding a line break or a
// NUL ends the hand-off before anything reaches the gateway.
TEST(OverseasHistoryTest, TicketTextsThatWouldBreakAHeaderAreRefused) {
  struct Case {
    std::string ticket_reply;
    const char* errmsg;
  };
  const std::string reservation = kOverseasTestReservation;
  // The raw strings hold JSON escapes, which become real control characters only when the ticket
  // reply is parsed. The first two cases spoil the ticket and the third the reservation, each with
  // its own error code.
  const Case cases[] = {
      {R"({"ticket":"tk\r\nx-injected: 1","lease_seconds":600,"relay_reservation":")" + reservation + R"("})",
       "overseas_ticket_missing"},
      {R"({"ticket":"tk\u0000","lease_seconds":600,"relay_reservation":")" + reservation + R"("})",
       "overseas_ticket_missing"},
      {R"({"ticket":"tk","lease_seconds":600,"relay_reservation":"r\r\nx-injected: 1"})",
       "overseas_transport_reservation_missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticket_reply);
    OverseasGatewayFixture f;
    f.service.script(kOverseasTestTicketPath, {FakeAccountService::json(200, c.ticket_reply)});
    // The gateway is ready to answer 200, so a 502 with an empty request list shows that the
    // hand-off stopped before contacting it.
    f.answer({FakeReply{200, "", {}, R"({"s":"ok","t":[1]})"}});
    auto reply = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"),
                           OverseasGatewayFixture::envelope("gz-relay", "us-equity"));
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(overseas_test_errmsg(reply), c.errmsg);
    EXPECT_TRUE(f.gateway.requests().empty());
  }
}

TEST(OverseasHistoryTest, UnauthorizedIsRetriedOnceWithANewTicket) {
  OverseasGatewayFixture f;
  FakeReply refused{401, "", {}, "{}"};
  f.answer({refused, refused});
  // Empty headers mean no envelope, so this takes the direct route and asks the router for the
  // URL.
  auto reply = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), http::Headers{});
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(overseas_test_errmsg(reply), "overseas_history_http");
  // Two requests and no third: the second 401 is final. The router is asked twice as well, because
  // the retry starts over from the route lookup.
  EXPECT_EQ(f.gateway.requests().size(), 2u);
  EXPECT_EQ(f.router.requests().size(), 2u);
  EXPECT_EQ(f.router.requests()[0].target, "/v1/market/capabilities/equity%3AXNAS%3AAAPL");
  EXPECT_EQ(f.service.requests(kOverseasTestTicketPath).size(), 2u);  // the refused ticket was dropped
  // The reply count starts again, so this request meets one 401 and then a good answer, and the
  // single retry is enough.
  f.answer({refused, FakeReply{200, "", {}, R"({"s":"no_data","nextTime":5})"}});
  auto second = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), http::Headers{});
  EXPECT_EQ(second.status, 200u);
}

TEST(OverseasHistoryTest, CompactVersionTwoIsRetriedWithoutTheFlag) {
  // Valid JSON in the compact envelope but with version 2, which the expansion does not accept.
  const std::string v2 = R"({"s":"ok","ov_compact":{"v":2,"t":[],"scale":1,"c":[],"o":[],"h":[],"l":[]}})";
  OverseasGatewayFixture f;
  f.answer({FakeReply{200, "", {}, v2}, FakeReply{200, "", {}, R"({"s":"ok","t":[5]})"}});
  // The request class starts with "pine_", which makes the hand-off ask for the compact form and
  // so allows the one retry without it.
  auto reply = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL", "request_class=pine_main"), http::Headers{});
  EXPECT_EQ(reply.status, 200u);
  auto sent = f.gateway.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("x-ov-history-compact"), "1");
  EXPECT_FALSE(sent[1].has_header("x-ov-history-compact"));
  // Without the compact flag there is nothing to drop, so the same reply fails at once. The
  // gateway was reached and did answer, hence the transport failure is "none".
  f.answer({FakeReply{200, "", {}, v2}});
  auto plain = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), http::Headers{});
  EXPECT_EQ(plain.status, 502u);
  EXPECT_EQ(overseas_test_errmsg(plain), "overseas_history_compact_invalid");
  EXPECT_EQ(overseas_test_header(plain, "x-orvanta-transport-failure"), "none");
}

TEST(OverseasHistoryTest, RelayRefusalCarriesStatusAndRetryAfter) {
  OverseasGatewayFixture f;
  // Status 429 and its retry-after value must both reach the page, so that it knows how long to
  // wait; the error code stays the general one for HTTP refusals.
  f.answer({FakeReply{429, "", {{"retry-after", "7"}}, "{}"}});
  auto reply = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), OverseasGatewayFixture::envelope("gz-relay", "us-equity"));
  EXPECT_EQ(reply.status, 429u);
  EXPECT_EQ(overseas_test_header(reply, "retry-after"), "7");
  EXPECT_EQ(overseas_test_errmsg(reply), "overseas_history_http");
}

// A refused ticket on the relay route drops the relay's authorization (here
// one the stream-ticket route left) and, for 401, retries once with a new
// ticket from the service; the page gets the gateway's status and the service
// goes on serving. Only 429 and 503 pass their status on, so the page sees 502.
TEST(OverseasHistoryTest, RelayTicketRefusalIsAnsweredAndTheServiceGoesOn) {
  struct Case {
    unsigned status;
    size_t gateway_requests;
    size_t ticket_requests;  // after the refusal
  };
  // With 401 the kept ticket is tried, dropped and replaced by one from the service: two gateway
  // requests, one ticket request. With 403 there is no retry, giving one and zero.
  for (const Case& c : {Case{401, 2, 1}, Case{403, 1, 0}}) {
    SCOPED_TRACE(c.status);
    OverseasGatewayFixture f;
    const std::string key = relay_authorization_key("us-equity", kOverseasTestReservation);
    TicketDocument kept{"tk-kept", kOverseasTestReservation, true, std::nullopt, 60, "{}"};
    // Planted under the key the relay fetch looks up, with the fixture's current account
    // generation and 55 seconds left on the injected clock, so the first attempt uses it without
    // asking the service.
    f.state->relay_authorization_table->entries[key] = RelayAuthorization{
        "u1", f.identity().generation, "access-1", f.clock->now() + std::chrono::seconds(55), kept};
    FakeReply refused{static_cast<int>(c.status), "", {}, "{}"};
    f.answer({refused, refused});
    const http::Headers relay = OverseasGatewayFixture::envelope("gz-relay", "us-equity");
    auto reply = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), relay);
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(overseas_test_errmsg(reply), "overseas_history_http");
    EXPECT_EQ(overseas_test_header(reply, "x-orvanta-transport-failure"), "none");
    ASSERT_EQ(f.gateway.requests().size(), c.gateway_requests);
    // Proves that the planted ticket was really used; otherwise the counts below would say nothing
    // about dropping it.
    EXPECT_EQ(f.gateway.requests()[0].header("Authorization"), "Bearer tk-kept");
    EXPECT_FALSE(f.state->relay_authorization_table->entries.contains(key));
    EXPECT_EQ(f.service.requests(kOverseasTestTicketPath).size(), c.ticket_requests);
    // The refused ticket must not come back: the next request fetches a fresh one, which brings
    // the ticket requests to 2 after the 401 case and to 1 after the 403 case.
    f.answer({FakeReply{200, "", {}, R"({"s":"no_data","nextTime":5})"}});
    auto next = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), relay);
    EXPECT_EQ(next.status, 200u);
    EXPECT_EQ(f.service.requests(kOverseasTestTicketPath).size(), c.ticket_requests + 1);
  }
}

// The route document and the ticket are sought together, and whichever of the
// two fails first ends the request with its own code: a ticket refused at once
// does not wait for a router that has not answered yet.
TEST(OverseasHistoryTest, TheFirstOfRouteAndTicketToFailGivesTheAnswer) {
  // The two cases mirror each other. In the first the ticket fails while the router stays silent
  // for 1,500 ms; in the second the router fails while the ticket's refusal is held back for 300
  // ms. The error code shows which failure was reported.
  struct Case {
    const char* name;
    FakeReply router;
    FakeReply ticket;
    std::string errmsg;
  } cases[] = {
      {"ticket refused at once, router silent past the limit",
       FakeReply{200, "", {}, "{}", false, false, std::chrono::milliseconds(1500)},
       FakeAccountService::json(400, R"({"detail":{"error":"bad_request"}})"), "overseas_ticket_http"},
      {"router refuses at once, ticket refused later", FakeReply{500, "", {}, "{}"},
       [] {
         FakeReply r = FakeAccountService::json(400, R"({"detail":{"error":"bad_request"}})");
         r.head_delay = std::chrono::milliseconds(300);
         return r;
       }(),
       "overseas_route_http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OverseasGatewayFixture f;
    f.router.set_handler([r = c.router](const FakeRequest&) { return r; });
    f.service.script(kOverseasTestTicketPath, {c.ticket});
    auto reply = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), http::Headers{});
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(overseas_test_errmsg(reply), c.errmsg);
    // Both a route and a ticket are needed for a gateway request, so neither case may produce one.
    EXPECT_TRUE(f.gateway.requests().empty());
  }
}

// Once the gateway's head has come, a body that stops or breaks is a network
// failure; only a head that never comes is a time-out.
TEST(OverseasHistoryTest, ABodyThatStallsOrBreaksIsANetworkFailure) {
  const std::string bars = R"({"s":"ok","t":[1,2,3],"c":[1,2,3]})";
  FakeReply stalls{200, "", {}, bars};
  // Sends the 34-byte body 4 bytes at a time with 1,200 ms between pieces: the head arrives
  // promptly and the stall falls within the body.
  stalls.dribble_bytes = 4;
  stalls.dribble_delay = std::chrono::milliseconds(1200);
  FakeReply breaks{200, "", {}, bars};
  // Ends the body after 6 of its 34 bytes, which must count as a broken transfer and not as
  // malformed JSON.
  breaks.truncate_body_at = 6;
  FakeReply silent{200, "", {}, bars};
  // The same 1,200 ms as in the stalling body, but before the head, so the position of the delay
  // alone decides between time-out and network failure.
  silent.head_delay = std::chrono::milliseconds(1200);
  struct Case {
    const char* name;
    FakeReply reply;
    std::string errmsg, failure;
  } cases[] = {
      {"body stalls past the limit", stalls, "overseas_history_network", "network"},
      {"body cut short", breaks, "overseas_history_network", "network"},
      {"no head within the limit", silent, "overseas_history_timeout", "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OverseasGatewayFixture f;
    f.answer({c.reply});
    auto reply = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"),
                           OverseasGatewayFixture::envelope("gz-relay", "us-equity"));
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(overseas_test_errmsg(reply), c.errmsg);
    EXPECT_EQ(overseas_test_header(reply, "x-orvanta-transport-failure"), c.failure);
  }
}

TEST(OverseasHistoryTest, RepliesPastTheCapFailAsTheirRequests) {
  // Well-formed answers padded past the cap, sent compressed.
  auto padded = [](std::string text) { return test::padded_gzip_reply(std::move(text), kJsonReplyCap + 1); };
  OverseasGatewayFixture f;
  f.answer({padded(R"({"s":"no_data","nextTime":5})")});
  auto history = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), http::Headers{});
  EXPECT_EQ(history.status, 502u);
  EXPECT_EQ(overseas_test_errmsg(history), "overseas_history_network");
  // The same excess on the route document must be reported under the route's code, not the
  // history's.
  const FakeReply route = padded(R"({"stream_endpoint":{"history_url":"https://gw.test/overseas/v1/history"}})");
  f.router.set_handler([&](const FakeRequest&) { return route; });
  auto routed = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"), http::Headers{});
  EXPECT_EQ(routed.status, 502u);
  EXPECT_EQ(overseas_test_errmsg(routed), "overseas_route_network");
}

TEST(OverseasHistoryTest, RefusedConnectionNamesItsClass) {
  OverseasGatewayFixture f;
  struct Case {
    const char* origin;
    const char* connect_failure;
  } cases[] = {
      {"https://gw-closed.test", "connection_refused"},
      {"https://overseas-relay.invalid", "dns_name_not_found"},  // the shipped default host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    // Overrides the fixture's relay origin for one pass of the loop and gives it back at the end
    // of the pass.
    env::ScopedOverride origin(env::Values{{"ORVANTA_OVERSEAS_RELAY_ORIGIN", c.origin}});
    auto reply = f.handoff(OverseasGatewayFixture::query("equity:XNAS:AAPL"),
                           OverseasGatewayFixture::envelope("gz-relay", "us-equity"));
    EXPECT_EQ(reply.status, 502u);
    EXPECT_EQ(overseas_test_errmsg(reply), std::string("overseas_history_connect_") + c.connect_failure);
    EXPECT_EQ(overseas_test_header(reply, "x-orvanta-transport-failure"), "network");
    EXPECT_EQ(overseas_test_header(reply, "x-orvanta-transport-connect-failure"), c.connect_failure);
  }
}

TEST(OverseasHistoryTest, BudgetAndTakeoverOnTheInjectedClock) {
  OverseasGatewayFixture f;
  FakeReply stalled{200, "", {}, R"({"s":"ok","t":[]})"};
  // This delay runs in real time while the budget runs on the injected clock. It keeps the fetch
  // open long enough for the test to act on the waiting request.
  stalled.head_delay = std::chrono::milliseconds(400);
  f.answer({stalled});
  {
    std::optional<http::Response> out;
    std::atomic<bool> done{false};
    f.start(OverseasGatewayFixture::query("equity:XNAS:AAPL"), OverseasGatewayFixture::envelope("hk-direct", "us-equity", 1, "5000"),
            &out, &done);
    // Waiting for the gateway to see the request makes sure that the fetch is under way before the
    // clock moves.
    ASSERT_TRUE(testing::TaskThread::wait_until([&] { return f.gateway.requests().size() == 1; }));
    EXPECT_FALSE(done);
    // Moves the clock by exactly the envelope's 5,000 ms, which reaches the deadline without the
    // test waiting that long.
    f.clock->advance(std::chrono::milliseconds(5000));
    ASSERT_TRUE(testing::TaskThread::wait_until([&] { return done.load(); }));
    EXPECT_EQ(overseas_test_errmsg(*out), "overseas_history_timeout");
    EXPECT_EQ(out->status, 502u);
    EXPECT_EQ(overseas_test_header(*out, "x-orvanta-transport-failure"), "timeout");
  }
  std::optional<http::Response> older, newer;
  std::atomic<bool> older_done{false}, newer_done{false};
  // The fake gateway keeps its earlier requests, so the next wait needs the count so far as its
  // base.
  const size_t before = f.gateway.requests().size();
  f.start(OverseasGatewayFixture::query("equity:XNAS:AAPL"), OverseasGatewayFixture::envelope("hk-direct", "us-equity", 1), &older,
          &older_done);
  ASSERT_TRUE(testing::TaskThread::wait_until([&] { return f.gateway.requests().size() == before + 1; }));
  // Same owner with epoch 2 instead of 1: registering it cancels the older request, which answers
  // without waiting for its own fetch.
  f.start(OverseasGatewayFixture::query("equity:XNAS:AAPL"), OverseasGatewayFixture::envelope("hk-direct", "us-equity", 2), &newer,
          &newer_done);
  ASSERT_TRUE(testing::TaskThread::wait_until([&] { return older_done.load(); }));
  EXPECT_EQ(overseas_test_errmsg(*older), "overseas_history_canceled");
  EXPECT_EQ(overseas_test_header(*older, "x-orvanta-transport-failure"), "none");
  ASSERT_TRUE(testing::TaskThread::wait_until([&] { return newer_done.load(); }));
  // The clock is not moved in this half, so the newer request's budget cannot run out and the
  // delayed reply is served.
  EXPECT_EQ(newer->status, 200u);
  // Neither the time-out, the takeover nor the normal end may leave a reservation behind.
  EXPECT_EQ(transport_reservation_table().size(), 0u);
}

}  // namespace
}  // namespace orv::market_transport
