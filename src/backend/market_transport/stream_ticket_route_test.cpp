/*
 * Runs the route's handler against a scripted account service and a test clock, then compares the
 * page's reply, the requests the service received and the entries of the relay authorization
 * table. Request texts go through the real decoder first, so the tests cover the path from JSON
 * body to cached entry. Most cases build their own fixture, because table entries and scripted
 * answers would otherwise carry over from one case to the next.
 */
#include "backend/market_transport/stream_ticket_route.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/account/account_session.hpp"
#include "backend/market_transport/market_transport_test_fixture.hpp"
#include "backend/market_transport/transport_bodies.hpp"

namespace orv::market_transport {
namespace {

using nlohmann::json;
using test::FakeAccountService;
using testing::TransportFixture;

constexpr const char* kRouteTestTicketPath = "/account/market-stream-ticket";

// For bodies that decode; the decoder's refusals are tested by calling it directly.
StreamTicketRequest route_test_body_of(const std::string& text) { return read_stream_ticket_request(text).value(); }

http::Response route_test_handle(TransportFixture& f, const std::string& body) {
  auto request = route_test_body_of(body);
  return f.run<http::Response>([&] { return stream_ticket_handler(*f.state, request); });
}

// The extra text is pasted in right after the reservation, so it must be empty or start with a
// comma.
std::string route_test_relay_answer(const std::string& reservation, const std::string& extra) {
  return R"({"ticket":"tk","relay_reservation":")" + reservation + "\"" + extra + "}";
}

// Market, route and channel together select the relay combination; "fx" becomes the first part of
// the table key.
constexpr const char* kRouteTestRelayBody = R"({"market":"overseas","route_id":"gz-relay","channel":"http","service_key":"fx"})";

// The cases are: nothing set, transport members set to their defaults, an empty service key, and a
// shared socket. The first two must give the short body, the last two the full one.
TEST(StreamTicketRouteTest, TicketBodyCarriesTransportMembersOnlyWhenSet) {
  struct Case {
    const char* request;
    const char* sent;
  } cases[] = {
      {R"({"market":"hk-futures"})", R"({"capabilities":[],"instrument_id":null,"market":"hk-futures","purpose":"connect"})"},
      {R"({"market":"m1","route_id":"hk-direct","channel":"ws","purpose":"reauth","capabilities":["a"]})",
       R"({"capabilities":["a"],"instrument_id":null,"market":"m1","purpose":"reauth"})"},
      {R"({"market":"m1","service_key":""})",
       R"({"capabilities":[],"channel":"ws","instrument_id":null,"market":"m1","purpose":"connect","reason":null,
           "relay_reservation":null,"route_id":"hk-direct","service_key":"","shared_socket":false})"},
      {R"({"market":"m1","shared_socket":true,"instrument_id":"x"})",
       R"({"capabilities":[],"channel":"ws","instrument_id":"x","market":"m1","purpose":"connect","reason":null,
           "relay_reservation":null,"route_id":"hk-direct","service_key":null,"shared_socket":true})"},
  };
  // Both sides are parsed, so member order and the line breaks in the expected text do not matter.
  for (const auto& c : cases) EXPECT_EQ(json::parse(stream_ticket_body(route_test_body_of(c.request))), json::parse(c.sent)) << c.request;
  // A duplicate member, a missing market and a text where a boolean belongs are all 422; text that
  // is not JSON is 400.
  EXPECT_EQ(read_stream_ticket_request(R"({"market":"a","market":"b"})").error().status, 422u);
  EXPECT_EQ(read_stream_ticket_request(R"({"route_id":"x"})").error().status, 422u);
  EXPECT_EQ(read_stream_ticket_request(R"({"market":"a","shared_socket":"yes"})").error().status, 422u);
  EXPECT_EQ(read_stream_ticket_request("{").error().status, 400u);
}

TEST(StreamTicketRouteTest, RefusalsComeInOrder) {
  TransportFixture f;
  // Each request also has a bad purpose, so "invalid_market" proves that the market is checked
  // first. The last name has 33 characters, one above the limit.
  for (const char* market : {"Overseas", "a_b", "a b", "a", "", "abcdefghijabcdefghijabcdefghijabc"}) {
    auto reply = route_test_handle(f, json{{"market", market}, {"purpose", "Connect"}}.dump());
    EXPECT_EQ(reply.status, 400u) << market;
    EXPECT_EQ(json::parse(reply.body)["code"], "invalid_market") << market;
  }
  // With a good market the same purpose is now refused: "Connect" is not "connect".
  auto purpose = route_test_handle(f, R"({"market":"overseas","purpose":"Connect"})");
  EXPECT_EQ(json::parse(purpose.body)["code"], "invalid_stream_ticket_purpose");
  // Signing out comes last, since the earlier refusals must be given while a session exists.
  ASSERT_TRUE(account::clear_account_session(*f.state));
  auto signed_out = route_test_handle(f, R"({"market":"overseas"})");
  EXPECT_EQ(signed_out.status, 401u);
  EXPECT_EQ(json::parse(signed_out.body)["code"], "account_login_required");
  // None of the refusals above may have cost a ticket request.
  EXPECT_TRUE(f.service.requests(kRouteTestTicketPath).empty());
}

TEST(StreamTicketRouteTest, RelayLifetimesCountFromTheRequestStart) {
  const std::string reservation(43, 'q');
  struct Case {
    std::string extra;
    // With the permit, 600 − 5 is cut to 55, 30 − 5 gives 25, and 3 − 5 is raised to 0. The text
    // "600" is no integer and gives 0; without the permit the lifetime is 15.
    long seconds;
  } cases[] = {
      {R"(,"relay_permit_v1":true,"expires_in":600)", 55},
      {R"(,"relay_permit_v1":true,"expires_in":30)", 25},
      {R"(,"relay_permit_v1":true,"expires_in":3)", 0},
      {R"(,"relay_permit_v1":true,"expires_in":"600")", 0},
      {"", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    TransportFixture f;
    f.service.script(kRouteTestTicketPath, {FakeAccountService::json(200, route_test_relay_answer(reservation, c.extra))});
    auto reply = route_test_handle(f, kRouteTestRelayBody);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(json::parse(reply.body)["ticket"], "tk");
    auto& entries = f.state->relay_authorization_table->entries;
    // A lifetime of 0 s is stored too: pruning runs before the insertion, so the new entry is not
    // measured against the clock.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.begin()->first, relay_authorization_key("fx", reservation));
    // The test does not advance the fixture's clock, so the request start equals now and the
    // difference is the lifetime itself.
    EXPECT_EQ(entries.begin()->second.expires_at - f.clock->now(), std::chrono::seconds(c.seconds));
  }
}

TEST(StreamTicketRouteTest, NothingIsCachedWithoutAFittingAnswerOrSession) {
  const std::string reservation(43, 'q');
  {
    TransportFixture f;  // a 42-byte reservation
    // One byte short of the required 43. The page's ticket is still good, so the reply stays 200.
    f.service.script(kRouteTestTicketPath, {FakeAccountService::json(200, route_test_relay_answer(std::string(42, 'q'), ""))});
    EXPECT_EQ(route_test_handle(f, kRouteTestRelayBody).status, 200u);
    EXPECT_TRUE(f.state->relay_authorization_table->entries.empty());
  }
  {
    TransportFixture f;  // a refusal reaches the page as it is
    // The reservation would fit here, so the status alone keeps the entry out.
    f.service.script(kRouteTestTicketPath, {FakeAccountService::json(401, route_test_relay_answer(reservation, ""))});
    auto reply = route_test_handle(f, kRouteTestRelayBody);
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(json::parse(reply.body)["ticket"], "tk");
    EXPECT_TRUE(f.state->relay_authorization_table->entries.empty());
  }
  {
    TransportFixture f;  // the user signs out while the request runs
    AppStateHandle state = f.state;
    // The server clears the session before it answers, which puts the sign-out after the token was
    // taken and before the identity is read.
    test::FakeHttpServer service([&](const test::FakeRequest&) {
      (void)account::clear_account_session(*state);
      return FakeAccountService::json(200, route_test_relay_answer(reservation, ""));
    });
    f.state->endpoints.auth_api = service.base_url();
    EXPECT_EQ(route_test_handle(f, kRouteTestRelayBody).status, 200u);
    EXPECT_TRUE(f.state->relay_authorization_table->entries.empty());
  }
  {
    TransportFixture f;  // not the relay combination
    f.service.script(kRouteTestTicketPath, {FakeAccountService::json(200, route_test_relay_answer(reservation, ""))});
    // "HTTP" differs from the relay channel in case only, and that is enough to build no context.
    EXPECT_EQ(route_test_handle(f, R"({"market":"overseas","route_id":"gz-relay","channel":"HTTP"})").status, 200u);
    EXPECT_TRUE(f.state->relay_authorization_table->entries.empty());
  }
}

// A redirect is the service's answer, passed on with its status and never
// cached; the place it names (which would hand out a fitting ticket) is not asked.
TEST(StreamTicketRouteTest, ARedirectIsTheServicesAnswer) {
  const std::string reservation(43, 'q');
  test::FakeHttpServer elsewhere([&](const test::FakeRequest&) {
    return FakeAccountService::json(200, route_test_relay_answer(reservation, R"(,"relay_permit_v1":true)"));
  });
  // Clients that follow redirects commonly turn a 302 into a GET but repeat the POST for a 307, so
  // both are tried.
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    TransportFixture f;
    f.service.script(kRouteTestTicketPath, {FakeAccountService::json(status, R"({"s":"moved"})",
                                                                     {{"Location", elsewhere.base_url() + "/t"}})});
    auto reply = route_test_handle(f, kRouteTestRelayBody);
    EXPECT_EQ(reply.status, static_cast<unsigned>(status));
    EXPECT_EQ(json::parse(reply.body), json({{"s", "moved"}}));
    EXPECT_TRUE(f.state->relay_authorization_table->entries.empty());
  }
  // Checked after both rounds: neither redirect was followed.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(StreamTicketRouteTest, AFullTableIsEmptiedBeforeTheInsertion) {
  TransportFixture f;
  // The entries are written straight into the table, so their short reservations bypass the
  // 43-byte rule. With 30 s left none is pruned; 64 remain, the table is emptied, and the new
  // entry is the only one.
  for (int i = 0; i < 64; ++i)
    f.state->relay_authorization_table->entries[relay_authorization_key("fx", std::to_string(i))] =
        RelayAuthorization{"u1", 0, "access-1", f.clock->now() + std::chrono::seconds(30), {}};
  f.service.script(kRouteTestTicketPath, {FakeAccountService::json(200, route_test_relay_answer(std::string(43, 'z'), ""))});
  EXPECT_EQ(route_test_handle(f, kRouteTestRelayBody).status, 200u);
  EXPECT_EQ(f.state->relay_authorization_table->entries.size(), 1u);
}

TEST(StreamTicketRouteTest, UpstreamAnswersThatAreNotObjects) {
  TransportFixture f;
  // Valid JSON, but an array: parsing alone is not enough.
  f.service.script(kRouteTestTicketPath, {FakeAccountService::json(200, "[1]")});
  auto reply = route_test_handle(f, R"({"market":"overseas"})");
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(json::parse(reply.body)["code"], "market_bridge_invalid_json");
  // Nothing is expected to listen on this port, so no head arrives and the status stays 0. A
  // loopback host is needed here, as plain http to any other host is refused earlier with a
  // different code.
  f.state->endpoints.auth_api = "http://127.0.0.1:1";
  EXPECT_EQ(json::parse(route_test_handle(f, R"({"market":"overseas"})").body)["code"], "market_stream_ticket_network_failed");
}

}  // namespace
}  // namespace orv::market_transport
