/*
 * Drives the history route end to end against loopback fakes, and checks on their own the helpers
 * that summarise a router answer and build or apply the Hong Kong plan. The fixture's tests set
 * the router fake's reply, send one GET through the service, then compare the reply, the requests
 * the fake recorded and the request log. The summary tests hold the plain pass and the token
 * reader against a reference reading of the same text. Recorded requests add up over a test, so a
 * check either starts from a count taken before the request or relies on the test's total.
 */
#include "backend/market_transport/market_router_udf_history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/core/http_client.hpp"
#include "backend/history/history_events.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/remote_history/remote_history_test_fixture.hpp"
#include "backend/server.hpp"
#include "hk_history/hk_history_context.hpp"
#include "hk_history/hk_test_payload.hpp"
#include "platform/secret_store.hpp"
#include "support/compressed_reply.hpp"
#include "support/deep_json.hpp"
#include "support/jsonl_file.hpp"
#include "support/loopback_http.hpp"

namespace orv::market_transport {
namespace {

using nlohmann::json;
using test::FakeReply;
using test::FakeRequest;

// Handed to the service when it is built and sent in the query of each request, so both sides have
// to use this one constant.
constexpr const char* kUdfToken = "dWRmLXJvdXRlLWxvY2FsLWhpc3RvcnktdG9rZW4";

// Whole seconds since the Unix epoch, the unit of access_expires_at; adding 3600 puts the expiry
// an hour ahead.
uint64_t udf_wall_now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The service's real router in front of the HTTPS market router fake and a
// recording sidecar; the account is signed in unless a test signs it out.
class UdfHistoryRouteTest : public ::testing::Test {
 public:
  // Members are built in the order they are declared, whatever the order here. The server's
  // callback reads logs_, data_, keychain_ and sidecar_ and assigns state_, so all of them have to
  // stay declared before server_; a state_ declared later would be initialised again after the
  // assignment.
  UdfHistoryRouteTest()
      : sidecar_([](const FakeRequest&) {
          // The body names the sidecar, so an answer from it cannot be mistaken for one the router
          // fake was told to give.
          return FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"s":"no_data","from":"sidecar"})"};
        }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          AppStateInputs in = history::testing::history_service_inputs(
              port, kUdfToken, logs_.path(), data_.path(), static_cast<uint16_t>(sidecar_.port()));
          in.secret_store = keychain_;
          in.endpoints.data_api = remote::testing::router_base_url();
          state_ = make_app_state(std::move(in));
          // The session is written straight into the state under its lock, so requests find an
          // access token without a sign-in exchange.
          auto s = state_->account_session.lock();
          (*s)->access_token = "udf-access-1";
          (*s)->account_id = "u1";
          (*s)->access_expires_at = udf_wall_now() + 3600;
          return build_router(state_);
        }) {}

  // Each call uses a new client. The local token is appended last, so a case writes just its own
  // parameters, with no leading question mark.
  test::HttpReply history(const std::string& query) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", "/history?" + query + "&ov_local_history_token=" + kUdfToken);
  }
  // Replaces the whole session with a default one, so no token, account id or expiry is left
  // behind.
  void sign_out() {
    auto s = state_->account_session.lock();
    **s = AccountSession{};
  }
  void serve(int status, std::string body) {
    serve_reply(FakeReply{status, "", {{"Content-Type", "application/json"}}, std::move(body)});
  }
  // The handler keeps its own copy of the reply and gives it for any path, until the next call
  // replaces it.
  void serve_reply(FakeReply reply) {
    peers_.router().set_handler([reply](const FakeRequest&) { return reply; });
  }
  // Copies out the matching requests recorded since the fixture was built, not just those of the
  // latest call.
  std::vector<FakeRequest> udf_requests() {
    std::vector<FakeRequest> out;
    for (auto& r : peers_.router().requests())
      if (r.target.starts_with("/v1/market/udf/history")) out.push_back(r);
    return out;
  }
  size_t sidecar_histories() const {
    size_t n = 0;
    // The comparison is a bool and adds 0 or 1.
    for (auto& r : sidecar_.requests()) n += r.target.starts_with("/history");
    return n;
  }
  // Every history.formal line so far (through a marker line of this test).
  std::vector<json> log_lines() {
    // The marker goes through the same writer and file as the route's lines, so once it can be
    // read, the lines submitted before it can be too. The number makes it new each time: with a
    // fixed text, a second call would stop at the first call's marker.
    const std::string marker = "udf-test-marker-" + std::to_string(++markers_);
    submit_runtime_log(shared_runtime_log_writer(), logs_.path(), history::kHistoryRequestLogFile,
                       {{"event", marker}});
    return test::jsonl_until(logs_.path() / std::string(history::kHistoryRequestLogFile), "event", marker);
  }

  remote::testing::RemotePeers peers_;  // first: the settings the clients are built with
  std::shared_ptr<MemorySecretStore> keychain_ = std::make_shared<MemorySecretStore>();
  test::TempDir logs_, data_;
  test::FakeHttpServer sidecar_;
  // Assigned by the server's callback and kept here so that a test can change the session or
  // endpoints of the running service.
  AppStateHandle state_;
  test::LoopbackServer server_;
  int markers_ = 0;
};

// The symbol's class chooses the engine, and the router gets the full symbol: HKEX.HSI0 is
// forwarded as future:HKEX:HSI0. A query without price_mode is sent on with unadjusted, while
// back_adjusted is kept as given.
TEST_F(UdfHistoryRouteTest, RemoteSymbolsAreRoutedByClass) {
  // The space before the comma and the escaped letter would be lost if the body were parsed and
  // written again, so an equal body shows that the bytes were passed on.
  const std::string router_body = R"({"s":"ok","t":[1700000000,1700000060],"c":[1.5,2.25] ,"x":"\u00e9"})";
  serve(200, router_body);
  struct Case {
    std::string query;
    std::string engine;   // "" when the market router is not asked
    std::string forward;  // the router request's query after the path
  } cases[] = {
      {"symbol=future:XCME:ES1!&resolution=5&from=10&to=20&countback=3", "us-futures-market-router",
       "?symbol=future%3AXCME%3AES1%21&resolution=5&from=10&to=20&countback=3&price_mode=unadjusted"},
      {"symbol=HKEX.HSI0&resolution=15&from=10&to=20&countback=3&session=day&close_basis=last",
       "hk-index-futures-market-router",
       "?symbol=future%3AHKEX%3AHSI0&resolution=15&from=10&to=20&countback=3&price_mode=unadjusted&session=day&"
       "close_basis=last"},
      {"symbol=future:HKEX:MHI0&resolution=1D&from=10&to=20&countback=3&price_mode=back_adjusted",
       "hk-index-futures-market-router",
       "?symbol=future%3AHKEX%3AMHI0&resolution=1D&from=10&to=20&countback=3&price_mode=back_adjusted"},
      // Other exchange futures go to the descriptor route, never to the UDF history.
      {"symbol=future:CME:ES1&resolution=5", "", ""},
  };
  for (const Case& c : cases) {
    // Both fakes still hold the requests of earlier cases, so each case is measured from these
    // counts.
    const size_t asked = udf_requests().size();
    const size_t sidecar_before = sidecar_histories();
    auto r = history(c.query);
    if (c.engine.empty()) {
      EXPECT_EQ(udf_requests().size(), asked) << c.query;
      // This case pins down only who must not answer: the engine header may be absent, name
      // something else, or name the descriptor route.
      const std::string* engine = r.header("x-orvanta-history-engine");
      EXPECT_TRUE(engine == nullptr || engine->find("market-router") == std::string::npos ||
                  *engine == "market-router-futures-history")
          << c.query;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.query;
    // Passed through byte for byte.
    EXPECT_EQ(r.body, router_body) << c.query;
    ASSERT_NE(r.header("x-orvanta-history-engine"), nullptr) << c.query;
    EXPECT_EQ(*r.header("x-orvanta-history-engine"), c.engine);
    auto now = udf_requests();
    ASSERT_EQ(now.size(), asked + 1) << c.query;
    EXPECT_EQ(now.back().target, "/v1/market/udf/history" + c.forward);
    EXPECT_EQ(now.back().header("Authorization"), "Bearer udf-access-1");
    EXPECT_EQ(sidecar_histories(), sidecar_before) << c.query;
  }
  // The log lines carry the summary read from the router's bytes.
  auto lines = log_lines();
  // At least three, because the fourth case may add a line of its own.
  ASSERT_GE(lines.size(), 3u);
  // Requests run one after another, so the first line belongs to the first case. Its t holds two
  // times: rows is 2, and first and last are the two ends, 1700000000 and 1700000060.
  EXPECT_EQ(lines[0]["engine"], "us-futures-market-router");
  EXPECT_EQ(lines[0]["status"], "served");
  EXPECT_EQ(lines[0]["rows"], 2);
  EXPECT_EQ(lines[0]["first"], 1700000000);
  EXPECT_EQ(lines[0]["last"], 1700000060);
  EXPECT_EQ(lines[0]["s"], "ok");
  EXPECT_EQ(lines[0]["symbol"], "future:XCME:ES1!");
}

// A body is JSON however deep it nests: it passes through as the router sent
// it, and the log still has its summary.
TEST_F(UdfHistoryRouteTest, DeepRouterBodiesPassThrough) {
  // Both depths are past the 64 containers the plain pass takes, so the summary has to come from
  // the strict reader.
  for (size_t depth : {129, 100'000}) {
    SCOPED_TRACE(depth);
    // The members to summarise follow the deep one, so the reader has to get through the nesting
    // before it can count the single row.
    const std::string body = R"({"meta":)" + test::nested_arrays(depth) + R"(,"s":"ok","t":[1700000000]})";
    serve(200, body);
    auto r = history("symbol=future:XCME:ES1!&resolution=5&from=10&to=20&countback=3");
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    // A failed EXPECT_TRUE prints no operands, which keeps a body nested 100,000 deep out of the
    // test output.
    EXPECT_TRUE(r.body == body);  // passed through byte for byte
    auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    // The log is read from its start on each pass, so the line of this pass's request is the last
    // one.
    EXPECT_EQ(lines.back()["status"], "served");
    EXPECT_EQ(lines.back()["rows"], 1);
  }
}

// A request at 30 is answered from bars at 15. The test works out the same plan with the engine's
// own validation, then uses it both to make the router's payload and to state the window the
// router must have been asked for.
TEST_F(UdfHistoryRouteTest, HsiAtThirtyIsPlannedValidatedAndShaped) {
  // From 09:15 to 16:30 is seven and a quarter hours, fewer than 20 half-hour bars, so the
  // countback has to reach into earlier days. The payload's rows start on 2024-04-20 to cover
  // that.
  auto context = cme::testing::hk_context("30", cme::testing::hk_time("2024-05-03", 9, 15),
                                          cme::testing::hk_time("2024-05-03", 16, 30), 20);
  auto source = *cme::validate_hk_history_context(context);
  // The payload's rows and the expected router target below are both written for 15, so the test
  // stops here if the plan picks another source.
  ASSERT_EQ(source.target.resolution, "15");
  const std::string payload =
      cme::testing::hk_payload(source, cme::testing::hk_rows("15", "2024-04-20", "2024-05-03")).dump();
  serve(200, payload);
  auto r = history("symbol=future:HKEX:HSI0&resolution=30&from=" + std::to_string(context.from) +
                   "&to=" + std::to_string(context.to) + "&countback=20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header("x-orvanta-history-engine"), "hk-index-futures-market-router");
  auto asked = udf_requests();
  // One page request costs one router request, even though the window was planned; the size is
  // asserted before the element is read.
  ASSERT_EQ(asked.size(), 1u);
  // The router is asked for the plan's source resolution and window.
  EXPECT_EQ(asked[0].target, "/v1/market/udf/history?symbol=future%3AHKEX%3AHSI0&resolution=15&from=" +
                                 std::to_string(source.from) + "&to=" + std::to_string(source.to) +
                                 "&countback=" + std::to_string(source.countback) + "&price_mode=unadjusted");
  json body = json::parse(r.body);
  EXPECT_EQ(body["s"], "ok");
  // The countback is a lower bound, so more than 20 bars are accepted.
  ASSERT_GE(body["t"].size(), 20u);
  // The page gets its own context back, at 30, not the source context at 15 that was sent to the
  // router.
  EXPECT_EQ(body["ov_request_context"]["target"]["resolution"], "30");
  EXPECT_EQ(body["ov_request_context"]["request_id"], "native-hk-history");
  EXPECT_TRUE(body["ov_hk_futures"]["history_content_hash"].get<std::string>().starts_with("hk-derived-content-v1:"));
  // The columns are parallel arrays read by index, so one shorter than t would pair values with
  // the wrong bar.
  for (const char* k : {"c", "h", "l", "o", "oi", "td", "v"}) EXPECT_EQ(body[k].size(), body["t"].size()) << k;
  EXPECT_EQ(body["ov_hk_bars"]["completed"].size(), body["t"].size());
  // Strictly rising times also rule out a bar that appears twice.
  for (size_t i = 1; i < body["t"].size(); ++i) EXPECT_GT(body["t"][i], body["t"][i - 1]) << i;

  // A payload the engine refuses: its code, 502, logged as failed.
  json broken = json::parse(payload);
  // Just the stated hash changes and the bars stay as they were, so the refusal comes from the two
  // no longer matching.
  broken["ov_hk_futures"]["history_content_hash"] = "hk-history-content-v1:" + std::string(64, '0');
  serve(200, broken.dump());
  r = history("symbol=future:HKEX:HSI0&resolution=30&from=" + std::to_string(context.from) +
              "&to=" + std::to_string(context.to) + "&countback=20");
  EXPECT_EQ(r.status, 502);
  json error = json::parse(r.body);
  EXPECT_EQ(error["s"], "error");
  // Only the prefix is checked, which leaves the engine free to choose the exact code.
  EXPECT_TRUE(error["errmsg"].get<std::string>().starts_with("hk_history_")) << r.body;
  auto lines = log_lines();
  // One line for each of the two requests: a refused payload is logged once, as failed, with no
  // served line before it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], "served");
  // The log counts the shaped bars sent to the page, not the 15-minute rows the router supplied.
  EXPECT_EQ(lines[0]["rows"], body["t"].size());
  EXPECT_EQ(lines[0]["first"], body["t"][0]);
  EXPECT_EQ(lines[1]["status"], "failed");
  EXPECT_EQ(lines[1]["s"], "error");
}

// A redirect is the router's own answer, passed on as any status outside 2xx:
// the place it names (here plain http) is never asked for bars.
TEST_F(UdfHistoryRouteTest, ARouterRedirectIsTheRoutersAnswer) {
  // This server would answer with a valid bar, so a followed redirect would show up as a 200 with
  // data and as a recorded request.
  test::FakeHttpServer elsewhere([](const FakeRequest&) {
    return FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"s":"ok","t":[1],"c":[9.0]})"};
  });
  // The body decides what becomes of the 302: with JSON the status and body are kept, without it
  // the page gets 502 and the json code.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"body not JSON", "moved", 502, R"({"errmsg":"us_futures_history_json","s":"error"})"},
      {"JSON body", R"({"s":"error","errmsg":"moved"})", 302, R"({"s":"error","errmsg":"moved"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string location = elsewhere.base_url() + "/stolen";
    // Location and body are captured by value because the handler runs on the fake's side and
    // stays installed after this statement.
    peers_.router().set_handler([location, body = c.body](const FakeRequest&) {
      return FakeReply{302, "", {{"Location", location}, {"Content-Type", "application/json"}}, body};
    });
    auto r = history("symbol=future:XCME:ES1!&resolution=5&from=10&to=20&countback=3");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // Two cases, two router requests: a redirect is neither followed nor asked again.
  EXPECT_EQ(udf_requests().size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A JSON body under a failure status keeps the router's status, as with 401 and 503, while a body
// that is not JSON becomes 502 whatever the status was. The service's own codes begin with the
// symbol's class and end with the stage that failed, network or json.
TEST_F(UdfHistoryRouteTest, FailuresAndPassedThroughRouterErrors) {
  struct Case {
    const char* name;
    std::string query;
    // Runs after the session and the default reply have been set up again; null keeps both as they
    // are.
    std::function<void(UdfHistoryRouteTest&)> setup;
    int status;
    // The exact body expected; when empty, the reply only has to be JSON with s equal to error.
    std::string body;
    // Tells a refusal made before the router is contacted from one that follows its reply.
    bool router_asked;
  } cases[] = {
      {"signed out", "symbol=future:XCME:ES1!", [](UdfHistoryRouteTest& t) { t.sign_out(); }, 502,
       R"({"errmsg":"account_login_required","s":"error"})", false},
      {"signed out, planned first", "symbol=future:HKEX:HSI0&resolution=30&from=1714698000&to=1714725000",
       [](UdfHistoryRouteTest& t) { t.sign_out(); }, 502, R"({"errmsg":"account_login_required","s":"error"})",
       false},
      {"planning refused", "symbol=future:HKEX:HSI0&resolution=30&from=20&to=10", nullptr, 502, "", false},
      {"router 401 passes through", "symbol=future:XCME:NQ1!",
       [](UdfHistoryRouteTest& t) { t.serve(401, R"({"code":"token_expired"})"); }, 401,
       R"({"code":"token_expired"})", true},
      {"router 503 with JSON passes through at HK 30", "symbol=future:HKEX:MHI0&resolution=30&from=1714698000&to=1714725000",
       [](UdfHistoryRouteTest& t) { t.serve(503, R"({"s":"error","errmsg":"busy"})"); }, 503,
       R"({"s":"error","errmsg":"busy"})", true},
      {"router body not JSON", "symbol=future:XCME:ES1!",
       [](UdfHistoryRouteTest& t) { t.serve(200, "<html>"); }, 502,
       R"({"errmsg":"us_futures_history_json","s":"error"})", true},
      {"router 502 body not JSON at HK 15", "symbol=future:HKEX:HSI0&resolution=15",
       [](UdfHistoryRouteTest& t) { t.serve(502, "bad gateway"); }, 502,
       R"({"errmsg":"hk_index_futures_history_json","s":"error"})", true},
      // A planned 2xx body reaches the engine only as one whole JSON value:
      // a member after it would choose another window's live session.
      {"router body adding a member at HK 30",
       "symbol=future:HKEX:HSI0&resolution=30&from=1714698000&to=1714725000",
       [](UdfHistoryRouteTest& t) {
         // Placed unparsed inside a larger object, this text would read as a value and then a
         // source_owner member. Read by itself it has text after the first value, so it is not
         // JSON.
         t.serve(200, R"({"s":"no_data","t":[]},"source_owner":"native-hk-0/chart-a")");
       },
       502, R"({"errmsg":"hk_index_futures_history_json","s":"error"})", true},
      {"router body not JSON at HK 30", "symbol=future:HKEX:MHI0&resolution=30&from=1714698000&to=1714725000",
       [](UdfHistoryRouteTest& t) { t.serve(200, "<html>"); }, 502,
       R"({"errmsg":"hk_index_futures_history_json","s":"error"})", true},
      {"router URL not https", "symbol=future:XCME:ES1!", nullptr, 502,
       R"({"errmsg":"us_futures_history_network","s":"error"})", false},
      {"router reply past the cap", "symbol=future:XCME:ES1!",
       [](UdfHistoryRouteTest& t) { t.serve_reply(test::padded_gzip_reply(R"({"s":"no_data"})", kJsonReplyCap + 1)); },
       502, R"({"errmsg":"us_futures_history_network","s":"error"})", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, so the plain http base used by one case does not carry over to the next.
    // The name is wrapped in std::string because comparing two char pointers would compare
    // addresses.
    state_->endpoints.data_api = std::string(c.name) == "router URL not https" ? "http://router.test"
                                                                                : remote::testing::router_base_url();
    // Earlier cases may have signed out, so each pass signs in again.
    auto s = state_->account_session.lock();
    (*s)->access_token = "udf-access-1";
    (*s)->account_id = "u1";
    (*s)->access_expires_at = udf_wall_now() + 3600;
    // The session lock is given up before setup and the request run, because sign_out takes the
    // same lock.
    s.reset();
    // The default reply comes before setup, which may replace it; in the other order it would
    // overwrite the case's own reply.
    serve(200, R"({"s":"no_data"})");
    if (c.setup) c.setup(*this);
    const size_t asked = udf_requests().size();
    auto r = history(c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(json::parse(r.body)["s"], "error") << r.body;
    }
    // Failures name their engine too, including those decided before the router is asked.
    ASSERT_NE(r.header("x-orvanta-history-engine"), nullptr);
    EXPECT_EQ(udf_requests().size(), asked + (c.router_asked ? 1 : 0));
  }
  // No failure falls back to the sidecar.
  EXPECT_EQ(sidecar_histories(), 0u);
  // This includes the router's own 401 and 503, which are passed through yet logged as failed.
  for (const json& line : log_lines()) EXPECT_EQ(line["status"], "failed") << line.dump();
}

// The token reader works without building a value tree, and has to give the same summary as the
// reader that works on parsed values, for odd shapes as well as normal ones.
TEST(UdfHistorySummary, ReadFromTokensLikeTheLogReadsValues) {
  // The odd shapes are a top-level array, a fractional last time, members of the wrong type, and
  // 18446744073709551615, the largest unsigned 64-bit number, which no signed one can hold.
  const char* answers[] = {
      R"({"s":"no_data","nextTime":1700000000})", R"({"s":"ok","t":[1,2,3.5]})",
      R"([1,2])",                                 R"({"s":"ok","t":[],"noData":true})",
      R"({"t":[18446744073709551615,-4],"s":1,"noData":"x","nextTime":2.5})",
  };
  for (const char* text : answers) {
    auto doc = cme::JsonDocument::parse(text);
    ASSERT_TRUE(doc);
    const auto got = summarize_history_answer_tokens(doc->root());
    const auto want = history::summarize_history_answer(json::parse(text));
    EXPECT_EQ(got.rows, want.rows) << text;
    EXPECT_EQ(got.first, want.first) << text;
    EXPECT_EQ(got.last, want.last) << text;
    EXPECT_EQ(got.s, want.s) << text;
    EXPECT_EQ(got.no_data, want.no_data) << text;
    EXPECT_EQ(got.next_time, want.next_time) << text;
  }
}

// The plain pass against the strict reader: when it answers, the strict
// reader accepts the text and summarises it the same.
void expect_plain_pass_agrees(const std::string& text, std::optional<bool> plain_expected = std::nullopt) {
  // Cut to 120 characters because some texts are nested 100,000 deep.
  SCOPED_TRACE(text.substr(0, 120));
  // With no expectation given, as for the random texts, the plain pass may answer or decline;
  // either way its answer is held to the strict reader's.
  const auto plain = summarize_plain_history_answer(text);
  if (plain_expected) {
    EXPECT_EQ(plain.has_value(), *plain_expected);
  }
  // Nesting has no cap of its own here: the body passes through as it came.
  auto doc = cme::JsonDocument::parse(text, cme::JsonSource::kDocument, cme::kJsonMaxInput);
  // The combined reader has to accept exactly the texts the strict reader accepts, whichever of
  // the two passes answers.
  const auto read = read_history_answer(text);
  EXPECT_EQ(read.has_value(), doc.has_value());
  if (!doc) {
    // Declining valid text costs only a second reading, but accepting invalid text would pass a
    // broken body off as JSON.
    EXPECT_FALSE(plain) << "the plain pass accepted what the strict reader refuses";
    return;
  }
  const auto want = summarize_history_answer_tokens(doc->root());
  for (const auto& got : {plain, read}) {
    // An empty plain result is normal here: it means the text was left to the strict reader.
    if (!got) continue;
    EXPECT_EQ(got->rows, want.rows);
    EXPECT_EQ(got->first, want.first);
    EXPECT_EQ(got->last, want.last);
    EXPECT_EQ(got->s, want.s);
    EXPECT_EQ(got->no_data, want.no_data);
    EXPECT_EQ(got->next_time, want.next_time);
  }
}

// False in the table covers two different things: valid JSON left to the strict reader, such as
// the exponent in 1e3, and text that is not JSON at all, such as 01.
TEST(UdfHistorySummary, PlainPassAgreesWithTheStrictReader) {
  const struct {
    const char* text;
    bool plain;  // the plain pass answers (else the strict reader decides)
  } table[] = {
      {R"({"s":"ok","t":[1,2,3],"o":[1.5,2.25,-0.5],"v":[1,2,3]})", true},
      {" \t\r\n{ \"s\" : \"ok\" , \"t\" : [ 5 , 6 ] } \n", true},
      {R"({"s":"no_data","nextTime":1700000000,"noData":true})", true},
      {R"({"s":"ok","t":[],"noData":false})", true},
      {R"({"t":[1.5,"x",-7],"s":1,"noData":"x","nextTime":2.5})", true},
      {R"({"t":[-0,0],"nextTime":-0})", true},
      {R"({"t":[null,true,{"a":[1,{}]},[]],"meta":{"s":"inner","t":[9]}})", true},
      {R"({})", true},
      {R"({"t":[123456789012345678]})", true},
      {R"({"t":[1234567890123456789]})", false},            // 19 digits: strict reader
      {R"({"t":[18446744073709551615,-4]})", false},
      {R"({"t":[1e3],"s":"ok"})", false},                  // exponent
      {R"({"t":[1E-3]})", false},
      {R"({"t":[1e999]})", false},                         // out of range: refused
      {R"({"s":"o\"k"})", false},                          // escape
      {R"({"s":"\u00e9"})", false},
      {"{\"s\":\"\xc3\xa9\"}", false},                      // non-ASCII
      {"{\"s\":\"\xff\"}", false},                          // invalid UTF-8: refused
      {R"({"s":"ok","s":"no_data"})", false},              // repeated name
      {R"({"t":[1],"t":[2,3]})", false},
      {R"([1,2])", false},
      {R"("ok")", false},
      {R"({"t":[01]})", false},
      {R"({"t":[1.]})", false},
      {R"({"t":[.5]})", false},
      {R"({"t":[-]})", false},
      {R"({"t":[1,]})", false},
      {R"({"t":[1] )", false},
      {R"({"t":[1]} x)", false},
      {R"({"t":[1]}{})", false},
      {R"({"t":[1.5.2]})", false},
      {R"({"t":[1-2]})", false},
      {R"({"t":[tru]})", false},
      {R"({"s":"ok)", false},
      {"{\"s\":\"a\tb\"}", false},                          // raw control character
      {"", false},
      {"   ", false},
  };
  for (const auto& row : table) expect_plain_pass_agrees(row.text, row.plain);

  // Nesting: 64 containers deep is plain, deeper goes to the strict reader,
  // which takes any depth.
  for (int depth : {63, 64, 65, 128, 129, 100'000}) {
    std::string text = "{\"a\":";
    // The object is the first container and the loop adds depth - 1 arrays, so 64 means one object
    // around 63 arrays.
    for (int i = 1; i < depth; ++i) text += '[';
    text += '1';
    for (int i = 1; i < depth; ++i) text += ']';
    text += '}';
    expect_plain_pass_agrees(text, depth <= 64);
  }
  // 31 top-level members are plain, 32 are left to the strict reader.
  for (int members : {31, 32}) {
    std::string text = "{";
    // The names m0, m1 and so on all differ, so the member count alone decides; a repeated name
    // would also send the text to the strict reader.
    for (int i = 0; i < members; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    text += '}';
    expect_plain_pass_agrees(text, members < 32);
  }

  // Random answers with random damage: one byte replaced, dropped or doubled.
  std::mt19937 rng(33);
  // The generator's seed is fixed, so a failing text comes up again on the next run. The alphabet
  // mixes JSON punctuation, digits and letters with the byte 0x80, which is not valid UTF-8 on its
  // own.
  const std::string alphabet = "{}[]\",:0123456789.-eE+ tnfaluxs\\\x80";
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> values = {"1", "-2", "0", "1.25", "-0.5", "123456789012345678", "\"ok\"", "true",
                                           "null", "[]", "{}", "[1,[2]]", "{\"x\":1}", "1e5", "\"no_data\""};
  // Up to four members are drawn from these seven names with no check for repeats, so some texts
  // carry the same name twice.
  const std::vector<std::string> names = {"s", "t", "o", "noData", "nextTime", "v", "errmsg"};
  for (int round = 0; round < 3000; ++round) {
    std::string text = "{";
    const int members = static_cast<int>(rng() % 5);
    for (int m = 0; m < members; ++m) {
      if (m) text += ',';
      const std::string name = pick(names);
      text += "\"" + name + "\":";
      // A member named t gets an array each time, and other names get one in about a third of
      // cases, so arrays also turn up where the summary expects a plain value.
      if (name == "t" || rng() % 3 == 0) {
        text += '[';
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) text += (i ? "," : "") + pick(values);
        text += ']';
      } else {
        text += pick(values);
      }
    }
    text += '}';
    // Odd rounds are damaged and even ones stay whole, so valid texts are tested as well.
    if (round % 2 && !text.empty()) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, text[at]); break;
      }
    }
    // No expectation is passed, since the damage may leave the text valid, plain or neither.
    expect_plain_pass_agrees(text);
  }
}

// The context is compared as text, so the order of its keys is part of what is checked. The second
// half feeds plan replies to the function that rewrites the router's query.
TEST(UdfHistoryPlan, ContextAndSourceContextRewrite) {
  history::HistoryQuery q;
  q.symbol = "future:HKEX:HSI0";
  q.resolution = "30";
  q.from = 10;
  q.to = 20;
  q.countback = 5;
  q.price_mode = "back_adjusted";
  EXPECT_EQ(udf_hk_plan_context(q),
            R"({"countback":5,"from":10,"request_id":"native-hk-history","target":{"canonical":"future:HKEX:HSI0",)"
            R"("price_mode":"back_adjusted","resolution":"30"},"to":20,"window_contract":"orv_countback_lower_bound_v2"})");
  // The price mode is matched by case: with a capital B it is not recognised and the context falls
  // back to raw_unadjusted.
  q.price_mode = "Back_adjusted";
  EXPECT_NE(udf_hk_plan_context(q).find(R"("price_mode":"raw_unadjusted")"), std::string::npos);
  // These resolutions are asked of the router directly, so no plan is needed even for a Hong Kong
  // symbol.
  for (const char* r : {"1", "5", "15", "1D"}) {
    q.resolution = r;
    EXPECT_FALSE(udf_history_needs_hk_plan(q)) << r;
  }
  q.resolution = "30";
  EXPECT_TRUE(udf_history_needs_hk_plan(q));
  // The resolution alone does not call for a plan: at 30, a symbol of another exchange still needs
  // none.
  q.symbol = "future:XCME:ES1!";
  EXPECT_FALSE(udf_history_needs_hk_plan(q));

  // The rewrite changes resolution, from, to and countback where they stand, and leaves symbol,
  // session and the order of the pairs as they were.
  remote::FuturesHistoryQuery pairs = {{"symbol", "s"}, {"resolution", "30"}, {"from", "1"},
                                       {"to", "2"},     {"countback", "3"},   {"session", "day"}};
  auto st = apply_hk_source_context(
      R"({"ok":true,"value":{"source_context":{"from":7,"to":9,"countback":42,"target":{"resolution":"15"}}}})", pairs);
  ASSERT_TRUE(st);
  EXPECT_EQ(pairs, (remote::FuturesHistoryQuery{{"symbol", "s"}, {"resolution", "15"}, {"from", "7"},
                                                 {"to", "9"}, {"countback", "42"}, {"session", "day"}}));
  // An error named in the reply is kept as the code. A refusal without one, or a value without a
  // source context, gives the general plan code, and a resolution given as the number 15 instead
  // of a string has its own.
  struct Bad {
    const char* reply;
    const char* code;
  } bad[] = {
      {R"({"ok":false,"error":"hk_history_context_invalid"})", "hk_history_context_invalid"},
      {R"({"ok":false})", "hk_history_plan_failed"},
      {R"({"ok":true,"value":{"source_context":{"from":1,"to":2,"countback":3,"target":{"resolution":15}}}})",
       "hk_history_resolution_invalid"},
      {R"({"ok":true,"value":{}})", "hk_history_plan_failed"},
  };
  for (const Bad& b : bad) {
    auto r = apply_hk_source_context(b.reply, pairs);
    ASSERT_FALSE(r) << b.reply;
    EXPECT_EQ(r.error().code, b.code);
  }
}

}  // namespace
}  // namespace orv::market_transport
