#include "backend/market/hk_quote_fetch.hpp"

#include <gtest/gtest.h>

#include "backend/routes/quotes_route_test_fixture.hpp"

namespace orv::market {
namespace {

class HkQuoteFetchTest : public testing::QuotesRouteTest {
 protected:
  http::Response fetch(std::string value = "HKEX:HSI0,HKEX:MHI0") {
    http::Response out;
    auto r = server_.runtime().block_on([&]() -> Task<Result<void>> {
      HkQuoteFetch request{"udf/quotes", "symbols", value};
      out = co_await hk_quote_fetch(*state_, std::move(request));
      co_return Result<void>{};
    }());
    EXPECT_TRUE(r.has_value());
    return out;
  }
};

TEST(HkQuoteUrl, TrailingSlashesAndFormEncoding) {
  EXPECT_EQ(hk_quote_url("https://router.example///", {"udf/quotes", "symbols", "HKEX:HSI0,HKEX:MHI0"}),
            "https://router.example/v1/market/udf/quotes?symbols=HKEX%3AHSI0%2CHKEX%3AMHI0");
  EXPECT_EQ(hk_quote_url("http://h", {"futures/details", "symbol", "a b&c"}),
            "http://h/v1/market/futures/details?symbol=a+b%26c");
}

TEST_F(HkQuoteFetchTest, SignedOutMakesNoRouterRequest) {
  http::Response r = fetch();
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, R"({"code":"account_login_required","s":"error"})");
  EXPECT_TRUE(router_.requests().empty());
}

TEST_F(HkQuoteFetchTest, RouterAnswersPassOrBecomeCodes) {
  sign_in("secret-bearer");
  const std::string two_mib(kHkQuoteBodyLimit - 2, ' ');
  struct Case {
    int status;
    std::string body;
    unsigned want_status;
    std::string want_body;   // "" : the router's body
    const char* stderr_line;  // nullptr: nothing
  };
  const Case cases[] = {
      {200, R"({"d":[],"s":"ok"})", 200, "", nullptr},
      {404, R"({"s":"error","errmsg":"no such"})", 404, "", "hk_quote.response_failed path=udf/quotes status=404 Not Found\n"},
      {500, R"({"s":"error"})", 500, "", "hk_quote.response_failed path=udf/quotes status=500 Internal Server Error\n"},
      {299, R"([1])", 299, "", nullptr},
      {200, "<html>busy</html>", 502, R"({"code":"hk_quote_response_invalid_json","s":"error"})", nullptr},
      {200, "[" + two_mib + "]", 200, "", nullptr},  // exactly 2 MiB
      {200, "[" + two_mib + " ]", 502, R"({"code":"hk_quote_response_too_large","s":"error"})", nullptr},
  };
  for (const auto& c : cases) {
    on_router([&](const test::FakeRequest&) { return test::FakeReply{c.status, "", {}, c.body}; });
    ::testing::internal::CaptureStderr();
    http::Response r = fetch();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.want_status) << c.status << " " << c.body.size();
    if (c.want_body.empty()) {
      EXPECT_TRUE(r.body == c.body) << c.status << " " << c.body.size();
      EXPECT_EQ(*r.headers.find("content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body, c.want_body);
    }
    EXPECT_EQ(err, c.stderr_line ? c.stderr_line : "") << c.status;
    EXPECT_EQ(err.find("secret-bearer"), std::string::npos);
    EXPECT_EQ(r.body.find("secret-bearer"), std::string::npos);
  }
  auto requests = router_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  // The base has trailing slashes: exactly one separates it from the path.
  EXPECT_EQ(requests[0].target, "/v1/market/udf/quotes?symbols=HKEX%3AHSI0%2CHKEX%3AMHI0");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-bearer");
}

TEST_F(HkQuoteFetchTest, TransportAndReadFailures) {
  sign_in();
  // The body breaks off after the head: a read failure.
  on_router([](const test::FakeRequest&) {
    test::FakeReply reply{200, "", {}, R"({"d":[1,2,3,4,5,6,7,8,9]})"};
    reply.truncate_body_at = 5;
    return reply;
  });
  EXPECT_EQ(fetch().body, R"({"code":"hk_quote_response_read_failed","s":"error"})");
  // Nothing listens: a transport failure with its line.
  state_->endpoints.data_api = "http://127.0.0.1:1";
  ::testing::internal::CaptureStderr();
  http::Response r = fetch();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hk_quote.transport_failed path=udf/quotes\n");
  EXPECT_EQ(r.status, 502u);
  EXPECT_EQ(r.body, R"({"code":"hk_quote_network_failed","s":"error"})");
}

}  // namespace
}  // namespace orv::market
