// The query-service routes through the real service, with a fake service.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/market/iwencai_config.hpp"
#include "backend/routes/market_route_test_fixture.hpp"
#include "support/compressed_reply.hpp"
#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class IwencaiRoutesTest : public testing::MarketRouteTest {
 protected:
  IwencaiRoutesTest()
      : service_([](const test::FakeRequest&) {
          // The default reply has two rows and no code_count, so a code_count of 2 in a result can
          // only have been worked out from the rows.
          return test::FakeReply{200, "", {{"Content-Type", "application/json"}},
                                 R"({"datas":[{"a":1},{"a":2}],"chunks_info":{"c":1}})"};
        }) {
    // Cleared so that settings of the surrounding shell cannot reach the code under test. The
    // first test depends on it, because it expects a 401 while no key file exists.
    for (const char* n : {"IWENCAI_API_KEY", "IWENCAI_BASE_URL", "IWENCAI_API_URL", "IWENCAI_SKILL_ID",
                          "IWENCAI_SKILL_VERSION", "IWENCAI_PLUGIN_ID", "IWENCAI_PLUGIN_VERSION",
                          "ORVANTA_IWENCAI_KEY_PREFIX"})
      env_.set(n, std::nullopt);
  }

  // Sends one request with its own client, so several threads can call it at once. With token
  // false the access header is left out, which lets a test check that the route refuses the call.
  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                       bool token = true) {
    test::HttpTestClient client(server_.port());
    test::HeaderList headers;
    if (token) headers.push_back({"x-ov-local-auth", "token"});
    return client.request(method, target, headers, body);
  }
  test::HttpReply query(const std::string& body) { return call("POST", "/api/iwencai/query", body); }
  void key_file(const std::string& text) { test::write_plain_file(iwencai_key_path(data_.path()), text); }
  // Writes a key file that points at service_. The address ends in two extra slashes on purpose,
  // to show that they are dropped before the path is added. The extra text lands right after the
  // closing quote of base_url, so it has to start with a comma to keep the JSON valid.
  void key_at_fake(const std::string& extra = "") {
    key_file(R"({"api_key":"secret-key","base_url":")" + service_.base_url() + "//\"" + extra + "}");
  }
  // Reads the header that tells which stage answered: the guard, before any outbound call, or the
  // stage that talks to the service. A missing header gives an empty string, which fails the
  // comparisons.
  static std::string engine(const test::HttpReply& r) {
    const std::string* h = r.header("x-orvanta-iwencai-engine");
    return h ? *h : "";
  }

  test::ScopedEnv env_;
  test::FakeHttpServer service_;
};

// Checks the order of the guards. A body that is not JSON gets 401 while no key is set, so the key
// is checked before the body is parsed; once a key exists, bad bodies get 400.
TEST_F(IwencaiRoutesTest, GuardsComeBeforeTheService) {
  auto no_key = query("not even json");
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(json::parse(no_key.body), json({{"error", "API Key 未配置，请先设置 Key"}}));
  EXPECT_EQ(engine(no_key), "inproc-iwencai-guard");
  EXPECT_EQ(json::parse(call("GET", "/api/iwencai/key-status").body),
            json({{"has_key", false}, {"has_skill_config", false}}));

  key_at_fake();
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {{"[1]", "无效的请求体"}, {"{", "无效的请求体"}, {R"({"query":"   "})", "查询条件不能为空"},
               {R"({"query":5})", "查询条件不能为空"}};
  // An array and a cut-off object are both invalid bodies, while a blank query and a numeric one
  // both count as an empty query.
  for (const Case& c : cases) {
    auto r = query(c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(json::parse(r.body), json({{"error", c.error}})) << c.body;
    EXPECT_EQ(engine(r), "inproc-iwencai-guard");
  }
  // The status alone would not show that the guards stopped the request; the empty request list
  // does.
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_NE(call("POST", "/api/iwencai/query", R"({"query":"q"})", false).status, 200) << "the token is required";
  EXPECT_TRUE(service_.requests().empty());
}

// Follows one query from the caller's JSON to the outgoing headers and body, and back to the
// reshaped reply. A second, minimal query shows the defaults.
TEST_F(IwencaiRoutesTest, TheServiceGetsTheKeyIdentityAndBody) {
  env_.set("IWENCAI_SKILL_ID", "from-env");  // ignored: the file has a key
  key_at_fake();
  // Each field tests one rule: the query is trimmed, the numeric page 2 is not a string and falls
  // back to "1", the empty limit is kept as it is, and call_type ends up in a header and not in
  // the outgoing body.
  auto r = query(R"({"query":"  涨停 股票 ","page":2,"limit":"","call_type":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(engine(r), "inproc-iwencai-openapi");
  EXPECT_EQ(json::parse(r.body), json({{"query", "涨停 股票"}, {"page", "1"}, {"limit", ""},
                                       {"datas", json::array({{{"a", 1}}, {{"a", 2}}})}, {"returned_count", 2},
                                       {"code_count", 2}, {"chunks_info", {{"c", 1}}}}));
  ASSERT_EQ(query(R"({"query":"q"})").status, 200);
  const auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/query2data");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer secret-key");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Claw-Call-Type"), "x");
  EXPECT_EQ(seen[1].header("X-Claw-Call-Type"), "normal");
  EXPECT_EQ(seen[0].header("X-Claw-Skill-Id"), "hithink-market-query");
  EXPECT_EQ(seen[0].header("X-Claw-Skill-Version"), "1.0.0");
  EXPECT_EQ(seen[0].header("X-Claw-Plugin-Id"), "none");
  EXPECT_EQ(seen[0].header("X-Claw-Plugin-Version"), "none");
  // The trace id is 64 lowercase hex digits and differs between the two requests, so it must not
  // be cached or fixed.
  const std::string t0 = seen[0].header("X-Claw-Trace-Id"), t1 = seen[1].header("X-Claw-Trace-Id");
  EXPECT_EQ(t0.size(), 64u);
  EXPECT_EQ(t0.find_first_not_of("0123456789abcdef"), std::string::npos) << t0;
  EXPECT_NE(t0, t1);
  EXPECT_EQ(json::parse(seen[0].body), json({{"query", "涨停 股票"}, {"page", "1"}, {"limit", ""},
                                             {"is_cache", "1"}, {"expand_index", "true"}}));
  // An absent limit becomes "10", unlike the empty string of the first query, which was passed on.
  EXPECT_EQ(json::parse(seen[1].body)["limit"], "10");
  // The key travels out in the Authorization header and must not come back to the caller.
  EXPECT_EQ(r.body.find("secret-key"), std::string::npos);

  // api_url wins over base_url and gets no path.
  key_file(R"({"api_key":"k","base_url":"http://127.0.0.1:1","api_url":")" + service_.base_url() + "/custom///\"}");
  // The base_url here names another port, so a 200 already shows that api_url was used. The target
  // then shows that its three trailing slashes were cut.
  ASSERT_EQ(query(R"({"query":"q"})").status, 200);
  EXPECT_EQ(service_.requests().back().target, "/custom");
}

// Covers what the caller sees when the service refuses, redirects, answers with the wrong shape,
// sends too much or cannot be reached.
TEST_F(IwencaiRoutesTest, ServiceFailuresAreReshaped) {
  key_at_fake();
  // Error statuses pass through with a detail: a blank detail field gives way to the trimmed
  // message, and a body that is not JSON is used as text, cut from 2000 to 500 characters. A 200
  // whose body is not a JSON object becomes 502.
  struct Case {
    int status;
    std::string body;
    int want_status;
    json want;
  } cases[] = {
      {401, R"({"detail":"  ","message":"  bad key "})", 401,
       {{"error", "API 请求失败: HTTP 401"}, {"detail", "bad key"}}},
      {500, std::string(2000, 'e'), 500, {{"error", "API 请求失败: HTTP 500"}, {"detail", std::string(500, 'e')}}},
      {503, "", 503, {{"error", "API 请求失败: HTTP 503"}, {"detail", ""}}},
      {200, "[1,2]", 502, {{"error", "API 返回格式异常"}}},
      {200, "nope", 502, {{"error", "API 返回格式异常"}}},
  };
  for (const Case& c : cases) {
    // The handler refers to the loop's case, which is fine because the query ends within the same
    // iteration and a new handler is set before the next query.
    service_.set_handler([&c](const test::FakeRequest&) { return test::FakeReply{c.status, "", {}, c.body}; });
    auto r = query(R"({"query":"q"})");
    EXPECT_EQ(r.status, c.want_status) << c.body.substr(0, 20);
    EXPECT_EQ(json::parse(r.body), c.want) << c.body.substr(0, 20);
    EXPECT_EQ(engine(r), "inproc-iwencai-openapi");
  }
  // A redirect is an error status of the service; the place it names (a 307
  // would post the key's query there) is never asked.
  test::FakeHttpServer elsewhere([](const test::FakeRequest&) {
    return test::FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"datas":[]})"};
  });
  for (int status : {302, 307}) {
    service_.set_handler([&, status](const test::FakeRequest&) {
      return test::FakeReply{status, "", {{"Location", elsewhere.base_url() + "/q"}}, R"({"message":"moved"})"};
    });
    auto r = query(R"({"query":"q"})");
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(json::parse(r.body), json({{"error", "API 请求失败: HTTP " + std::to_string(status)}, {"detail", "moved"}}));
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // 500 characters, not bytes.
  std::string wide;
  // The character takes three bytes in UTF-8, so the kept 500 characters are 1500 bytes. A cut at
  // 500 bytes would split a character, since 500 is not a multiple of three, and the JSON would no
  // longer parse.
  for (int i = 0; i < 2000; ++i) wide += "宽";
  service_.set_handler([&](const test::FakeRequest&) { return test::FakeReply{500, "", {}, wide}; });
  const json cut = json::parse(query(R"({"query":"q"})").body);
  EXPECT_EQ(cut["detail"].get<std::string>().size(), 500u * 3);

  service_.set_handler([](const test::FakeRequest&) {
    return test::FakeReply{200, "", {}, R"({"datas":"text","code_count":null})"};
  });
  // Text in datas is passed on but counts as zero rows. A code_count that is present stays null
  // instead of being replaced by a count, and a missing chunks_info becomes an empty string.
  EXPECT_EQ(json::parse(query(R"({"query":"q"})").body),
            json({{"query", "q"}, {"page", "1"}, {"limit", "10"}, {"datas", "text"}, {"returned_count", 0},
                  {"code_count", nullptr}, {"chunks_info", ""}}));

  // A page padded past the cap and sent compressed is a failure to read it.
  const test::FakeReply past_cap = test::padded_gzip_reply(R"({"datas":[]})", kJsonReplyCap + 1);
  service_.set_handler([&](const test::FakeRequest&) { return past_cap; });
  auto big = query(R"({"query":"q"})");
  // The error names the cap itself, so the limit applies to the unpacked page, which is one byte
  // longer.
  EXPECT_EQ(big.status, 502);
  EXPECT_EQ(json::parse(big.body)["error"], "网络错误: reply larger than " + std::to_string(kJsonReplyCap) + " bytes");

  // Unreachable: the client's text, with no query of the address in it.
  key_file(R"({"api_key":"k","api_url":"http://127.0.0.1:1/q?sig=hidden-value"})");
  auto down = query(R"({"query":"q"})");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(engine(down), "inproc-iwencai-openapi");
  // Only the prefix is compared, because the rest is the HTTP client's own wording.
  const std::string error = json::parse(down.body)["error"];
  EXPECT_TRUE(error.starts_with("网络错误: ")) << error;
  EXPECT_EQ(down.body.find("hidden-value"), std::string::npos) << down.body;
  // A key that cannot stand in a header is not sent and not shown.
  key_file("{\"api_key\":\"line1\\nline2\",\"base_url\":\"" + service_.base_url() + "\"}");
  // Earlier cases have already filled the request list, so the check compares counts instead of
  // expecting an empty list. The newline in the key would otherwise break the Authorization header
  // apart.
  const std::size_t before = service_.requests().size();
  auto bad = query(R"({"query":"q"})");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body.find("line1"), std::string::npos) << bad.body;
  EXPECT_EQ(service_.requests().size(), before);
}

// Queries that wait on a silent service hold only outbound threads: with more
// of them than the test service's file pool has threads, file work of other
// routes still answers before the service does.
TEST_F(IwencaiRoutesTest, SilentServiceLeavesFileWorkFree) {
  key_at_fake();
  // Declared before the futures so that it outlives them: a future from std::async waits for its
  // thread when destroyed, and the requests of those threads pass through this hold.
  test::ReplyHold hold;
  service_.set_handler([&hold](const test::FakeRequest&) {
    return hold.wait(test::FakeReply{200, "", {{"Content-Type", "application/json"}}, R"({"datas":[]})"});
  });
  std::vector<std::future<test::HttpReply>> queries;
  for (int i = 0; i < 3; ++i)
    queries.push_back(std::async(std::launch::async, [this] { return query(R"({"query":"q"})"); }));
  // Without this wait the probe below could run before the queries are blocked and would pass
  // without proving anything.
  wait_until_held(hold, 2);
  EXPECT_TRUE(answers_while_held("/market/watch-pools", hold)) << "file work waited behind the queries";
  // Each held query must still complete normally, so the hold delays the replies but does not lose
  // them.
  for (auto& q : queries) EXPECT_EQ(q.get().status, 200);
}

// Checks the save route's input rules, the stored file and the status route, then that a failed
// save changes nothing.
TEST_F(IwencaiRoutesTest, SaveKeyAndStatus) {
  const fs::path path = iwencai_key_path(data_.path());
  // A number, an empty string, blanks and a missing field are all reported as an empty key. A body
  // that is not an object gets a different error, and none of these attempts may create the file.
  for (const char* body : {R"({"api_key":5})", R"({"api_key":""})", R"({"api_key":"   "})", R"({"x":1})"}) {
    auto r = call("POST", "/api/iwencai/save-key", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body), json({{"success", false}, {"error", "Key 不能为空"}})) << body;
  }
  EXPECT_EQ(json::parse(call("POST", "/api/iwencai/save-key", "[]").body)["error"], "无效的请求体");
  EXPECT_FALSE(fs::exists(path));

  // The pasted text holds three NAME=value lines, as \n is a JSON escape here. The key is taken
  // from its own line as "abc", and the skill lines are what make has_skill_config true below.
  auto saved = call("POST", "/api/iwencai/save-key", R"({"api_key":"IWENCAI_API_KEY=abc\nSKILL_ID=s\nSKILL_VERSION=2"})");
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(json::parse(saved.body), json({{"success", true}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file holds a secret, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_iwencai_config(data_.path()).api_key, "abc");
  auto status = call("GET", "/api/iwencai/key-status");
  EXPECT_EQ(json::parse(status.body), json({{"has_key", true}, {"has_skill_config", true}}));
  // The status reply says whether a key exists but must not contain it.
  EXPECT_EQ(status.body.find("abc"), std::string::npos);

  // A failed save keeps the old key and leaves no temporary.
  if (::geteuid() == 0 && ::getpwnam("nobody") != nullptr) {
    // Giving the data directory to another user makes the save fail. Changing ownership takes
    // root, so for other users this part is skipped.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_EQ(::chown(data_.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto failed = call("POST", "/api/iwencai/save-key", R"({"api_key":"new-key"})");
    // Ownership is restored before the checks, so that they and the fixture's cleanup find the
    // directory as it was.
    ASSERT_EQ(::chown(data_.path().c_str(), 0, 0), 0);
    EXPECT_EQ(failed.status, 400);
    EXPECT_EQ(json::parse(failed.body)["success"], false);
    EXPECT_EQ(load_iwencai_config(data_.path()).api_key, "abc");
    for (const auto& e : fs::directory_iterator(data_.path()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace orv::market
