/*
 * Tests how market_stream_ticket chooses between a cached ticket and a new request, and how
 * connection errors are classified. A default route uses the one-slot history cache; a relay route
 * looks in the authorization table, which these tests fill by hand. The scripted service counts
 * its requests and hands out tickets with telling names, so each test can see where a ticket came
 * from. Time moves by advancing the fixture's clock, which makes the expiry limits exact.
 */
#include "backend/market_transport/stream_ticket.hpp"

#include <cerrno>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/config.hpp"
#include "backend/core/connection_evidence.hpp"
#include "backend/market_transport/market_transport_test_fixture.hpp"
#include "platform/outbound_http.hpp"

namespace orv::market_transport {
namespace {

using nlohmann::json;
using test::FakeAccountService;
using testing::TaskThread;
using testing::TransportFixture;

constexpr const char* kStreamTicketTestPath = "/account/market-stream-ticket";

// Token and instrument are fixed, so repeated calls differ only in route, session generation and
// clock. The slot is optional and receives the details of a refusal.
Result<TicketDocument> stream_ticket_test_call(TransportFixture& f, const TicketRoute& route, TransportOutcome* slot = nullptr) {
  auto identity = f.identity();
  return f.run<Result<TicketDocument>>(
      [&] { return market_stream_ticket(*f.state, route, identity, "access-1", "equity:XNAS:AAPL", slot); });
}

TEST(StreamTicketTest, HistoryTicketIsReusedWithinItsLease) {
  struct Case {
    const char* name;
    // Pasted into the reply without quotes, so the third case brings its own and becomes a JSON
    // text.
    std::string lease;
    // A lease of 600 s serves the second call from the cache. One of 20 s is used up by the margin
    // at once, and a text counts as no lease, so both send a second request.
    int posts_after_second;  // ticket requests after two calls
  } cases[] = {
      {"lease 600", "600", 1},
      {"lease 20 is inside the margin", "20", 2},
      {"lease as text", "\"900\"", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportFixture f;
    f.service.script(kStreamTicketTestPath, {FakeAccountService::json(200, R"({"ticket":"tk-1","lease_seconds":)" + c.lease + "}")});
    ASSERT_TRUE(stream_ticket_test_call(f, {}));
    auto second = stream_ticket_test_call(f, {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->ticket, "tk-1");
    EXPECT_EQ(static_cast<int>(f.service.requests(kStreamTicketTestPath).size()), c.posts_after_second);
  }
  // 3600 s is capped at 900 s: reused at 869 s, not at 871 s.
  TransportFixture f;
  f.service.script(kStreamTicketTestPath, {FakeAccountService::json(200, R"({"ticket":"tk-1","lease_seconds":3600})")});
  ASSERT_TRUE(stream_ticket_test_call(f, {}));
  // With the cap at 900 s and a margin of 30 s, reuse ends around 870 s; the two steps land just
  // before and just after it.
  f.clock->advance(std::chrono::seconds(869));
  ASSERT_TRUE(stream_ticket_test_call(f, {}));
  EXPECT_EQ(f.service.requests(kStreamTicketTestPath).size(), 1u);
  f.clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(stream_ticket_test_call(f, {}));
  EXPECT_EQ(f.service.requests(kStreamTicketTestPath).size(), 2u);
  // The body names one instrument, but the multiplex capability is what lets the cached ticket
  // serve the others.
  json body = json::parse(f.service.requests(kStreamTicketTestPath)[0].body);
  EXPECT_EQ(body, json::parse(R"({"market":"overseas","purpose":"connect","instrument_id":"equity:XNAS:AAPL",
                                  "capabilities":["overseas_multiplex_v1"]})"));
  EXPECT_EQ(f.service.requests(kStreamTicketTestPath)[0].header("authorization"), "Bearer access-1");
}

TEST(StreamTicketTest, NewSessionGenerationDoesNotReuse) {
  TransportFixture f;
  f.service.script(kStreamTicketTestPath, {FakeAccountService::json(200, R"({"ticket":"tk-1","lease_seconds":600})")});
  ASSERT_TRUE(stream_ticket_test_call(f, {}));
  // Token, lease and clock stay as they were, so the generation alone makes the cached entry
  // unfit.
  f.bump_generation();
  ASSERT_TRUE(stream_ticket_test_call(f, {}));
  EXPECT_EQ(f.service.requests(kStreamTicketTestPath).size(), 2u);
}

TEST(StreamTicketTest, TwoConcurrentCallersSendOneTicketRequest) {
  TransportFixture f;
  test::FakeReply slow = FakeAccountService::json(200, R"({"ticket":"tk-1","lease_seconds":600})");
  // The delay keeps the first caller inside its request, with the lock held, while the second one
  // starts.
  slow.head_delay = std::chrono::milliseconds(150);
  f.service.script(kStreamTicketTestPath, {slow});
  auto identity = f.identity();
  // Declared outside the block because the threads write into them and must be done before they
  // are read.
  std::optional<Result<TicketDocument>> a, b;
  {
    TaskThread first, second;
    first.start([&] { return market_stream_ticket(*f.state, {}, identity, "access-1", "equity:XNAS:AAPL", nullptr); }, &a);
    // Without this wait the second caller might start first, or after the answer, and the test
    // would not show two callers overlapping.
    ASSERT_TRUE(TaskThread::wait_until([&] { return f.state->history_ticket_cache->lock.locked(); }));
    second.start([&] { return market_stream_ticket(*f.state, {}, identity, "access-1", "equity:XNAS:AAPL", nullptr); }, &b);
    first.wait_all();
    second.wait_all();
  }
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*b)->ticket, "tk-1");
  // The second caller waited for the lock and then found the first one's entry, so it sent
  // nothing.
  EXPECT_EQ(f.service.requests(kStreamTicketTestPath).size(), 1u);
}

// Three stages have their own codes: a refusing status, a body that is not JSON, and no connection
// at all.
TEST(StreamTicketTest, FailuresOfTheTicketRequest) {
  struct Case {
    test::FakeReply reply;
    const char* code;
  } cases[] = {
      {FakeAccountService::json(500, R"({"detail":{"error":"x"}})"), "overseas_ticket_http"},
      {test::FakeReply{200, "", {{"content-type", "application/json"}}, "not json"}, "overseas_ticket_json"},
  };
  for (const auto& c : cases) {
    TransportFixture f;
    f.service.script(kStreamTicketTestPath, {c.reply});
    auto r = stream_ticket_test_call(f, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
  }
  TransportFixture f;
  f.state->endpoints.auth_api = "http://127.0.0.1:1";
  EXPECT_EQ(stream_ticket_test_call(f, {}).error().code, "overseas_ticket_network");
}

// Writes the entry straight into the table without taking its lock, as no fetch is running.
// Account "u1", generation 0 and "access-1" must equal the fixture's session, or the entry would
// never fit.
void stream_ticket_test_put_relay(TransportFixture& f, const std::string& service, const std::string& reservation, bool permit,
               std::chrono::seconds life) {
  TicketDocument doc;
  doc.ticket = "relay-tk";
  doc.relay_reservation = reservation;
  doc.relay_permit_v1 = permit;
  f.state->relay_authorization_table->entries[relay_authorization_key(service, reservation)] =
      RelayAuthorization{"u1", 0, "access-1", f.clock->now() + life, doc};
}

TEST(StreamTicketTest, RelayAuthorizationsServeUntilTwoSecondsBeforeExpiry) {
  const std::string reservation(43, 'r');
  TicketRoute route{"gz-relay", "fx", reservation};
  TransportFixture f;
  // The service would answer "fresh" and the table holds "relay-tk", so the ticket's text tells
  // which source was used.
  f.service.script(kStreamTicketTestPath, {FakeAccountService::json(200, R"({"ticket":"fresh"})")});
  stream_ticket_test_put_relay(f, "fx", reservation, true, std::chrono::seconds(10));
  EXPECT_EQ(stream_ticket_test_call(f, route)->ticket, "relay-tk");
  // At 7 s the entry has 3 s left and still serves. It also served the call before, so a permit
  // entry is not used up by a fetch.
  f.clock->advance(std::chrono::seconds(7));
  EXPECT_EQ(stream_ticket_test_call(f, route)->ticket, "relay-tk");
  f.clock->advance(std::chrono::seconds(1));  // 2 s before expiry: no longer fits
  EXPECT_EQ(stream_ticket_test_call(f, route)->ticket, "fresh");
  // Only the third call reached the service; its body must carry the same relay key parts that
  // failed to find a fitting entry.
  ASSERT_EQ(f.service.requests(kStreamTicketTestPath).size(), 1u);
  json body = json::parse(f.service.requests(kStreamTicketTestPath)[0].body);
  EXPECT_EQ(body["route_id"], "gz-relay");
  EXPECT_EQ(body["service_key"], "fx");
  EXPECT_EQ(body["relay_reservation"], reservation);
  EXPECT_EQ(body["reason"], "http_transport_failure");
  // Without the permit flag one fetch only.
  stream_ticket_test_put_relay(f, "fx", reservation, false, std::chrono::seconds(30));
  // The clock stands still and 30 s remain, so the second call gets "fresh" because the first one
  // used the entry up, not because it expired.
  EXPECT_EQ(stream_ticket_test_call(f, route)->ticket, "relay-tk");
  EXPECT_EQ(stream_ticket_test_call(f, route)->ticket, "fresh");
  // Another account's entry never fits.
  stream_ticket_test_put_relay(f, "fx", reservation, true, std::chrono::seconds(30));
  // The stored entry keeps generation 0 while the identity read next has moved on; its token and
  // remaining time would still fit.
  f.bump_generation();
  auto identity = f.identity();
  auto other = f.run<Result<TicketDocument>>(
      [&] { return market_stream_ticket(*f.state, route, identity, "access-1", "forex:OTC:EURUSD", nullptr); });
  EXPECT_EQ(other->ticket, "fresh");
}

TEST(StreamTicketTest, RelayRefusalFillsTheStatusSlot) {
  TransportFixture f;
  f.service.script(kStreamTicketTestPath, {FakeAccountService::json(429, R"({"detail":{"error":"busy"}})", {{"retry-after", "7"}})});
  TransportOutcome slot;
  // Without a reservation there is no table key to look up, so the request goes to the service and
  // carries a null reservation.
  auto r = stream_ticket_test_call(f, TicketRoute{"gz-relay", "us-equity", std::nullopt}, &slot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "overseas_ticket_http");
  EXPECT_EQ(slot.status, 429);
  // The header is kept as text, just as it was received.
  EXPECT_EQ(slot.retry_after, "7");
  EXPECT_TRUE(json::parse(f.service.requests(kStreamTicketTestPath)[0].body)["relay_reservation"].is_null());
}

TEST(StreamTicketTest, ConnectFailuresAreClassifiedByMeaning) {
  // The lookup cases leave the transfer failure empty, so the resolver's code can reach the
  // classifier only through this message.
  auto dns = [](int code) { return Error{kDnsFailureCode, "DnsFailure { code: " + std::to_string(code) + " }"}; };
  struct Case {
    Error error;
    net::TransferFailure failure;
    // Empty where the cause is not definite: a temporary lookup failure, a timeout, or a reset
    // after connecting. The "timeout" case carries ECONNREFUSED, which shows that errno alone does
    // not decide.
    std::optional<std::string> want;
  } cases[] = {
      {dns(EAI_NONAME), {}, "dns_name_not_found"},
      {dns(EAI_NODATA), {}, "dns_name_not_found"},  // the name exists, with no address
      {dns(EAI_AGAIN), {}, std::nullopt},
      {{"connect_failed", ""}, {7, ECONNREFUSED}, "connection_refused"},
      {{"connect_failed", ""}, {7, ENETUNREACH}, "network_unreachable"},
      {{"connect_failed", ""}, {7, EHOSTUNREACH}, "host_unreachable"},
      {{"connect_failed", ""}, {7, ETIMEDOUT}, std::nullopt},
      {{"timeout", ""}, {28, ECONNREFUSED, 0, true}, std::nullopt},
      {{"recv_failed", ""}, {56, ECONNRESET}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_connect_error(c.error, c.failure), c.want) << c.error.message;
  // A real refused connection.
  auto client = fresh_client_builder().build();
  ASSERT_TRUE(client);
  net::HttpRequest request;
  request.url = "http://127.0.0.1:1/";
  net::TransferFailure failure;
  // The client fills this through the pointer, so the variable must outlive the send.
  request.failure_detail = &failure;
  auto r = (*client)->send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(classify_connect_error(r.error(), failure), "connection_refused");
  // A reserved name the gateways' own client refuses unsent has no address.
  auto gateway = transport_client_builder().build();
  ASSERT_TRUE(gateway);
  // The second name has mixed case and a trailing dot; both spellings must still count as the
  // reserved "invalid" domain.
  for (const char* url : {"https://overseas-direct.invalid/overseas/v1/history", "https://GATEWAY.Invalid./"}) {
    net::HttpRequest unknown;
    unknown.url = url;
    net::TransferFailure no_name;
    unknown.failure_detail = &no_name;
    auto sent = (*gateway)->send(unknown);
    ASSERT_FALSE(sent);
    // A refusal without any lookup must be classed like a lookup that found no name.
    EXPECT_EQ(classify_connect_error(sent.error(), no_name), "dns_name_not_found") << url;
  }
}

}  // namespace
}  // namespace orv::market_transport
