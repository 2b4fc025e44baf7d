/*
 * Drives the account routes over loopback HTTP, with the real router on one side and a scripted
 * account service on the other. A test scripts the service's replies, calls a page route, then
 * compares the page's answer with what the service received and with what is left in the session
 * and the key-chain. The fixture's service log keeps growing through a test, so table tests take
 * the request count before each case and look at the difference. Tables that change shared state
 * also reset it between cases, which makes the order of setup and cleanup matter.
 */
#include "backend/routes/account.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/account/account_session.hpp"
#include "backend/account/account_test_fixture.hpp"
#include "backend/server.hpp"
#include "support/deep_json.hpp"
#include "support/loopback_http.hpp"

namespace orv {
namespace {

using account::testing::AccountFixture;
using account::testing::kWallStart;
using account::testing::token_body;
using test::FakeAccountService;
using test::FakeReply;

// Shared by login() and the log check, so the text searched for in the logs is the very text that
// was sent.
constexpr const char* kPassword = "correct-horse-battery";

// The real router in front of the scripted account service.
class AccountRouteTest : public ::testing::Test {
 protected:
  // The state needs the port, which is known once the server has one, so it is built inside the
  // callback. The callback uses `f_`, which must already be constructed by then.
  AccountRouteTest()
      : server_([this](std::uint16_t port) -> std::shared_ptr<const http::Router> {
          f_.state = f_.make_state(port);
          return build_router(f_.state);
        }) {}

  // Each call opens its own client, so calls from different threads share no connection. The
  // x-ov-local-auth header carries the token from the running state, and Content-Type is added
  // when there is a body to describe.
  test::HttpReply call(std::string_view method, std::string_view target, std::string_view body = {}) {
    test::HttpTestClient client(server_.port());
    test::HeaderList headers = {{"x-ov-local-auth", f_.state->runtime.local_history_token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, target, headers, body);
  }
  // With exceptions turned off, a reply that is not JSON becomes a discarded value, so the
  // comparison fails with a message instead of the test ending in a throw.
  static nlohmann::json json_of(const test::HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  static nlohmann::json coded(const char* code) { return {{"s", "error"}, {"code", code}}; }

  // The body claims the device_id "page" on purpose: a test can then tell whether the page's value
  // or the installation's own identifier reached the service.
  test::HttpReply login(const std::string& user = "u1") {
    return call("POST", "/api/user/login",
                R"({"email":")" + user + R"(@example.com","password":")" + kPassword + R"(","device_id":"page"})");
  }
  void script_login(int status, const std::string& body) {
    f_.service.script("/account/login", {FakeAccountService::json(status, body)});
  }

  // No file in the log folder holds a token, the password or a request body.
  void expect_clean_logs(const std::vector<std::string>& secrets) {
    f_.log_lines();  // every queued line is on disk
    for (auto& entry : std::filesystem::recursive_directory_iterator(f_.logs.path())) {
      if (!entry.is_regular_file()) continue;
      std::string text = test::read_file_or_empty(entry.path());
      for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << entry.path();
    }
  }

  // Declaration order matters: `f_` is built before the server that uses it and destroyed after
  // it, so no request can outlive the fixture.
  AccountFixture f_;
  test::LoopbackServer server_;
};

// Follows one session from sign-in to use: the tokens stay behind in the key-chain and the
// session, the page gets the rest, and a later profile read shows that the access token is used.
TEST_F(AccountRouteTest, ALoginReachesThePageWithoutTokensAndTheProfileCarriesTheBearer) {
  script_login(201, R"({"access_token":"access-A","refresh_token":"refresh-A","access_expires_in":900,)"
                    R"("refresh_expires_at":1900000000,"user":{"id":"u1","name":"A"}})");
  auto r = login();
  ASSERT_EQ(r.status, 201) << r.body;
  // The whole object is compared, so a leaked token or expiry field would fail here, as would a
  // missing session_mode or session_stored.
  EXPECT_EQ(json_of(r), nlohmann::json::parse(
                            R"({"session_mode":"normal","session_stored":true,"user":{"id":"u1","name":"A"}})"));
  EXPECT_EQ(f_.stored_refresh_token(), "refresh-A");
  auto sent = nlohmann::json::parse(f_.service.requests("/account/login").at(0).body);
  const std::string device = sent["device_id"];
  // The page sent "page", yet the service must see a 32-character identifier, which shows that
  // sign-in overwrites device_id rather than filling it in when absent.
  EXPECT_EQ(device.size(), 32u);
  EXPECT_NE(device, "page");
  EXPECT_EQ(sent["password"], kPassword);

  f_.service.script("/account/profile", {FakeAccountService::json(200, R"({"id":"u1","name":"A"})")});
  auto profile = call("GET", "/api/user/profile");
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(json_of(profile)["name"], "A");
  // The page never supplied this header; the token can only have come from the session stored at
  // login.
  EXPECT_EQ(f_.service.requests("/account/profile").at(0).header("Authorization"), "Bearer access-A");

  // The same installation sends the same id next time.
  script_login(200, token_body("access-B", "refresh-B", "u1"));
  ASSERT_EQ(login().status, 200);
  EXPECT_EQ(nlohmann::json::parse(f_.service.requests("/account/login").at(1).body)["device_id"], device);
  // Runs last so that it covers the log lines of both logins and of the profile read.
  expect_clean_logs({"access-A", "refresh-A", "access-B", "refresh-B", kPassword});
}

TEST_F(AccountRouteTest, ARefusedLoginKeepsTheOldSessionAndLosesItsTokens) {
  script_login(200, token_body("access-A", "refresh-A", "u1"));
  ASSERT_EQ(login().status, 200);
  for (int status : {401, 422}) {
    SCOPED_TRACE(status);
    // The refusals carry token fields although the sign-in failed. One reply thus tests two rules:
    // the fields are stripped from the page's answer, and they do not replace the session of the
    // earlier login.
    script_login(status, R"({"detail":{"error":"invalid_credentials"},"access_token":"x","refresh_token":"y",)"
                         R"("access_expires_in":5,"refresh_expires_at":6})");
    auto r = login("u2");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(json_of(r), nlohmann::json::parse(R"({"detail":{"error":"invalid_credentials"}})"));
    // The attempt was for u2, so finding access-A here and refresh-A in the key-chain shows that
    // neither half of the u1 session was touched.
    EXPECT_EQ(account::account_session_snapshot(*f_.state).access_token, "access-A");
    EXPECT_EQ(f_.stored_refresh_token(), "refresh-A");
  }
}

// The sign-in path passes statuses on as the public forwards do: 200 to 599
// as they came, anything else as 502, tokens stripped either way.
TEST_F(AccountRouteTest, SignInStatusesReachThePageAsThePublicForwardsPassThem) {
  struct Case {
    int service_status;
    int page_status;
  };
  // 599 and 600 sit on either side of the limit: 599 passes unchanged and 600 becomes 502. The 201
  // and 422 rows show that success and refusal codes inside the range are not folded into 200 or
  // 400.
  const Case cases[] = {{201, 201}, {422, 422}, {599, 599}, {600, 502}, {999, 502}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service_status);
    script_login(c.service_status, R"({"detail":{"error":"odd"},"access_token":"x","refresh_token":"y"})");
    auto login_reply = login("u2");
    EXPECT_EQ(login_reply.status, c.page_status);
    EXPECT_EQ(login_reply.body.find("access_token"), std::string::npos);
    // The same status goes through the plain forward and must give the same page status, so the
    // two paths cannot drift apart.
    f_.service.script("/account/send-code",
                      {FakeAccountService::json(c.service_status, R"({"detail":{"error":"odd"}})")});
    EXPECT_EQ(call("POST", "/api/user/send-code", R"({"email":"a@example.com"})").status, c.page_status);
  }
}

TEST_F(AccountRouteTest, SignInBodyAndReplyFailures) {
  // `setup` arranges the failure and `sent` says whether the request should have reached the
  // service. Failures in the body or the installation identifier come before the call, while the
  // session mode, key-chain and lock failures come after it.
  struct Case {
    const char* name;
    const char* target;
    std::string body;
    std::function<void(AccountFixture&)> setup;
    unsigned status;
    nlohmann::json reply;
    bool sent;
  } cases[] = {
      {"empty body on login", "/api/user/login", "", {}, 400, coded("invalid_json"), false},
      {"empty body on register", "/api/user/register", "", {}, 400, coded("invalid_json"), false},
      {"empty body on send-code", "/api/user/send-code", "", {}, 400, coded("invalid_json"), false},
      {"array on login", "/api/user/login", "[1]", {}, 502, coded("request_body_must_be_object"), false},
      {"string on register", "/api/user/register", "\"x\"", {}, 502, coded("request_body_must_be_object"), false},
      {"recovery mode reply", "/api/user/login", "{}",
       [](AccountFixture& f) {
         // A 200 with both tokens is still refused when its session_mode is device_recovery, and
         // the checks below confirm that nothing from it was kept.
         f.service.script("/account/login",
                          {FakeAccountService::json(
                              200, R"({"access_token":"a","refresh_token":"r","session_mode":"device_recovery"})")});
       },
       502, coded("account_session_mode_invalid"), true},
      {"key-chain refuses the write", "/api/user/login", "{}",
       [](AccountFixture& f) {
         f.service.script("/account/login", {FakeAccountService::json(200, token_body("a", "r", "u1"))});
         // The store's own message is appended to the code after a colon, so "collection is
         // locked" must appear in the reply word for word.
         f.keychain->set_failure(MemorySecretStore::Op::kWrite, "collection is locked");
       },
       500, coded("secure_store_write_failed:collection is locked"), true},
      {"no Secret Service", "/api/user/login", "{}",
       [](AccountFixture& f) {
         f.service.script("/account/login", {FakeAccountService::json(200, token_body("a", "r", "u1"))});
         // Here the store cannot even be opened, which has to give a different code from a refused
         // write although the status is 500 in both.
         f.keychain->set_failure(MemorySecretStore::Op::kOpen, "The name org.freedesktop.secrets was not provided");
       },
       500, coded("secure_store_open_failed:The name org.freedesktop.secrets was not provided"), true},
      {"installation id unavailable", "/api/user/login", "{}",
       [](AccountFixture& f) { std::filesystem::create_directory(f.data.path() / "installation_id"); },
       502, coded("installation_id_unavailable"), false},
      {"poisoned session lock", "/api/user/login", "{}",
       [](AccountFixture& f) {
         f.service.script("/account/login", {FakeAccountService::json(200, token_body("a", "r", "u1"))});
         // The loop resets the script, the key-chain and the identifier file but not this poison,
         // so the case has to stay last in the table.
         f.state->account_session.lock()->poison();
       },
       502, coded("account_session_state_failed"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_.service.script("/account/login", {});
    // Passing std::nullopt lifts a failure set by an earlier case, which would otherwise hide the
    // failure that this case is about.
    f_.keychain->set_failure(MemorySecretStore::Op::kWrite, std::nullopt);
    f_.keychain->set_failure(MemorySecretStore::Op::kOpen, std::nullopt);
    // An earlier login leaves a file here, over which create_directory would throw. Calling remove
    // also deletes an empty directory, so it cleans up after the unavailable-identifier case as
    // well.
    std::filesystem::remove(f_.data.path() / "installation_id");
    const size_t before = f_.service.requests().size();
    // Rows without a setup hold an empty std::function, and calling that would throw.
    if (c.setup) c.setup(f_);
    auto r = call("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json_of(r), c.reply);
    EXPECT_EQ(f_.service.requests().size() - before, c.sent ? 1u : 0u);
    // With the session lock poisoned the key-chain already holds the new token.
    EXPECT_EQ(f_.stored_refresh_token().has_value(), std::string(c.name) == "poisoned session lock");
    // Whatever step failed, the session must not hold an access token, even when the service had
    // already issued one.
    EXPECT_TRUE(account::account_session_snapshot(*f_.state).access_token.empty());
    (void)f_.keychain->erase(account::refresh_token_key());
  }
}

// An installation identifier file left empty (or damaged otherwise) does not
// block sign-in: the file is kept aside, a new identifier goes to the
// service, and the log says what was done.
TEST_F(AccountRouteTest, ADamagedInstallationIdIsReplacedAndLogged) {
  // Opening the stream creates the file with no content, so the identifier exists but cannot be
  // valid.
  std::ofstream(f_.data.path() / "installation_id") << "";
  script_login(200, token_body("a", "r", "u1"));
  auto r = login();
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string device = nlohmann::json::parse(f_.service.requests("/account/login").at(0).body)["device_id"];
  EXPECT_EQ(device.size(), 32u);
  // The file must equal the identifier sent, without even a trailing newline, so the next start
  // will send the same one.
  EXPECT_EQ(test::read_file_or_empty(f_.data.path() / "installation_id"), device);
  bool logged = false;
  for (const auto& line : f_.log_lines()) {
    // The default in value() lets log lines without a stage be skipped instead of throwing.
    if (line.value("stage", "") != "installation_id_replaced") continue;
    logged = true;
    EXPECT_EQ(line["detail"]["reason"], "installation_id_invalid");
    const std::string kept = line["detail"]["kept_as"];
    EXPECT_TRUE(kept.starts_with("installation_id.corrupt-")) << kept;
    EXPECT_TRUE(std::filesystem::exists(f_.data.path() / kept));
  }
  // Without this flag the test would pass when no matching line was logged, because the checks in
  // the loop would never run.
  EXPECT_TRUE(logged);
}

// Unlike sign-in, these routes accept any JSON value, including an array, a string and null, and
// leave a device_id sent by the page as it is.
TEST_F(AccountRouteTest, PublicForwardsSendTheValueAsItCame) {
  for (const char* route : {"send-code", "reset-password", "delete/cancel"}) {
    const std::string remote = std::string("/account/") + route;
    // One scripted reply serves the four bodies that follow. Its 202 is not a default success
    // code, so seeing it at the page shows the status was relayed.
    f_.service.script(remote, {FakeAccountService::json(202, R"({"sent":true})")});
    for (const char* body : {"[1,2]", "\"x\"", "null", R"({"device_id":"kept"})"}) {
      auto r = call("POST", std::string("/api/user/") + route, body);
      EXPECT_EQ(r.status, 202) << route;
      auto seen = f_.service.requests(remote).back();
      // Both sides are parsed before comparing, so the test fixes the value and not its spacing.
      EXPECT_EQ(nlohmann::json::parse(seen.body), nlohmann::json::parse(body));
      EXPECT_FALSE(seen.has_header("Authorization"));
    }
  }
}

// Page bodies and account-service replies nested past the cap get the answers
// any other text that is not JSON gets (they are written on, which recurses once
// per level); at the cap they pass as before.
TEST_F(AccountRouteTest, NestingPastTheCapIsNotJsonInBodiesAndReplies) {
  const std::string remote = "/account/send-code";
  // Sends a plain `{}` so that the reply is the one thing under test; the loop tests the opposite
  // direction with a deep body and a shallow reply.
  auto answer_to_reply = [&](const std::string& reply) {
    f_.service.script(remote, {FakeAccountService::json(202, reply)});
    return call("POST", "/api/user/send-code", "{}");
  };
  // Serves as the yardstick: a reply nested too deeply must match this answer in status and in
  // body, so the page cannot tell the two apart.
  const test::HttpReply not_json_reply = answer_to_reply("<html></html>");
  ASSERT_NE(not_json_reply.body.find("account_invalid_response"), std::string::npos) << not_json_reply.body;
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    const std::string deep = test::nested_arrays(depth);
    f_.service.script(remote, {FakeAccountService::json(202, R"({"sent":true})")});
    // Each depth adds to the same request log, so the refusal is checked by the count staying
    // still and the acceptance by it growing by one.
    const size_t before = f_.service.requests(remote).size();
    auto r = call("POST", "/api/user/send-code", deep);
    if (refused) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(json_of(r), coded("invalid_json"));
      EXPECT_EQ(f_.service.requests(remote).size(), before);
    } else {
      EXPECT_EQ(r.status, 202);
      ASSERT_EQ(f_.service.requests(remote).size(), before + 1);
      // At the cap the value has to survive being parsed and written again, not merely be
      // accepted.
      EXPECT_EQ(nlohmann::json::parse(f_.service.requests(remote).back().body), nlohmann::json::parse(deep));
    }

    auto relayed = answer_to_reply(deep);
    if (refused) {
      EXPECT_EQ(relayed.status, not_json_reply.status);
      EXPECT_EQ(relayed.body, not_json_reply.body);
    } else {
      EXPECT_EQ(relayed.status, 202);
      EXPECT_EQ(json_of(relayed), nlohmann::json::parse(deep));
    }
  }
  // A last plain request shows that the server still answers after the deepest inputs.
  EXPECT_EQ(call("GET", "/health").status, 200);
}

// Two sign-ins race while the first is held between its two stores. If the stores were not kept
// together, B could finish inside that gap, and A would then put its session over B's key-chain
// token.
TEST_F(AccountRouteTest, OverlappingSignInsLeaveSessionAndKeyChainOfOneAccount) {
  f_.service.script("/account/login", {FakeAccountService::json(200, token_body("access-A", "rt-A", "A")),
                                       FakeAccountService::json(200, token_body("access-B", "rt-B", "B"))});
  // A's key-chain write lands, then A is held back before it stores its session.
  f_.keychain->set_after_write([](const SecretKey&, std::string_view secret) {
    // The pause applies to A's write alone and leaves B ample time to arrive in the gap.
    if (secret == "rt-A") std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  std::thread a([&] { EXPECT_EQ(login("A").status, 200); });
  // B starts once A's token has landed, which also fixes who gets which scripted reply: A takes
  // the first and B the second.
  ASSERT_TRUE(account::testing::TaskThread::wait_until([&] { return f_.stored_refresh_token() == "rt-A"; }));
  std::thread b([&] { EXPECT_EQ(login("B").status, 200); });
  a.join();
  b.join();
  const std::string account = account::account_session_snapshot(*f_.state).account_id;
  const std::string token = f_.stored_refresh_token().value_or("");
  // Either account may win; what must hold is that both stores name the same one. Account "B" with
  // "rt-B" passes, "A" with "rt-B" fails, and so do two empty stores, because "rt-" is not an
  // empty string.
  EXPECT_EQ("rt-" + account, token);
}

TEST_F(AccountRouteTest, LogoutTable) {
  // Each row gives the reply to the page, the service paths in order and the bearer used for
  // logout. An absent bearer means the header is not checked.
  struct Case {
    const char* name;
    std::function<void(AccountFixture&)> setup;
    unsigned status;
    nlohmann::json reply;
    std::vector<std::string> paths;  // requests to the service, in order
    std::optional<std::string> logout_bearer;
  } cases[] = {
      {"nobody signed in", {}, 200, {{"s", "ok"}}, {}, {}},
      {"only a key-chain token: refresh first",
       [](AccountFixture& f) {
         // There is no session here, so logout has no access token to present. It must first trade
         // rt-1 for "new" and then log out with that, which is why two paths are expected.
         f.put_refresh_token("rt-1");
         f.service.script("/account/refresh-recoverable", {FakeAccountService::json(200, token_body("new", "rt-2", "u1"))});
         f.service.script("/account/logout", {FakeAccountService::json(200, R"({"bye":true})")});
       },
       200, {{"bye", true}}, {"/account/refresh-recoverable", "/account/logout"}, "new"},
      {"service says signed in elsewhere",
       [](AccountFixture& f) {
         f.put_session("a1", "u1", kWallStart + 1000);
         f.put_refresh_token("rt-1");
         // A refusal because the account is in use elsewhere counts as being logged out: the 403
         // turns into a 200 that carries the reason.
         f.service.script("/account/logout",
                          {FakeAccountService::json(403, R"({"detail":{"error":"account_signed_in_elsewhere"}})")});
       },
       200, {{"s", "ok"}, {"reason", "account_signed_in_elsewhere"}}, {"/account/logout"}, "a1"},
      {"service answers 500",
       [](AccountFixture& f) {
         f.put_session("a1", "u1", kWallStart + 1000);
         f.put_refresh_token("rt-1");
         // The service's 500 is relayed, yet the local session and token must still be gone
         // afterwards, so a service that is down cannot keep the user signed in here.
         f.service.script("/account/logout", {FakeAccountService::json(500, R"({"detail":"down"})")});
       },
       500, {{"detail", "down"}}, {"/account/logout"}, "a1"},
      {"reply lost on the network",
       [](AccountFixture& f) {
         f.put_session("a1", "u1", kWallStart + 1000);
         f.put_refresh_token("rt-1");
         FakeReply cut = FakeAccountService::json(200, R"({"bye":true})");
         // Cutting the body after three bytes makes the read fail after the request was delivered.
         // The page gets 502 and the path is still listed as seen.
         cut.truncate_body_at = 3;
         f.service.script("/account/logout", {cut});
       },
       502, coded("account_read_failed:request_error"), {"/account/logout"}, "a1"},
      {"key-chain refuses the deletion",
       [](AccountFixture& f) {
         f.put_session("a1", "u1", kWallStart + 1000);
         f.put_refresh_token("rt-1");
         f.service.script("/account/logout", {FakeAccountService::json(200, "{}")});
         // The service agreed to the logout, but the token cannot be deleted. The error must reach
         // the page, since the key-chain still holds a usable entry.
         f.keychain->set_failure(MemorySecretStore::Op::kErase, "locked");
       },
       500, coded("secure_store_delete_failed:locked"), {"/account/logout"}, "a1"},
      {"after suspend",
       [](AccountFixture& f) {
         f.put_session("a1", "u1", kWallStart + 1000);
         // The marker set next stands for a suspended session: logout then answers ok and clears
         // the local tokens without contacting the service.
         f.put_refresh_token("rt-1");
         **f.state->account_refresh_state.lock() = "account_signed_in_elsewhere";
       },
       200, {{"s", "ok"}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool suspended = std::string(c.name) == "after suspend";
    f_.keychain->set_failure(MemorySecretStore::Op::kErase, std::nullopt);
    const size_t before = f_.service.requests().size();
    if (c.setup) c.setup(f_);
    auto r = call("POST", "/api/user/logout");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json_of(r), c.reply);
    auto all = f_.service.requests();
    std::vector<std::string> paths;
    // Requests before index `before` belong to earlier rows; the rest are this row's, in the order
    // the service saw them.
    for (size_t i = before; i < all.size(); ++i) paths.push_back(all[i].target);
    EXPECT_EQ(paths, c.paths);
    if (c.logout_bearer) {
      EXPECT_EQ(all.back().header("Authorization"), "Bearer " + *c.logout_bearer);
    }
    EXPECT_TRUE(account::account_session_snapshot(*f_.state).access_token.empty());
    // Two rows answer 500. The relayed one has a "detail" and no "code", the refused deletion has
    // a "code", and the token may survive in the second alone.
    const bool erase_refused = c.status == 500 && json_of(r).contains("code");
    EXPECT_EQ(f_.stored_refresh_token().has_value(), erase_refused);
    // Logout must leave the suspension marker as it found it, so it is set after the last row and
    // absent after the others.
    EXPECT_EQ((**f_.state->account_refresh_state.lock()).has_value(), suspended);
    **f_.state->account_refresh_state.lock() = std::nullopt;
    // The failure has to be lifted before the erase, or the token would stay behind and spoil the
    // next row.
    f_.keychain->set_failure(MemorySecretStore::Op::kErase, std::nullopt);
    (void)f_.keychain->erase(account::refresh_token_key());
  }
}

TEST_F(AccountRouteTest, SuspendHoldsUntilTheNextSignIn) {
  script_login(200, token_body("access-A", "refresh-A", "u1"));
  ASSERT_EQ(login().status, 200);
  // The second round shows that suspending twice gives the same answer as suspending once.
  for (int i = 0; i < 2; ++i) {
    auto r = call("POST", "/api/user/session/suspend");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), (nlohmann::json{{"s", "ok"}, {"reason", "account_signed_in_elsewhere"}}));
  }
  // Suspension keeps the refresh token in the key-chain, unlike logout, which deletes it.
  EXPECT_EQ(f_.stored_refresh_token(), "refresh-A");
  const size_t before = f_.service.requests().size();
  for (const char* target : {"/api/user/profile", "/api/user/pine-publications/catalog"}) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json_of(r), coded("account_signed_in_elsewhere"));
  }
  // Both reads were refused locally: the count has not moved, so no request went out under the
  // suspended session.
  EXPECT_EQ(f_.service.requests().size(), before);
  // A new sign-in is what lifts the suspension, even for the same account u1.
  script_login(200, token_body("access-C", "refresh-C", "u1"));
  ASSERT_EQ(login().status, 200);
  f_.service.script("/account/profile", {FakeAccountService::json(200, "{}")});
  EXPECT_EQ(call("GET", "/api/user/profile").status, 200);
}

TEST_F(AccountRouteTest, AuthorisedForwards) {
  script_login(200, token_body("access-A", "refresh-A", "u1"));
  ASSERT_EQ(login().status, 200);
  f_.service.script("/account/profile", {FakeAccountService::json(200, R"({"ok":1})")});
  f_.service.script("/account/change-password", {FakeAccountService::json(
                                                     403, R"({"detail":{"error":"account_signed_in_elsewhere"}})")});
  // An array is accepted here, whereas sign-in insists on an object, because nothing has to be
  // added to this body.
  auto patch = call("PATCH", "/api/user/profile", "[1,2]");
  EXPECT_EQ(patch.status, 200);
  EXPECT_EQ(f_.service.requests("/account/profile").back().body, "[1,2]");
  EXPECT_EQ(f_.service.requests("/account/profile").back().method, "PATCH");
  EXPECT_EQ(call("PATCH", "/api/user/profile", "{bad").status, 400);
  // The count is still one, from the valid PATCH, so the malformed body was stopped before the
  // service.
  EXPECT_EQ(f_.service.requests("/account/profile").size(), 1u);

  auto change = call("POST", "/api/user/change-password", R"({"old":"a","new":"b"})");
  EXPECT_EQ(change.status, 403);  // relayed as it came, and the session is marked
  EXPECT_TRUE((*f_.state->account_session.lock())->signed_in_elsewhere);
  // The profile script would answer 200, so this error shows that the mark alone now blocks the
  // call.
  EXPECT_EQ(json_of(call("GET", "/api/user/profile")), coded("account_signed_in_elsewhere"));
}

TEST_F(AccountRouteTest, ChartLinkTable) {
  script_login(200, token_body("access-A", "refresh-A", "u1"));
  ASSERT_EQ(login().status, 200);
  const std::string id(32, 'a');
  // Six letters and 26 zeros make 32 characters, so the length is right and the upper case is the
  // one thing wrong with it.
  const std::string upper = "ABCDEF" + std::string(26, '0');
  f_.service.script("/account/chart-links/" + id, {FakeAccountService::json(200, R"({"link":1})")});
  f_.service.script("/account/chart-links/" + id + "/sharing", {FakeAccountService::json(200, R"({"shared":1})")});
  // The limit is 8 * 1024 * 1024 = 8388608 bytes and this is one more. Blanks are not valid JSON
  // either, so a 413 shows that size is checked before parsing, and the row with a bad id shows
  // that the id is checked before size.
  const std::string big(8u * 1024 * 1024 + 1, ' ');
  struct Case {
    const char* name;
    std::string method, target, body;
    unsigned status;
    nlohmann::json reply;
  } cases[] = {
      {"read", "GET", "/api/user/chart-links/" + id, "", 200, {{"link", 1}}},
      {"upper case id", "GET", "/api/user/chart-links/" + upper, "", 502, coded("chart_link_invalid")},
      {"short id", "POST", "/api/user/chart-links/abc", "{}", 502, coded("chart_link_invalid")},
      {"bad id before oversize", "POST", "/api/user/chart-links/" + upper + "/sharing", big, 502,
       coded("chart_link_invalid")},
      {"oversize", "POST", "/api/user/chart-links/" + id + "/sharing", big, 413,
       {{"s", "error"}, {"code", "request_body_too_large"}, {"limit_bytes", 8388608}}},
      {"invalid JSON", "POST", "/api/user/chart-links/" + id, "{", 400, coded("invalid_json")},
      {"save", "POST", "/api/user/chart-links/" + id, R"({"a":[1]})", 200, {{"link", 1}}},
      {"share", "POST", "/api/user/chart-links/" + id + "/sharing", "{}", 200, {{"shared", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json_of(r), c.reply);
  }
  // The read and the save make two. The row with invalid JSON used the same id but was refused
  // before sending, and the oversized body likewise leaves the sharing count at one.
  EXPECT_EQ(f_.service.requests("/account/chart-links/" + id).size(), 2u);
  EXPECT_EQ(f_.service.requests("/account/chart-links/" + id + "/sharing").size(), 1u);
}

TEST_F(AccountRouteTest, PinePublicationTable) {
  script_login(200, token_body("access-A", "refresh-A", "u1"));
  ASSERT_EQ(login().status, 200);
  const std::string id = "0123456789abcdef0123456789abcdef";
  for (const std::string& path :
       std::vector<std::string>{"", "/customers", "/catalog", "/" + id + "/grants", "/" + id + "/compile"})
    f_.service.script("/account/pine-publications" + path, {FakeAccountService::json(200, R"({"p":1})")});
  // 1048576 + 8192 = 1056768 bytes. The first body below fills this exactly, with two brackets
  // around 1056766 blanks, and the second exceeds it by one.
  const size_t limit = 1024 * 1024 + 8 * 1024;
  std::string at_limit = "[" + std::string(limit - 2, ' ') + "]";
  std::string over(limit + 1, ' ');
  struct Case {
    const char* name;
    std::string method, target, body;
    unsigned status;
    // Holds the full remote path, so a row also checks that the suffix was joined to the id
    // correctly.
    std::string forwarded;  // the path the service saw; empty: nothing sent
  } cases[] = {
      {"list", "GET", "/api/user/pine-publications", "", 200, "/account/pine-publications"},
      {"publish at the limit", "POST", "/api/user/pine-publications", at_limit, 200, "/account/pine-publications"},
      {"catalog with an oversized GET body", "GET", "/api/user/pine-publications/catalog", over, 413, ""},
      {"customers", "POST", "/api/user/pine-publications/customers", "{}", 200, "/account/pine-publications/customers"},
      {"grants", "GET", "/api/user/pine-publications/" + id + "/grants", "", 200,
       "/account/pine-publications/" + id + "/grants"},
      {"compile", "POST", "/api/user/pine-publications/" + id + "/compile", "{}", 200,
       "/account/pine-publications/" + id + "/compile"},
      {"31 characters", "GET", "/api/user/pine-publications/" + id.substr(1) + "/grants", "", 502, ""},
      {"33 characters", "GET", "/api/user/pine-publications/" + id + "0/grants", "", 502, ""},
      {"slash inside the id", "GET", "/api/user/pine-publications/" + id.substr(0, 16) + "%2F" + id.substr(16) + "/grants",
       "", 502, ""},
      {"upper case id", "POST", "/api/user/pine-publications/" + std::string(32, 'A') + "/compile", "{}", 502, ""},
      {"invalid JSON", "POST", "/api/user/pine-publications", "{", 400, ""},
  };
  // The rows with a bad id cover lengths of 31 and 33, upper case, and an encoded slash in the
  // middle, which the router matches as one segment but the publication check must refuse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = f_.service.requests().size();
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    auto all = f_.service.requests();
    // For refused rows the unchanged count is the main check; the 502 and 413 replies are then
    // compared in full, including the limit in bytes.
    if (c.forwarded.empty()) {
      EXPECT_EQ(all.size(), before);
      if (c.status == 502) {
        EXPECT_EQ(json_of(r), coded("publication_invalid"));
      }
      if (c.status == 413) {
        EXPECT_EQ(json_of(r), (nlohmann::json{{"s", "error"}, {"code", "request_body_too_large"}, {"limit_bytes", limit}}));
      }
      continue;
    }
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().target, c.forwarded);
    EXPECT_EQ(all.back().method, c.method);
    EXPECT_EQ(all.back().header("Authorization"), "Bearer access-A");
    // A GET must go out without a body, even though its route reads one from the page.
    if (c.method == "GET") {
      EXPECT_TRUE(all.back().body.empty());
    }
    // The blanks are gone, so the body was parsed and written again: 1056768 bytes came in and two
    // went out.
    if (c.body == at_limit) {
      EXPECT_EQ(all.back().body, "[]");
    }
  }
}

}  // namespace
}  // namespace orv
