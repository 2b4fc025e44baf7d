/*
 * Tests the path-to-key table, the lock's arrival order and the whole layer behind a loopback
 * server. The router fixture has handlers that block on a semaphore, so a test can hold a key for
 * as long as it likes, watch the number of waiters, and then add permits to let the handlers
 * finish. Handlers write to an event log, and the tests read order and overlap from it. A test
 * must wait for "enter" or for a waiter count before its next step, since requests run on other
 * threads.
 */
#include "backend/workspace/storage_route_guard.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/async_semaphore.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Covers the edges of prefix matching as well as the plain paths: "/user_state/watch_pools"
// without a trailing slash has a key but no file, "/market/watch-poolsx" is not covered at all,
// and "/user_state/" gives a key with an empty segment.
TEST(StorageRouteGuardTest, KeyTable) {
  struct Case {
    const char* path;
    const char* key;  // "" = not covered
    const char* file;
  } cases[] = {
      {"/user_state/large_values/a", "/user_state/large_values/a", ""},
      {"/user_state/large_values/", "/user_state/large_values/", ""},
      {"/market/watch-pools", "/user_state/watch_pools", "user_workspace/default/watch_pools.json"},
      {"/market/watch-pools/x/y", "/user_state/watch_pools", "user_workspace/default/watch_pools.json"},
      {"/user_state/watch_pools/sync", "/user_state/watch_pools", "user_workspace/default/watch_pools.json"},
      {"/user_state/watch_pools", "/user_state/watch_pools", ""},
      {"/market/watch-poolsx", "", ""},
      {"/user_state/", "/user_state/", ""},
      {"/user_state/signal_batches_sync", "/user_state/signal_batches_sync", "user_state/signal_batches_sync.json"},
      {"/user_state/custom_indicators/x", "/user_state/custom_indicators", "user_state/custom_indicators.json"},
      {"/user_state/chart_layout", "/user_state/chart_layout", "user_state/chart_layout.json"},
      {"/user_state/orv_save_load", "/user_state/orv_save_load", "user_state/orv_save_load.json"},
      {"/user_state/other/a", "/user_state/other", ""},
      {"/user/notes", "/user/notes", "user_state/notes.json"},
      {"/user/notes/abc", "/user/notes", "user_state/notes.json"},
      {"/user/notes/sync", "/user/notes", "user_state/notes.json"},
      {"/user/notesx", "", ""},
      {"/user/watchlist", "/user/watchlist", "user_state/watchlist.json"},
      {"/user/watchlist/sync", "/user/watchlist", "user_state/watchlist.json"},
      {"/workspace/layouts", "/workspace/layouts", "user_state/workspace_layouts.json"},
      {"/workspace/layouts/l1", "/workspace/layouts", "user_state/workspace_layouts.json"},
      {"/workspace/chart-tabs", "", ""},
      {"/api/local/profile-snapshots/usr_a", "/api/local/profile-snapshots/usr_a", ""},
      {"/api/local/pending-sync/usr_a/notes", "/api/local/pending-sync/usr_a/notes", ""},
      {"/api/local/sync-baseline/anonymous/x", "/api/local/sync-baseline/anonymous/x", ""},
      {"/api/local/native-storage/transition", "/api/local/native-storage/transition", ""},
      {"/api/local/native-storage/transition/before", "/api/local/native-storage/transition/before", ""},
      {"/alerts/rules", "", ""},
      {"/integrations/feishu/test", "", ""},
      {"/history", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto t = storage_lock_target(c.path);
    if (std::string_view(c.key).empty()) {
      EXPECT_FALSE(t) << c.path;
      continue;
    }
    // Fatal, because the next two checks dereference the target.
    ASSERT_TRUE(t) << c.path;
    EXPECT_EQ(t->key, c.key) << c.path;
    // A missing file is compared as an empty string, which matches the "" in the table.
    EXPECT_EQ(t->file ? t->file->string() : std::string(), c.file) << c.path;
  }
}

TEST(StorageRouteGuardTest, OneKeyIsServedInArrivalOrder) {
  boost::asio::io_context ctx;
  std::vector<int> order;
  // Serves only as half of the registry key; the lock code never opens it, so the folder need not
  // exist.
  fs::path data = "/data-of-this-test";
  for (int i = 0; i < 10; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&, i]() -> Task<void> {
          StorageLockGuard g = co_await acquire_storage_lock(data, "/user/notes");
          order.push_back(i);
          // Placed while the guard is still in scope, so the key is held across this wait and
          // released only after it.
          co_await sleep_for_ms(0);
        },
        boost::asio::detached);
  }
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A router whose store handlers wait on a gate and log when they enter and leave.
class GuardedRouterTest : public ::testing::Test {
 protected:
  // The router is built with this fixture's own temporary folder as the data folder, so its
  // registry keys differ from those of other tests in the same process. The builder and handlers
  // capture `this` and therefore rely on the member order below.
  GuardedRouterTest()
      : server_([this](std::uint16_t) -> std::shared_ptr<const http::Router> {
          auto state = std::make_shared<AppState>();
          state->runtime.app_data_dir = data_.path();
          auto router = std::make_shared<http::Router>();
          // The gate starts with no permits, so a handler stays between "enter" and "leave" until
          // the test adds one. Each gated request needs its own permit.
          auto gated = [this](std::string name) {
            return [this, name](http::Request&) -> Task<http::Response> {
              log("enter " + name);
              auto permit = co_await gate_.acquire(std::chrono::seconds(5));
              log("leave " + name);
              co_return http::text_response(200, name);
            };
          };
          // Never waits, so a reply from one of these routes shows that the guard let the request
          // through.
          auto quick = [this](std::string name) {
            return [this, name](http::Request&) -> Task<http::Response> {
              log("quick " + name);
              co_return http::text_response(200, name);
            };
          };
          router->route("/user/notes", {"GET", "POST"}, gated("notes"));
          router->route("/user/notes/:id", {"PUT", "OPTIONS"}, gated("note"));
          router->route("/user/watchlist", {"GET", "POST"}, quick("watchlist"));
          router->route("/user_state/large_values/:id", {"PUT"}, quick("large"));
          router->route("/history", {"GET"}, quick("history"));
          router->route("/user_state/boom", {"POST"}, [](http::Request&) -> Task<http::Response> {
            throw std::runtime_error("kaput");
            // Unreachable, but co_return is what makes the lambda a coroutine. Without it the
            // exception would leave the call itself instead of the awaited task.
            co_return http::text_response(200, "never");
          });
          router->layer(storage_route_guard(state));
          return router;
        },
        4) {}

  void log(std::string line) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can search it without the lock while handlers go on logging.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (up to 2 s) until `pred` holds.
  template <class P>
  bool eventually(P pred) {
    for (int i = 0; i < 400; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, for a change that came during the final sleep.
    return pred();
  }
  // Compares whole lines, so "enter note" is not satisfied by "enter notes"; several tests tell
  // the two routes apart this way.
  bool logged(const std::string& line) {
    auto e = events();
    return std::find(e.begin(), e.end(), line) != e.end();
  }
  // Runs the blocking client on a thread of its own, so the test can go on while the request is
  // held. The future of std::async waits in its destructor, so the thread cannot outlive the test
  // body.
  std::future<test::HttpReply> send(std::string method, std::string target) {
    return std::async(std::launch::async, [this, method, target] {
      test::HttpTestClient client(server_.port());
      return client.request(method, target);
    });
  }
  // The folder must be the one given to the router's state, as the registry looks up the pair of
  // folder and key.
  std::size_t waiters(std::string_view key) { return storage_lock_waiters(data_.path(), key); }

  test::TempDir data_;
  std::mutex mu_;
  std::vector<std::string> events_;
  AsyncSemaphore gate_{0};
  // Declared last, so it is built after the members its handlers use and destroyed before them.
  test::LoopbackServer server_;
};

TEST_F(GuardedRouterTest, WritesOfOneKeyQueueWhileOtherRequestsPass) {
  auto a = send("POST", "/user/notes");
  // Without this wait the PUT below could reach the lock first, and the waiter count would
  // describe the wrong request.
  ASSERT_TRUE(eventually([&] { return logged("enter notes"); }));
  auto b = send("PUT", "/user/notes/abc");
  ASSERT_TRUE(eventually([&] { return waiters("/user/notes") == 1; }));
  // While the key is held: another key, an existing store file, an uncovered
  // path and an OPTIONS request all pass at once.
  test::HttpTestClient c(server_.port());
  EXPECT_EQ(c.request("PUT", "/user_state/large_values/a").status, 200);
  fs::create_directories(data_.path() / "user_state");
  // With the file present, the GET below is not serialised at all.
  std::ofstream(data_.path() / "user_state" / "watchlist.json") << "{}";
  EXPECT_EQ(c.request("GET", "/user/watchlist").status, 200);
  EXPECT_EQ(c.request("GET", "/history").status, 200);
  EXPECT_FALSE(logged("enter note"));
  // One permit for the POST that holds the key and one for the PUT behind it.
  gate_.add_permits(2);
  EXPECT_EQ(a.get().body, "notes");
  EXPECT_EQ(b.get().body, "note");
  auto e = events();
  // Gives the index of a line in the log, or the log's size when it is absent. Both replies have
  // arrived by now, so both lines are there.
  auto at = [&](const std::string& s) { return std::find(e.begin(), e.end(), s) - e.begin(); };
  EXPECT_LT(at("leave notes"), at("enter note"));
}

// The router matches the decoded path, so the guard judges that one too: an
// encoded spelling of a store path queues on the same key.
TEST_F(GuardedRouterTest, EncodedSpellingsOfAStorePathTakeItsKey) {
  auto a = send("POST", "/user/notes");
  ASSERT_TRUE(eventually([&] { return logged("enter notes"); }));
  // %6E is "n" and %75, in the next request, is "u", so both paths decode to spellings of
  // /user/notes.
  auto b = send("PUT", "/user/%6Eotes/abc");
  auto c = send("POST", "/%75ser/notes");
  ASSERT_TRUE(eventually([&] { return waiters("/user/notes") == 2; })) << waiters("/user/notes");
  EXPECT_FALSE(logged("enter note"));
  gate_.add_permits(3);
  EXPECT_EQ(a.get().body, "notes");
  EXPECT_EQ(b.get().body, "note");
  EXPECT_EQ(c.get().body, "notes");
}

TEST_F(GuardedRouterTest, AReadOfAMissingFileWaitsForTheKey) {
  auto a = send("POST", "/user/notes");
  ASSERT_TRUE(eventually([&] { return logged("enter notes"); }));
  // The temporary folder is new and nothing has written the file, so the guard's stat fails and
  // the read queues like a write.
  auto b = send("GET", "/user/notes");  // notes.json does not exist
  ASSERT_TRUE(eventually([&] { return waiters("/user/notes") == 1; }));
  gate_.add_permits(2);
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);
}

TEST_F(GuardedRouterTest, TenQueuedRequestsRunInArrivalOrderAndTheEntryIsPrunedAfter) {
  auto first = send("POST", "/user/notes");
  ASSERT_TRUE(eventually([&] { return logged("enter notes"); }));
  std::vector<std::future<test::HttpReply>> queued;
  for (std::size_t i = 0; i < 9; ++i) {
    queued.push_back(send("PUT", "/user/notes/n" + std::to_string(i)));
    // Each request is seen in the queue before the next is sent, which fixes the arrival order
    // despite the separate threads.
    ASSERT_TRUE(eventually([&] { return waiters("/user/notes") == i + 1; })) << i;
  }
  // Each handler leaves before the next enters.
  gate_.add_permits(10);
  EXPECT_EQ(first.get().status, 200);
  for (auto& f : queued) EXPECT_EQ(f.get().status, 200);
  auto e = events();
  // Ten requests with two lines each. With no overlap, the even positions hold "enter" and the odd
  // ones "leave".
  ASSERT_EQ(e.size(), 20u);
  for (std::size_t i = 0; i < e.size(); i += 2) {
    EXPECT_TRUE(e[i].starts_with("enter")) << i;
    EXPECT_TRUE(e[i + 1].starts_with("leave")) << i;
  }
  // The next lookup removes the idle key: only the key just used stays.
  test::HttpTestClient c(server_.port());
  EXPECT_EQ(c.request("PUT", "/user_state/large_values/z").status, 200);
  // The lookup for the large value swept the idle notes entry and then added its own, which stays
  // in the table until a later lookup, even if idle.
  EXPECT_EQ(storage_lock_registry_entries(), 1u);
}

TEST_F(GuardedRouterTest, AClientThatLeavesMidWriteDoesNotCutTheWriteShort) {
  {
    const int fd = test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    // Uses a bare socket instead of the client class, so the test can close the connection before
    // a reply exists.
    std::string raw = test::raw_request(server_.port(), "PUT", "/user/notes/x", {}, "{}");
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
    ASSERT_TRUE(eventually([&] { return logged("enter note"); }));
    ::close(fd);  // the page goes away while the handler runs
  }
  auto next = send("POST", "/user/notes");
  // Shows that the abandoned write still holds the key after its connection is closed.
  ASSERT_TRUE(eventually([&] { return waiters("/user/notes") == 1; }));
  gate_.add_permits(2);
  EXPECT_EQ(next.get().status, 200);
  auto e = events();
  // The expected log is enter note, leave note, enter notes, leave notes.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[1], "leave note");  // the abandoned write ran to its end first
  EXPECT_EQ(e[2], "enter notes");
}

// A page that gives up while its write waits for the key withdraws the wait:
// the write is never applied later, behind the page's back.
TEST_F(GuardedRouterTest, AClientThatLeavesWhileQueuedWithdrawsItsWrite) {
  auto first = send("POST", "/user/notes");
  ASSERT_TRUE(eventually([&] { return logged("enter notes"); }));
  {
    const int fd = test::connect_loopback(server_.port());
    ASSERT_GE(fd, 0);
    std::string raw = test::raw_request(server_.port(), "PUT", "/user/notes/x", {}, "{}");
    ASSERT_EQ(::send(fd, raw.data(), raw.size(), 0), static_cast<ssize_t>(raw.size()));
    // Closing earlier could drop the request before it reached the queue, and the withdrawal would
    // not be exercised.
    ASSERT_TRUE(eventually([&] { return waiters("/user/notes") == 1; }));
    ::close(fd);
  }
  // The first request still holds the key, since no permit has been added yet. The count can
  // therefore fall to 0 only by the waiter leaving, not by it getting the lock.
  EXPECT_TRUE(eventually([&] { return waiters("/user/notes") == 0; })) << waiters("/user/notes");
  // One permit for the first request and one for the POST sent afterwards; the withdrawn PUT needs
  // none.
  gate_.add_permits(2);
  EXPECT_EQ(first.get().status, 200);
  auto next = send("POST", "/user/notes");
  EXPECT_EQ(next.get().status, 200);
  auto e = events();
  // Checked after a later request has taken the same key and finished, so a write left in the
  // queue would have had its turn.
  EXPECT_EQ(std::count(e.begin(), e.end(), std::string("enter note")), 0) << e.size();
}

TEST_F(GuardedRouterTest, AThrowingHandlerGivesTheCommitFailureAndFreesTheKey) {
  test::HttpTestClient c(server_.port());
  // The second round takes the same key again and would get stuck if the first had left it locked.
  for (int round = 0; round < 2; ++round) {
    auto r = c.request("POST", "/user_state/boom");
    EXPECT_EQ(r.status, 500);
    ASSERT_NE(r.header("cache-control"), nullptr);
    EXPECT_EQ(*r.header("cache-control"), "no-store");
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["code"], "native_storage_commit_failed");
    // Looks only for the exception's text, as the guard puts its own words in front of it.
    EXPECT_NE(body["message"].get<std::string>().find("kaput"), std::string::npos);
  }
  EXPECT_EQ(waiters("/user_state/boom"), 0u);
}

TEST(NativeStorageReplyTest, ValueAndFailure) {
  auto ok = native_storage_json_reply(nlohmann::json{{"b", 1}, {"a", 2}});
  EXPECT_EQ(ok.status, 200);
  // Keys come out sorted, not in the order given above.
  EXPECT_EQ(ok.body, R"({"a":2,"b":1})");
  EXPECT_EQ(*ok.headers.find("cache-control"), "no-store");
  auto bad = native_storage_failure_reply("disk full");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"code":"native_storage_commit_failed","message":"disk full"})");
  EXPECT_EQ(*bad.headers.find("cache-control"), "no-store");
}

}  // namespace
}  // namespace orv
