#include "backend/market_transport/transport_routes.hpp"

#include <atomic>
#include <netdb.h>
#include <span>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/background_logging_test_fixture.hpp"
#include "backend/core/connection_evidence.hpp"
#include "backend/core/http_client.hpp"
#include "backend/market_transport/market_transport_test_fixture.hpp"
#include "backend/market_transport/transport_bodies.hpp"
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

// One gateway per test program: the routes' clients are built once per
// process, with the test peer mapping of their first use. It lasts until the
// program ends, which stops its openssl server.
struct TransportRoutesGateway {
  // The order of these members matters at teardown: they are destroyed in reverse, so the front
  // that forwards to the server's port goes first and the certificate authority, whose file the
  // fixtures name in their environment, goes last.
  std::optional<test::TlsFixture> ca;
  std::unique_ptr<test::FakeHttpServer> server;
  std::unique_ptr<test::TlsFront> front;
};

// The static local is built on the first call and the same object is returned afterwards, so the
// front's port stays fixed for the program. Without a certificate authority none of the HTTPS
// cases can work, so a failed start records its error and aborts the program instead of letting
// the tests run on.
TransportRoutesGateway& transport_routes_gateway() {
  static TransportRoutesGateway g = [] {
    TransportRoutesGateway out;
    auto ca = test::TlsFixture::start("probe.test");
    if (!ca) {
      ADD_FAILURE() << ca.error();
      std::abort();
    }
    out.ca.emplace(std::move(*ca));
    auto cert = out.ca->issue("probe", "probe.test", -std::chrono::hours(1), std::chrono::hours(24));
    // The 404 handler is a placeholder until a fixture's constructor sets its own reply.
    out.server = std::make_unique<test::FakeHttpServer>([](const FakeRequest&) { return FakeReply{404}; });
    out.front = std::move(test::TlsFront::start(out.server->port(), cert->cert_file, cert->key_file).value());
    return out;
  }();
  return g;
}

// It has 22 characters of letters, digits and hyphens, inside the accepted length of 16 to 96, so
// a refusal in a test that uses it has some other cause.
const std::string kTransportRoutesNonce = "nonce-0000000000000001";

// Holds what one test needs around the shared gateway. Members are initialised in the order they
// are declared, and the environment block reads both the gateway and the log folder of the base
// class, so neither may move behind it.
struct TransportRoutesFixture : testing::TransportFixture {
  // Must come before the environment block, which takes the CA file and the front's port from it.
  // The connect mapping there sends probe.test:443 to the front and closed.test:443 to port 1 on
  // loopback, where the tests expect a refused connection. The proxy variables are unset because a
  // proxy configured on the host would turn the connectivity checks into "unconfirmed".
  TransportRoutesGateway& gw = transport_routes_gateway();
  // A change of the proxy settings is logged to the service's log folder: the
  // fixture's own.
  env::ScopedOverride env{env::Values{
      {"ORVANTA_LOG_DIR", logs.path().string()},
      {"ORV_TEST_CA_FILE", gw.ca->ca_file()},
      {"ORV_TEST_CONNECT_TO",
       "probe.test:443:127.0.0.1:" + std::to_string(gw.front->port()) + ",closed.test:443:127.0.0.1:1"},
      {"ORVANTA_OVERSEAS_DIRECT_ORIGIN", "https://probe.test"},
      {"ORVANTA_OVERSEAS_DIRECT_FX_ORIGIN", "https://probe.test"},
      {"ORVANTA_OVERSEAS_RELAY_ORIGIN", "https://probe.test"},
      {"ORVANTA_OVERSEAS_RELAY_FX_ORIGIN", "https://probe.test"},
      {"HTTP_PROXY", std::nullopt}, {"http_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
      {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}, {"REQUEST_METHOD", std::nullopt}}};
  // How long the stand-in resolver takes (shared with lookups still running).
  std::shared_ptr<std::atomic<int>> resolver_delay = std::make_shared<std::atomic<int>>(0);
  // As the last member it is created once the environment overrides are in place and destroyed
  // before they are.
  std::unique_ptr<AsyncRuntime> runtime = std::move(AsyncRuntime::create(2, 6).value());

  // Cuts the request limit to 300 ms, so that the 600 ms delays used below overrun it without
  // making the tests slow. The reply is set again here because the gateway still holds the handler
  // of the test before.
  TransportRoutesFixture() {
    limits->transport_request = std::chrono::milliseconds(300);
    answer(FakeReply{200, "", {}, "{}"});
    // The shared counter is captured by value, so a lookup that outlasts its check still has a
    // valid delay to read.
    testing::set_connectivity_resolver([delay = resolver_delay](const std::string& host)
                                           -> Result<std::vector<net::ResolvedAddress>> {
      // The delay comes before the name is looked at, so a failed lookup is as late as a
      // successful one.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->load()));
      // Just this name fails, with the resolver code for an unknown host; other names get the
      // loopback address, and the connect mapping then picks the port.
      if (host == "nxdomain.test")
        return fail(kDnsFailureCode, "DnsFailure { code: " + std::to_string(EAI_NONAME) + " }");
      return std::vector<net::ResolvedAddress>{{"127.0.0.1"}};
    });
  }
  // The order counts: the resolver is reset, then the runtime is stopped so that no route work
  // goes on, and then the log writers are waited for. They write to the fixture's own log folder,
  // which the base class gives up after this body.
  ~TransportRoutesFixture() {
    testing::set_connectivity_resolver({});
    runtime->shutdown();
    EXPECT_TRUE(orv::testing::wait_for_log_writers());
  }

  // The handler keeps its own copy of the reply, so the caller's object may go out of scope, and
  // the reply stays in force until the next call.
  void answer(FakeReply reply) {
    gw.server->set_handler([reply](const FakeRequest&) { return reply; });
  }

  // Turns an asynchronous route into a blocking call. The callable is invoked inside the
  // coroutine, so the route's task is created on the runtime and not on the test thread. A wait
  // that times out fails the test and hands back a default response.
  template <class F>
  http::Response call(F make) {
    std::optional<http::Response> out;
    std::atomic<bool> done{false};
    boost::asio::co_spawn(
        runtime->io(),
        [&]() -> Task<void> {
          // The response is stored before the flag is set, and the test thread reads it after
          // seeing the flag, so the atomic also orders the access to the plain optional.
          out.emplace(co_await make());
          done = true;
        },
        boost::asio::detached);
    EXPECT_TRUE(testing::TaskThread::wait_until([&] { return done.load(); }));
    return out ? *out : http::Response{};
  }

  http::Response connectivity(const std::string& service, const std::string& nonce) {
    ConnectivityRequest request{service, nonce};
    return call([&] { return transport_connectivity(*state, request); });
  }
  // Goes through the route's own body decoder, so the text must be a readable record; unreadable
  // ones are tested on the decoder directly.
  http::Response probe(const std::string& body) {
    auto request = read_probe_request(body).value();
    return call([&] { return transport_probe(*state, request); });
  }
};

// With exceptions turned off, a body that is not JSON gives a discarded value and no parse error
// is thrown.
json transport_routes_body(const http::Response& r) { return json::parse(r.body, nullptr, false); }

// Pins the nonce rule at its edges: 15 and 97 characters are refused, 16 and 96 accepted. The
// strings ending in an underscore or a space are 16 characters long, so it is the character that
// fails them, while 96 hyphens pass.
TEST(TransportRoutesTest, ConnectivityValidation) {
  TransportRoutesFixture f;
  struct Case {
    std::string service, nonce;
    unsigned status;
  } cases[] = {
      {"us-equity", std::string(15, 'a'), 400}, {"us-equity", std::string(97, 'a'), 400},
      {"us-equity", std::string(15, 'a') + "_", 400}, {"us-equity", std::string(15, 'a') + " ", 400},
      {"unknown", kTransportRoutesNonce, 400},  {"us-equity", std::string(16, 'a'), 200},
      {"us-equity", std::string(96, '-'), 200}, {"crypto", kTransportRoutesNonce, 200},
      {"us-futures", kTransportRoutesNonce, 200},
  };
  for (const auto& c : cases) {
    auto r = f.connectivity(c.service, c.nonce);
    EXPECT_EQ(r.status, c.status) << c.service << " " << c.nonce.size();
    if (c.status == 400) EXPECT_EQ(transport_routes_body(r)["code"], "transport_connectivity_invalid");
  }
  // A missing or non-string nonce is stopped by the decoder with 422, apart from the 400 that the
  // route gives for a text it can read but not accept.
  EXPECT_EQ(read_connectivity_request(R"({"service":"fx"})").error().status, 422u);
  EXPECT_EQ(read_connectivity_request(R"({"service":"fx","nonce":5})").error().status, 422u);
}

// Walks through the states a check can report. A 500 from the gateway still counts as reachable,
// because an HTTP answer of whatever status shows that the path works.
TEST(TransportRoutesTest, ConnectivityOutcomes) {
  TransportRoutesFixture f;
  f.answer(FakeReply{500, "", {}, "no"});
  auto reachable = transport_routes_body(f.connectivity("us-equity", kTransportRoutesNonce));
  EXPECT_EQ(reachable["state"], "reachable");
  EXPECT_EQ(reachable["reason"], "http_response");
  EXPECT_EQ(reachable["nonce"], kTransportRoutesNonce);
  EXPECT_TRUE(reachable["elapsed_ms"].is_number_float());
  EXPECT_EQ(f.gw.server->requests().back().target, "/overseas/v1/transport-probe?nonce=" + kTransportRoutesNonce);
  struct Case {
    const char* origin;
    const char* state;
    const char* reason;
  } cases[] = {
      {"https://closed.test", "unreachable", "connection_refused"},
      {"https://nxdomain.test", "unreachable", "dns_name_not_found"},
      {"https://overseas-direct.invalid", "unreachable", "dns_name_not_found"},
      {"http://probe.test", "unconfirmed", "connection_unconfirmed"},  // a setting the registry refuses
  };
  for (const auto& c : cases) {
    // Nested over the fixture's value for one round of the loop. The changed result shows that the
    // origin is read at each check, although the clients are built once.
    env::ScopedOverride origin(env::Values{{"ORVANTA_OVERSEAS_DIRECT_ORIGIN", c.origin}});
    auto reply = f.connectivity("us-equity", kTransportRoutesNonce);
    EXPECT_EQ(reply.status, 200u) << c.origin;
    auto r = transport_routes_body(reply);
    EXPECT_EQ(r["state"], c.state) << c.origin;
    EXPECT_EQ(r["reason"], c.reason) << c.origin;
  }
  FakeReply stalled{200, "", {}, "{}"};
  // The connection is made, but the head comes after 600 ms against a limit of 300 ms. That proves
  // neither a working nor a broken path, hence "unconfirmed" and not "unreachable".
  stalled.head_delay = std::chrono::milliseconds(600);
  f.answer(stalled);
  auto slow = transport_routes_body(f.connectivity("us-equity", kTransportRoutesNonce));
  EXPECT_EQ(slow["state"], "unconfirmed");
  EXPECT_EQ(slow["reason"], "connection_unconfirmed");
  // A head proves the path; the body that follows is not waited for.
  FakeReply head_only{200, "", {}, "{}"};
  // At one byte per 600 ms, waiting for the two-byte body would overrun the 300 ms limit and
  // change the result.
  head_only.dribble_bytes = 1;
  head_only.dribble_delay = std::chrono::milliseconds(600);
  f.answer(head_only);
  auto headed = transport_routes_body(f.connectivity("us-equity", kTransportRoutesNonce));
  EXPECT_EQ(headed["state"], "reachable");
  EXPECT_EQ(headed["reason"], "http_response");
  {
    // A proxy variable that is set but empty counts as no proxy, so the check still goes out.
    env::ScopedOverride empty(env::Values{{"HTTP_PROXY", ""}});
    f.answer(FakeReply{404});
    EXPECT_EQ(transport_routes_body(f.connectivity("us-equity", kTransportRoutesNonce))["state"], "reachable");
  }
  // With a real proxy value the direct path can't be judged, so the check answers without
  // contacting the gateway; the unchanged request count proves it.
  env::ScopedOverride proxy(env::Values{{"HTTP_PROXY", "http://proxy.invalid:3128"}});
  const size_t sent = f.gw.server->requests().size();
  auto unconfirmed = transport_routes_body(f.connectivity("us-equity", kTransportRoutesNonce));
  EXPECT_EQ(unconfirmed["state"], "unconfirmed");
  EXPECT_EQ(unconfirmed["reason"], "transport_path_unconfirmed");
  EXPECT_EQ(f.gw.server->requests().size(), sent);
}

// Name resolution runs on the same clock as the rest of the check. If it did not, the first origin
// would come out reachable and the second "dns_name_not_found", just late.
TEST(TransportRoutesTest, SlowResolverCountsAgainstTheCheckLimit) {
  TransportRoutesFixture f;
  f.resolver_delay->store(600);  // twice the check's limit
  struct Case {
    const char* origin;  // resolves late to the gateway, or late to "no such name"
  } cases[] = {{"https://probe.test"}, {"https://nxdomain.test"}};
  for (const auto& c : cases) {
    env::ScopedOverride origin(env::Values{{"ORVANTA_OVERSEAS_DIRECT_ORIGIN", c.origin}});
    const size_t sent = f.gw.server->requests().size();
    auto r = transport_routes_body(f.connectivity("us-equity", kTransportRoutesNonce));
    EXPECT_EQ(r["state"], "unconfirmed") << c.origin;
    EXPECT_EQ(r["reason"], "connection_unconfirmed") << c.origin;
    // The late lookup gets no fresh time: the probe is never sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The check gives up after about 300 ms and the lookup ends at about 600 ms. The extra 500 ms
    // of sleep reaches past that point, so a request sent by the late lookup would show up in the
    // count.
    EXPECT_EQ(f.gw.server->requests().size(), sent) << c.origin;
  }
}

// Fills the diagnostic gate with four stalled checks and expects the next one to be turned away at
// once, not queued.
TEST(TransportRoutesTest, FifthConcurrentCheckIsBusy) {
  TransportRoutesFixture f;
  // Raised from 300 ms so that the four checks, each held for 250 ms by the gateway, finish
  // normally instead of timing out.
  f.limits->transport_request = std::chrono::milliseconds(900);
  FakeReply stalled{200, "", {}, "{}"};
  stalled.head_delay = std::chrono::milliseconds(250);
  f.answer(stalled);
  const size_t before = f.gw.server->requests().size();
  std::atomic<int> done{0};
  // Sized up front and not resized, so the pointers handed to the coroutines stay valid.
  std::vector<json> replies(4);
  for (int i = 0; i < 4; ++i) {
    AppState* s = f.state.get();
    json* out = &replies[i];
    std::atomic<int>* counter = &done;
    // Started on the runtime's own thread, where its frame is made and freed.
    boost::asio::co_spawn(
        f.runtime->io(),
        [s, out, counter]() -> Task<void> {
          ConnectivityRequest request{"us-equity", kTransportRoutesNonce};
          auto r = co_await transport_connectivity(*s, request);
          *out = json::parse(r.body);
          // Counted after the reply is stored, so a count of four means that all replies can be
          // read from the test thread.
          ++*counter;
        },
        boost::asio::detached);
  }
  // Four new requests at the gateway show that all four checks are past the gate and still hold
  // their places. The fifth must start within the 250 ms stall, before a place is given back.
  ASSERT_TRUE(testing::TaskThread::wait_until([&] { return f.gw.server->requests().size() == before + 4; }));
  auto fifth = transport_routes_body(f.connectivity("us-equity", kTransportRoutesNonce));
  EXPECT_EQ(fifth["state"], "unconfirmed");
  EXPECT_EQ(fifth["reason"], "diagnostic_busy");
  ASSERT_TRUE(testing::TaskThread::wait_until([&] { return done.load() == 4; }));
  // The refused fifth check leaves the four running ones undisturbed.
  for (const auto& r : replies) EXPECT_EQ(r["reason"], "http_response");
}

// Builds the object form of a probe body with a fixed nonce and request id. An empty last argument
// leaves the reservation out altogether, which differs from sending an empty text.
std::string transport_routes_probe_body(const std::string& service, const std::string& route,
                                        const std::string& instrument, const std::string& extra = "") {
  json body = {{"service", service}, {"route", route}, {"instrument_id", instrument},
               {"nonce", kTransportRoutesNonce}, {"request_id", "request-000000000001"}};
  if (!extra.empty()) body["reservation"] = extra;
  return body.dump();
}

// An instrument has to match its service: the three-part forex id is taken by fx and refused by
// us-equity, and the two-part "forex:OTC" the other way round. The last case shows that us-equity
// has no hk-relay route, even for a fitting instrument.
TEST(TransportRoutesTest, ProbeValidationAndDirectPath) {
  TransportRoutesFixture f;
  struct Case {
    std::string service, route, instrument;
    unsigned status;
  } cases[] = {
      {"us-equity", "hk-direct", "forex:OTC:EURUSD", 400}, {"fx", "hk-direct", "forex:OTC:EURUSD", 200},
      {"us-equity", "hk-direct", "forex:OTC", 200},        {"fx", "hk-direct", "forex:OTC", 400},
      {"us-equity", "hk-relay", "equity:XNAS:AAPL", 400},
  };
  for (const auto& c : cases) {
    auto r = f.probe(transport_routes_probe_body(c.service, c.route, c.instrument));
    EXPECT_EQ(r.status, c.status) << c.service << " " << c.route << " " << c.instrument;
    if (c.status == 400) EXPECT_EQ(transport_routes_body(r)["code"], "transport_probe_invalid");
  }
  auto sent = f.gw.server->requests().back();
  EXPECT_EQ(sent.target, "/overseas/v1/transport-probe?nonce=" + kTransportRoutesNonce + "&request_id=request-000000000001");
  // The direct path needs no ticket: the gateway sees no authorization header and the account
  // service gets no request.
  EXPECT_FALSE(sent.has_header("authorization"));
  EXPECT_TRUE(f.service.requests().empty());

  // The size limit includes the quotes: 1022 characters plus 2 make 1024 bytes and pass, 1023 plus
  // 2 make 1025 and fail. An array at the top level is fine, since the body has to be JSON but not
  // an object. A 503 is reported as an HTTP failure even though its body is valid JSON.
  struct Body {
    FakeReply reply;
    unsigned status;
    const char* code;
  } bodies[] = {
      {FakeReply{200, "", {}, "[]"}, 200, nullptr},
      {FakeReply{200, "", {}, "\"" + std::string(1022, 'x') + "\""}, 200, nullptr},
      {FakeReply{200, "", {}, "\"" + std::string(1023, 'x') + "\""}, 502, "transport_probe_body_invalid"},
      {FakeReply{200, "", {}, "not json"}, 502, "transport_probe_body_invalid"},
      {FakeReply{503, "", {}, "{}"}, 502, "transport_probe_http"},
  };
  for (const auto& b : bodies) {
    f.answer(b.reply);
    auto r = f.probe(transport_routes_probe_body("us-equity", "hk-direct", "equity:XNAS:AAPL"));
    EXPECT_EQ(r.status, b.status) << b.reply.body.size();
    json j = transport_routes_body(r);
    if (b.code) {
      EXPECT_EQ(j["code"], b.code);
    } else {
      EXPECT_EQ(j["source"], json::parse(b.reply.body));
      EXPECT_TRUE(j["elapsed_ms"].is_number());
    }
  }
  // The route's own status is 502 here, so the gateway's status is passed on in a field of its
  // own.
  f.answer(FakeReply{503, "", {}, "{}"});
  EXPECT_EQ(transport_routes_body(f.probe(transport_routes_probe_body("us-equity", "hk-direct", "equity:XNAS:AAPL")))
                ["upstream_status"],
            503);
  FakeReply stalled{200, "", {}, "{}"};
  // Unlike the connectivity check, which calls the same delay "unconfirmed", the probe has a
  // separate error code for running out of time.
  stalled.head_delay = std::chrono::milliseconds(600);
  f.answer(stalled);
  EXPECT_EQ(transport_routes_body(f.probe(transport_routes_probe_body("us-equity", "hk-direct", "equity:XNAS:AAPL")))
                ["code"],
            "transport_probe_timeout");
}

// The probe body is a record: an object by member names, or an array of its
// six values in order (the reservation included, null for none).
TEST(TransportRoutesTest, ProbeBodyReadsBothRecordForms) {
  // The object form accepts members in a different order, ignores unknown ones and may omit the
  // reservation. The array form is strict about length: five values are too few even when the
  // missing one is the reservation, and a seventh is refused.
  struct Case {
    const char* body;
    unsigned status;                         // 0: read
    std::optional<std::string> reservation;  // when read
    const char* message;                     // start of the 422 text
  };
  const Case cases[] = {
      {R"({"service":"fx","route":"gz-relay","instrument_id":"i","nonce":"n","request_id":"q","reservation":"r"})", 0,
       "r", ""},
      {R"({"request_id":"q","nonce":"n","instrument_id":"i","route":"gz-relay","service":"fx","x":[1]})", 0,
       std::nullopt, ""},
      {R"(["fx","gz-relay","i","n","q","r"])", 0, "r", ""},
      {R"(["fx","gz-relay","i","n","q",null])", 0, std::nullopt, ""},
      {R"(["fx","gz-relay","i","n","q"])", 422, std::nullopt, "invalid length 5, expected struct Probe with 6 elements"},
      {R"(["fx","gz-relay","i","n","q",null,1])", 422, std::nullopt, "trailing characters"},
      {R"(["fx","gz-relay",1,"n","q",null])", 422, std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"service":"fx","route":"gz-relay","instrument_id":"i","nonce":"n"})", 422, std::nullopt,
       "missing field `request_id`"},
      {R"("fx")", 422, std::nullopt, "invalid type: string \"fx\", expected struct Probe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_probe_request(c.body);
    if (c.status != 0) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().status, c.status);
      // Matched as a substring, so further text around the message, such as a position, does not
      // matter.
      EXPECT_NE(read.error().body.find(c.message), std::string::npos) << read.error().body;
      continue;
    }
    ASSERT_TRUE(read) << read.error().body;
    EXPECT_EQ(read->service, "fx");
    EXPECT_EQ(read->route, "gz-relay");
    EXPECT_EQ(read->instrument_id, "i");
    EXPECT_EQ(read->nonce, "n");
    EXPECT_EQ(read->request_id, "q");
    EXPECT_EQ(read->reservation, c.reservation);
  }
  // Broken JSON gets 400, while well-formed JSON of the wrong shape gets 422.
  EXPECT_EQ(read_probe_request("[").error().status, 400u);
}

// One body and its expected outcome, shared by the connectivity and cancel tables.
struct TransportBodyCase {
  const char* body;
  const char* message;  // start of the 422 text, or null when the body reads
};

// Reads each body with `read`; a read body goes to `check`.
template <class Read, class Check>
void expect_transport_bodies(std::span<const TransportBodyCase> cases, Read read, Check check) {
  for (const TransportBodyCase& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read(c.body);
    // A message means that the decoder must refuse the body with 422; the caller's check then has
    // no value to look at and is skipped.
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, 422u);
      EXPECT_NE(r.error().body.find(c.message), std::string::npos) << r.error().body;
      continue;
    }
    ASSERT_TRUE(r) << r.error().body;
    check(*r);
  }
}

// The connectivity and cancel bodies are records too: an object by member
// names, or an array of their two values in order.
TEST(TransportRoutesTest, ConnectivityAndCancelBodiesReadBothRecordForms) {
  // A repeated member is refused even when both values are equal, while an unknown member is
  // passed over.
  const TransportBodyCase connectivity[] = {
      {R"({"service":"fx","nonce":"n"})", nullptr},
      {R"({"nonce":"n","x":[1],"service":"fx"})", nullptr},
      {R"(["fx","n"])", nullptr},
      {R"(["fx"])", "invalid length 1, expected struct Connectivity with 2 elements"},
      {R"(["fx",5])", "invalid type: integer `5`, expected a string"},
      {R"({"service":"fx","service":"fx","nonce":"n"})", "duplicate field `service`"},
  };
  expect_transport_bodies(connectivity, read_connectivity_request, [](const ConnectivityRequest& r) {
    EXPECT_EQ(r.service, "fx");
    EXPECT_EQ(r.nonce, "n");
  });
  // The epoch is unsigned, so -1 already fails in the decoder; an epoch of 0 can be read and is
  // left for the route to refuse.
  const TransportBodyCase cancel[] = {
      {R"({"owner":"o","epoch":3})", nullptr},
      {R"(["o",3])", nullptr},
      {R"(["o",-1])", "expected u64"},
      {R"(["o",3,4])", "trailing characters"},
      {R"({"epoch":3})", "missing field `owner`"},
  };
  expect_transport_bodies(cancel, read_cancel_request, [](const CancelRequest& r) {
    EXPECT_EQ(r.owner, "o");
    EXPECT_EQ(r.epoch, 3u);
  });
}

// The relay needs both a ticket and a reservation from the account service. The first reply has a
// ticket alone, so the probe stops with cause "authority" before using it.
TEST(TransportRoutesTest, ProbeRelayPathTakesATicketFirst) {
  TransportRoutesFixture f;
  const std::string relay = transport_routes_probe_body("us-equity", "gz-relay", "equity:XNAS:AAPL");
  f.service.script("/account/market-stream-ticket", {FakeAccountService::json(200, R"({"ticket":"tk"})")});
  auto missing = f.probe(relay);
  EXPECT_EQ(missing.status, 502u);
  EXPECT_EQ(transport_routes_body(missing)["code"], "transport_probe_authorization");
  EXPECT_EQ(transport_routes_body(missing)["cause"], "authority");
  // The probe body held no reservation, and the ticket request says so with an explicit null.
  EXPECT_TRUE(json::parse(f.service.requests()[0].body)["relay_reservation"].is_null());
  f.service.script("/account/market-stream-ticket",
                   {FakeAccountService::json(200, R"({"ticket":"tk","relay_reservation":"rr-1"})")});
  f.answer(FakeReply{200, "", {}, R"({"ok":true})"});
  auto ok = f.probe(relay);
  EXPECT_EQ(ok.status, 200u);
  auto sent = f.gw.server->requests().back();
  // The two texts travel separately: the ticket as the bearer token and the reservation in its own
  // header.
  EXPECT_EQ(sent.header("authorization"), "Bearer tk");
  EXPECT_EQ(sent.header("x-orvanta-relay-reservation"), "rr-1");
}

// The ticket reply's texts become header values: one that holds a line break
// or a NUL is refused as a bad ticket, and nothing reaches the relay.
TEST(TransportRoutesTest, ProbeRelayRefusesTicketTextsThatWouldBreakAHeader) {
  TransportRoutesFixture f;
  const std::string relay = transport_routes_probe_body("us-equity", "gz-relay", "equity:XNAS:AAPL");
  f.answer(FakeReply{200, "", {}, R"({"ok":true})"});
  // Covers a CR LF pair in either text, a lone LF, a lone CR and a NUL, which JSON can carry as an
  // escape. Each reply is otherwise complete, so the control character is what gets it refused.
  const char* replies[] = {
      R"({"ticket":"tk\r\nx-injected: 1","relay_reservation":"rr-1"})",
      R"({"ticket":"tk","relay_reservation":"rr-1\r\nx-injected: 1"})",
      R"({"ticket":"tk\nx-injected: 1","relay_reservation":"rr-1"})",
      R"({"ticket":"tk","relay_reservation":"rr-1\rx"})",
      R"({"ticket":"tk\u0000x","relay_reservation":"rr-1"})",
  };
  // Taken once before the loop and compared at the end, so it covers all the refusals in this test
  // together.
  const std::size_t before = f.gw.server->requests().size();
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    f.service.script("/account/market-stream-ticket", {FakeAccountService::json(200, reply)});
    auto refused = f.probe(relay);
    EXPECT_EQ(refused.status, 502u);
    EXPECT_EQ(transport_routes_body(refused)["code"], "transport_probe_authorization");
    EXPECT_EQ(transport_routes_body(refused)["cause"], "authority");
  }
  // A good ticket padded past the cap and sent compressed is not read whole.
  f.service.script("/account/market-stream-ticket",
                   {test::padded_gzip_reply(R"({"ticket":"tk","relay_reservation":"rr-1"})", kSmallReplyCap + 1)});
  // The texts in this reply are good ones, so the refusal comes from the size of the decompressed
  // body, not from its content.
  EXPECT_EQ(transport_routes_body(f.probe(relay))["code"], "transport_probe_authorization");
  EXPECT_EQ(f.gw.server->requests().size(), before);
}

// A redirect of the ticket request is no ticket: the place it names (which
// would hand one out) is not asked, and a ticket in the redirect's own body is
// not taken; nothing reaches the relay.
TEST(TransportRoutesTest, ProbeRelayTicketRedirectIsRefused) {
  TransportRoutesFixture f;
  const std::string relay = transport_routes_probe_body("us-equity", "gz-relay", "equity:XNAS:AAPL");
  f.answer(FakeReply{200, "", {}, R"({"ok":true})"});
  const std::string ticket = R"({"ticket":"tk","relay_reservation":"rr-1"})";
  // Would hand out a valid ticket if asked, so following the redirect would make the probe succeed
  // and leave a request in this server's list.
  test::FakeHttpServer elsewhere([&](const test::FakeRequest&) { return FakeAccountService::json(200, ticket); });
  const std::size_t before = f.gw.server->requests().size();
  // Clients commonly repeat a POST as a GET after 302 but keep the method after 307, so both kinds
  // are tried.
  for (int status : {302, 307}) {
    SCOPED_TRACE(status);
    f.service.script("/account/market-stream-ticket",
                     {FakeAccountService::json(status, ticket, {{"Location", elsewhere.base_url() + "/t"}})});
    auto refused = f.probe(relay);
    EXPECT_EQ(refused.status, 502u);
    EXPECT_EQ(transport_routes_body(refused)["code"], "transport_probe_authorization");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_EQ(f.gw.server->requests().size(), before);
}

// This route answers directly, without the runtime. Epoch 0 and an owner of 15 characters are
// refused by the route, a negative or fractional epoch already by the decoder.
TEST(TransportRoutesTest, CancelRoute) {
  TransportRoutesFixture f;
  const std::string owner = "cancel-owner-00000001";
  EXPECT_EQ(transport_cancel(*f.state, {owner, 0}).status, 400u);
  EXPECT_EQ(transport_cancel(*f.state, {std::string(15, 'a'), 1}).status, 400u);
  EXPECT_EQ(read_cancel_request(R"({"owner":"x","epoch":-1})").error().status, 422u);
  EXPECT_EQ(read_cancel_request(R"({"owner":"x","epoch":1.5})").error().status, 422u);
  auto first = transport_cancel(*f.state, {owner, 4});
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"s":"ok"})");
  // Repeating a cancel for the same owner and epoch is no error.
  EXPECT_EQ(transport_cancel(*f.state, {owner, 4}).status, 200u);
  // No request of this owner was running, so the cancel itself left the entry: its signal is
  // already fired and nothing uses it. A history request that arrives later with this epoch can
  // thus find the cancel waiting.
  auto entry = transport_reservation_table().entry(owner);
  ASSERT_NE(entry.signal, nullptr);
  EXPECT_TRUE(entry.signal->fired());
  EXPECT_FALSE(entry.in_use);
  // Moves the fixture's clock instead of sleeping. A cancel by another owner follows, after which
  // the first owner's idle entry is gone and its lookup gives a null signal.
  f.clock->advance(std::chrono::seconds(10));
  transport_cancel(*f.state, {"other-owner-000000001", 1});
  EXPECT_EQ(transport_reservation_table().entry(owner).signal, nullptr);  // pruned after 10 s
}

}  // namespace
}  // namespace orv::market_transport
