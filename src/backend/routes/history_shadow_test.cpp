/*
 * Drives the shadow routes over loopback HTTP through the real router, with a fake sidecar behind
 * it. The native rows and the baseline payload come from the same five bars, so a test creates a
 * difference by changing just the baseline. The checks cover the JSON that comes back and also
 * what the sidecar was asked, since a route that asks too much or too little could still answer
 * correctly. Tests change the sidecar's scripted replies before they send the request that depends
 * on them.
 */
#include "backend/routes/history_shadow.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "backend/history/history_payload.hpp"
#include "backend/history/history_route_test_fixture.hpp"
#include "backend/server.hpp"
#include "platform/environment.hpp"
#include "support/deep_json.hpp"
#include "support/fake_history_sidecar.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using nlohmann::json;
namespace hist = history;

// The three routes through the real router, with a fake sidecar.

constexpr const char* kShadowToken = "c2hhZG93LXJvdXRlLXRva2VuLWZvci10ZXN0cw";
constexpr int64_t kShadowDay = 86400;
constexpr int64_t kFirst = 1704153600;  // 2024-01-02 00:00 UTC, a historical window

test::FakeReply json_reply_of(const json& body, int status = 200) {
  return test::FakeReply{status, "", {{"Content-Type", "application/json"}}, body.dump()};
}

// Five daily bars, as the sidecar's native rows and as its /history payload.
json native_rows() {
  json rows = json::array();
  for (int i = 0; i < 5; ++i) {
    // Closes run from 10.0 to 14.0 with high and low 0.5 away, volumes from 1000 to 1004 and
    // amounts from 10000 to 10004. No two bars share a value in the same column, so a shifted bar
    // would show up as a mismatch.
    double c = 10.0 + i;
    rows.push_back({{"t", kFirst + i * kShadowDay}, {"o", c}, {"h", c + 0.5}, {"l", c - 0.5}, {"c", c}, {"v", 1000.0 + i},
                    {"a", 10000.0 + i}});
  }
  return rows;
}

// Rebuilds the native rows as the sidecar's /history payload and replaces the last close. With
// 14.0 both sides agree; with 14.5 the last bar differs, yet its close still lies within its high
// of 14.5.
json baseline_payload(double last_close) {
  std::vector<hist::HistoryBar> bars;
  for (const json& row : native_rows()) {
    hist::HistoryBar b;
    b.t = row["t"].get<int64_t>();
    b.open = row["o"].get<double>();
    b.high = row["h"].get<double>();
    b.low = row["l"].get<double>();
    b.close = row["c"].get<double>();
    b.volume = row["v"].get<double>();
    b.amount = row["a"].get<double>();
    bars.push_back(b);
  }
  bars.back().close = last_close;
  return hist::udf_history_payload_writer(bars, std::nullopt);
}

// The rows sit under detail.native_history_bars, and the source is marked as exhausted, so the
// five bars are given as the whole native history.
json capabilities_answer() {
  return {{"s", "ok"},
          {"mode", "source_capabilities"},
          {"readonly", true},
          {"official_history_unchanged", true},
          {"disk_cache_write", false},
          {"detail", {{"native_history_bars", native_rows()}}},
          {"pytdx", {{"native_history_source_exhausted", true}}}};
}

// Owns a server, a fake sidecar and two temporary folders for a single test, so recorded requests
// and files do not carry over to the next one. By default the two sides of a comparison agree.
class HistoryShadowRouteTest : public ::testing::Test {
 protected:
  HistoryShadowRouteTest()
      : server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          // The sidecar's port is needed to build the app state, so sidecar_ has to exist before
          // the router is made.
          return build_router(make_app_state(history::testing::history_service_inputs(
              port, kShadowToken, logs_.path(), data_.path(), static_cast<uint16_t>(sidecar_.port()))));
        }) {
    sidecar_.set_capabilities_json(capabilities_answer().dump());
    sidecar_.set_history(json_reply_of(baseline_payload(14.0)));
  }

  test::HttpReply get(const std::string& target, const test::HeaderList& headers = {}) {
    test::HttpTestClient client(server_.port());
    return client.request("GET", target, headers);
  }
  // Sends the token as a header, which keeps it out of the echoed query. A body that is not JSON
  // comes back as a discarded value instead of throwing.
  json get_json(const std::string& target) {
    auto r = get(target, {{"x-orvanta-local-history-token", kShadowToken}});
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // Gives the recorded targets that match the prefix, in the order the sidecar lists them, query
  // text included, so tests can compare whole request lines.
  std::vector<std::string> targets(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& r : sidecar_.requests(prefix)) out.push_back(r.target);
    return out;
  }

  // The query of a historical daily request served from the sidecar's native rows.
  static std::string query() {
    // The window runs from 1704153600 to 1704585600. The last bar, at 1704499200, lies a day
    // before its end, so all five bars fall inside.
    return "symbol=600000&resolution=1D&from=" + std::to_string(kFirst) + "&to=" + std::to_string(kFirst + 5 * kShadowDay) +
           "&countback=5&inproc_shadow_source=pytdx";
  }

  // The declaration order matters: the server is built last, from the folders and the sidecar's
  // port, and is destroyed first, while they still exist.
  test::TempDir logs_, data_;
  test::FakeHistorySidecar sidecar_;
  test::LoopbackServer server_;
};

// Covers both a missing and a wrong header token on the three paths. The refusal must have the
// same body in each case and carry the gate header.
TEST_F(HistoryShadowRouteTest, RefusedWithoutTheHistoryToken) {
  for (const char* path : {"/history/compare", "/history/inproc-shadow", "/history/shadow/source-capabilities"}) {
    for (const test::HeaderList& headers : {test::HeaderList{}, test::HeaderList{{"x-orvanta-local-history-token", "x"}}}) {
      auto r = get(std::string(path) + "?" + query(), headers);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body, R"({"errmsg":"local_history_forbidden","s":"error"})");
      ASSERT_NE(r.header("x-orvanta-local-history-gate"), nullptr);
    }
  }
  // Nothing reached the sidecar, and the token query key also opens the gate.
  EXPECT_TRUE(sidecar_.requests("/").empty());
  auto r = get("/history/inproc-shadow?" + query() + "&ov_local_history_token=" + kShadowToken);
  // The same request that was refused above now passes, with the token as a query key in place of
  // the header.
  EXPECT_EQ(r.status, 200);
}

// Walks through the reply of a full match: the echo, the baseline summary, the candidate's source,
// both comparisons, the verdict and the turnover check.
TEST_F(HistoryShadowRouteTest, CompareWithoutDifferences) {
  sidecar_.set_history(json_reply_of(baseline_payload(14.0)));
  json body = get_json("/history/compare?" + query());
  EXPECT_EQ(body["s"], "ok");
  EXPECT_EQ(body["mode"], "history_shadow_compare");
  EXPECT_EQ(body["official_history_unchanged"], true);
  EXPECT_EQ(body["disk_cache_write"], false);
  EXPECT_EQ(body["request"]["query"], query());
  EXPECT_EQ(body["request"]["countback"], 5);
  EXPECT_EQ(body["python"]["http_status"], 200);
  EXPECT_EQ(body["python"]["parsed_rows"], 5);
  EXPECT_EQ(body["inproc_shadow"]["source_mode"], "pytdx_sidecar");
  EXPECT_EQ(body["inproc_shadow"]["native_history_bar_count"], 5);
  EXPECT_EQ(body["inproc_shadow"]["source"], "pytdx_sidecar_native_history");
  EXPECT_EQ(body["inproc_shadow"]["error"], nullptr);
  EXPECT_EQ(body["comparison"]["issue_kind"], "match") << body["comparison"].dump();
  EXPECT_EQ(body["ohlcva_comparison"]["issue_kind"], "ohlcva_match");
  EXPECT_EQ(body["readiness"]["level"], "full_match");
  EXPECT_EQ(body["readiness"]["reason"], "full_match");
  // Even a full match leaves the replacement flag at false; the verdict informs and switches
  // nothing over.
  EXPECT_EQ(body["readiness"]["official_replacement_allowed"], false);
  EXPECT_EQ(body["turnover_shadow"]["status"], "match") << body["turnover_shadow"].dump();

  // The baseline is the sidecar's own /history of the same query, marked.
  EXPECT_EQ(targets("/history?"), (std::vector<std::string>{"/history?" + query() + "&inproc_shadow_compare=1"}));
  // Exactly one capability call is expected, and in a comparison it has to carry legacy=1.
  auto asked = sidecar_.capability_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].target.find("&legacy=1"), std::string::npos) << asked[0].target;
}

// A baseline whose head came counts as sent, whatever its status, and one
// whose body broke off is read as no payload.
TEST_F(HistoryShadowRouteTest, BaselineSentOnceItsHeadCame) {
  test::FakeReply cut = json_reply_of(baseline_payload(14.0));
  // The head announces a normal 200 reply, but the body stops after five bytes and cannot be
  // parsed.
  cut.truncate_body_at = 5;
  test::FakeReply refused{503, "", {{"Content-Type", "application/json"}}, R"({"s":"error"})"};
  struct Case {
    const char* name;
    test::FakeReply reply;
    int http_status;
  };
  // Both replies must still end in a 200 answer, which get_json checks, with the sidecar's own
  // status shown and no rows parsed.
  for (const Case& c : {Case{"body cut short", cut, 200}, Case{"an error status", refused, 503}}) {
    sidecar_.set_history(c.reply);
    json body = get_json("/history/compare?" + query());
    EXPECT_EQ(body["python"]["http_status"], c.http_status) << c.name << ": " << body.dump().substr(0, 300);
    EXPECT_EQ(body["python"]["parsed_rows"], 0) << c.name;
  }
}

TEST_F(HistoryShadowRouteTest, CompareFindsTheFirstMismatch) {
  sidecar_.set_history(json_reply_of(baseline_payload(14.5)));
  json body = get_json("/history/compare?" + query());
  EXPECT_EQ(body["comparison"]["issue_kind"], "bar_c_mismatch");
  // The index counts from zero, so 4 is the fifth bar, the one whose close was changed. The Python
  // side shows 14.5 and the native side 14.0.
  EXPECT_EQ(body["comparison"]["first_mismatch_index"], 4);
  EXPECT_EQ(body["comparison"]["first_mismatch_python"], 14.5);
  EXPECT_EQ(body["comparison"]["first_mismatch_inproc"], 14.0);
  EXPECT_EQ(body["ohlcva_comparison"]["issue_kind"], "ohlcva_c_mismatch");
  // One differing close is enough to block: the difference becomes a blocker, and a price source
  // mismatch is listed among the known gaps.
  EXPECT_EQ(body["readiness"]["level"], "blocked");
  EXPECT_EQ(body["readiness"]["blockers"], (json{"ohlcva_c_mismatch"}));
  EXPECT_EQ(body["readiness"]["known_gaps"], (json{"pytdx_sidecar_price_source_mismatch"}));
}

// The baseline's members are written out for its signature: a baseline nested
// past the cap is read as not JSON, one at the cap as before.
TEST_F(HistoryShadowRouteTest, BaselinesNestedPastTheCapAreNotJson) {
  // The pairs give a depth and whether it must be refused, so both sides of the cap run through
  // the same checks.
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    sidecar_.set_history(test::FakeReply{200, "", {{"Content-Type", "application/json"}}, test::object_nesting(depth, "t")});
    json body = get_json("/history/compare?" + query());
    const json& summary = body["python"]["summary"];
    EXPECT_EQ(summary["parse_ok"], !refused);
    EXPECT_EQ(summary["status"] == "invalid_json", refused) << summary["status"];
    // Compares a truth value and not the text, because a baseline at the cap may have a different
    // first blocker.
    EXPECT_EQ(body["readiness"]["blockers"][0] == "python_validation:invalid_json", refused);
  }
  // The server must still answer after the deep bodies, which shows that parsing them did not
  // bring it down.
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(HistoryShadowRouteTest, CompareBaselineFailures) {
  // An HTML error page is a baseline that was sent but cannot be read, so the route answers 200
  // and blocks in the verdict.
  sidecar_.set_history(test::FakeReply{500, "", {{"Content-Type", "text/html"}}, "<html>down</html>"});
  json body = get_json("/history/compare?" + query());
  EXPECT_EQ(body["python"]["http_status"], 500);
  EXPECT_EQ(body["python"]["parsed_rows"], 0);
  EXPECT_EQ(body["readiness"]["level"], "blocked");
  EXPECT_EQ(body["readiness"]["blockers"][0], "python_validation:invalid_json");
  EXPECT_EQ(body["turnover_shadow"]["reason"], "python_baseline_unavailable");

  // An unhealthy sidecar is the other kind of failure: no baseline is fetched and the route itself
  // answers 502. The request has no query, so this path also runs with an empty one.
  sidecar_.set_health(503);
  auto r = get("/history/compare", {{"x-orvanta-local-history-token", kShadowToken}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body), (json{{"disk_cache_write", false},
                                       {"errmsg", "python baseline unavailable: unhealthy"},
                                       {"mode", "history_shadow_compare"},
                                       {"official_history_unchanged", true},
                                       {"s", "error"}}));
}

// The candidate alone needs one capability call without legacy=1 and no /history call. Its closes
// must be those of the native rows.
TEST_F(HistoryShadowRouteTest, InprocShadowAsksOnlyForCapabilities) {
  json body = get_json("/history/inproc-shadow?" + query());
  EXPECT_EQ(body["mode"], "history_inproc_shadow_payload");
  EXPECT_EQ(body["inproc_shadow"]["stage"], "candidate_payload");
  EXPECT_EQ(body["payload"]["s"], "ok");
  EXPECT_EQ(body["payload"]["c"], (json{10.0, 11.0, 12.0, 13.0, 14.0}));
  EXPECT_TRUE(targets("/history?").empty());
  auto asked = sidecar_.capability_requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target.find("legacy=1"), std::string::npos);

  // A blank symbol asks nothing at all.
  body = get_json("/history/inproc-shadow?symbol=%20&resolution=1D");
  EXPECT_EQ(body["inproc_shadow"]["source_capabilities"], nullptr);
  EXPECT_EQ(body["inproc_shadow"]["qfq_event_count"], 0);
  // The count is still 1 from the request before, so the blank symbol added no call.
  EXPECT_EQ(sidecar_.capability_requests().size(), 1u);
}

// A caller that goes away while the sidecar holds its capability call: the
// call ends there and the sidecar is told once to stop it.
TEST_F(HistoryShadowRouteTest, ACallerThatLeavesCancelsTheCapabilityCall) {
  test::ReplyHold hold;
  // The handler holds its reply until hold.open(), which pins the route at its wait on the
  // capability call.
  sidecar_.set_capabilities_handler(
      [&hold](const test::FakeRequest&) { return hold.wait(json_reply_of(capabilities_answer())); });
  // A raw socket is used so that the test can close the connection before any reply has come.
  const int fd = test::connect_loopback(server_.port());
  ASSERT_GE(fd, 0);
  const std::string raw =
      test::raw_request(server_.port(), "GET", "/history/inproc-shadow?" + query() + "&request_id=gone-page",
                        {{"x-orvanta-local-history-token", kShadowToken}}, "");
  const bool sent = ::send(fd, raw.data(), raw.size(), 0) == static_cast<ssize_t>(raw.size());
  // Waits up to about two seconds (1000 turns of 2 ms) for the sidecar to hold the call. Closing
  // earlier could end the request before there was anything to cancel.
  for (int i = 0; sent && i < 1000 && hold.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::close(fd);
  // The checks come after the close, so a failed one does not leave the socket open.
  ASSERT_TRUE(sent);
  ASSERT_EQ(hold.waiting(), 1u);

  auto ids = sidecar_.wait_for_cancels(1, std::chrono::milliseconds(2000));
  ASSERT_EQ(ids.size(), 1u);
  // The id sent to cancel is built from the caller's request_id, which ties the cancellation to
  // this request.
  EXPECT_TRUE(ids[0].starts_with("gone-page-sidecar-")) << ids[0];
  // Lets the held reply go before the test ends; the count after it shows that the cancelled call
  // was not tried again.
  hold.open();
  EXPECT_EQ(sidecar_.capability_requests().size(), 1u);
}

TEST_F(HistoryShadowRouteTest, SourceCapabilitiesDiagnosticPassesTheReplyThrough) {
  // A status as unusual as 418 cannot be mistaken for one the route made up itself.
  sidecar_.set_capabilities(test::FakeReply{418, "", {{"Content-Type", "application/json"}}, R"({"s":"teapot"})"});
  auto r = get("/history/shadow/source-capabilities?symbol=600000&detail=1",
               {{"x-orvanta-local-history-token", kShadowToken}});
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, R"({"s":"teapot"})");
  ASSERT_NE(r.header("x-orvanta-history-source-capabilities-engine"), nullptr);
  EXPECT_EQ(*r.header("x-orvanta-history-source-capabilities-engine"), "python-pytdx-sidecar-diagnostic");
  auto asked = sidecar_.capability_requests();
  ASSERT_EQ(asked.size(), 1u);
  // The forwarded target is the caller's own, path and query unchanged.
  EXPECT_EQ(asked[0].target, "/history/shadow/source-capabilities?symbol=600000&detail=1");
}

TEST_F(HistoryShadowRouteTest, HistoryServesTheSameAfterTheShadowRoutes) {
  // Turns the native engine off, so /history is answered by the sidecar before and after and the
  // two replies can be compared byte for byte.
  env::ScopedOverride engine_off({{"ORVANTA_INPROC_HISTORY", std::optional<std::string>("0")}});
  const std::string history = std::string("/history?") + query() + "&ov_local_history_token=" + kShadowToken;
  auto before = get(history);
  get_json("/history/compare?" + query());
  get_json("/history/inproc-shadow?" + query());
  auto after = get(history);
  EXPECT_EQ(before.status, after.status);
  EXPECT_EQ(before.body, after.body);
  // No cache file or state was written under the data folder.
  EXPECT_TRUE(std::filesystem::is_empty(data_.path()));
}

}  // namespace
}  // namespace orv
