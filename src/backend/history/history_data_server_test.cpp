/*
 * Checks the data-service helpers in two layers. The plain tests run tables of inputs through the
 * URL, timeout, status-text and signing-answer functions without any network. The DataServerFetch
 * tests run the coroutines against the fixture's local server, registering a reply first and then
 * inspecting the result and the recorded request target. Environment overrides live in a scope, so
 * they have to be created before the call whose setting they change.
 */
#include "backend/history/history_data_server.hpp"

#include <gtest/gtest.h>

#include "backend/core/http_client.hpp"
#include "backend/history/history_package_test_fixture.hpp"
#include "platform/environment.hpp"
#include "support/compressed_reply.hpp"

namespace orv::history {
namespace {

// The three cases cover an unset token with surplus slashes on both sides, a token that needs
// escaping on a path that already has a query, and an empty token on an absolute URL. The last
// shows that the base is then ignored and that "token=" is still added.
TEST(DataServerRequests, UrlsCarryTheToken) {
  struct Case {
    std::optional<std::string> token;
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {std::nullopt, "https://data.example///", "///a/b", "https://data.example/a/b?token=blue-hatch"},
      {"a b&c", "https://data.example/", "/manifest/symbol?symbol=600000",
       "https://data.example/manifest/symbol?symbol=600000&token=a%20b%26c"},
      {"", "https://unused", "http://other/x?y=1", "http://other/x?y=1&token="},
  };
  for (const Case& c : cases) {
    env::ScopedOverride setting(env::Values{{"ORV_DATA_SERVER_TOKEN", c.token}});
    EXPECT_EQ(data_server_url(c.base, c.path), c.url);
  }
}

// Covers each way to the 5-second fallback: unset, empty, a lone plus, letters, a minus sign and a
// number beyond 64 bits. The two accepted forms are "0", raised to 1, and "+12".
TEST(DataServerRequests, TimeoutSetting) {
  struct Case {
    std::optional<std::string> text;
    int seconds;
  } cases[] = {{std::nullopt, 5}, {"", 5}, {"+", 5}, {"abc", 5}, {"-3", 5}, {"0", 1}, {"+12", 12},
               {"99999999999999999999999", 5}};
  for (const Case& c : cases) {
    env::ScopedOverride setting(env::Values{{"ORV_DATA_SERVER_TIMEOUT", c.text}});
    EXPECT_EQ(data_server_timeout().count(), c.seconds) << c.text.value_or("(unset)");
  }
}

// 499 has no phrase in the table and so proves that no stray space is left inside the parentheses.
// The input URL carries a query in every case, and the expected text ends before it.
TEST(DataServerRequests, StatusFailuresNameTheUrlWithoutItsQuery) {
  struct Case {
    unsigned status;
    const char* text;
  } cases[] = {
      {404, "server_package_http_status: HTTP status client error (404 Not Found) for url (https://d/x)"},
      {503, "server_package_http_status: HTTP status server error (503 Service Unavailable) for url (https://d/x)"},
      {499, "server_package_http_status: HTTP status client error (499) for url (https://d/x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(data_server_status_failure(c.status, "https://d/x?token=secret"), c.text);
}

// Pins the order of choice and the refusals: a blank `download_url` gives way to `url`, a filled
// one wins and keeps its spaces, and unknown members are ignored. Null, a number, a repeated
// field, trailing text and a top-level array are all JSON failures and not a missing URL.
TEST(DataServerRequests, SigningAnswers) {
  struct Case {
    const char* body;
    const char* url;    // the chosen URL, or nullptr for a failure
    const char* error;  // prefix of the failure text
  } cases[] = {
      {R"({"download_url":"  ","url":"https://o/x"})", "https://o/x", nullptr},
      {R"({"download_url":" https://o/y ","url":"https://o/x"})", " https://o/y ", nullptr},
      {R"( {"url":"https://o/x","other":[1,2]} )", "https://o/x", nullptr},
      {"{}", nullptr, "cos_sign_missing_url"},
      {R"({"download_url":"","url":" "})", nullptr, "cos_sign_missing_url"},
      {R"({"url":null})", nullptr, "cos_sign_json: invalid type: null"},
      {R"({"url":5})", nullptr, "cos_sign_json: invalid type"},
      {R"({"url":"a","url":"b"})", nullptr, "cos_sign_json: duplicate field `url`"},
      {R"({"url":"a"} x)", nullptr, "cos_sign_json: "},
      {R"(["https://o/x"])", nullptr, "cos_sign_json: "},
  };
  for (const Case& c : cases) {
    Result<std::string> got = read_cos_sign_response(c.body);
    if (c.url) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message;
      EXPECT_EQ(*got, c.url);
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.body << ": " << got.error().message;
      // The expected code is derived from the prefix by the same rule as in data_server_failure.
      // "cos_sign_missing_url" has no colon, so the whole text is compared.
      EXPECT_EQ(got.error().code, std::string(c.error).substr(0, std::string(c.error).find(':')));
    }
  }
  EXPECT_EQ(cos_sign_request_url("https://acct//", "a/b c"), "https://acct/downloads/cos/sign?key=a%2Fb%20c");
}

class DataServerFetch : public testing::PackageServiceFixture {};

// The token contains a space, so the recorded target shows that it is sent percent-encoded. The
// failure messages are compared in full, which also proves that neither the token nor the "a=1" of
// the path appears in them.
TEST_F(DataServerFetch, BodiesAndStatusFailuresWithoutTheToken) {
  env::ScopedOverride token(env::Values{{"ORV_DATA_SERVER_TOKEN", "tok SECRET"}});
  serve("/data/ok", "payload");
  auto ok = run(data_server_get(*state_, data_server_url(state_->endpoints.data_api, "/ok"), kJsonReplyCap));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, "payload");
  EXPECT_EQ(server_.requests().back().target, "/data/ok?token=tok%20SECRET");

  struct Case {
    int status;
    const char* words;
  } cases[] = {{401, "client error (401 Unauthorized)"}, {403, "client error (403 Forbidden)"},
               {404, "client error (404 Not Found)"},    {429, "client error (429 Too Many Requests)"},
               {503, "server error (503 Service Unavailable)"}};
  for (const Case& c : cases) {
    serve("/data/x", "refused", c.status);
    auto got = run(data_server_get(*state_, data_server_url(state_->endpoints.data_api, "/x?a=1"), kJsonReplyCap));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "server_package_http_status");
    EXPECT_EQ(got.error().message, "server_package_http_status: HTTP status " + std::string(c.words) +
                                       " for url (" + server_.base_url() + "/data/x)");
  }
}

// Covers both transport families: a refused connection fails before any head, and a body cut short
// fails after it. The texts must still name the URL up to its query.
TEST_F(DataServerFetch, TransportFailuresNameTheUrlWithoutItsQuery) {
  // Nothing listens on port 1.
  auto refused = run(data_server_get(*state_, "http://127.0.0.1:1/m?token=SECRET&sig=SIGNATURE", kJsonReplyCap));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "server_package_request_failed");
  EXPECT_NE(refused.error().message.find("for url (http://127.0.0.1:1/m)"), std::string::npos)
      << refused.error().message;

  route("/data/cut", [](const test::FakeRequest&) {
    test::FakeReply reply{200, "", {}, std::string(4096, 'x')};
    // The reply offers 4096 bytes but breaks off after 100, so the head arrives with status 200
    // and the failure has to come from reading the body.
    reply.truncate_body_at = 100;
    return reply;
  });
  auto cut = run(data_server_get(*state_, data_server_url(state_->endpoints.data_api, "/cut"), kJsonReplyCap));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "server_package_read_failed");
  EXPECT_NE(cut.error().message.find("for url (" + server_.base_url() + "/data/cut)"), std::string::npos);
  // Both messages are searched for the token, for the signature and for the default token, since
  // the second request was built by data_server_url without an override.
  for (const auto* error : {&refused.error(), &cut.error()}) {
    EXPECT_EQ(error->message.find("SECRET"), std::string::npos) << error->message;
    EXPECT_EQ(error->message.find("SIGNATURE"), std::string::npos) << error->message;
    EXPECT_EQ(error->message.find(std::string(kDefaultDataServerToken)), std::string::npos) << error->message;
  }
}

// The limit applies to decoded bytes and is inclusive: a body of 4096 passes with a limit of 4096
// and fails with 4095. A count of the compressed bytes would let both through.
TEST_F(DataServerFetch, ABodyPastItsLimitFailsAsARead) {
  // Sent compressed: a few bytes on the wire, past the limit once decoded.
  route("/data/big", [](const test::FakeRequest&) { return test::padded_gzip_reply("", 4096); });
  const std::string url = data_server_url(state_->endpoints.data_api, "/big");
  auto exact = run(data_server_get(*state_, url, 4096));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), 4096u);
  auto got = run(data_server_get(*state_, url, 4095));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "server_package_read_failed");
  EXPECT_EQ(got.error().message, "server_package_read_failed: reply larger than 4095 bytes for url (" +
                                     server_.base_url() + "/data/big)");
}

// The second byte comes after 1500 ms against a limit of 1 second, so the head is in time and the
// body is not. This must give the read timeout and not the request timeout.
TEST_F(DataServerFetch, StalledBodyTimesOut) {
  env::ScopedOverride limit(env::Values{{"ORV_DATA_SERVER_TIMEOUT", "0"}});  // raised to 1 s per phase
  route("/data/slow", [](const test::FakeRequest&) {
    test::FakeReply reply{200, "", {}, "ab"};  // the head at once, the second byte after the limit
    reply.dribble_bytes = 1;
    reply.dribble_delay = std::chrono::milliseconds(1500);
    return reply;
  });
  auto got = run(data_server_get(*state_, data_server_url(state_->endpoints.data_api, "/slow"), kJsonReplyCap));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "server_package_read_timeout");
}

// The exact target shows an encoded key and no token parameter. The answer also has a blank
// `download_url`, so the fallback to `url` is exercised through the whole chain.
TEST_F(DataServerFetch, SigningAsksTheAccountServiceWithoutToken) {
  serve("/auth/downloads/cos/sign", R"({"download_url":"  ","url":"https://objects.invalid/k?sig=1"})");
  auto got = run(cos_sign_url(*state_, "manifest/a b.json"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "https://objects.invalid/k?sig=1");
  EXPECT_EQ(server_.requests().back().target, "/auth/downloads/cos/sign?key=manifest%2Fa%20b.json");

  // A refused signing request must hand on the fetch's own failure. The body "{}" would give
  // "cos_sign_missing_url" if it were parsed, so the expected text proves that it is not.
  serve("/auth/downloads/cos/sign", "{}", 403);
  auto refused = run(cos_sign_url(*state_, "k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "server_package_http_status: HTTP status client error (403 Forbidden) for url (" +
                                         server_.base_url() + "/auth/downloads/cos/sign)");
}

}  // namespace
}  // namespace orv::history
