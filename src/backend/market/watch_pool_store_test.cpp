#include "backend/market/watch_pool_store.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "support/market_fixtures.hpp"
#include "watch_pools.hpp"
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

std::string watch_store_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> watch_store_folder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WatchPoolStoreTest, DamageIsReportedOnlyForABrokenFile) {
  struct Case {
    std::optional<std::string> file;
    bool damaged;
  } cases[] = {{std::nullopt, false},          {"{}", false},        {R"({"items":[]})", false},
               {"{not json", true},            {"[]", true},         {R"({"items":{}})", true},
               {std::string("\xff\xfe"), true}, {R"({"items":"x"})", true}};
  for (const Case& c : cases) {
    test::TempDir data, resources;
    if (c.file) test::write_plain_file(watch_pool_store_path(data.path()), *c.file);
    EXPECT_EQ(load_watch_pool_document(data.path(), resources.path(), kPoolNow).damaged, c.damaged)
        << c.file.value_or("(none)");
  }
}

TEST(WatchPoolStoreTest, WritesPrettySortedTextDurably) {
  test::TempDir data;
  cme::JsonValue store = cme::new_watch_pool_store("t");
  store["items"].as_array()[0].set("tags", cme::JsonValue(cme::JsonValue::Array{1, 1.5, "x"}));
  store.set("empty", cme::JsonValue::object());
  ASSERT_TRUE(write_watch_pool_store(data.path(), store, 42));
  const fs::path path = watch_pool_store_path(data.path());
  const std::string text = watch_store_read(path);
  EXPECT_EQ(text, json::parse(text).dump(2));  // the generic two-space form, members sorted
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(watch_store_folder(path.parent_path()), std::vector<std::string>{"watch_pools.json"});
  // Read back through the load: the same document.
  EXPECT_EQ(load_watch_pool_document(data.path(), data.path(), kPoolNow).store, store);
}

TEST(WatchPoolStoreTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  test::TempDir data;
  ASSERT_TRUE(write_watch_pool_store(data.path(), cme::new_watch_pool_store("old"), 1));
  const fs::path path = watch_pool_store_path(data.path());
  const std::string before = watch_store_read(path);
  ASSERT_EQ(::chown(path.parent_path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto written = write_watch_pool_store(data.path(), cme::new_watch_pool_store("new"), 2);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "durable_state_wrong_owner");
  EXPECT_EQ(watch_store_read(path), before);
  EXPECT_EQ(watch_store_folder(path.parent_path()), std::vector<std::string>{"watch_pools.json"});
}

TEST(WatchPoolStoreTest, SetsADamagedFileAsideUnderTheNextFreeName) {
  test::TempDir data;
  const fs::path path = watch_pool_store_path(data.path());
  test::write_plain_file(path, "{broken");
  ASSERT_TRUE(set_aside_damaged_watch_pool_store(data.path(), 77));
  test::write_plain_file(path, "{broken again");
  ASSERT_TRUE(set_aside_damaged_watch_pool_store(data.path(), 77));
  EXPECT_EQ(watch_store_folder(path.parent_path()),
            (std::vector<std::string>{"watch_pools.corrupt-77.2.json", "watch_pools.corrupt-77.json"}));
  EXPECT_EQ(watch_store_read(path.parent_path() / "watch_pools.corrupt-77.json"), "{broken");
  EXPECT_FALSE(set_aside_damaged_watch_pool_store(data.path(), 78)) << "nothing left to move";
}

TEST(WatchPoolStoreTest, EventLinesAreCompactWithTheirTime) {
  test::TempDir data;
  cme::JsonValue event = cme::JsonValue::object();
  event.set("event", "watch_pool_create");
  event.set("pool_id", "p");
  event.set("ts", "overwritten");
  append_collection_event(data.path(), event, "2024-01-03T10:00:00+08:00");
  append_collection_event(data.path(), cme::JsonValue::object(), "2024-01-03T10:00:01+08:00");
  EXPECT_EQ(watch_store_read(collection_event_log_path(data.path())),
            "{\"event\":\"watch_pool_create\",\"pool_id\":\"p\",\"ts\":\"2024-01-03T10:00:00+08:00\"}\n"
            "{\"ts\":\"2024-01-03T10:00:01+08:00\"}\n");
}

}  // namespace
}  // namespace orv::market
