/*
 * Drives the alert rule routes and the webhook, DingTalk and Feishu setting tests through the
 * fixture's call(), then checks the reply, the engine header and what was left on disk. The rule
 * tests read alert_rules.json from the state folder as well as the reply, which pins both what is
 * answered and what is stored. Times and generated ids are compared exactly, and that works
 * because the fixture's clock stands still until advance_ms() moves it. The setting tests run
 * against a local listener that must see no connection.
 */
#include "backend/user_data/alerts_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "backend/user_data/integrations.hpp"
#include "backend/user_data/user_data_test_fixture.hpp"
#include "support/fake_http_server.hpp"

namespace orv::user_data {
namespace {

using nlohmann::json;
using AlertRoutesTest = testing::StoreRoutesTest;

// A literal of the test's own, so a change to the name the routes send shows up as a failure here.
constexpr const char* kAlertsHeader = "x-orvanta-alerts-engine";

// An empty object is enough to create a rule: every member gets its default. The id is built from
// the clock and the process id, which the test can predict because the routes run in its own
// process.
TEST_F(AlertRoutesTest, CreateNormalisesTheRule) {
  auto r = call("POST", "/alerts/rules", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*r.header(kAlertsHeader), "inproc-json-store");
  json rule = json_of(r)["rule"];
  // Compares the whole object, so an added member fails the test just as a wrong value does.
  EXPECT_EQ(rule, json({{"channels", json::array()},
                        {"condition", json::object()},
                        {"created_at", now_ms()},
                        {"enabled", true},
                        {"id", "alert_" + std::to_string(now_ms()) + "_" + std::to_string(::getpid())},
                        {"name", "未命名警报"},
                        {"resolution", "1D"},
                        {"symbol", ""},
                        {"throttle_seconds", 300},
                        {"updated_at", now_ms()}}));
}

// Each row posts one body and checks one member of the rule that comes back. The throttle rows
// show the rule for numbers: "90" is read as 90, values are held between 0 and 86400, and a
// fraction or a boolean falls back to 300. The symbol rows show that six digits are kept:
// "1234567" loses its first digit and "AAPL" becomes empty.
TEST_F(AlertRoutesTest, RuleMemberTable) {
  // Three unusable channels come first (a number, a kind that cleans to nothing, no kind at all),
  // followed by 25 good ones.
  json channels = json::array({5, json{{"kind", "!!!"}}, json{{"target", "x"}}});
  for (int i = 0; i < 25; ++i) channels.push_back(json{{"kind", "Ding Talk!"}, {"target", " t "}, {"enabled", 0}});
  struct Case {
    json body;
    const char* member;
    // Null stands for the current clock time, which the loop fills in; the created_at row with -5
    // uses it.
    json want;
  } cases[] = {
      {{{"id", "My Rule#1"}}, "id", "myrule1"},
      {{{"throttle_seconds", "90"}}, "throttle_seconds", 90},
      {{{"throttle_seconds", -5}}, "throttle_seconds", 0},
      {{{"throttle_seconds", 100000}}, "throttle_seconds", 86400},
      {{{"throttle_seconds", 12.5}}, "throttle_seconds", 300},
      {{{"throttle_seconds", true}}, "throttle_seconds", 300},
      {{{"created_at", "1700000000000"}}, "created_at", 1700000000000},
      {{{"created_at", -5}}, "created_at", nullptr},  // now
      {{{"name", "   "}}, "name", "未命名警报"},
      {{{"name", std::string(600, 'n')}}, "name", std::string(500, 'n')},
      {{{"enabled", "false"}}, "enabled", true},
      {{{"enabled", false}}, "enabled", false},
      {{{"symbol", "SH600519"}}, "symbol", "600519"},
      {{{"symbol", "1234567"}}, "symbol", "234567"},
      {{{"symbol", "AAPL"}}, "symbol", ""},
      {{{"condition", json::array({1})}}, "condition", json::object()},
      {{{"condition", {{"op", ">"}, {"v", {1, 2}}}}}, "condition", {{"op", ">"}, {"v", {1, 2}}}},
      {{{"channels", json::object()}}, "channels", json::array()},
  };
  // All rows write to the same store, so the rule is taken from the reply and not looked up in the
  // file.
  for (const auto& c : cases) {
    json rule = json_of(call("POST", "/alerts/rules", c.body.dump()))["rule"];
    EXPECT_EQ(rule[c.member], c.want.is_null() ? json(now_ms()) : c.want) << c.body.dump();
  }
  json rule = json_of(call("POST", "/alerts/rules", json{{"channels", channels}}.dump()))["rule"];
  // The limit counts the channels that are kept, not those sent: of 28 entries, 3 are dropped and
  // the first 20 of the other 25 stay. Cutting the raw list at 20 would have left 17.
  ASSERT_EQ(rule["channels"].size(), 20u);
  // The kind is cleaned from "Ding Talk!" and the target trimmed. An enabled value of 0 is not a
  // boolean, so it reads as true.
  EXPECT_EQ(rule["channels"][0], json({{"enabled", true}, {"kind", "dingtalk"}, {"target", "t"}}));
}

TEST_F(AlertRoutesTest, UpdateDeleteAndTheirRefusals) {
  // The seed holds twins with the same id, an id with a capital letter and an entry without an id,
  // none of which the create route has cleaned.
  put_file(state_file("alert_rules.json"),
           R"({"rules":[{"id":"abc","name":"one","odd":1},{"id":"abc","name":"two"},{"id":"Abc"},{"name":"no id"}]})");
  // The escaped blank decodes to an id that is empty once cleaned, which is refused before any
  // rule is looked up.
  auto r = call("PUT", "/alerts/rules/%20", "{}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"rule id 无效","s":"error"})");
  EXPECT_EQ(*r.header(kAlertsHeader), "inproc-json-store");
  EXPECT_EQ(call("DELETE", "/alerts/rules/zzz").body, R"({"error":"rule 不存在","s":"error"})");
  EXPECT_EQ(call("POST", "/alerts/rules", "[]").body, R"({"error":"请求体必须是 JSON object","s":"error"})");

  json listed = json_of(call("GET", "/alerts/rules"));
  ASSERT_EQ(listed["rules"].size(), 3u);  // the rule without an id is left out
  // The list shows the cleaned id, while the file still holds "Abc", as the last checks of this
  // test rely on.
  EXPECT_EQ(listed["rules"][2]["id"], "abc");

  // Moves the clock so that the new updated_at differs from the time the test began.
  advance_ms(7);
  // The id in the path is cleaned to "abc" and matches the first twin. The id in the body has no
  // effect, and the unknown member "odd" is gone after the rule is reshaped.
  json rule = json_of(call("PUT", "/alerts/rules/ABC", R"({"id":"other","name":"x"})"))["rule"];
  EXPECT_EQ(rule["id"], "abc");
  EXPECT_EQ(rule["name"], "x");
  EXPECT_FALSE(rule.contains("odd"));
  EXPECT_EQ(rule["updated_at"], now_ms());
  auto del = call("DELETE", "/alerts/rules/abc");
  EXPECT_EQ(json_of(del)["deleted_id"], "abc");
  json file = json::parse(file_bytes(state_file("alert_rules.json")));
  ASSERT_EQ(file["rules"].size(), 2u);  // both twins removed; Abc and the id-less entry stay
  EXPECT_EQ(file["rules"][0]["id"], "Abc");
  EXPECT_EQ(call("PUT", "/alerts/rules/abc", "{}").status, 404);  // the stored Abc never matches
}

// Each create reads the file, adds its rule and writes the file back. If two of them overlapped,
// the later write would drop the other's rule and the count would fall below 50.
TEST_F(AlertRoutesTest, FiftyParallelCreatesKeepFiftyRules) {
  std::vector<std::future<int>> creates;
  for (int i = 0; i < 50; ++i) {
    // The async policy gives each request its own thread; the default policy could run them one
    // after another inside get().
    creates.push_back(std::async(std::launch::async, [this, i] {
      return call("POST", "/alerts/rules", json{{"id", "r" + std::to_string(i)}}.dump()).status;
    }));
  }
  // get() waits for each request, so the file is read after the last write has ended.
  for (auto& f : creates) EXPECT_EQ(f.get(), 200);
  json file = json::parse(file_bytes(state_file("alert_rules.json")));
  EXPECT_EQ(file["rules"].size(), 50u);
  EXPECT_FALSE(has_temp(state_folder()));
}

// With no file in the data folder yet, the first write starts from the legacy rules. The result
// goes to the data folder, and the legacy file keeps its bytes.
TEST_F(AlertRoutesTest, TheFileIsPrivateInTheDataFolderWithAReadOnlyLegacyFolder) {
  auto legacy = resources_.path() / "runtime" / "user_state" / "alert_rules.json";
  // Mode 0555 on the folder and 0444 on the file refuse writes by an ordinary user. The folder
  // gets its write permission back at the end, since removing its entries needs it.
  put_file(legacy, R"({"rules":[{"id":"legacy"}],"s":"ok","updated_at":5,"version":1})");
  ::chmod(legacy.parent_path().c_str(), 0555);
  ::chmod(legacy.c_str(), 0444);
  auto r = call("POST", "/alerts/rules", R"({"id":"mine"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json file = json::parse(file_bytes(state_file("alert_rules.json")));
  ASSERT_EQ(file["rules"].size(), 2u);
  // The legacy rule stays in front and the new one is appended after it.
  EXPECT_EQ(file["rules"][0]["id"], "legacy");
  EXPECT_EQ(file_bytes(legacy), R"({"rules":[{"id":"legacy"}],"s":"ok","updated_at":5,"version":1})");
  struct stat st {};
  ASSERT_EQ(::stat(state_file("alert_rules.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner read and write for the
  // file, and owner access alone for the folder, which state_file("") names.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(state_file("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(legacy.parent_path().c_str(), 0755);
}

TEST_F(AlertRoutesTest, SizeLimitAndADamagedFile) {
  // One rule whose condition brings the compact document to the limit.
  json probe{{"rules", json::array({normalize_alert_rule(json{{"id", "big"}, {"condition", {{"p", ""}}}}, nullptr,
                                                         now_ms())})},
             {"s", "ok"}, {"updated_at", now_ms()}, {"version", 1}};
  // Size of the document with an empty pad. The probe uses the same clock value as the route will,
  // so its time stamps take up the same number of digits.
  std::size_t base = probe.dump().size();
  // Each 'x' adds one byte, so the document comes to base + (limit - base + 1), one byte over the
  // limit.
  std::string pad(kAlertsFileLimit - base + 1, 'x');
  auto r = call("POST", "/alerts/rules", json{{"id", "big"}, {"condition", {{"p", pad}}}}.dump());
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json_of(r)["error"], "警报规则过大，已拒绝保存");
  // A refused write leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(state_file("alert_rules.json")));
  // One byte less lands exactly on the limit, which is still accepted.
  pad.pop_back();
  EXPECT_EQ(call("POST", "/alerts/rules", json{{"id", "big"}, {"condition", {{"p", pad}}}}.dump()).status, 200);
  EXPECT_EQ(file_bytes(state_file("alert_rules.json")).size(), kAlertsFileLimit);

  // Valid JSON, but not an object, so the store counts as damaged. The create still succeeds, and
  // the old bytes are kept under a name that carries the clock time.
  put_file(state_file("alert_rules.json"), "[1]");
  ASSERT_EQ(call("POST", "/alerts/rules", "{}").status, 200);
  EXPECT_EQ(file_bytes(state_file("alert_rules.corrupt-" + std::to_string(now_ms()) + ".json")), "[1]");
}

TEST_F(AlertRoutesTest, SettingTestsOnlyValidate) {
  // A real listener, so that any attempt to reach the url would be counted.
  test::FakeHttpServer target([](const test::FakeRequest&) { return test::FakeReply{200, "", {}, "{}"}; });
  const std::string url = target.base_url() + "/hook";
  // The error text is compared for rows with status 400. The first row shows that blanks around
  // the url and capitals in the scheme are accepted.
  struct Case {
    std::string path;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"/alerts/webhook/test", {{"url", "  HTTPS://Example/x  "}}, 200, ""},
      {"/alerts/webhook/test", {{"url", url}}, 200, ""},
      {"/alerts/webhook/test", {{"url", "ftp://x"}}, 400, "url 必须是 http(s) 地址"},
      {"/alerts/webhook/test", {{"url", "example.com"}}, 400, "url 必须是 http(s) 地址"},
      {"/alerts/webhook/test", {{"url", 5}}, 400, "url 必须是 http(s) 地址"},
      {"/alerts/webhook/test", {{"token", "t"}}, 400, "url 必须是 http(s) 地址"},
      {"/integrations/dingtalk/test", {{"token", "t"}}, 200, ""},
      {"/integrations/dingtalk/test", {{"url", url}}, 200, ""},
      {"/integrations/feishu/test", {{"url", url}, {"token", " t "}}, 200, ""},
      {"/integrations/feishu/test", {{"url", "mailto:a@b"}, {"token", "t"}}, 400, "url 必须是 http(s) 地址"},
      {"/integrations/feishu/test", json::object(), 400, "url 或 token 至少需要一个"},
      {"/integrations/feishu/test", {{"url", "  "}, {"token", " "}}, 400, "url 或 token 至少需要一个"},
      {"/integrations/feishu/test", {{"token", 5}}, 400, "url 或 token 至少需要一个"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
    bool webhook = c.path.starts_with("/alerts");
    const std::string* h = r.header(webhook ? kAlertsHeader : kIntegrationsEngineHeader);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(*h, webhook ? "inproc-json-store" : "inproc-validation-only");
    if (c.status == 400) {
      EXPECT_EQ(json_of(r)["error"], c.error);
    } else if (webhook) {
      EXPECT_EQ(r.body, R"({"s":"ok","sent":false,"status":"validation_only","url_configured":true})");
    } else {
      json j = json_of(r);
      EXPECT_EQ(j["sent"], false);
      EXPECT_EQ(j["kind"], c.path.starts_with("/integrations/feishu/") ? "feishu" : "dingtalk") << c.path;
      // Presence in the body can stand for "configured" here because no accepted DingTalk or
      // Feishu row carries a blank value.
      EXPECT_EQ(j["url_configured"], c.body.contains("url"));
      EXPECT_EQ(j["token_configured"], c.body.contains("token"));
      // The reply must not echo the url it was given.
      EXPECT_EQ(r.body.find(url), std::string::npos);
    }
  }
  // Body size: 65,536 bytes are read, one more is refused.
  for (std::string path : {"/alerts/webhook/test", "/integrations/dingtalk/test"}) {
    std::string head = R"({"url":")" + url + R"(","pad":")";
    // The 2 stands for the closing quote and brace, which bring the body to exactly 65536 bytes.
    std::string body = head + std::string(65536 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(body.size(), 65536u);
    EXPECT_EQ(call("POST", path, body).status, 200) << path;
    // The extra byte goes inside the pad string, so the body stays valid JSON and its size is the
    // sole reason for the refusal.
    body.insert(head.size(), "p");
    auto r = call("POST", path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r)["error"], "请求体过大");
    EXPECT_EQ(json_of(call("POST", path, ""))["error"], "请求体必须是合法 JSON");
    EXPECT_EQ(json_of(call("POST", path, "[]"))["error"], "请求体必须是 JSON object");
    // Up to the service's default limit of 8 MiB the route's own check
    // answers (with its engine header); past it the framework's 413 does.
    const std::string_view engine =
        path.starts_with("/alerts") ? std::string_view(kAlertsHeader) : kIntegrationsEngineHeader;
    auto within = call("POST", path, std::string(3u << 20, ' '));
    EXPECT_EQ(within.status, 400);
    EXPECT_EQ(json_of(within)["error"], "请求体过大");
    EXPECT_NE(within.header(engine), nullptr);
    auto over = call("POST", path, std::string((8u << 20) + 1, ' '));
    EXPECT_EQ(over.status, 413);
    // Without the engine header, the reply cannot have come from the route.
    EXPECT_EQ(over.header(engine), nullptr);
  }
  // Checked after all the requests: no url was contacted, and the state folder was not even
  // created.
  EXPECT_EQ(target.connections_accepted(), 0u);
  EXPECT_FALSE(std::filesystem::exists(state_file("")));
}

}  // namespace
}  // namespace orv::user_data
