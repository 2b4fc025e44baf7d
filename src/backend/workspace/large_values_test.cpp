#include "backend/workspace/large_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include "backend/workspace/workspace_test_fixture.hpp"
#include "support/run_task.hpp"

namespace orv::workspace {
namespace {

using testing::WorkspaceRoutesTest;
using Json = nlohmann::json;

TEST(LargeValueIdTest, Forms) {
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"lv_abc123", true},
      {"lv_" + std::string(64, 'z'), true},
      {"lv_abc12", false},
      {"lv_" + std::string(65, 'a'), false},
      {"LV_abcdef", false},
      {"lv-abcdef", false},
      {"lv_abc_def", false},
      {"lv_abcDef", false},
      {"lv_abc.def", false},
      {"lv_abc/def", false},
      {"lv_../abc", false},
      {std::string("lv_abc\0def", 10), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_large_value_id(c.id), c.ok) << c.id;
}

class LargeValuesTest : public WorkspaceRoutesTest {
 protected:
  std::string error_of(const test::HttpReply& r) { return json_of(r).value("error", ""); }
  std::filesystem::path values_dir() const { return data_.path() / "user_state" / "large_values"; }
};

TEST_F(LargeValuesTest, PutGetDeleteRoundTrip) {
  EXPECT_EQ(call("GET", "/user_state/large_values/lv_value1").status, 404);
  auto r = call("PUT", "/user_state/large_values/lv_value1", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), Json({{"s", "ok"}}));
  r = call("GET", "/user_state/large_values/lv_value1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  const std::string text = "第一行\n{\"not\":\"parsed\"";
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_value1", text).status, 200);
  r = call("GET", "/user_state/large_values/lv_value1");
  EXPECT_EQ(r.body, text);
  EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*r.header("cache-control"), "no-store");
  EXPECT_FALSE(r.header("x-orvanta-user-state-engine"));
  EXPECT_TRUE(large_value_file_exists(data_.path(), "lv_value1"));

  // Not text: refused, the old value stays.
  r = call("PUT", "/user_state/large_values/lv_value1", std::string("ab\xff", 3));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error_of(r), "存储内容必须是文本");
  EXPECT_EQ(*r.header("x-orvanta-user-state-engine"), "inproc-json-store");
  EXPECT_EQ(call("GET", "/user_state/large_values/lv_value1").body, text);

  EXPECT_EQ(json_of(call("DELETE", "/user_state/large_values/lv_value1")), Json({{"s", "ok"}}));
  EXPECT_EQ(call("DELETE", "/user_state/large_values/lv_value1").status, 200);
  r = call("GET", "/user_state/large_values/lv_value1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(error_of(r), "存储内容不存在");
  EXPECT_EQ(*r.header("cache-control"), "no-store");
  EXPECT_FALSE(large_value_file_exists(data_.path(), "lv_value1"));
}

TEST_F(LargeValuesTest, BadIdsNeverReachTheFolder) {
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_keep01", "x").status, 200);
  const auto before = folder_names(data_.path() / "user_state");
  for (const char* id : {"lv_..%2Fx12", "lv_a%2Fbcdef", "lv_abc%00def", "lv_abc.def", "lv_ABCDEF",
                         "lv_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    for (const char* method : {"PUT", "GET", "DELETE"}) {
      auto r = call(method, std::string("/user_state/large_values/") + id, "text");
      EXPECT_EQ(r.status, 400) << method << " " << id;
      EXPECT_EQ(error_of(r), "存储编号无效") << id;
    }
  }
  EXPECT_EQ(folder_names(data_.path() / "user_state"), before);
  EXPECT_EQ(folder_names(values_dir()), std::vector<std::string>{"lv_keep01.txt"});
}

TEST_F(LargeValuesTest, LimitIsInclusiveAndTheOldValueSurvives) {
  // Called directly: the boundary lies on the handler's own check, and the
  // bytes need not cross a socket.
  ASSERT_EQ(call("PUT", "/user_state/large_values/lv_big001", "old").status, 200);
  auto refused = test::run_task(
      [&] { return put_large_value(state_, "lv_big001", std::string(kLargeValueLimit + 1, 'a')); });
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(Json::parse(refused.body)["error"], "存储内容过大");
  EXPECT_EQ(file_bytes(values_dir() / "lv_big001.txt"), "old");
  auto stored =
      test::run_task([&] { return put_large_value(state_, "lv_big001", std::string(kLargeValueLimit, 'a')); });
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(std::filesystem::file_size(values_dir() / "lv_big001.txt"), kLargeValueLimit);
  std::filesystem::remove(values_dir() / "lv_big001.txt");
}

}  // namespace
}  // namespace orv::workspace
