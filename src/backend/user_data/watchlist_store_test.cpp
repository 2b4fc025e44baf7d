/*
 * Exercises the watchlist store through its HTTP routes and, for normalizing and for a crash
 * during a backup, by direct calls. The route tests seed watchlist.json by a save or by writing
 * the file, send a request, and then compare the reply, the file's bytes and the backup folder.
 * They count on the fixture's clock standing still between calls: time stamps are compared
 * exactly, and saves share a millisecond unless advance_ms is called. The crash test forks,
 * because the process that writes has to die.
 */
#include "backend/user_data/watchlist_store.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/user_data/user_data_test_fixture.hpp"

namespace orv::user_data {
namespace {

using nlohmann::json;
using WatchlistRoutesTest = testing::StoreRoutesTest;

// Spelled out instead of taken from kWatchlistEngineHeader, so that a change of that constant
// makes the header checks fail.
constexpr const char* kWatchlistHeader = "x-orvanta-watchlist-engine";

// One list "main" with 600000 to 600009. A `replaced` of 3 puts 600999 in place of 600003, which
// keeps the count at ten; the default of -1 matches no index.
json ten_symbols(int replaced = -1) {
  json symbols = json::array();
  for (int i = 0; i < 10; ++i) symbols.push_back(i == replaced ? "600999" : "60000" + std::to_string(i));
  return json{{"lists", json::array({json{{"id", "main"}, {"symbols", symbols}}})}};
}

// `pair` is a two-element array of member name and value, which is what a braced {"name", value}
// becomes. The body is taken by value, so the caller's copy stays as it was.
json with_member(json body, json pair) {
  body[pair[0].get<std::string>()] = pair[1];
  return body;
}

TEST(WatchlistStoreTest, ListIdsNamesAndCaps) {
  // Each element tests one rule by its position. "Main" is lowercased and takes main, so the fifth
  // becomes main_2; "!!!" has nothing left after sanitizing and is named by its place, list_7; the
  // 70 letters are cut to 64.
  json lists = json::array({json::object(), json::object(), json::object(), json{{"id", "Main"}},
                            json{{"id", "main"}}, json{{"id", std::string(70, 'a')}}, json{{"id", "!!!"}},
                            json{{"name", "  "}}, json{{"name", std::string(90, 'n')}}});
  auto out = normalize_watchlist_lists(json{{"lists", lists}});
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> ids;
  for (auto& l : *out) ids.push_back(l["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"list_1", "list_2", "list_3", "main", "main_2", std::string(64, 'a'),
                                           "list_7", "list_8", "list_9"}));
  EXPECT_EQ((*out)[7]["name"], "自选");
  EXPECT_EQ((*out)[8]["name"].get<std::string>().size(), 80u);

  json many = json::array();
  for (int i = 0; i < 100; ++i) many.push_back(json::object());
  many.push_back(5);  // the 101st element is ignored
  EXPECT_EQ(normalize_watchlist_lists(json{{"lists", many}})->size(), 100u);
  // Moves the bad element to the hundredth place, the last one within the limit, where it rejects
  // the whole input.
  many[99] = 5;
  EXPECT_EQ(normalize_watchlist_lists(json{{"lists", many}}).error(), "自选分组必须是 JSON object");
  EXPECT_EQ(normalize_watchlist_lists(json{{"lists", json::array()}}).error(), "至少需要一个自选分组");
  EXPECT_EQ(normalize_watchlist_lists(json{{"lists", 5}}).error(), "lists 或 symbols 必须是数组");
}

TEST_F(WatchlistRoutesTest, DefaultDocumentThenASave) {
  auto r = call("GET", "/user/watchlist");
  // Compared as text, so the order of the members counts too, and an additional member would fail
  // the test.
  EXPECT_EQ(r.body, R"({"initialized":false,"lists":[{"id":"default","name":"自选","symbols":[]}],"s":"ok","updated_at":0,"version":1})");
  EXPECT_EQ(*r.header(kWatchlistHeader), "inproc-json-store");

  r = call("POST", "/user/watchlist", R"({"symbols":["sh600000","XNAS:AAPL"],"name":"Mine"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The exact `updated_at` holds only because the clock has not moved since the save.
  EXPECT_EQ(json_of(r), json({{"list_count", 1}, {"s", "ok"}, {"symbol_count", 2}, {"updated_at", now_ms()}}));
  json got = json_of(call("GET", "/user/watchlist"));
  EXPECT_EQ(got["initialized"], true);
  EXPECT_EQ(got["version"], 2);
  EXPECT_EQ(got["lists"][0]["name"], "Mine");
  // Symbols are stored in normalized form: the sh prefix is dropped and the ticker gains
  // "equity:". An item sent without a name gets its symbol as the name.
  EXPECT_EQ(got["lists"][0]["symbols"], json::array({"600000", "equity:XNAS:AAPL"}));
  EXPECT_EQ(got["lists"][0]["items"][1], json({{"name", "equity:XNAS:AAPL"}, {"symbol", "equity:XNAS:AAPL"}}));
  // The first save of a missing file makes no backup.
  EXPECT_FALSE(std::filesystem::exists(state_file("watchlist_backups")));
}

TEST_F(WatchlistRoutesTest, OverwriteGuard) {
  ASSERT_EQ(call("POST", "/user/watchlist", ten_symbols().dump()).status, 200);
  // The normalized lists as the page would see them. They serve both as the stored state of each
  // case and as the base that is up to date.
  json stored_lists = json_of(call("GET", "/user/watchlist"))["lists"];
  json nine = ten_symbols();
  nine["lists"][0]["symbols"].erase(nine["lists"][0]["symbols"].begin());
  json swapped = ten_symbols(3);
  // A base the page edited from: one symbol differs from the stored lists.
  json other_base = json::array({ten_symbols()["lists"][0]});
  other_base[0]["symbols"][0] = "000001";
  json moved = ten_symbols();  // the same symbols under another list id
  moved["lists"][0]["id"] = "other";
  // The swaps and the move keep ten symbols, so only the pair check, which needs a base, can
  // refuse them. The empty base cannot be normalized and counts as none, hence the 200. In the
  // move the symbols are the same but the pairs with the id main are gone.
  struct Case {
    const char* what;
    json body;
    int status;
  } cases[] = {
      {"fewer symbols", nine, 409},
      {"fewer, allowed", with_member(nine, {"allow_destructive", true}), 200},
      {"fewer, forced", with_member(nine, {"force_destructive", true}), 200},
      {"fewer, string true", with_member(nine, {"allow_destructive", "true"}), 409},
      {"swap with the stored base", with_member(swapped, {"destructive_base", stored_lists}), 200},
      {"swap with an outdated base", with_member(swapped, {"destructive_base", other_base}), 409},
      {"swap without a base", swapped, 200},
      {"swap with an empty base", with_member(swapped, {"destructive_base", json::array()}), 200},
      {"move with an outdated base", with_member(moved, {"destructive_base", other_base}), 409},
  };
  for (const auto& c : cases) {
    // Reset the stored state to the ten symbols each time.
    put_file(state_file("watchlist.json"), json{{"lists", stored_lists}}.dump());
    std::string before = file_bytes(state_file("watchlist.json"));
    // Backups pile up from case to case, so the count is taken anew before each request rather
    // than expected to be zero.
    auto backups = std::filesystem::exists(state_file("watchlist_backups"))
                       ? std::distance(std::filesystem::directory_iterator(state_file("watchlist_backups")), {})
                       : 0;
    advance_ms(1);
    auto r = call("POST", "/user/watchlist", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 409) {
      std::size_t n = watchlist_symbol_count(c.body);
      EXPECT_EQ(json_of(r)["error"],
                "拒绝覆盖自选表: 当前 10 只，新提交 " + std::to_string(n) + " 只") << c.what;
      // A refusal must come before any write: the file keeps its bytes and no backup is added.
      EXPECT_EQ(file_bytes(state_file("watchlist.json")), before) << c.what;
      auto after = std::filesystem::exists(state_file("watchlist_backups"))
                       ? std::distance(std::filesystem::directory_iterator(state_file("watchlist_backups")), {})
                       : 0;
      EXPECT_EQ(after, backups) << c.what;
    } else {
      // Either member sets the stored flag. The case with the string "true" is refused and does
      // not get here, where `value` with a bool default would throw on it.
      EXPECT_EQ(json::parse(file_bytes(state_file("watchlist.json")))["allow_destructive"],
                c.body.value("allow_destructive", false) == true || c.body.value("force_destructive", false) == true);
    }
  }
}

TEST_F(WatchlistRoutesTest, EverySaveOverAFileLeavesItsOwnBackup) {
  ASSERT_EQ(call("POST", "/user/watchlist", R"({"symbols":["600000"]})").status, 200);
  std::string first = file_bytes(state_file("watchlist.json"));
  // Two more saves in the same clock millisecond.
  ASSERT_EQ(call("POST", "/user/watchlist", R"({"symbols":["600000","600001"]})").status, 200);
  std::string second = file_bytes(state_file("watchlist.json"));
  ASSERT_EQ(call("POST", "/user/watchlist", R"({"symbols":["600000","600002"]})").status, 200);
  std::string ms = std::to_string(now_ms());
  // The first save had nothing to copy. The second copied `first` to watchlist.<ms>.json; the
  // third found that name taken and copied `second` to watchlist.<ms>.1.json.
  EXPECT_EQ(file_bytes(state_file("watchlist_backups/watchlist." + ms + ".json")), first);
  EXPECT_EQ(file_bytes(state_file("watchlist_backups/watchlist." + ms + ".1.json")), second);
  EXPECT_FALSE(has_temp(state_folder()));
}

// The backups are bounded: after a save the folder holds the newest 50 and the
// newest of each UTC day of the last 30 days; other names are left alone.
TEST_F(WatchlistRoutesTest, BackupsKeepTheNewestFiftyAndOnePerDayForAMonth) {
  ASSERT_EQ(call("POST", "/user/watchlist", R"({"symbols":["600000"]})").status, 200);
  const auto folder = state_file("watchlist_backups");
  std::filesystem::create_directories(folder);
  const int64_t now = now_ms();
  const auto backup = [&](int64_t ms) { return "watchlist." + std::to_string(ms) + ".json"; };
  constexpr int64_t kDay = 86'400'000;
  std::vector<std::string> recent, daily, stale;
  // These 60 lie within one minute before now, so the fixture's clock must be more than a minute
  // past midnight UTC for them to be of today.
  for (int i = 1; i <= 60; ++i) recent.push_back(backup(now - i * 1000));  // all of today
  for (int d = 1; d <= 40; ++d) {
    if (d == 30) continue;  // the edge of the month is not this test's point
    (d < 30 ? daily : stale).push_back(backup(now - d * kDay));
    // One second older than the backup above and of the same day, so the daily rule keeps the
    // other one and not this.
    stale.push_back(backup(now - d * kDay - 1000));  // an older one of the same day
  }
  for (const auto* names : {&recent, &daily, &stale})
    for (const auto& n : *names) put_file(folder / n, "old");
  put_file(folder / "notes.json", "not a backup");
  // The save that prunes. It also adds a backup stamped `now`, which is the newest of all.
  ASSERT_EQ(call("POST", "/user/watchlist", R"({"symbols":["600000","600001"]})").status, 200);
  EXPECT_TRUE(std::filesystem::exists(folder / backup(now)));
  // The new backup and recent[0] to recent[48] make up the 50. The other eleven are of today,
  // whose newest is the new backup, so the daily rule does not keep them either.
  for (std::size_t i = 0; i < recent.size(); ++i)
    EXPECT_EQ(std::filesystem::exists(folder / recent[i]), i < 49) << recent[i];
  // These are too old for the newest 50 and stay only as the newest of their day, one for each day
  // from 1 to 29 days ago.
  for (const auto& n : daily) EXPECT_TRUE(std::filesystem::exists(folder / n)) << n;
  for (const auto& n : stale) EXPECT_FALSE(std::filesystem::exists(folder / n)) << n;
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.json"));
}

// A process that dies while it copies the file into the backups (here: at its
// file-size limit, by SIGXFSZ) leaves no torn backup: each backup is whole or
// absent, and the store file is as it was. The next save, in another
// process, removes the dead copy's temporary file and backs up whole.
TEST(WatchlistBackupTest, ACrashWhileCopyingLeavesNoTornBackup) {
  test::TempDir dir;
  const auto path = dir.path() / "user_state" / "watchlist.json";
  const auto backups = dir.path() / "user_state" / "watchlist_backups";
  std::filesystem::create_directories(path.parent_path());
  // One mebibyte that is not JSON. Since `doc` allows destructive saves, the stored content is not
  // compared, and the write goes straight on to the backup.
  const std::string stored(1 << 20, 'x');
  std::ofstream(path, std::ios::binary) << stored;
  auto state = make_app_state(AppStateInputs{});
  const json doc = {{"allow_destructive", true}, {"lists", json::array()}, {"s", "ok"}, {"updated_at", 1},
                    {"version", 2}};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Half the stored size: the copy of 1,048,576 bytes runs into the limit at 524,288. The limit
    // is set after the fork and so binds the child alone. The default action of SIGXFSZ is to end
    // the process.
    const rlimit limit{stored.size() / 2, stored.size() / 2};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)write_watchlist(path, doc, nullptr, *state);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that survives the write leaves by _exit(0) and fails here, so the checks below are
  // reached only after a real crash in the middle of a write.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(backups)) out.push_back(e.path().filename().string());
    return out;
  };
  auto bytes = [](const std::filesystem::path& p) {
    return test::read_file_or_empty(p);
  };
  for (const auto& n : names()) {
    // Only finished names are checked; the temporary file of the dead child may still be in the
    // folder at this point.
    if (n.ends_with(".json")) EXPECT_EQ(bytes(backups / n).size(), stored.size()) << n << " is torn";
  }
  EXPECT_EQ(bytes(path), stored);

  const auto saved = write_watchlist(path, doc, nullptr, *state);
  EXPECT_EQ(saved.kind, WatchlistWriteResult::Kind::Written) << saved.text;
  const auto after = names();
  // Exactly one name means both that the dead child's temporary file was removed and that the new
  // save left none of its own.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(after[0].starts_with("watchlist.") && after[0].ends_with(".json")) << after[0];
  EXPECT_EQ(bytes(backups / after[0]), stored);
}

// A body of 90 lists of 1,000 items each: tickers of 60 characters and names
// of 100 two-byte characters, so that the compact document outgrows the body.
// `extra` further ASCII characters lengthen the names, at most 28 a name.
std::string large_watchlist_body(size_t extra) {
  std::string body = R"({"lists":[)";
  // An item takes about 289 bytes with its comma, so the 90,000 of them make some 26 million bytes
  // before `extra`.
  body.reserve(27'000'000 + extra);
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";  // é
  for (int list = 0; list < 90; ++list) {
    body += list ? ",{" : "{";
    body += R"("id":"l)" + std::to_string(list) + R"(","items":[)";
    for (int item = 0; item < 1000; ++item) {
      char code[16];
      // Always six digits, so that every ticker has 54 + 6 = 60 characters and is unique within
      // its list.
      std::snprintf(code, sizeof code, "%06d", item);
      body += item ? "," : "";
      body += R"({"symbol":"XNAS:)" + std::string(54, 'A') + code + R"(","name":")" + name;
      // Spends `extra` from the first item on: with 30, the first name grows by 28 characters, the
      // second by 2 and the rest by none. What exceeds 90,000 times 28 would be left over.
      const size_t more = std::min<size_t>(extra, 28);
      body.append(more, 'x');
      extra -= more;
      body += "\"}";
    }
    body += "]}";
  }
  body += "]}";
  return body;
}

// The compact document's limit of 33,554,432 bytes through HTTP: exactly that
// size is written, one byte more answers 413 with the save's and the import's
// own texts and leaves the file as it was.
TEST_F(WatchlistRoutesTest, DocumentLimitThroughHttp) {
  auto first = call("POST", "/user/watchlist", large_watchlist_body(0));
  ASSERT_EQ(first.status, 200) << first.body;
  // The size without padding. Each further ASCII character adds one byte to the stored document,
  // so padding by the limit minus this size hits the limit exactly.
  const size_t base = std::filesystem::file_size(state_file("watchlist.json"));
  ASSERT_LT(base, kWatchlistFileLimit);
  // The most that the generator can add; a larger gap would leave the document short of the limit.
  ASSERT_LE(kWatchlistFileLimit - base, 90'000u * 28);
  const size_t extra = kWatchlistFileLimit - base;

  auto exact = call("POST", "/user/watchlist", large_watchlist_body(extra));
  ASSERT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(std::filesystem::file_size(state_file("watchlist.json")), kWatchlistFileLimit);
  const std::string written = file_bytes(state_file("watchlist.json"));

  struct Case {
    const char* path;
    const char* text;
  } cases[] = {{"/user/watchlist", "自选表过大，已拒绝保存"}, {"/user/watchlist/sync", "自选表过大，已拒绝同步"}};
  // One byte over for the save. The import's document also carries a `source` member and so is
  // larger still.
  const std::string over = large_watchlist_body(extra + 1);
  for (const Case& c : cases) {
    auto r = call("POST", c.path, over);
    EXPECT_EQ(r.status, 413) << c.path;
    EXPECT_EQ(json_of(r)["error"], c.text) << c.path;
    ASSERT_NE(r.header(kWatchlistHeader), nullptr) << c.path;
  }
  EXPECT_EQ(file_bytes(state_file("watchlist.json")), written);
  EXPECT_FALSE(has_temp(state_folder()));
}

// Both formats are present, the newer as a JSON string and the older as a plain array. Three lists
// come out: two from the newer format and one saved chart watchlist. The older format's 600001 is
// left out, and other.key lacks the prefix.
TEST_F(WatchlistRoutesTest, ImportFromBrowserStorage) {
  json v2{{"lists", json::array({json{{"id", "a"}, {"name", "A"}, {"items", json::array({"600000"})}},
                                 json{{"id", "b"}, {"items", json::array({json{{"code", "000001"}, {"name", "PA"}}})}}})}};
  json body{{"payload",
             {{"exact", {{"orv_watchlists_v2", v2.dump()}, {"orv_watchlist_v1", json::array({"600001"})}}},
              {"native",
               {{"tradingview.savedwatch.abc", json{{"title", "Tech"}, {"symbols", json::array({"XNAS:AAPL"})}}.dump()},
                {"other.key", "x"}}}}}};
  auto r = call("POST", "/user/watchlist/sync", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["source"], "localstorage-sync");
  EXPECT_EQ(json_of(r)["list_count"], 3);
  json file = json::parse(file_bytes(state_file("watchlist.json")));
  EXPECT_EQ(file["source"], "localstorage-sync");
  EXPECT_EQ(file["lists"][0]["id"], "a");
  EXPECT_EQ(file["lists"][1]["name"], "自选");
  // An item given by `code` is stored under `symbol` and keeps its own name.
  EXPECT_EQ(file["lists"][1]["items"][0], json({{"name", "PA"}, {"symbol", "000001"}}));
  // The id is what follows the prefix "tradingview.savedwatch." in the key.
  EXPECT_EQ(file["lists"][2]["id"], "abc");
  EXPECT_EQ(file["lists"][2]["name"], "Tech");

  // Older format only; the count would drop, so it is refused without a flag.
  json old{{"payload", {{"exact", {{"orv_watchlist_v1", json::array({"600001"}).dump()}}}}}};
  // The file holds one symbol in each of its three lists and the request brings one, so the count
  // falls from 3 to 1.
  r = call("POST", "/user/watchlist/sync", old.dump());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json_of(r)["error"], "拒绝同步自选表: 当前 3 只，新提交 1 只");
  // The flag belongs at the top of the body, beside `payload` and not inside it.
  old["allow_destructive"] = true;
  ASSERT_EQ(call("POST", "/user/watchlist/sync", old.dump()).status, 200);
  file = json::parse(file_bytes(state_file("watchlist.json")));
  EXPECT_EQ(file["lists"][0]["id"], "legacy");
  EXPECT_EQ(file["lists"][0]["name"], "旧自选");

  // No entry can be drawn from this body, so it is answered before the store is touched.
  r = call("POST", "/user/watchlist/sync", R"({"payload":{"exact":{}}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["error"], "未找到可同步的自选表");
  EXPECT_EQ(*r.header(kWatchlistHeader), "inproc-json-store");
}

TEST_F(WatchlistRoutesTest, StrictReads) {
  // An empty `lists` array is a valid store for the strict read, though the lenient reply still
  // says it is not initialized. [5] is an array but cannot be normalized, so only the strict read
  // reports it. The next two have no `lists` array at all.
  struct Case {
    std::string file;
    int strict, lenient_initialized;
  } cases[] = {
      {R"({"lists":[]})", 200, 0},
      {R"({"lists":[5]})", 500, 0},
      {R"({"other":1})", 500, 0},
      {"[]", 500, 0},
      {R"({"lists":[{"symbols":["600000"]}]})", 200, 1},
  };
  for (const auto& c : cases) {
    put_file(state_file("watchlist.json"), c.file);
    EXPECT_EQ(json_of(call("GET", "/user/watchlist"))["initialized"], c.lenient_initialized == 1) << c.file;
    ::testing::internal::CaptureStderr();
    // The header selects the strict read of the same path. The lenient call comes before the
    // capture, so `err` holds the output of this request alone.
    auto r = call("GET", "/user/watchlist", "", {{"X-Orvanta-Sync-Read", "1"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.strict) << c.file;
    if (c.strict == 500) {
      EXPECT_EQ(json_of(r)["bucket"], "watchlist");
      EXPECT_TRUE(err.starts_with("[account-sync] local snapshot read failed: bucket=watchlist")) << err;
    }
  }
}

}  // namespace
}  // namespace orv::user_data
