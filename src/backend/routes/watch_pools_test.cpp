// The watch-pool routes through the real service: store file, event log,
// failure replies, the storage lock and the sidecar hand-over of members.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/market/watch_pool_store.hpp"
#include "backend/routes/market_route_test_fixture.hpp"
#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"

namespace orv::market {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The fixture's instant in China time.
constexpr std::string_view kPoolsNowText = "2024-01-03T10:00:00+08:00";
// The service puts milliseconds into the name of a file it keeps aside, so the fixture's seconds
// are scaled to match.
constexpr std::int64_t kPoolsNowMs = testing::kMarketRouteNowSecs * 1000;

// Names are sorted because directory iteration has no fixed order, which lets tests compare whole
// listings. A missing folder gives an empty list instead of an exception.
std::vector<std::string> pools_folder(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets or clears the immutable flag of a folder (then even root can rename
// nothing in it). False when the file system or the rights do not allow it.
bool pools_folder_immutable(const fs::path& folder, bool on) {
  // O_DIRECTORY makes the open fail if the path is not a folder, so the flag cannot land on a
  // plain file by mistake.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only the one bit changes; the flags just read are written back with it, so other attributes
    // of the folder survive.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Tests talk to the fixture's server over HTTP and then inspect the files under data_ directly.
// That way a reply and its effect on disk are checked independently of each other.
class WatchPoolRoutesTest : public testing::MarketRouteTest {
 protected:
  WatchPoolRoutesTest() {
    // The expected timestamps end in +08:00, so the zone is pinned. The tzset call has to follow,
    // since libc keeps its zone data until told to read TZ again.
    env_.set("TZ", "Asia/Shanghai");
    ::tzset();
  }
  ~WatchPoolRoutesTest() override { ::tzset(); }

  // Each call builds its own client, so threads can use this at the same time without sharing a
  // connection object.
  test::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {},
                       test::HeaderList headers = {}) {
    test::HttpTestClient client(server_.port());
    return client.request(method, target, headers, body);
  }
  // The sync tests send the local auth header with every request, unlike the plain market calls.
  test::HttpReply sync(const std::string& method, const std::string& body = {}) {
    return call(method, "/user_state/watch_pools/sync", body, {{"x-ov-local-auth", "token"}});
  }
  fs::path store() const { return watch_pool_store_path(data_.path()); }
  // Expects one JSON document per line. A torn line makes json::parse throw and fails the test,
  // while a log that does not exist yields an empty list.
  std::vector<json> events() const {
    std::vector<json> out;
    std::ifstream in(collection_event_log_path(data_.path()));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  test::ScopedEnv env_;
};

// Follows one pool from creation to deletion and checks that each successful change adds exactly
// one event, in the order of the requests.
TEST_F(WatchPoolRoutesTest, CreateWritesTheStoreAndOneEvent) {
  auto listed = call("GET", "/market/watch-pools");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The default pool is listed although no file holds it yet.
  EXPECT_EQ(json::parse(listed.body)["data"].size(), 1u);
  EXPECT_FALSE(fs::exists(store())) << "a read creates no store";

  auto created = call("POST", "/market/watch-pools", R"({"name":"  半导体 观察  "})");
  ASSERT_EQ(created.status, 200) << created.body;
  const json pool = json::parse(created.body)["pool"];
  // The outer blanks are trimmed and the inner one stays.
  EXPECT_EQ(pool["name"], "半导体 观察");

  const json file = json::parse(test::read_file_or_empty(store()));
  // The first write stores the default pool as well, ahead of the new one, hence two items after
  // one create.
  ASSERT_EQ(file["items"].size(), 2u);
  EXPECT_EQ(file["items"][0]["id"], "default");
  EXPECT_EQ(file["items"][1]["id"], pool["id"]);
  EXPECT_EQ(file["items"][1]["created_at"], kPoolsNowText);

  const auto log = events();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], json({{"event", "watch_pool_create"}, {"pool_id", pool["id"]}, {"name", "半导体 观察"},
                          {"ts", kPoolsNowText}}));
  // The closing newline matters because the next event is appended after it; without it two events
  // would share a line. The size check above ensures the text is not empty, as back() requires.
  EXPECT_EQ(test::read_file_or_empty(collection_event_log_path(data_.path())).back(), '\n');

  // Members and the other changes, each with its event.
  const std::string id = pool["id"];
  // The market prefix is dropped on the way in: SH600000 is logged as 600000, and the delete below
  // uses that bare form.
  ASSERT_EQ(call("POST", "/market/watch-pools/" + id + "/members", R"({"symbol":"SH600000","reason":"r"})").status,
            200);
  ASSERT_EQ(call("PUT", "/market/watch-pools/" + id, R"({"name":"新名"})").status, 200);
  ASSERT_EQ(call("DELETE", "/market/watch-pools/" + id + "/members/600000").status, 200);
  ASSERT_EQ(call("DELETE", "/market/watch-pools/" + id).status, 200);
  const auto all = events();
  // One create plus the four changes above.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1], json({{"event", "watch_member_add"}, {"pool_id", id}, {"symbol", "600000"}, {"ts", kPoolsNowText}}));
  EXPECT_EQ(all[2], json({{"event", "watch_pool_update"}, {"pool_id", id}, {"name", "新名"}, {"ts", kPoolsNowText}}));
  EXPECT_EQ(all[3]["event"], "watch_member_remove");
  EXPECT_EQ(all[4], json({{"event", "watch_pool_delete"}, {"pool_id", id}, {"ts", kPoolsNowText}}));
}

TEST_F(WatchPoolRoutesTest, RefusedChangesWriteNothing) {
  // The first three bodies are empty, an array and broken JSON. They all end in the reply for a
  // missing name, so a body that cannot be used counts as one without fields and not as a parse
  // error.
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* error;
  } cases[] = {
      {"POST", "/market/watch-pools", "", "缺少观察池名称"},
      {"POST", "/market/watch-pools", "[]", "缺少观察池名称"},
      {"POST", "/market/watch-pools", "{not json", "缺少观察池名称"},
      {"DELETE", "/market/watch-pools/default", "", "默认观察池不能删除"},
      {"PUT", "/market/watch-pools/nope", R"({"name":"x"})", "未找到观察池"},
      {"POST", "/market/watch-pools/default/members", "{}", "缺少股票代码"},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << c.target;
    // Compares the whole object, so an additional field would fail too; key order does not matter.
    EXPECT_EQ(json::parse(r.body), json({{"s", "error"}, {"error", c.error}})) << c.target;
  }
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_FALSE(fs::exists(collection_event_log_path(data_.path())));

  // With a store on disk, a refused update leaves its modification time.
  ASSERT_EQ(call("POST", "/market/watch-pools", R"({"name":"a"})").status, 200);
  // The struct keyword is required, because a function named stat hides the type.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(store().c_str(), &before), 0);
  EXPECT_EQ(call("PUT", "/market/watch-pools/nope", R"({"name":"x"})").status, 400);
  ASSERT_EQ(::stat(store().c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // A store replaced by renaming a new file over it would get another inode, so this catches a
  // rewrite even if the timestamps happened to match.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(WatchPoolRoutesTest, ConcurrentCreatesAllLand) {
  // One name and one clock: every create after the first needs the document
  // the one before wrote to find a free id.
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and nothing is reallocated
  // under them.
  std::vector<int> statuses(10);
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running.
    threads.emplace_back([&, i] { statuses[i] = call("POST", "/market/watch-pools", R"({"name":"同名"})").status; });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  const json file = json::parse(test::read_file_or_empty(store()));
  // Ten creates plus the default pool. Had two requests started from the same old document, one
  // pool would be lost and the count would fall short.
  ASSERT_EQ(file["items"].size(), 11u);
  std::set<std::string> ids;
  for (const auto& item : file["items"]) ids.insert(item["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 11u);
  EXPECT_EQ(events().size(), 10u);
}

TEST_F(WatchPoolRoutesTest, AFailedWriteAnswers500AndKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(call("POST", "/market/watch-pools", R"({"name":"a"})").status, 200);
  const std::string before = test::read_file_or_empty(store());
  // Only the folder changes hands; the store file in it keeps its owner. The refusal therefore
  // comes from the check on the folder.
  ASSERT_EQ(::chown(store().parent_path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  for (const auto& [target, body] : {std::pair<std::string, std::string>{"/market/watch-pools", R"({"name":"b"})"}}) {
    auto r = call("POST", target, body);
    // The store is not read from another user's folder either: the route
    // tries to keep it aside first, which the folder refuses as well.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body), json({{"code", "watch_pool_store_set_aside_failed"},
                                         {"s", "error"},
                                         {"error", "durable_state_wrong_owner"}}));
  }
  auto restored = sync("POST", R"({"store":{"items":[]}})");
  EXPECT_EQ(restored.status, 500);
  EXPECT_EQ(test::read_file_or_empty(store()), before);
  // The listing also shows that neither a temporary file nor a copy kept aside was left behind.
  EXPECT_EQ(pools_folder(store().parent_path()), std::vector<std::string>{"watch_pools.json"});
  EXPECT_EQ(events().size(), 1u) << "no event for a change that was not written";
}

// Walks a damaged store through a read, a change that cannot move it away, a change that can, and
// finally a restore.
TEST_F(WatchPoolRoutesTest, ADamagedStoreIsKeptAsideBeforeTheFirstChange) {
  test::write_plain_file(store(), "{broken");
  // Reads leave it alone, and say that the pools shown are not the stored ones.
  const auto listed = call("GET", "/market/watch-pools");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(json::parse(listed.body).value(json::json_pointer("/storage_error/code"), ""),
            "watch_pool_store_unreadable");
  EXPECT_EQ(test::read_file_or_empty(store()), "{broken");

  const fs::path folder = store().parent_path();
  // Runs only where the flag can be set, since that takes privileges and support from the file
  // system.
  if (pools_folder_immutable(folder, true)) {
    auto refused = call("POST", "/market/watch-pools", R"({"name":"a"})");
    // Cleared before any expectation is checked, because the create further down and the cleanup
    // of the folder both need it writable.
    pools_folder_immutable(folder, false);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(test::read_file_or_empty(store()), "{broken") << "a failed set-aside writes nothing";
    EXPECT_EQ(pools_folder(folder), std::vector<std::string>{"watch_pools.json"});
  }

  ASSERT_EQ(call("POST", "/market/watch-pools", R"({"name":"a"})").status, 200);
  const std::string aside = "watch_pools.corrupt-" + std::to_string(kPoolsNowMs) + ".json";
  // The kept copy sorts first, since "watch_pools.c" comes before "watch_pools.j".
  EXPECT_EQ(pools_folder(folder), (std::vector<std::string>{aside, "watch_pools.json"}));
  EXPECT_EQ(test::read_file_or_empty(folder / aside), "{broken");
  // The new store starts afresh with the default pool and "a"; nothing is salvaged from the
  // damaged text.
  EXPECT_EQ(json::parse(test::read_file_or_empty(store()))["items"].size(), 2u);
  EXPECT_FALSE(json::parse(call("GET", "/market/watch-pools").body).contains("storage_error"));

  // A restore over a damaged file keeps it aside too.
  test::write_plain_file(store(), R"({"items":{}})");
  // The planted text is valid JSON, but its items is an object instead of an array, which counts
  // as damage too.
  ASSERT_EQ(sync("POST", R"({"store":{"items":[],"x":1}})").status, 200);
  // The store and two kept copies. The clock stands still, so the second copy has to get a name
  // different from the first instead of replacing it.
  EXPECT_EQ(pools_folder(folder).size(), 3u);
  const json restored = json::parse(test::read_file_or_empty(store()));
  // A key the service does not know survives the restore, while the empty item list gains the
  // default pool.
  EXPECT_EQ(restored["x"], 1);
  ASSERT_EQ(restored["items"].size(), 1u);
  EXPECT_EQ(restored["items"][0]["id"], "default");
}

// A change of a pool in a store that cannot be read is a store error, not
// "no such pool": the pool may well be in the file. Nothing is written.
TEST_F(WatchPoolRoutesTest, AChangeToAnUnreadableStoreIsAStoreError) {
  // Three ways for the path to exist without being readable as a store. The pipe is the delicate
  // one: a plain blocking open for reading would wait for a writer that never comes, and the
  // request would hang.
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"broken JSON", [&] { test::write_plain_file(store(), "{broken"); }},
      {"folder", [&] { fs::create_directories(store()); }},
      {"pipe", [&] { fs::create_directories(store().parent_path()); ASSERT_EQ(::mkfifo(store().c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    c.plant();
    // Taken after planting, so the comparison below shows that neither method moved, replaced or
    // added anything.
    const auto before = pools_folder(store().parent_path());
    for (const char* method : {"PUT", "DELETE"}) {
      auto r = call(method, "/market/watch-pools/pool_1", R"({"name":"b"})");
      EXPECT_EQ(r.status, 500) << c.name << " " << method << ": " << r.body;
      EXPECT_EQ(json::parse(r.body).value("code", ""), "watch_pool_store_unreadable") << c.name;
    }
    EXPECT_EQ(pools_folder(store().parent_path()), before) << c.name;
    // Removes a file, a folder or a pipe alike, leaving the path free for the next case.
    fs::remove_all(store());
  }
}

TEST_F(WatchPoolRoutesTest, SyncReadAndRestore) {
  auto missing = sync("GET");
  ASSERT_EQ(missing.status, 200);
  const json m = json::parse(missing.body);
  EXPECT_EQ(m["storage_status"], "missing");
  // The reply carries a usable store with the default pool even when its status is "missing", yet
  // no file is created.
  EXPECT_EQ(m["store"]["items"][0]["id"], "default");
  EXPECT_FALSE(fs::exists(store()));

  // The first two texts parse but have the wrong shape, so the log holds a fixed reason. The third
  // fails in the parser, whose message includes a position, so only that fragment is matched.
  struct Bad {
    const char* file;
    const char* reason;
  } bad[] = {{R"({"items":{}})", "观察池保存态无效"}, {"[1]", "观察池保存态无效"}, {"{x", " at line 1 column "}};
  for (const Bad& b : bad) {
    test::write_plain_file(store(), b.file);
    ::testing::internal::CaptureStderr();
    auto r = sync("GET");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500) << b.file;
    // The reply is the same for all three cases; the specific reason appears only on stderr.
    EXPECT_EQ(json::parse(r.body), json({{"s", "error"}, {"error", "watch_pool_sync_read_failed"},
                                         {"code", "watch_pool_sync_read_failed"},
                                         {"message", "观察池保存态无法读取，已跳过该桶云同步"}}));
    EXPECT_NE(err.find("[watch_pools] 云同步读取失败: "), std::string::npos) << err;
    EXPECT_NE(err.find(b.reason), std::string::npos) << err;
    EXPECT_EQ(test::read_file_or_empty(store()), b.file) << "the read repairs nothing";
  }

  // Restore: the store as given, the default pool ensured; an event.
  EXPECT_EQ(sync("POST", R"({"store":{}})").status, 400);
  // The items must sit inside "store"; the line above has the wrapper without items, this one the
  // items without the wrapper.
  EXPECT_EQ(sync("POST", R"({"items":[]})").status, 400);
  // A pool with nothing but an id is accepted, and the schema version is still a string when read
  // back.
  auto ok = sync("POST", R"({"store":{"items":[{"id":"p"}],"schema_version":"2"}})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.body), json({{"s", "ok"}}));
  auto present = sync("GET");
  const json p = json::parse(present.body);
  EXPECT_EQ(p["storage_status"], "present");
  EXPECT_EQ(p["store"]["schema_version"], "2");
  ASSERT_EQ(p["store"]["items"].size(), 2u);
  // The default pool is put in front, which moves the restored pool to index 1.
  EXPECT_EQ(p["store"]["items"][1]["id"], "p");
  ASSERT_FALSE(events().empty());
  EXPECT_EQ(events().back(), json({{"event", "watch_pools_restore"}, {"ts", kPoolsNowText}}));

  // 33 MiB is the restore's limit.
  const std::string before = test::read_file_or_empty(store());
  std::string huge = R"({"store":{"items":[]},"pad":")";
  // Pads the body to one byte over the limit. The prefix is 29 bytes and the closing quote and
  // brace are 2, so 34,602,978 fillers give 34,603,009 bytes.
  huge.append(33 * 1024 * 1024 + 1 - huge.size() - 2, 'x');
  huge += "\"}";
  ASSERT_EQ(huge.size(), 33u * 1024 * 1024 + 1);
  EXPECT_EQ(sync("POST", huge).status, 413);
  EXPECT_EQ(test::read_file_or_empty(store()), before);
}

// A restore body of `zeros` zeros inside 40 nested arrays in pool "p": small
// as a body, about 89 bytes a zero in the indented store file.
std::string pools_deep_restore(std::size_t zeros) {
  std::string body = R"({"store":{"items":[{"id":"p","x":)";
  body.append(40, '[');
  // n zeros and their commas take 2n - 1 bytes, so 910'000 of them add 1,819,999 to the body. That
  // stays far below the request limit, so a refusal must come from the size of the rendered store.
  for (std::size_t i = 0; i < zeros; ++i) body += i == 0 ? "0" : ",0";
  body.append(40, ']');
  body += "}]}}";
  return body;
}

// What the store writes, its load reads back: a text over the load's cap is
// refused before anything is written, and the pools stay listed.
TEST_F(WatchPoolRoutesTest, AStoreTooLargeToReadBackIsNotWritten) {
  ASSERT_EQ(call("POST", "/market/watch-pools", R"({"name":"kept"})").status, 200);
  const std::string before = test::read_file_or_empty(store());
  auto refused = sync("POST", pools_deep_restore(910'000));  // 1.8 MB renders to about 81 MB
  EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 200);
  EXPECT_EQ(json::parse(refused.body), json({{"s", "error"}, {"error", "观察池资料无效"},
                                             {"code", "watch_pool_store_too_large"}}));
  EXPECT_EQ(test::read_file_or_empty(store()), before);

  // Near the cap, then one large member more.
  ASSERT_EQ(sync("POST", pools_deep_restore(720'000)).status, 200);
  const std::string near = test::read_file_or_empty(store());
  ASSERT_GT(near.size(), 60u << 20);
  const std::string member = R"({"symbol":"600000","reason":")" + std::string(7u << 20, 'a') + "\"}";
  auto added = call("POST", "/market/watch-pools/p/members", member);
  EXPECT_EQ(added.status, 413) << added.body;
  EXPECT_EQ(json::parse(added.body).value("code", ""), "watch_pool_store_too_large");
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of some 64 MB each.
  EXPECT_TRUE(test::read_file_or_empty(store()) == near) << "the store file is unchanged";
  auto listed = call("GET", "/market/watch-pools");
  ASSERT_EQ(listed.status, 200);
  const json data = json::parse(listed.body)["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1]["id"], "p");
}

TEST_F(WatchPoolRoutesTest, MembersJoinTheSnapshotOrElseTheSidecarAnswers) {
  // No snapshot: the sidecar's answer to the same path and query.
  auto forwarded_reply = call("GET", "/market/watch-pools/default/members?metric=foo&order=ASC");
  EXPECT_EQ(forwarded_reply.status, 200);
  EXPECT_EQ(forwarded_reply.body, R"({"from":"sidecar"})");
  ASSERT_EQ(forwarded().size(), 1u);
  // Path and query arrive unchanged, including the unknown metric and the upper-case order.
  EXPECT_EQ(forwarded()[0], "/market/watch-pools/default/members?metric=foo&order=ASC");

  test::write_gz_file(data_.path() / "runtime" / "market_snapshot_cache" / "latest_quotes.json.gz",
                      R"({"quote_ts":"2024-01-03 10:00:00","rows":[)"
                      R"({"symbol":"600000","name":"浦发","price":11,"prev_close":10,"change_pct":10},)"
                      R"({"symbol":"000001","name":"平安","price":12,"prev_close":10,"change_pct":20}]})");
  // 300750 has no row in the snapshot, so it tests how a member without a quote is sorted.
  for (const char* s : {"SH600000", "SZ000001", "300750"})
    ASSERT_EQ(call("POST", "/market/watch-pools/default/members", std::string(R"({"symbol":")") + s + "\"}").status,
              200);
  // An unknown metric falls back to change_pct, and the order defaults to descending: 20 for
  // 000001 comes before 10 for 600000. ASC swaps those two, but 300750 stays last either way
  // because it has no value to compare.
  struct Case {
    const char* query;
    std::vector<std::string> order;
  } cases[] = {{"?metric=foo", {"000001", "600000", "300750"}},
               {"?metric=change_pct&order=ASC", {"600000", "000001", "300750"}},
               {"", {"000001", "600000", "300750"}}};
  for (const Case& c : cases) {
    auto r = call("GET", std::string("/market/watch-pools/default/members") + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["metric"], "change_pct");
    EXPECT_EQ(body["quote_ts"], "2024-01-03 10:00:00");
    std::vector<std::string> got;
    for (const auto& row : body["data"]) got.push_back(row["symbol"]);
    EXPECT_EQ(got, c.order) << c.query;
  }
  // Still the single request from before the snapshot existed, so the three reads above were
  // answered locally.
  EXPECT_EQ(forwarded().size(), 1u);
  // A pool that does not exist goes to the sidecar; a repeated key is refused.
  EXPECT_EQ(call("GET", "/market/watch-pools/nope/members").body, R"({"from":"sidecar"})");
  EXPECT_EQ(forwarded().size(), 2u);
  // The pool exists and the snapshot is present, so the refusal comes from decoding the query,
  // before either is consulted.
  auto twice = call("GET", "/market/watch-pools/default/members?metric=a&metric=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_NE(twice.body.find("Failed to deserialize query string: "), std::string::npos);
}

TEST_F(WatchPoolRoutesTest, CrossSitePagesCannotChangeThePools) {
  // Browsers let a page post this content type to another site without a preflight request, so the
  // server has to refuse it by itself.
  const test::HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Each header is sent without the other, which shows that either one alone leads to the 403.
  for (const auto& extra : {test::HeaderList{{"Origin", "https://evil.example"}},
                            test::HeaderList{{"Sec-Fetch-Site", "cross-site"}}}) {
    test::HeaderList headers = form;
    headers.insert(headers.end(), extra.begin(), extra.end());
    EXPECT_EQ(call("POST", "/market/watch-pools", "name=x", headers).status, 403);
  }
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_FALSE(fs::exists(collection_event_log_path(data_.path())));
  // A page of another local program is refused too; the page itself (the
  // service's own origin) needs no token here.
  EXPECT_EQ(call("POST", "/market/watch-pools", R"({"name":"x"})", {{"Origin", "http://127.0.0.1:5173"}}).status, 403);
  EXPECT_FALSE(fs::exists(store()));
  // An origin includes the port. The refused one above has the same host and differs only there,
  // so the accepted one is built from the port the test server listens on.
  const std::string own = "http://127.0.0.1:" + std::to_string(server_.port());
  EXPECT_EQ(call("POST", "/market/watch-pools", R"({"name":"x"})", {{"Origin", own}}).status, 200);
}

}  // namespace
}  // namespace orv::market
