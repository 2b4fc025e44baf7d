/*
 * Runs the account routes end to end: a test client calls the real router on a loopback port, and
 * a scripted fake stands in for the account service and records what reaches it. Most tests sign
 * in, open the sync gate with a reconcile call, script the fake's reply, and then check both the
 * page's answer and the recorded request. Tests on ordering hold the fake's reply or a lock, wait
 * until the other side is known to be waiting, and only then release it. Counting recorded
 * requests shows which refusals happened before any call.
 */
#include "backend/routes/user_account.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/account/account_relay.hpp"
#include "backend/account/account_session.hpp"
#include "backend/account/account_test_fixture.hpp"
#include "backend/cloud_sync/sync_buckets.hpp"
#include "backend/cloud_sync/sync_conflicts.hpp"
#include "backend/server.hpp"
#include "platform/async_mutex.hpp"
#include "support/loopback_http.hpp"

namespace orv {
namespace {

using account::testing::AccountFixture;
using account::testing::kWallStart;
using account::testing::TaskThread;
using test::FakeAccountService;
using test::FakeReply;

// The real router in front of the scripted account service, signed in as
// usr_a with a fresh token (no refresh needed).
class UserAccountRouteTest : public ::testing::Test {
 protected:
  // The state needs the port the server has bound, so it is built inside this callback, and the
  // router is then built on that state.
  UserAccountRouteTest()
      : server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          f_.state = f_.make_state(port);
          return build_router(f_.state);
        }) {}

  // The expiry lies past the fixture's start time, so no refresh call appears among the recorded
  // requests. An ASSERT in a helper leaves only the helper; the calling test goes on.
  void sign_in(const std::string& account, const std::string& token = "access-A") {
    ASSERT_TRUE(account::store_account_session(*f_.state, {token, account, kWallStart + 3600, false}, false));
  }
  // Opens a new client for each call, so threads can use it side by side. Extra headers are
  // appended and never replace earlier ones, which lets a test send the same name twice.
  test::HttpReply call(std::string_view method, std::string_view target, std::string_view body = {},
                       test::HeaderList extra = {}) {
    test::HttpTestClient client(server_.port());
    test::HeaderList headers = {{"x-ov-local-auth", f_.state->runtime.local_history_token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    for (auto& h : extra) headers.push_back(h);
    return client.request(method, target, headers, body);
  }
  // Parses with exceptions off: a body that is not JSON gives a discarded value here and does not
  // throw.
  static nlohmann::json json_of(const test::HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  // Compared against whole bodies, so a reply with an additional key does not match.
  static nlohmann::json coded(const char* code) { return {{"s", "error"}, {"code", code}}; }
  nlohmann::json status() { return json_of(call("GET", "/api/sync/status")); }
  void reconcile() { ASSERT_EQ(call("POST", "/api/sync/reconciled").status, 200); }
  // Returns a copy taken under the lock, so the caller reads one moment of the gate and holds no
  // lock while checking it.
  SyncGate gate() { return **f_.state->sync_gate.lock(); }

  // Sends a request on a raw connection and closes it once the service has
  // passed it on (the fake holds its reply).
  void send_and_disconnect(std::string_view method, std::string_view target) {
    const int fd = test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    const std::string raw = test::raw_request(
        server_.port(), method, target, {{"x-ov-local-auth", f_.state->runtime.local_history_token}}, {});
    // A short send counts as a failure, because half a request would never reach the handler and
    // the wait below would run out.
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
    // Waiting for the held call matters: closing earlier could end the request before the service
    // was asked at all.
    ASSERT_TRUE(TaskThread::wait_until([&] { return f_.service.held() == 1; }));
    ::close(fd);
  }

  // Must stay declared before server_: the server's callback writes f_.state during construction.
  // Members are destroyed in reverse order, so the server also goes before the state and the fake
  // it uses.
  AccountFixture f_;
  test::LoopbackServer server_;
};

TEST_F(UserAccountRouteTest, APutCarriesBearerStorageVersionIfMatchAndTheBodyBytesAsSent) {
  sign_in("usr_a");
  reconcile();
  f_.service.script("/account/sync/notes", {FakeAccountService::json(201, R"({"version":13})")});
  // The odd spacing, the key order, 2.50 and the final newline would not all survive parsing and
  // writing back, so equality below proves the bytes were passed through.
  const std::string body = "{ \"b\" : [1, 2.50],\n  \"a\":\"x\" }\n";
  auto r = call("PUT", "/api/sync/notes", body, {{"If-Match", "+12"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"version":13})");
  auto sent = f_.service.requests("/account/sync/notes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-A");
  EXPECT_EQ(sent[0].header("X-Orvanta-Storage-Version"), "2");
  // "+12" arrives as "12": the version is read as a number and written out again, not copied.
  EXPECT_EQ(sent[0].header("If-Match"), "12");
  EXPECT_EQ(sent[0].body, body);  // forwarded as received, not re-serialised
}

TEST_F(UserAccountRouteTest, EachBucketRouteReachesItsOwnAccountPathAndRelaysTheAnswer) {
  sign_in("usr_a");
  reconcile();
  // Every case has an account path of its own, so one recorded request per path is enough to show
  // that the route went to the right place once. The statuses differ as well, so a fixed 200 could
  // not pass.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* if_match;  // nullptr: none sent
    const char* account_path;
    const char* sent_if_match;  // nullptr: none forwarded
    int status;
    const char* reply;
  } cases[] = {
      {"GET", "/api/sync/notes", "", nullptr, "/account/sync/notes", nullptr, 200, R"({"notes":[1]})"},
      {"GET", "/api/sync/watchlist/history", "", nullptr, "/account/sync/watchlist/history", nullptr, 200,
       R"({"history":[{"version":2}]})"},
      {"PUT", "/api/sync/prefs", R"({"p":1})", "+7", "/account/sync/prefs", "7", 201, R"({"version":8})"},
      {"POST", "/api/sync/notes/restore", R"({"version":3})", "0004", "/account/sync/notes/restore", "4", 202,
       R"({"restored":3})"},
      {"POST", "/api/sync/batch", R"([{"bucket":"notes"}])", nullptr, "/account/sync/batch", nullptr, 207,
       R"({"results":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    f_.service.script(c.account_path, {FakeAccountService::json(c.status, c.reply)});
    test::HeaderList extra;
    if (c.if_match) extra.emplace_back("If-Match", c.if_match);
    auto r = call(c.method, c.target, c.body, extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    auto sent = f_.service.requests(c.account_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-A");
    EXPECT_EQ(sent[0].header("X-Orvanta-Storage-Version"), "2");
    // Checks absence as well as value: reads and the batch must not carry an If-Match that nobody
    // sent.
    EXPECT_EQ(sent[0].has_header("If-Match"), c.sent_if_match != nullptr);
    if (c.sent_if_match) EXPECT_EQ(sent[0].header("If-Match"), c.sent_if_match);
  }
}

TEST_F(UserAccountRouteTest, IfMatchTable) {
  sign_in("usr_a");
  reconcile();
  // One scripted reply serves all the accepted calls below, since the fake repeats its last one.
  f_.service.script("/account/sync/prefs", {FakeAccountService::json(200, R"({"ok":true})")});
  // Accepted values are unsigned 64-bit numbers, with a leading plus or zeros dropped: "007" goes
  // out as "7". 18446744073709551615 is the largest that fits, and one more is refused rather than
  // wrapped. The quoted form usual for entity tags is refused too.
  struct Case {
    const char* value;
    const char* sent;  // nullptr: refused
  } cases[] = {{"12", "12"}, {"+12", "12"}, {"007", "7"}, {"18446744073709551615", "18446744073709551615"},
               {"\"12\"", nullptr}, {"", nullptr}, {"+", nullptr}, {"-", nullptr}, {"-3", nullptr},
               {"18446744073709551616", nullptr}, {"1 2", nullptr}};
  // Counts accepted values only. Had a refused one reached the service, the next size check would
  // be off by one.
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = call("PUT", "/api/sync/prefs", "{}", {{"If-Match", c.value}});
    if (c.sent == nullptr) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(json_of(r), coded("if_match_required"));
      continue;
    }
    EXPECT_EQ(r.status, 200);
    auto sent = f_.service.requests("/account/sync/prefs");
    ASSERT_EQ(sent.size(), ++calls);
    EXPECT_EQ(sent.back().header("If-Match"), c.sent);
  }
  // Sending no header at all gets the same code as a malformed one.
  EXPECT_EQ(json_of(call("PUT", "/api/sync/prefs", "{}")), coded("if_match_required"));
}

TEST_F(UserAccountRouteTest, WriteChecksInOrderAndNoCallUntilAllPass) {
  f_.service.script("/account/sync/notes", {FakeAccountService::json(200, "{}")});
  f_.service.script("/account/sync/batch", {FakeAccountService::json(200, "{}")});
  // Not signed in: the identity is checked first.
  auto r = call("PUT", "/api/sync/notes", "not json");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json_of(r), coded("account_login_required"));
  sign_in("usr_a");
  // Lacks an If-Match as well, yet the answer is about the JSON, so the body is checked before the
  // version.
  r = call("PUT", "/api/sync/notes", "not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r), coded("invalid_json"));
  // Valid JSON followed by more text is refused. The gate is still frozen here, so the body check
  // also comes before the gate.
  EXPECT_EQ(json_of(call("PUT", "/api/sync/notes", "{} x", {{"If-Match", "1"}})), coded("invalid_json"));
  // Frozen after sign-in: writes 423, reads pass.
  for (auto [method, target] : {std::pair{"PUT", "/api/sync/notes"}, std::pair{"POST", "/api/sync/notes/restore"},
                                std::pair{"POST", "/api/sync/batch"}}) {
    // The body and the version are both good, which leaves the gate as the only reason to refuse.
    r = call(method, target, "{}", {{"If-Match", "3"}});
    EXPECT_EQ(r.status, 423) << target;
    EXPECT_EQ(json_of(r), nlohmann::json({{"s", "error"}, {"code", "sync_reconcile_required"}, {"state", "frozen"}}));
  }
  EXPECT_TRUE(f_.service.requests("/account/sync/notes").empty());
  EXPECT_EQ(call("GET", "/api/sync/notes").status, 200);
  reconcile();
  EXPECT_EQ(call("POST", "/api/sync/batch", "[1,2]").status, 200);
  // Index 0 is the batch sent after the reconcile, so the frozen attempt above never reached the
  // service.
  EXPECT_EQ(f_.service.requests("/account/sync/batch").at(0).body, "[1,2]");
}

TEST_F(UserAccountRouteTest, BucketNamesAreMatchedExactlyBeforeAnyCall) {
  sign_in("usr_a");
  reconcile();
  f_.service.script("/account/sync/notes", {FakeAccountService::json(200, R"({"notes":[]})")});
  EXPECT_EQ(call("GET", "/api/sync/notes").status, 200);
  // Taken after one good call, so the comparison at the end covers requests to every path and not
  // only to notes.
  const auto before = f_.service.requests().size();
  // Near misses: a different case, a name that is no bucket, and a trailing space once decoded.
  // None is trimmed or folded to fit.
  for (const char* bucket : {"Notes", "journal", "notes%20", "orv_chart"}) {
    SCOPED_TRACE(bucket);
    for (auto [method, suffix] : {std::pair{"GET", ""}, std::pair{"GET", "/history"}, std::pair{"PUT", ""},
                                  std::pair{"POST", "/restore"}}) {
      // All four bucket routes get the same valid body and version, so the name alone can cause
      // the refusal. For the reads these extras play no part.
      auto r = call(method, std::string("/api/sync/") + bucket + suffix, "{}", {{"If-Match", "1"}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(json_of(r), coded("invalid_sync_bucket"));
    }
  }
  // A decoded "../../delete" is refused by the router itself, and by the
  // handler when it reaches one.
  EXPECT_EQ(call("PUT", "/api/sync/..%2F..%2Fdelete", "{}", {{"If-Match", "1"}}).status, 400);
  TaskThread tasks;
  std::optional<http::Response> direct;
  // Calls the handler directly, since the router stops this name first and the handler's own check
  // would otherwise go untested.
  tasks.start([&] { return cloud_sync::sync_put_handler(*f_.state, "../../delete", "1", "{}"); }, &direct);
  ASSERT_TRUE(tasks.wait_all());
  EXPECT_EQ(direct->status, 400u);
  EXPECT_EQ(nlohmann::json::parse(direct->body), coded("invalid_sync_bucket"));
  EXPECT_EQ(f_.service.requests().size(), before);
}

TEST_F(UserAccountRouteTest, TwoPutsReachTheServiceOneAfterTheOther) {
  sign_in("usr_a");
  reconcile();
  f_.service.script("/account/sync/notes", {FakeAccountService::json(200, R"({"n":1})")});
  // The held reply keeps the first write inside the service, so the second has something to wait
  // for.
  f_.service.hold("/account/sync/notes");
  test::HttpReply first, second;
  std::thread a([&] { first = call("PUT", "/api/sync/notes", "1", {{"If-Match", "1"}}); });
  // The second thread starts only after the first request has arrived, which fixes the order
  // without any sleeping.
  ASSERT_TRUE(TaskThread::wait_until([&] { return f_.service.held() == 1; }));
  std::thread b([&] { second = call("PUT", "/api/sync/notes", "2", {{"If-Match", "2"}}); });
  ASSERT_TRUE(TaskThread::wait_until([&] { return f_.state->sync_write_lock->waiting() == 1; }));
  // The second write is queued on the lock, and the service has still seen one request only.
  EXPECT_EQ(f_.service.requests("/account/sync/notes").size(), 1u);
  f_.service.release();
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 200);
  auto sent = f_.service.requests("/account/sync/notes");
  ASSERT_EQ(sent.size(), 2u);
  // The bodies "1" and "2" are valid JSON and tell the two writes apart, so their order can be
  // read from the record.
  EXPECT_EQ(sent[0].body, "1");
  EXPECT_EQ(sent[1].body, "2");
}

TEST_F(UserAccountRouteTest, ASignOutWhileAWriteWaitsAnswersSessionChangedWithoutACall) {
  sign_in("usr_a");
  reconcile();
  f_.service.script("/account/sync/notes", {FakeAccountService::json(200, "{}")});
  f_.service.hold("/account/sync/notes");
  test::HttpReply first, second;
  std::thread a([&] { first = call("PUT", "/api/sync/notes", "1", {{"If-Match", "1"}}); });
  ASSERT_TRUE(TaskThread::wait_until([&] { return f_.service.held() == 1; }));
  std::thread b([&] { second = call("PUT", "/api/sync/notes", "2", {{"If-Match", "1"}}); });
  ASSERT_TRUE(TaskThread::wait_until([&] { return f_.state->sync_write_lock->waiting() == 1; }));
  // The second write has already passed its first identity check and is waiting for the lock.
  // Signing out now shows that the session is checked again once the lock is gained.
  ASSERT_TRUE(account::clear_account_session(*f_.state));
  f_.service.release();
  a.join();
  b.join();
  EXPECT_EQ(second.status, 502);
  EXPECT_EQ(json_of(second), coded("account_session_changed"));
  // The one recorded request is the first write's. Its own answer is left unchecked, as the
  // session changed under it too.
  EXPECT_EQ(f_.service.requests("/account/sync/notes").size(), 1u);
}

TEST_F(UserAccountRouteTest, RelayedStatusesAndTheSignedInElsewhereMark) {
  sign_in("usr_a");
  // Statuses up to 599 pass through, and 600 becomes 502. The mark is set by a 403 whose error
  // names the takeover, either under "detail" or at the top level; when both are present "detail"
  // decides, so the last case stays unmarked.
  struct Case {
    const char* name;
    int status;
    std::string body;
    int page_status;
    bool marked;
  } cases[] = {
      {"created passes", 201, R"({"a":1})", 201, false},
      {"server error passes", 500, R"({"detail":"x"})", 500, false},
      {"non-JSON", 200, "<html>", 200, false},
      {"error object", 200, R"({"s":"error"})", 200, false},
      {"beyond 599", 600, "{}", 502, false},
      {"taken over, detail", 403, R"({"detail":{"error":"account_signed_in_elsewhere"}})", 403, true},
      {"taken over, top level", 403, R"({"error":"account_signed_in_elsewhere"})", 403, true},
      {"detail wins", 403, R"({"detail":{"error":"other"},"error":"account_signed_in_elsewhere"})", 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing in again clears a mark left by the case before; without it "detail wins" would
    // inherit one.
    sign_in("usr_a");
    f_.service.script("/account/sync/watchlist", {FakeAccountService::json(c.status, c.body)});
    auto r = call("GET", "/api/sync/watchlist");
    EXPECT_EQ(r.status, c.page_status);
    // A reply that is not JSON keeps its status of 200, but its body is replaced by an error
    // object.
    if (c.status == 200 && c.body == "<html>") {
      EXPECT_EQ(json_of(r), nlohmann::json::parse(R"({"detail":{"error":"account_invalid_response"}})"));
    } else if (c.page_status != 502) {
      EXPECT_EQ(json_of(r), nlohmann::json::parse(c.body));
    }
    EXPECT_EQ((*f_.state->account_session.lock())->signed_in_elsewhere, c.marked);
  }
  // Without a token nothing is marked.
  sign_in("usr_a");
  f_.service.script("/account/x", {FakeAccountService::json(403, R"({"detail":{"error":"account_signed_in_elsewhere"}})")});
  TaskThread tasks;
  std::optional<account::AccountExchange> out;
  // The request names only a method and a path and no token, so the same 403 body says nothing
  // about the current session.
  tasks.start([&] { return account::account_request(*f_.state, account::AccountRequest{"GET", "/account/x"}); }, &out);
  ASSERT_TRUE(tasks.wait_all());
  EXPECT_EQ((*out)->status, 403);
  EXPECT_FALSE((*f_.state->account_session.lock())->signed_in_elsewhere);
}

TEST_F(UserAccountRouteTest, GateLifecycle) {
  // The gate starts frozen before anyone has signed in, with an empty user id and not a missing
  // one.
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"push_allowed":false,"s":"ok","state":"frozen","user_id":""})"));
  EXPECT_EQ(json_of(call("POST", "/api/sync/reconciled")), coded("account_login_required"));
  sign_in("usr_a");
  EXPECT_EQ(status()["state"], "frozen");
  EXPECT_EQ(status()["user_id"], "usr_a");
  auto r = call("POST", "/api/sync/reconciled");
  EXPECT_EQ(json_of(r)["state"], "reconciled");
  EXPECT_EQ(json_of(r)["push_allowed"], true);
  // The gate belongs to the account and not to the token: the same usr_a with a new token stays
  // reconciled.
  sign_in("usr_a", "access-B");  // a refreshed token keeps the gate
  EXPECT_EQ(status()["state"], "reconciled");

  // A deletion that fails restores the gate, one that succeeds freezes it.
  f_.service.script("/account/sync/delete-all", {FakeAccountService::json(500, R"({"detail":"down"})"),
                                                 FakeAccountService::json(200, R"({"s":"error"})"),
                                                 FakeAccountService::json(200, R"({"deleted":3,"s":"ok"})")});
  // Sends no expected profile, which is allowed; the header is compared only when present.
  r = call("POST", "/api/user/delete-sync-data");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(status()["state"], "reconciled");
  // The service answers 200 here, but with "s":"error", so the deletion counts as failed: the page
  // gets 502 and the gate goes back to reconciled.
  r = call("POST", "/api/user/delete-sync-data");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json_of(r), coded("account_invalid_response"));
  EXPECT_EQ(status()["state"], "reconciled");
  r = call("POST", "/api/user/delete-sync-data", {}, {{"x-orvanta-expected-profile", "usr_a"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["deleted"], 3);
  EXPECT_EQ(status()["state"], "frozen");
  // The pending mark must be gone as well, or the reconcile that follows could not open the gate.
  EXPECT_FALSE(gate().delete_pending);
  reconcile();
  EXPECT_EQ(status()["state"], "reconciled");
  EXPECT_EQ(f_.service.requests("/account/sync/delete-all").at(0).header("X-Orvanta-Storage-Version"), "2");

  // Another account freezes it again.
  sign_in("usr_b", "access-C");
  EXPECT_EQ(status()["state"], "frozen");
}

TEST_F(UserAccountRouteTest, DeleteSyncDataRefusesAnotherContextWithoutACall) {
  sign_in("usr_a");
  reconcile();
  f_.service.script("/account/sync/delete-all", {FakeAccountService::json(200, R"({"s":"ok"})")});
  // Another account, the right account sent twice, and the right name with non-ASCII bytes after
  // it. Each is refused, so there must be one value and it must match in full.
  const test::HeaderList refused[] = {{{"x-orvanta-expected-profile", "usr_b"}},
                                      {{"x-orvanta-expected-profile", "usr_a"}, {"x-orvanta-expected-profile", "usr_a"}},
                                      {{"x-orvanta-expected-profile", "usr_a\xC3\xA9"}}};
  for (const auto& headers : refused) {
    auto r = call("POST", "/api/user/delete-sync-data", {}, headers);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json_of(r), coded("sync_delete_context_changed"));
  }
  EXPECT_TRUE(f_.service.requests("/account/sync/delete-all").empty());
  // A refusal leaves the gate as it was; only a deletion that goes ahead may freeze it.
  EXPECT_EQ(status()["state"], "reconciled");
}

TEST_F(UserAccountRouteTest, APageThatGoesAwayDuringADeletionLeavesTheGateToTheRealAnswer) {
  // The body says "ok" in both rounds, so the status decides: 200 freezes the gate, while 500
  // restores it.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    sign_in("usr_a");
    reconcile();
    f_.service.script("/account/sync/delete-all", {FakeAccountService::json(status, R"({"s":"ok"})")});
    f_.service.hold("/account/sync/delete-all");
    send_and_disconnect("POST", "/api/user/delete-sync-data");
    // The page has gone, but the service has not answered yet, so the deletion must still be
    // marked as pending.
    EXPECT_TRUE(gate().delete_pending);
    f_.service.release();
    // No reply can be awaited on the closed connection, so the released write lock is the sign
    // that the deletion has finished.
    ASSERT_TRUE(TaskThread::wait_until([&] { return !f_.state->sync_write_lock->locked(); }));
    EXPECT_FALSE(gate().delete_pending);
    EXPECT_EQ(gate().reconciled, status == 500);
    // The next write does not wait: it is answered by the gate at once.
    f_.service.script("/account/sync/notes", {FakeAccountService::json(200, "{}")});
    auto r = call("PUT", "/api/sync/notes", "{}", {{"If-Match", "1"}});
    // The write goes through after the failed deletion and gets 423 after the successful one,
    // which shows the gate's state from outside.
    EXPECT_EQ(r.status, status == 500 ? 200 : 423);
    // Signs out so that the next round starts from a new sign-in and not from this round's
    // session.
    ASSERT_TRUE(account::clear_account_session(*f_.state));
  }
}

TEST_F(UserAccountRouteTest, AccountDeletionSignsOutOnlyOnSuccess) {
  sign_in("usr_a");
  f_.put_refresh_token("refresh-A");
  f_.service.script("/account/delete", {FakeAccountService::json(403, R"({"detail":{"error":"password_required"}})"),
                                        FakeAccountService::json(200, R"({"s":"ok"})")});
  // Refused before any call: had it reached the service it would have used up the scripted 403,
  // and the next attempt would have got the 200.
  EXPECT_EQ(json_of(call("POST", "/api/user/delete", "not json")), coded("invalid_json"));
  auto r = call("POST", "/api/user/delete", R"({"password":"p"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(status()["user_id"], "usr_a");
  // A refused deletion must keep the refresh token, or the user would lose the session of an
  // account that still exists.
  EXPECT_EQ(f_.stored_refresh_token(), "refresh-A");
  r = call("POST", "/api/user/delete", R"({"password":"p"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(f_.stored_refresh_token(), std::nullopt);
  EXPECT_EQ(status()["user_id"], "");
  EXPECT_EQ(nlohmann::json::parse(f_.service.requests("/account/delete").at(1).body)["password"], "p");

  f_.service.script("/account/export", {FakeAccountService::json(200, R"({"url":"u"})")});
  // The deletion above signed the user out, so this export is refused until the next sign-in.
  EXPECT_EQ(call("POST", "/api/user/export").status, 401);
  sign_in("usr_a");
  r = call("POST", "/api/user/export", "ignored");
  EXPECT_EQ(r.status, 200);
  // The text "ignored" sent by the page must not travel on to the service.
  EXPECT_TRUE(f_.service.requests("/account/export").at(0).body.empty());
  f_.service.script("/account/sync/manifest", {FakeAccountService::json(200, R"({"buckets":{}})")});
  EXPECT_EQ(json_of(call("GET", "/api/sync/manifest"))["buckets"], nlohmann::json::object());
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Conflict POSTs are written one at a time: while the lock is held, later
// POSTs wait behind it and store nothing; released, each is stored.
TEST_F(UserAccountRouteTest, ConflictPostsAreWrittenOneAtATime) {
  sign_in("usr_a");
  // The test holds the lock itself, so both posts have to queue no matter how the threads are
  // scheduled.
  auto held = cloud_sync::sync_conflict_post_lock().try_lock();
  ASSERT_TRUE(held);
  const std::string body = R"({"bucket":"notes","profile_id":"usr_a"})";
  std::vector<int> statuses(2, 0);
  std::vector<std::thread> posts;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value, as the loop goes on while the thread runs. Each thread writes its
    // own element, so the vector needs no lock.
    posts.emplace_back([&, i] { statuses[i] = call("POST", "/api/sync/conflicts", body).status; });
  }
  // The result is stored and checked with EXPECT, because leaving the test here would destroy
  // threads that are still joinable and end the process.
  const bool both_wait =
      TaskThread::wait_until([] { return cloud_sync::sync_conflict_post_lock().waiting() == 2; });
  EXPECT_TRUE(both_wait);
  const auto folder = cloud_sync::sync_conflicts_dir(f_.state->runtime.app_data_dir);
  // The folder may not exist before the first record is stored, so a missing one counts as empty.
  EXPECT_FALSE(std::filesystem::exists(folder) && !std::filesystem::is_empty(folder));
  // Frees the lock. This has to come before the joins, since both posts are waiting for it.
  held.reset();
  for (auto& t : posts) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  std::size_t stored = 0;
  // Counts only names that belong to conflict records, so another file in the folder would not
  // change the result. Two records from identical bodies show that neither overwrote the other.
  for (const auto& e : std::filesystem::directory_iterator(folder)) stored += cloud_sync::is_conflict_file_name(e.path().filename().string());
  EXPECT_EQ(stored, 2u);
}

}  // namespace
}  // namespace orv
