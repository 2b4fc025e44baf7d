/*
 * Checks where a /history request goes: refused at the token gate, rejected as unsupported,
 * answered in process, sent to a remote engine or forwarded to the sidecar. The requests pass
 * through the real router, while the scripted sidecar gives one fixed reply, so its body shows
 * that forwarding took place. The log files in the temporary folder are read back to see what is
 * recorded and that tokens stay out of them. The switch between native engine and sidecar is also
 * tested on its own, without a server.
 */
#include "backend/routes/history.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/core/background_logging.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "platform/environment.hpp"
#include "support/fake_http_server.hpp"
#include "support/jsonl_file.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using test::FakeReply;
using test::FakeRequest;

constexpr const char* kHistoryToken = "aGlzdG9yeS10b2tlbi1mb3ItdGVzdHM";

// The real router in front of a scripted sidecar that answers every /history.
class HistoryRouteTest : public ::testing::Test {
 protected:
  HistoryRouteTest()
      : sidecar_([](const FakeRequest&) {
          // A fixed no_data body is enough, because the tests look at which requests arrive and
          // not at bars.
          return FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"s":"no_data"})"};
        }),
        server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          return build_router(make_app_state(history::testing::history_service_inputs(
              port, kHistoryToken, logs_.path(), data_.path(), static_cast<uint16_t>(sidecar_.port()))));
        }) {}

  test::HttpReply get(const std::string& target, const test::HeaderList& headers = {}) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", target, headers);
  }

  // Health probes are left out, since the app may send them on its own and they would upset the
  // counts.
  std::vector<std::string> forwarded() const {
    std::vector<std::string> out;
    for (auto& r : sidecar_.requests())
      if (r.target != "/health") out.push_back(r.target);
    return out;
  }

  // The server is declared last because building its router needs the folders and the sidecar's
  // port; it is also the first to be destroyed.
  test::TempDir logs_, data_;
  test::FakeHttpServer sidecar_;
  test::LoopbackServer server_;
};

TEST_F(HistoryRouteTest, RefusedWithoutTheTokenAndOneAccessLine) {
  struct Case {
    std::string target;
    test::HeaderList headers;
    // Says whether the log should report that a token was given. An empty query key counts as
    // given, while a header of blanks counts as absent.
    bool has_token;
  } cases[] = {
      {"/history?symbol=600000&from=1&countback=5", {}, false},
      {"/history?symbol=600000&ov_local_history_token=wrong", {}, true},
      {"/history?symbol=600000&ov_local_history_token=", {}, true},
      {"/history?symbol=600000", {{"x-orvanta-local-history-token", "wrong"}}, true},
      {"/history?symbol=600000", {{"x-orvanta-local-history-token", "  "}}, false},
  };
  for (const Case& c : cases) {
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, 403) << c.target;
    EXPECT_EQ(r.body, R"({"errmsg":"local_history_forbidden","s":"error"})");
    ASSERT_NE(r.header("x-orvanta-local-history-gate"), nullptr);
    EXPECT_EQ(*r.header("x-orvanta-local-history-gate"), "denied");
  }
  EXPECT_TRUE(forwarded().empty());
  // The lines are written apart from the replies, so the test waits for them. The requests went
  // one after another, which lets line i be checked against case i.
  auto lines = test::wait_for_lines(logs_.path() / "history_local_access_events.log", std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    auto event = nlohmann::json::parse(lines[i]);
    EXPECT_EQ(event["event"], "history.local_access");
    EXPECT_EQ(event["status"], "denied");
    EXPECT_EQ(event["reason"], "invalid_local_history_token");
    EXPECT_EQ(event["has_token"], cases[i].has_token) << cases[i].target;
    EXPECT_EQ(event["symbol"], "600000");
    // The wrong token itself must not appear in the log; has_token is all that is recorded of it.
    EXPECT_EQ(lines[i].find("wrong"), std::string::npos);
  }
  EXPECT_EQ(nlohmann::json::parse(lines[0])["countback"], "5");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["to"], "");
  // A refused request stops at the gate and leaves no line in the request log.
  EXPECT_FALSE(std::filesystem::exists(logs_.path() / "history_request_events.log"));
}

TEST_F(HistoryRouteTest, DispatchAndForwardedQueries) {
  const std::string token = std::string("ov_local_history_token=") + kHistoryToken;
  struct Case {
    std::string query;
    // The value of ORVANTA_INPROC_HISTORY for the case; none means the variable is unset.
    std::optional<std::string> inproc_setting;
    int status;
    std::string forwarded;  // the sidecar target, "" when nothing is forwarded
    std::string body;       // checked when not empty
  } cases[] = {
      {"symbol=600000&inproc_history=0&" + token, "1", 200, "/history?symbol=600000&" + token, ""},
      {"symbol=600000.SH&" + token, std::nullopt, 200, "",
       R"({"errmsg":"unsupported_symbol","s":"error","symbol":"600000.SH"})"},
      {"symbol=600000.SH&inproc_shadow_compare=1&inproc_history=1&" + token, std::nullopt, 200,
       "/history?symbol=600000.SH&inproc_shadow_compare=1&" + token, ""},
      {"symbol=600000&price_mode=qfq&qfq_as_of=1700000000&" + token, "yes", 502, "",
       R"({"errmsg":"pytdx candidate not servable","s":"error"})"},
  };
  for (const Case& c : cases) {
    env::ScopedOverride setting({{"ORVANTA_INPROC_HISTORY", c.inproc_setting}});
    // The sidecar's list grows over the whole test, so a case is judged by the difference and not
    // by the total.
    size_t before = forwarded().size();
    auto r = get("/history?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.query;
    }
    auto now = forwarded();
    if (c.forwarded.empty()) {
      EXPECT_EQ(now.size(), before) << c.query;
      ASSERT_NE(r.header("x-orvanta-user-history-cache"), nullptr) << c.query;
      // This header marks replies that were made without the sidecar.
      EXPECT_EQ(*r.header("x-orvanta-user-history-cache"), "removed");
    } else {
      ASSERT_EQ(now.size(), before + 1) << c.query;
      EXPECT_EQ(now.back(), c.forwarded);
      EXPECT_EQ(r.body, R"({"s":"no_data"})");
    }
  }
  // Remote symbols go to their own engines, whatever the in-process switch says.
  const std::pair<std::string, std::string> remote[] = {
      {"symbol=future:CME:ES1&", "market-router-futures-history"},
      {"symbol=equity:XNAS:AAPL&inproc_history=0&", "overseas-inproc-gateway"},
  };
  // The second query sets inproc_history=0, and still nothing may reach the sidecar; the engine
  // header tells where the request went.
  for (const auto& [query, engine] : remote) {
    const size_t before = forwarded().size();
    auto r = get("/history?" + query + token);
    EXPECT_EQ(forwarded().size(), before) << query;
    ASSERT_NE(r.header("x-orvanta-history-engine"), nullptr) << query;
    EXPECT_EQ(*r.header("x-orvanta-history-engine"), engine) << query;
  }
  auto unsupported = get("/history?symbol=600000.SH&" + token);
  EXPECT_EQ(*unsupported.header("x-orvanta-history-engine"), "inproc-eligibility-gate");
  EXPECT_EQ(*unsupported.header("x-orvanta-history-validation"), "non-tdx-symbol-rejected");
}

TEST_F(HistoryRouteTest, InternalQueryDropsTheTokenInTheRequestLog) {
  auto r = get(std::string("/history?symbol=600000.SH&inproc_history=1&ov_local_history_token=") + kHistoryToken);
  EXPECT_EQ(r.status, 200);
  auto lines = test::wait_for_lines(logs_.path() / "history_request_events.log", 1);
  ASSERT_EQ(lines.size(), 1u);
  auto event = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(event["engine"], "inproc-eligibility-gate");
  EXPECT_EQ(event["status"], "rejected");
  EXPECT_EQ(event["reason"], "non_tdx_symbol");
  EXPECT_EQ(event["request_class"], "unspecified_visible");
  std::string raw = event["raw_query"];
  // The query is rebuilt for internal use: the symbol stays, the switch and the token are dropped,
  // and a generated request id and the request class are added.
  EXPECT_TRUE(raw.starts_with("symbol=600000.SH&request_id=inproc-")) << raw;
  EXPECT_TRUE(raw.ends_with("&request_class=unspecified_visible")) << raw;
  // Searches the whole line and not just raw_query, so the token may not turn up in another field
  // either.
  EXPECT_EQ(lines[0].find(kHistoryToken), std::string::npos);
}

// A recognised word in the query wins over the setting, and the shadow mark turns the switch off
// whatever else the query says. An unset variable means on, while "yes" is not among the words for
// on.
TEST(HistorySwitch, QueryWordsThenSetting) {
  struct Case {
    const char* query;
    std::optional<std::string> setting;
    bool on;
  } cases[] = {
      {"", std::nullopt, true},         {"", "yes", false},
      {"", "on", true},                 {"", "false", false},
      {"inproc_history=true", "0", true}, {"inproc_history=0", "1", false},
      // Not switch words (they are compared exactly): the setting decides.
      {"inproc_history=TRUE", "0", false}, {"inproc_history=FALSE", "1", true},
      {"inproc_shadow_compare=1&inproc_history=1", std::nullopt, false},
      // A setting that is not UTF-8 counts as unset; one that ends in a broken sequence too.
      {"", "\xFF", true},              {"", "on\xC3", true},
  };
  for (const Case& c : cases) {
    env::ScopedOverride setting({{"ORVANTA_INPROC_HISTORY", c.setting}});
    EXPECT_EQ(inproc_history_switch(c.query), c.on) << c.query;
  }
  // The key is matched more closely than by exchange: of two HKEX futures, MHI0 counts and HSI1
  // does not.
  EXPECT_TRUE(is_hk_index_router_key("future:HKEX:MHI0"));
  EXPECT_FALSE(is_hk_index_router_key("future:HKEX:HSI1"));
}

}  // namespace
}  // namespace orv
