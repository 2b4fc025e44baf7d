/*
 * Checks the instrument id rule, the URL builders, the stream ticket reader and the search,
 * symbols and capabilities routes of the local API. The route tests share one pattern: sign_in
 * where an account is needed, on_router to set what the fake router answers, api to send a local
 * request, then a look at the reply and at what the router recorded. Both ends are compared as
 * exact text, so parameter order, escaping and JSON member order are part of what is pinned down.
 */
#include "backend/market/market_router_bridges.hpp"

#include <gtest/gtest.h>

#include "backend/routes/quotes_route_test_fixture.hpp"

namespace orv::market {
namespace {

TEST(MarketRouterBridges, ValidInstrumentId) {
  struct Case {
    std::string id;
    bool valid;
  };
  // An accepted id has exactly two colons, printable ASCII only, no blank at either end, none of
  // `/`, `?` and `#`, and at most 128 bytes. The parts may be empty, as "::x" shows. The last two
  // rows sit on the length edge: 4 bytes of prefix plus 124 make 128, plus 125 make 129.
  const Case cases[] = {
      {"equity:SH:600000", true},
      {"::x", true},
      {"a:b c:d", true},  // an inner blank is allowed
      {"equity:SH", false},
      {"a:b:c:d", false},
      {"ab", false},
      {" a:b:c", false},
      {"a:b:c ", false},
      {"a:b:c/d", false},
      {"a:b:c?x", false},
      {"a:b:c#x", false},
      {"a:b:\tc", false},
      {"a:b:c\x7f", false},
      {"a:b:\xc3\xa9", false},
      {"a:b:" + std::string(124, 'x'), true},  // 128 bytes
      {"a:b:" + std::string(125, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_instrument_id(c.id), c.valid) << c.id;
}

TEST(MarketRouterBridges, EndpointUrls) {
  // All trailing slashes of the base are dropped before the path is added, so two of them leave no
  // empty path segment.
  EXPECT_EQ(*market_router_udf_url("https://router.example//", "search"), "https://router.example/v1/market/udf/search");
  EXPECT_FALSE(market_router_udf_url("", "search").has_value());
  EXPECT_FALSE(market_router_udf_url("not a url", "symbols").has_value());
  // The id becomes a path segment here: the blank turns into %20 while the colons stay as they
  // are.
  EXPECT_EQ(*market_capabilities_url("https://r.example/", "future:CME:ES 1"),
            "https://r.example/v1/market/capabilities/future:CME:ES%201");
  EXPECT_FALSE(market_capabilities_url("", "a:b:c").has_value());
  // The bearer token goes only to an https base or one on this machine.
  EXPECT_FALSE(market_router_udf_url("http://router.example", "search").has_value());
  EXPECT_FALSE(market_capabilities_url("http://router.example/", "a:b:c").has_value());
  // Plain http is accepted for a loopback address and for the name localhost, with or without a
  // port and a trailing slash in the base.
  EXPECT_EQ(*market_router_udf_url("http://127.0.0.1:9/", "symbols"), "http://127.0.0.1:9/v1/market/udf/symbols");
  EXPECT_EQ(*market_capabilities_url("http://localhost:9", "a:b:c"), "http://localhost:9/v1/market/capabilities/a:b:c");
}

// Adds to the shared quotes fixture the helpers that the route tests below use to send a request,
// build a router answer and read back what the router was asked.
class MarketRouterBridgeRoutes : public testing::QuotesRouteTest {
 protected:
  // Puts the local auth header on every request, so the statuses seen in these tests come from the
  // route's own checks and not from a lacking header.
  test::HttpReply api(const std::string& target) { return get(target, {{"x-ov-local-auth", "token"}}); }
  static FakeReply json_reply(int status, std::string body) {
    return FakeReply{status, "", {{"Content-Type", "application/json"}}, std::move(body)};
  }
  std::string last_router_target() const {
    auto r = router_.requests();
    return r.empty() ? "<none>" : r.back().target;
  }
};

TEST_F(MarketRouterBridgeRoutes, SearchClampsAndPassesItsPairs) {
  // Without a signed-in account the routes answer 401 and the router would see nothing, as the
  // refusal test below shows.
  sign_in();
  on_router([](const FakeRequest&) { return json_reply(200, R"([{"symbol":"ES"}])"); });
  struct Case {
    const char* query;
    const char* sent;
  };
  // Limit defaults to 30 and is held to 1..100, start defaults to 0 and is held to 0..100000:
  // limit=0&start=250000 is sent as 1 and 100000. The pairs query, limit and start are sent in
  // that order even when empty or absent; the optional ones follow only when not empty, and
  // new_products only for the value "1". A no-break space (%C2%A0) is neither trimmed nor refused.
  const Case cases[] = {
      {"", "query=&limit=30&start=0"},
      {"?limit=0&start=250000", "query=&limit=1&start=100000"},
      {"?limit=1000", "query=&limit=100&start=0"},
      {"?limit=%2B7", "query=&limit=7&start=0"},
      {"?query=a%20b&exchange=&type=futures&contract_group=night&new_products=1",
       "query=a+b&limit=30&start=0&type=futures&contract_group=night&new_products=1"},
      {"?new_products=true&contract_group=", "query=&limit=30&start=0"},
      {"?query=%C2%A0x", "query=%C2%A0x&limit=30&start=0"},
      {"?query=", "query=&limit=30&start=0"},
  };
  for (const auto& c : cases) {
    // Each query carries its own question mark, so the empty case asks for the bare path.
    auto r = api(std::string("/api/market/search") + c.query);
    EXPECT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(r.body, R"([{"symbol":"ES"}])");
    EXPECT_EQ(last_router_target(), std::string("/v1/market/udf/search?") + c.sent) << c.query;
  }
  EXPECT_EQ(router_.requests().back().header("Authorization"), "Bearer router-token");
  // 128 bytes pass (42 three-byte characters and two letters), 129 do not.
  std::string chinese;
  // The limit counts decoded UTF-8 bytes, not characters or escaped text: the accepted query has
  // 44 characters and 380 bytes of escapes and letters, yet counts as 128.
  for (int i = 0; i < 42; ++i) chinese += "%E4%B8%AD";
  EXPECT_EQ(api("/api/market/search?query=" + chinese + "ab").status, 200);
  EXPECT_EQ(api("/api/market/search?query=" + chinese + "%E4%B8%AD").status, 400);
}

// There is no sign_in here, so each 400 also proves that the query was judged before the account.
TEST_F(MarketRouterBridgeRoutes, SearchRefusalsComeInOrderBeforeTheRouter) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // The row with both a tab and a wrong contract_group gets the query error, which fixes the order
  // of the two checks. %C2%85 is a control character of two bytes, so looking for single bytes
  // below 0x20 would not find it. A negative limit is a parse error in plain text, unlike a limit
  // that is merely out of range, which is clamped.
  const Case cases[] = {
      {"/api/market/search?query=a%09b", 400, R"({"code":"invalid_search_query","s":"error"})"},
      {"/api/market/search?query=a%7F", 400, R"({"code":"invalid_search_query","s":"error"})"},
      {"/api/market/search?query=%C2%85", 400, R"({"code":"invalid_search_query","s":"error"})"},
      {"/api/market/search?query=%09&contract_group=Dominant", 400, R"({"code":"invalid_search_query","s":"error"})"},
      {"/api/market/search?contract_group=Dominant", 400, R"({"code":"invalid_contract_group","s":"error"})"},
      {"/api/market/search?limit=-1", 400, "Failed to deserialize query string: invalid digit found in string"},
      {"/api/market/search?start=1&start=2", 400, "Failed to deserialize query string: duplicate field `start`"},
      {"/api/market/symbols", 400, "Failed to deserialize query string: missing field `symbol`"},
      {"/api/market/symbols?symbol=equity:SH", 400, R"({"code":"invalid_instrument_id","s":"error"})"},
      {"/api/market/capabilities?instrument_id=a:b:c/d", 400, R"({"code":"invalid_instrument_id","s":"error"})"},
      // Signed out: the account error after the query checks.
      {"/api/market/search", 401, R"({"code":"account_login_required","s":"error"})"},
      {"/api/market/symbols?symbol=equity:SH:600000", 401, R"({"code":"account_login_required","s":"error"})"},
      {"/api/market/capabilities?instrument_id=equity:SH:600000", 401,
       R"({"code":"account_login_required","s":"error"})"},
  };
  for (const auto& c : cases) {
    auto r = api(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Checked once after the whole table: not one of the refused requests reached the router.
  EXPECT_TRUE(router_.requests().empty());
}

// A router answer is judged by its status, its size and the JSON kind the route expects; what
// fails is replaced by a 502 with the route's own code.
TEST_F(MarketRouterBridgeRoutes, RouterAnswersAreCheckedPerRoute) {
  sign_in();
  struct Case {
    const char* target;
    FakeReply answer;
    int status;
    const char* body;
  };
  // The JSON around the filler takes 8 bytes, 6 before it and 2 after it, so the whole body is
  // exactly as long as the limit.
  const std::string exact = R"({"a":")" + std::string(kMarketBridgeBodyLimit - 8, 'x') + "\"}";
  // Only the header announces a body one byte over the limit; the body itself is empty, so the
  // refusal must come from the declared length.
  FakeReply declared_large = json_reply(200, "");
  declared_large.headers.push_back({"Content-Length", std::to_string(kMarketBridgeBodyLimit + 1)});
  declared_large.close_after = true;
  // A chunked answer declares no length, so its excess of 8 bytes shows only while the body is
  // read. That is why capabilities reports a read failure here and "too large" for the declared
  // case.
  FakeReply long_chunked = json_reply(200, R"({"a":")" + std::string(kMarketBridgeBodyLimit, 'x') + "\"}");
  long_chunked.chunked = true;
  // With status 200, search needs an array and the other two routes need an object; an error
  // status passes with its own body, so the same route accepts an object under 404. The body is
  // written anew from the parsed value, which is why the outer blanks of the symbols answer are
  // gone.
  const Case cases[] = {
      {"/api/market/search", json_reply(200, R"({"s":"ok"})"), 502, R"({"code":"market_search_invalid_json","s":"error"})"},
      {"/api/market/search", json_reply(404, R"({"s":"no_data"})"), 404, R"({"s":"no_data"})"},
      {"/api/market/search", json_reply(500, "[1]"), 500, "[1]"},
      {"/api/market/search", json_reply(200, "\"text\""), 502, R"({"code":"market_search_invalid_json","s":"error"})"},
      {"/api/market/search", json_reply(200, "[1] x"), 502, R"({"code":"market_search_invalid_json","s":"error"})"},
      {"/api/market/search", declared_large, 502, R"({"code":"market_search_invalid_json","s":"error"})"},
      {"/api/market/symbols?symbol=equity:SH:600000", json_reply(404, R"({"s":"error"})"), 404, R"({"s":"error"})"},
      {"/api/market/symbols?symbol=equity:SH:600000", json_reply(200, " {\"name\":\"x\"}\n"), 200,
       R"({"name":"x"})"},
      {"/api/market/symbols?symbol=equity:SH:600000", json_reply(200, "[]"), 502,
       R"({"code":"market_symbols_invalid_json","s":"error"})"},
      {"/api/market/capabilities?instrument_id=a:b:c", json_reply(204, ""), 502,
       R"({"code":"market_bridge_invalid_json","s":"error"})"},
      {"/api/market/capabilities?instrument_id=a:b:c", json_reply(200, "[]"), 502,
       R"({"code":"market_bridge_invalid_json","s":"error"})"},
      {"/api/market/capabilities?instrument_id=a:b:c", declared_large, 502,
       R"({"code":"market_bridge_response_too_large","s":"error"})"},
      {"/api/market/capabilities?instrument_id=a:b:c", long_chunked, 502,
       R"({"code":"market_bridge_response_read_failed","s":"error"})"},
      {"/api/market/capabilities?instrument_id=a:b:c", json_reply(409, R"({"s":"error"})"), 409, R"({"s":"error"})"},
  };
  for (const auto& c : cases) {
    // The answer is replaced in each round before the request is sent. The lambda refers to the
    // current case, which outlives the api call below.
    on_router([&](const FakeRequest&) { return c.answer; });
    auto r = api(c.target);
    // Cut to 40 bytes because one of the answers is longer than the body limit and would flood the
    // failure message.
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.answer.body.substr(0, 40);
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  on_router([&](const FakeRequest&) { return json_reply(200, exact); });
  auto at_limit = api("/api/market/capabilities?instrument_id=a:b:c");
  EXPECT_EQ(at_limit.status, 200);
  // The limit is inclusive: a body of exactly that size passes whole.
  EXPECT_EQ(at_limit.body.size(), kMarketBridgeBodyLimit);
}

// A redirect is the router's own answer, passed on like any other status; the
// place it names (here plain http) is never asked.
TEST_F(MarketRouterBridgeRoutes, ARouterRedirectIsTheRoutersAnswer) {
  sign_in();
  // Answers 200 with a body of its own, so a followed redirect would change both the status and
  // the body seen below.
  test::FakeHttpServer elsewhere([](const FakeRequest&) { return json_reply(200, R"({"name":"elsewhere"})"); });
  on_router([location = elsewhere.base_url() + "/moved"](const FakeRequest&) {
    FakeReply moved = json_reply(302, R"({"s":"moved"})");
    moved.headers.push_back({"Location", location});
    return moved;
  });
  for (const char* target :
       {"/api/market/symbols?symbol=equity:SH:600000", "/api/market/capabilities?instrument_id=a:b:c"}) {
    auto r = api(target);
    EXPECT_EQ(r.status, 302) << target;
    EXPECT_EQ(r.body, R"({"s":"moved"})") << target;
  }
  // Shows directly that the second server was not contacted, whatever the replies contained.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(MarketRouterBridgeRoutes, CapabilitiesAndSymbolsTargets) {
  sign_in();
  on_router([](const FakeRequest&) { return json_reply(200, R"({"ok":true})"); });
  EXPECT_EQ(api("/api/market/capabilities?instrument_id=future:CME:ES%201").status, 200);
  // The same id is escaped in two ways: as a path segment it keeps its colons and %20, while as a
  // query value below it is form-encoded, with %3A for the colon and + for the blank.
  EXPECT_EQ(last_router_target(), "/v1/market/capabilities/future:CME:ES%201");
  EXPECT_EQ(api("/api/market/symbols?symbol=future:CME:ES%201").status, 200);
  EXPECT_EQ(last_router_target(), "/v1/market/udf/symbols?symbol=future%3ACME%3AES+1");
}

TEST_F(MarketRouterBridgeRoutes, UnusableEndpointAndUnreachableRouter) {
  sign_in();
  // An empty base gives no URL. The three routes share the error code for this, but symbols
  // answers 502 and capabilities 400.
  state_->endpoints.data_api = "";
  EXPECT_EQ(api("/api/market/search").body, R"({"code":"market_data_endpoint_invalid","s":"error"})");
  EXPECT_EQ(api("/api/market/symbols?symbol=a:b:c").status, 502);
  auto caps = api("/api/market/capabilities?instrument_id=a:b:c");
  EXPECT_EQ(caps.status, 400);
  EXPECT_EQ(caps.body, R"({"code":"market_data_endpoint_invalid","s":"error"})");
  // A loopback base passes the http rule, so the request gets as far as the connection, which is
  // expected to fail on this port.
  state_->endpoints.data_api = "http://127.0.0.1:1";
  struct Case {
    const char* target;
    const char* code;
  };
  const Case cases[] = {{"/api/market/search", "market_search_network_failed"},
                        {"/api/market/symbols?symbol=a:b:c", "market_symbols_network_failed"},
                        {"/api/market/capabilities?instrument_id=a:b:c", "market_capabilities_network_failed"}};
  for (const auto& c : cases) {
    auto r = api(c.target);
    EXPECT_EQ(r.status, 502) << c.target;
    EXPECT_EQ(r.body, std::string(R"({"code":")") + c.code + R"(","s":"error"})");
  }
}

TEST(MarketRouterBridges, StreamTicketStepRunsOnlyOnSuccessObjects) {
  int seen = 0;
  // Adds 1 for an object and 100 for anything else, so the final sum of 1 means one single call,
  // made with an object.
  StreamTicketStep step = [&](cme::JsonRef object) { seen += object.is_object() ? 1 : 100; };
  auto answer = [](int status, std::string body) {
    MarketBridgeAnswer a;
    // Both flags mark the transfer as finished, leaving the status and the body as the only things
    // that differ between the cases.
    a.completed = a.body_complete = true;
    a.status = status;
    a.body = std::move(body);
    return a;
  };
  EXPECT_EQ(read_stream_ticket_reply(answer(200, R"({"ticket":"t"})"), &step).status, 200u);
  EXPECT_EQ(read_stream_ticket_reply(answer(401, R"({"s":"error"})"), &step).status, 401u);
  // A number outside the HTTP status range cannot be passed on to the page and becomes 502,
  // whereas the 401 above is kept.
  EXPECT_EQ(read_stream_ticket_reply(answer(1000, R"({"s":"error"})"), &step).status, 502u);
  EXPECT_EQ(read_stream_ticket_reply(answer(200, "[]"), &step).status, 502u);
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace orv::market
