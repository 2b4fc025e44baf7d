/*
 * Tests the bridges at two levels. The query and merge helpers are called directly with literal
 * inputs; the handlers run either against a recorder, which notes in `calls_` what each one would
 * forward, or through the fixture's routes with a fake router and a fake sidecar behind them. The
 * recorder tests prove the choice of forward, class, admission and limit; the route tests prove
 * what goes over the wire and what comes back. `calls_` is shared by the three recording closures,
 * so it has to be cleared before each case.
 */
#include "backend/market/sidecar_bridges.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/routes/quotes_route_test_fixture.hpp"
#include "platform/http_extract.hpp"
#include "support/run_task.hpp"

namespace orv::market {
namespace {

using nlohmann::json;

// Encoded spaces ("%20" and "+") around a symbol and empty parts after a trailing comma do not
// spoil a list, while one stock among the futures does. "CCFX:" has no contract and "CCFX" no
// separator, so neither counts as a future.
TEST(SidecarBridges, QueryListsOnlyCnFutures) {
  struct Case {
    const char* uri;
    bool expected;
  };
  const Case cases[] = {
      {"/watchlist/quotes?symbols=CCFX:IF2406,%20XSGE:rb2410", true},
      {"/watchlist/quotes?symbols=CCFX:IF2406,+XSGE:rb2410,,", true},
      {"/watchlist/quotes?symbols=future:ccfx:IF2406", true},
      {"/watchlist/quotes?symbols=CCFX:IF2406,SH:600000", false},
      {"/watchlist/quotes?symbols=CCFX:", false},
      {"/watchlist/quotes?symbols=CCFX", false},
      {"/watchlist/quotes?symbols=%20,%20", false},
      {"/watchlist/quotes?symbols=", false},
      {"/watchlist/quotes", false},
      // The last pair decides.
      {"/watchlist/quotes?symbols=SH:600000&symbols=XDCE:m2409", true},
      {"/watchlist/quotes?symbols=XDCE:m2409&symbols=SH:600000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(query_lists_only_cn_futures(c.uri, "symbols"), c.expected) << c.uri;
  // The key has to match as a whole: a `symbols` pair does not answer for `symbol`, even though
  // its value is a mainland future.
  EXPECT_FALSE(query_lists_only_cn_futures("/symbol_order_book?symbols=XDCE:m2409", "symbol"));
}

TEST(SidecarBridges, WatchlistTargetDropsEverySymbolsPairAndReencodes) {
  // `fields` is decoded and encoded again, so "%20" comes back as "+", and the colon of the
  // remaining symbol becomes "%3A". The rebuilt `symbols` pair goes last wherever it stood before.
  EXPECT_EQ(watchlist_sidecar_target("/watchlist/quotes", "fields=last%20price&symbols=HKEX:HSI0,SH:600000",
                                     {"SH:600000"}),
            "/watchlist/quotes?fields=last+price&symbols=SH%3A600000");
  // Both `symbols` pairs are dropped, so "a" of the first one is lost too. The list {"b", "c d"}
  // is joined to "b,c d" before encoding, which turns the comma into "%2C" and the space into "+".
  EXPECT_EQ(watchlist_sidecar_target("/watchlist/quotes", "symbols=a&x=1&symbols=HKEX:HSI0,b", {"b", "c d"}),
            "/watchlist/quotes?x=1&symbols=b%2Cc+d");
}

// Sets no headers, so the merge has only the body to go by when it decides whether a reply is
// JSON.
http::Response sidecar_bridge_test_reply(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(SidecarBridges, MergeTakesQuotesObjectsLaterWins) {
  struct Case {
    const char* name;
    std::string first, second;
    const char* expected;
  };
  // The padding alone fills the limit, so the quotes around it push the body over. The text is
  // valid JSON, which means that only the size check can keep "B" out of the merged result.
  const std::string big = R"({"quotes":{"B":1},"pad":")" + std::string(kWatchlistMergeBodyLimit, 'x') + "\"}";
  const Case cases[] = {
      {"both", R"({"quotes":{"HKEX:HSI0":{"lp":1},"Z":2}})", R"({"s":"ok","quotes":{"A":"\u00e9","Z":3}})",
       R"({"quotes":{"A":"\u00e9","HKEX:HSI0":{"lp":1},"Z":3},"s":"ok"})"},
      {"not json", "not json", R"({"quotes":{"A":1}})", R"({"quotes":{"A":1},"s":"ok"})"},
      {"quotes not an object", R"({"quotes":[1]})", R"([{"quotes":{}}])", R"({"quotes":{},"s":"ok"})"},
      {"over the limit", big, R"({"quotes":{"A":1}})", R"({"quotes":{"A":1},"s":"ok"})"},
      {"escaped key", R"({"quotes":{"a\"b":null}})", "", R"({"quotes":{"a\"b":null},"s":"ok"})"},
  };
  // The first reply is a 500 in every case and its quotes still count where the body is usable,
  // which shows that the status plays no part.
  for (const auto& c : cases)
    EXPECT_EQ(merge_watchlist_quotes(sidecar_bridge_test_reply(500, c.first), sidecar_bridge_test_reply(200, c.second)),
              c.expected)
        << c.name;
}

class SidecarBridgeRoutes : public testing::QuotesRouteTest {
 protected:
  // What a recording forward saw.
  struct Call {
    std::string kind;  // "sidecar", "whole", "router"
    std::string target;
    // Stays -1 for router calls, which carry no class. Whole-request calls record a literal 0,
    // because that operation is not given a class to note.
    int qos_class = -1;
    bool admit = false;
    long long limit_ms = 0;
    std::string body;
    // Lets whole vectors of calls be compared at once. Fields left out of an expected call take
    // their defaults, so the recorder has to store the same values (limit 0, empty body) for
    // whatever does not apply.
    bool operator==(const Call&) const = default;
  };
  // The closures capture the fixture and are coroutines, whose captures live in the closure and
  // not in the coroutine frame. The returned object therefore has to outlive every task started
  // from it; the tests keep it in a local until run_task is done.
  SidecarForwards recorder() {
    SidecarForwards f;
    f.sidecar_get = [this](AppState&, std::string target, FallbackQosClass c, bool admit) -> Task<http::Response> {
      calls_.push_back({"sidecar", target, c, admit, 0, ""});
      co_return sidecar_bridge_test_reply(200, "{}");
    };
    f.whole_request = [this](AppState&, http::Request& req, std::chrono::milliseconds limit) -> Task<http::Response> {
      // Reads the body a second time, after the bridge's own read, so a body that was used up and
      // not put back shows as a wrong text in the comparison.
      auto read = co_await http::read_body_bytes(req);
      std::string body = read ? *read : "<unreadable>";
      calls_.push_back({"whole", req.method + " " + std::string(req.path_and_query()), 0, false, limit.count(), body});
      co_return sidecar_bridge_test_reply(200, "{}");
    };
    f.market_router = [this](AppState&, HkQuoteFetch fetch) -> Task<http::Response> {
      // Joins the parts without encoding, so the expected targets hold plain colons and commas.
      // The encoded form is checked in the mixed watchlist test, at the fake router.
      calls_.push_back({"router", fetch.path + "?" + fetch.query_key + "=" + fetch.query_value, -1, false, 0, ""});
      co_return sidecar_bridge_test_reply(200, "{}");
    };
    return f;
  }
  std::vector<Call> calls_;
};

TEST_F(SidecarBridgeRoutes, EachBridgeChoosesItsForwardClassAndHeader) {
  using Handler = Task<http::Response> (*)(AppState&, std::string, const SidecarForwards&);
  struct Case {
    // A function pointer carries no default arguments, so the call below has to pass `fwd` itself.
    Handler handler;
    const char* uri;
    std::vector<Call> calls;
    const char* header;  // nullptr: none added
  };
  // Sidecar targets are expected byte for byte as the page sent them, "%20" included. Admission is
  // dropped only where all symbols are mainland futures: IF2406 with SH:600000 keeps it, and so
  // does an empty or absent list. Settlement keeps it even for a future. With an empty uri the F10
  // handler falls back to /f10_categories.
  const Case cases[] = {
      {&watchlist_quotes_handler, "/watchlist/quotes", {{"sidecar", "/watchlist/quotes", 4, true}},
       "x-orvanta-watchlist-quotes-engine"},
      {&watchlist_quotes_handler, "/watchlist/quotes?symbols=", {{"sidecar", "/watchlist/quotes?symbols=", 4, true}},
       "x-orvanta-watchlist-quotes-engine"},
      {&watchlist_quotes_handler, "/watchlist/quotes?symbols=CCFX:IF2406,%20XSGE:rb2410",
       {{"sidecar", "/watchlist/quotes?symbols=CCFX:IF2406,%20XSGE:rb2410", 4, false}},
       "x-orvanta-watchlist-quotes-engine"},
      {&watchlist_quotes_handler, "/watchlist/quotes?symbols=CCFX:IF2406,SH:600000",
       {{"sidecar", "/watchlist/quotes?symbols=CCFX:IF2406,SH:600000", 4, true}},
       "x-orvanta-watchlist-quotes-engine"},
      {&watchlist_quotes_handler, "/watchlist/quotes?symbols=HKEX:HSI0,hkex.mhil8",
       {{"router", "udf/watchlist/quotes?symbols=HKEX:HSI0,hkex.mhil8"}}, nullptr},
      {&futures_details_handler, "/symbol_order_book?symbol=FUTURE:HKEX:MHI0",
       {{"router", "futures/details?symbol=FUTURE:HKEX:MHI0"}}, nullptr},
      {&futures_details_handler, "/symbol_order_book", {{"sidecar", "/symbol_order_book", 3, true}},
       "x-orvanta-order-book-engine"},
      {&futures_details_handler, "/symbol_order_book?symbol=XSGE:rb2410",
       {{"sidecar", "/symbol_order_book?symbol=XSGE:rb2410", 3, false}}, "x-orvanta-order-book-engine"},
      {&futures_settlement_handler, "/futures_settlement?symbol=XSGE:rb2410",
       {{"sidecar", "/futures_settlement?symbol=XSGE:rb2410", 3, true}}, nullptr},
      {&f10_bridge_handler, "/stock_adjustment?symbol=SZ:000001",
       {{"sidecar", "/stock_adjustment?symbol=SZ:000001", 2, true}}, "x-orvanta-f10-engine"},
      {&f10_bridge_handler, "", {{"sidecar", "/f10_categories", 2, true}}, "x-orvanta-f10-engine"},
      {&symbol_pine_metadata_handler, "/symbol_pine_metadata?symbol=SH:600000",
       {{"sidecar", "/symbol_pine_metadata?symbol=SH:600000", 2, true}}, "x-orvanta-symbol-pine-metadata-engine"},
      {&symbol_fundamentals_handler, "", {{"sidecar", "/symbol_fundamentals", 2, true}},
       "x-orvanta-symbol-fundamentals-engine"},
  };
  const SidecarForwards fwd = recorder();
  for (const auto& c : cases) {
    calls_.clear();
    http::Response reply = test::run_task([&] { return c.handler(*state_, c.uri, fwd); });
    EXPECT_EQ(calls_, c.calls) << c.uri;
    const std::string* engine = nullptr;
    // Looks for all the engine headers and not just the expected one, so a header set by the wrong
    // bridge fails too. Where none is expected the comparison is with "", which no header name
    // equals.
    for (const char* h : {"x-orvanta-watchlist-quotes-engine", "x-orvanta-order-book-engine", "x-orvanta-f10-engine",
                          "x-orvanta-symbol-pine-metadata-engine", "x-orvanta-symbol-fundamentals-engine"}) {
      if (const std::string* v = reply.headers.find(h)) {
        EXPECT_EQ(c.header ? std::string(c.header) : "", h) << c.uri;
        engine = v;
      }
    }
    if (c.header) {
      // Has to be an ASSERT, since the next check dereferences the pointer.
      ASSERT_NE(engine, nullptr) << c.uri;
      EXPECT_EQ(*engine, std::string(c.header) == "x-orvanta-watchlist-quotes-engine" ? "python-pytdx-batch"
                                                                                       : "python-pytdx-sidecar");
    } else {
      EXPECT_EQ(engine, nullptr) << c.uri;
    }
  }
}

TEST_F(SidecarBridgeRoutes, WholeRequestBridgesHandOverTheirLimitsAndBody) {
  using Handler = Task<http::Response> (*)(AppState&, http::Request&, const SidecarForwards&);
  struct Case {
    Handler handler;
    const char* method;
    const char* target;
    long long limit_ms;
    const char* header;
    const char* engine;
  };
  // The 20000 ms of news and wave is the fallback's limit written out, so a change of that default
  // shows up here; only strategy has 35000 ms.
  const Case cases[] = {
      {&news_bridge_handler, "GET", "/news/market?page=2", 20000, "x-orvanta-news-engine", "python-news-sidecar-proxy"},
      {&wave_bridge_handler, "POST", "/waves/batches", 20000, "x-orvanta-wave-engine", "python-wave-bridge"},
      {&strategy_bridge_handler, "DELETE", "/signals/batches/b-1", 35000, "x-orvanta-strategy-engine",
       "python-strategy-bridge"},
  };
  const SidecarForwards fwd = recorder();
  for (const auto& c : cases) {
    calls_.clear();
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    // GET and DELETE get a body as well, which shows that it is handed on whatever the method.
    req.body = http::buffered_body(R"({"id":"b-1"})");
    http::Response reply = test::run_task([&] { return c.handler(*state_, req, fwd); });
    // Stops the test before `calls_[0]` is read from an empty vector.
    ASSERT_EQ(calls_.size(), 1u) << c.target;
    EXPECT_EQ(calls_[0].target, std::string(c.method) + " " + c.target);
    EXPECT_EQ(calls_[0].limit_ms, c.limit_ms) << c.target;
    EXPECT_EQ(calls_[0].body, R"({"id":"b-1"})");
    ASSERT_NE(reply.headers.find(c.header), nullptr) << c.target;
    EXPECT_EQ(*reply.headers.find(c.header), c.engine);
  }
  // A body over the route's limit is refused by the body reader: nothing
  // forwarded, no engine header.
  calls_.clear();
  http::Request req;
  req.method = "POST";
  req.target = "/signals/batches";
  // Four bytes are allowed and five are sent, the smallest body that goes over.
  req.body_limit = 4;
  req.body = http::buffered_body("12345");
  http::Response reply = test::run_task([&] { return strategy_bridge_handler(*state_, req, fwd); });
  EXPECT_EQ(reply.status, 413u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(reply.headers.find("x-orvanta-strategy-engine"), nullptr);
}

TEST_F(SidecarBridgeRoutes, MixedWatchlistMergesRouterAndSidecarQuotes) {
  sign_in();
  on_router([](const FakeRequest&) {
    return FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"quotes":{"HKEX:HSI0":{"lp":20000}}})"};
  });
  on_sidecar([](const FakeRequest& r) {
    // Answers the health path apart from the rest, so that a probe does not receive a quotes body.
    if (r.target == "/health") return FakeReply{200, "", {}, "ok"};
    // Sends an engine header of its own, so its absence from the final reply proves that the merge
    // builds a new reply and does not copy a leg's headers.
    return FakeReply{200, "", {{"Content-Type", "application/json"}, {"x-orvanta-watchlist-quotes-engine", "x"}},
                     R"({"quotes":{"SH:600000":{"lp":10.5}},"s":"ok"})"};
  });
  auto r = get("/watchlist/quotes?symbols=HKEX:HSI0,SH:600000&fields=last%20price");
  ASSERT_EQ(r.status, 200) << r.body;
  // The router's reply has no "s" member; the merged body gets its "ok" all the same.
  EXPECT_EQ(r.body, R"({"quotes":{"HKEX:HSI0":{"lp":20000},"SH:600000":{"lp":10.5}},"s":"ok"})");
  EXPECT_EQ(r.header("x-orvanta-watchlist-quotes-engine"), nullptr);
  auto side = sidecar_requests();
  ASSERT_EQ(side.size(), 1u);
  // The HK symbol is gone and `fields` has moved in front, because the mixed case rebuilds the
  // query and does not pass it on raw.
  EXPECT_EQ(side[0].target, "/watchlist/quotes?fields=last+price&symbols=SH%3A600000");
  auto routed = router_.requests();
  ASSERT_EQ(routed.size(), 1u);
  // The router is asked for the HK symbol alone; the page's `fields` pair is not sent to it.
  EXPECT_EQ(routed[0].target, "/v1/market/udf/watchlist/quotes?symbols=HKEX%3AHSI0");
  EXPECT_EQ(routed[0].header("Authorization"), "Bearer router-token");
}

TEST_F(SidecarBridgeRoutes, SidecarDownAnswers502WithTheEngineHeader) {
  sign_in();
  on_router([](const FakeRequest&) {
    return FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"quotes":{"HKEX:HSI0":{"lp":1}}})"};
  });
  // Fails on every path, health included, so none of the requests below can get a usable answer
  // from the sidecar.
  on_sidecar([](const FakeRequest&) { return FakeReply{503, "", {}, "down"}; });
  struct Case {
    const char* target;
    const char* header;  // nullptr: none
    const char* engine;
  };
  const Case cases[] = {
      {"/watchlist/quotes?symbols=SH:600000", "x-orvanta-watchlist-quotes-engine", "python-pytdx-batch"},
      {"/symbol_order_book?symbol=SH:600000", "x-orvanta-order-book-engine", "python-pytdx-sidecar"},
      {"/futures_settlement?symbol=XSGE:rb2410", nullptr, nullptr},
      {"/f10_content?symbol=SH:600000", "x-orvanta-f10-engine", "python-pytdx-sidecar"},
      {"/symbol_pine_metadata", "x-orvanta-symbol-pine-metadata-engine", "python-pytdx-sidecar"},
      {"/symbol_fundamentals", "x-orvanta-symbol-fundamentals-engine", "python-pytdx-sidecar"},
      {"/news/symbol?symbol=SH:600000", "x-orvanta-news-engine", "python-news-sidecar-proxy"},
      {"/waves/batches/w1", "x-orvanta-wave-engine", "python-wave-bridge"},
      {"/signals/batches/b1", "x-orvanta-strategy-engine", "python-strategy-bridge"},
  };
  // The engine header is expected on the 502 as well, since a bridge sets it on whatever the
  // forward returns. Settlement has none to check.
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 502) << c.target;
    EXPECT_EQ(r.body, "python fallback unavailable") << c.target;
    ASSERT_NE(r.header("x-orvanta-proxy-error"), nullptr) << c.target;
    if (c.header) {
      ASSERT_NE(r.header(c.header), nullptr) << c.target;
      EXPECT_EQ(*r.header(c.header), c.engine);
    }
  }
  // Settlement shares class 3 with the order book but must not take over its header.
  EXPECT_EQ(get("/futures_settlement").header("x-orvanta-order-book-engine"), nullptr);
  // A mixed watchlist still answers, with the HK quotes alone.
  auto mixed = get("/watchlist/quotes?symbols=HKEX:HSI0,SH:600000");
  // The failed leg's body is plain text and not JSON, so it adds no quotes, and its 502 does not
  // reach the page.
  EXPECT_EQ(mixed.status, 200);
  EXPECT_EQ(mixed.body, R"({"quotes":{"HKEX:HSI0":{"lp":1}},"s":"ok"})");
}

TEST_F(SidecarBridgeRoutes, ForwardsReachTheSidecarAsSent) {
  // Both symbols are mainland futures, so this request skips admission and has to carry the marker
  // checked below.
  auto futures = get("/watchlist/quotes?symbols=CCFX:IF2406,%20XSGE:rb2410");
  EXPECT_EQ(futures.status, 200);
  ASSERT_NE(futures.header("x-orvanta-pytdx-qos-state"), nullptr);
  EXPECT_EQ(*futures.header("x-orvanta-pytdx-qos-state"), "futures-source");
  ASSERT_NE(futures.header("x-orvanta-watchlist-quotes-engine"), nullptr);
  // A stock goes through admission: the marker is missing and the reply names the class instead,
  // here "background" for class 3.
  auto admitted = get("/symbol_order_book?symbol=SH:600000");
  EXPECT_EQ(admitted.header("x-orvanta-pytdx-qos-state"), nullptr);
  ASSERT_NE(admitted.header("x-orvanta-pytdx-qos"), nullptr);
  EXPECT_EQ(*admitted.header("x-orvanta-pytdx-qos"), "background");

  // The query, the X-Page header and the body are each checked again at the sidecar, since a
  // whole-request bridge has to keep all three.
  auto wave = send("POST", "/waves/batches?x=1", {{"Content-Type", "application/json"}, {"X-Page", "p1"}},
                   R"({"name":"w"})");
  EXPECT_EQ(wave.status, 200);
  ASSERT_NE(wave.header("x-orvanta-wave-engine"), nullptr);
  EXPECT_EQ(*wave.header("x-orvanta-wave-engine"), "python-wave-bridge");
  // The forward's own header stays beside the one that the bridge adds.
  ASSERT_NE(wave.header("x-orvanta-proxy-engine"), nullptr);
  EXPECT_EQ(*wave.header("x-orvanta-proxy-engine"), "python-fallback");

  auto side = sidecar_requests();
  // The three requests were sent one after another, so the indexes below follow the order of the
  // calls above.
  ASSERT_EQ(side.size(), 3u);
  EXPECT_EQ(side[0].target, "/watchlist/quotes?symbols=CCFX:IF2406,%20XSGE:rb2410");
  EXPECT_EQ(side[1].target, "/symbol_order_book?symbol=SH:600000");
  EXPECT_EQ(side[2].method, "POST");
  EXPECT_EQ(side[2].target, "/waves/batches?x=1");
  EXPECT_EQ(side[2].header("X-Page"), "p1");
  EXPECT_EQ(side[2].body, R"({"name":"w"})");
}

}  // namespace
}  // namespace orv::market
