#include "backend/market/watch_pool_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/market_fixtures.hpp"
#include "support/test_paths.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const auto kPoolNow = std::chrono::system_clock::time_point(std::chrono::seconds(1767576600));

TEST(WatchPoolStoreTest, DefaultsAndRepairs) {
  struct Case {
    std::optional<std::string> file;  // none: no store file
    std::string what;
  } cases[] = {{std::nullopt, "missing"}, {"{not json", "invalid"}, {"[1]", "not an object"},
               {"{\"items\":{}}", "items not an array"}, {std::string("\xff\xfe"), "not UTF-8"}};
  for (const Case& c : cases) {
    test::TempDir data, resources;
    if (c.file) test::write_plain_file(watch_pool_store_path(data.path()), *c.file);
    json store = load_watch_pool_store(data.path(), resources.path(), kPoolNow);
    EXPECT_EQ(store["schema_version"], 1) << c.what;
    EXPECT_EQ(store["workspace_id"], "default") << c.what;
    ASSERT_EQ(store["items"].size(), 1u) << c.what;
    EXPECT_EQ(store["items"][0]["id"], "default");
    EXPECT_EQ(store["items"][0]["name"], "今日观察");
    EXPECT_EQ(store["items"][0]["entries"], json::array());
    EXPECT_EQ(store["items"][0]["created_at"], local_rfc3339(kPoolNow));
    if (!c.file) {
      EXPECT_FALSE(fs::exists(watch_pool_store_path(data.path()))) << "the load writes no store";
    }
  }
}

TEST(WatchPoolStoreTest, KeepsPoolsAndSeedsOnce) {
  test::TempDir data, resources;
  const json seed = {{"schema_version", 2}, {"workspace_id", 7},
                     {"items", {{{"id", "p1"}, {"name", "一"}, {"entries", json::array()}}, {{"id", "default"}}}}};
  test::write_plain_file(legacy_watch_pool_store_path(resources.path()), seed.dump());
  json store = load_watch_pool_store(data.path(), resources.path(), kPoolNow);
  EXPECT_EQ(store, seed);  // values kept, default present: nothing added
  ASSERT_TRUE(fs::exists(watch_pool_store_path(data.path())));
  struct stat st {};
  ASSERT_EQ(::stat(watch_pool_store_path(data.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The store, once there, is not replaced by the seed.
  test::write_plain_file(watch_pool_store_path(data.path()), R"({"items":[{"id":"p2"}]})");
  store = load_watch_pool_store(data.path(), resources.path(), kPoolNow);
  ASSERT_EQ(store["items"].size(), 2u);
  EXPECT_EQ(store["items"][0]["id"], "default");
  EXPECT_EQ(store["items"][1]["id"], "p2");
}

TEST(WatchPoolStoreTest, LocalTimeText) {
  std::string t = local_rfc3339(kPoolNow + std::chrono::milliseconds(120));
  EXPECT_NE(t.find(".120"), std::string::npos) << t;
  EXPECT_EQ(t.find('Z'), std::string::npos);
  EXPECT_TRUE(t[t.size() - 6] == '+' || t[t.size() - 6] == '-') << t;
  EXPECT_EQ(local_rfc3339(kPoolNow).find('.'), std::string::npos);
}

}  // namespace
}  // namespace orv::market
