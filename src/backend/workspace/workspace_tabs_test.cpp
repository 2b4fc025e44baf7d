/*
 * Exercises the chart-tab routes by sending requests and checking three things against each other:
 * the reply, the profile a later read gives back, and the bytes of the session file. Tests plant
 * files under user_state, switch the profile key with sign_in and stand in for a new run of the
 * application with restart_as. The order of requests within a test matters, because a step must
 * quote the owner generation, and a save also the revision, that the steps before it produced.
 * Refusals are paired with byte comparisons where the file has to stay untouched. A few tests call
 * the export, the store reader or the parser directly, to pass a small limit or to go around the
 * remembered store.
 */
#include "backend/workspace/workspace_tabs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "backend/workspace/workspace_records.hpp"
#include "backend/workspace/workspace_session_store.hpp"
#include "backend/workspace/workspace_test_fixture.hpp"
#include "support/deep_json.hpp"
#include "support/disk_limits.hpp"

namespace orv::workspace {
namespace {

using testing::WorkspaceRoutesTest;
using Json = nlohmann::json;

// Request helpers over the routes fixture. The ones that return a profile also expect status 200
// and print the body when it differs, so a caller can use the result at once; the ones that return
// a reply leave the status to the caller, which refusal tests need.
class ChartTabsTest : public WorkspaceRoutesTest {
 protected:
  // The read is not free of effects: on a store without the profile, or in a new run, it repairs
  // and saves. Several tests call it first just to have one tab with revision 1 and generation 1
  // in place.
  Json get_profile() {
    auto r = call("GET", "/workspace/chart-tabs");
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["profile"];
  }
  // The body passes through a JSON object, which cannot hold a duplicate key or malformed text;
  // tests of such bodies send raw text with call instead.
  test::HttpReply mutate(const Json& body) { return call("POST", "/workspace/chart-tabs", body.dump()); }
  // An empty title leaves the field out of the request, which is how the tests ask for a numbered
  // default title. The result is the whole profile, with the new tab last in its tabs.
  Json create(const std::string& title = "") {
    Json body = {{"action", "create"}};
    if (!title.empty()) body["title"] = title;
    auto r = mutate(body);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["profile"];
  }
  // Returns a copy, or a null value when the profile has no such tab, so comparisons on a missing
  // tab fail instead of matching another tab's fields.
  static Json tab_of(const Json& profile, const std::string& id) {
    for (const auto& t : profile["tabs"])
      if (t["id"] == id) return t;
    return Json();
  }
  // A reply without a message gives empty text, so comparing it with an expected refusal fails
  // when the step was in fact accepted.
  static std::string message(const test::HttpReply& r) { return json_of(r).value("message", ""); }
  // Sends one handshake step. An empty owner leaves window_owner out entirely: detach_prepare and
  // window_ready are sent that way, while closing, rollback and discard name the window that
  // claims to own the tab.
  test::HttpReply step(const std::string& action, const std::string& id, uint64_t gen, const std::string& owner = "") {
    Json body = {{"action", action}, {"workspace_id", id}, {"owner_generation", gen}};
    if (!owner.empty()) body["window_owner"] = owner;
    return mutate(body);
  }
  std::filesystem::path store_path() const { return state_file("workspace_session.json"); }
};

// A missing store gains one default tab on the first read, and that repair is saved. The second
// read finds nothing to repair and must leave the file alone; a new run has to claim the tab
// again, which is a change and is saved.
TEST_F(ChartTabsTest, FirstGetRepairsAndSavesSecondDoesNotRewrite) {
  auto r = call("GET", "/workspace/chart-tabs");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = json_of(r);
  EXPECT_EQ(body["profile_id"], "anonymous");
  ASSERT_EQ(body["profile"]["tabs"].size(), 1u);
  const Json tab = body["profile"]["tabs"][0];
  EXPECT_EQ(tab["title"], "工作区 1");
  EXPECT_EQ(tab["revision"], 1);
  EXPECT_EQ(tab["owner_generation"], 1);
  EXPECT_EQ(tab["window_owner"], "main");
  EXPECT_EQ(tab["window_state"], "docked");
  EXPECT_EQ(tab["state"], Json::object());
  EXPECT_EQ(body["profile"]["active_id"], tab["id"]);
  const std::string first = file_bytes(store_path());
  ASSERT_FALSE(first.empty());
  // Pins the order of the leading keys in the file, version before profiles and active_id first in
  // the profile. Comparing parsed JSON would not notice a change of order.
  EXPECT_TRUE(first.starts_with(R"({"version":1,"profiles":{"anonymous":{"active_id":)")) << first;

  auto mtime = std::filesystem::last_write_time(store_path());
  // Moves the file time an hour back, so that a rewrite with identical bytes would still show as a
  // newer time, even within the resolution of the file system clock.
  std::filesystem::last_write_time(store_path(), mtime - std::chrono::hours(1));
  auto before = std::filesystem::last_write_time(store_path());
  EXPECT_EQ(call("GET", "/workspace/chart-tabs").status, 200);
  EXPECT_EQ(std::filesystem::last_write_time(store_path()), before);
  EXPECT_EQ(file_bytes(store_path()), first);

  // Another run of the application reclaims and saves again.
  restart_as("run-two");
  Json again = get_profile();
  // The claim by the new run raises the generation from 1 to 2, which makes every generation
  // handed out by the earlier run stale.
  EXPECT_EQ(again["tabs"][0]["owner_generation"], 2);
  EXPECT_EQ(again["tabs"][0]["owner_instance_id"], "run-two");
  EXPECT_NE(file_bytes(store_path()), first);
}

// The reply that starts from the fresh store says so and names the kept
// copy, whether the request reads or changes the store; the next one, on the
// store it wrote, has nothing to tell.
TEST_F(ChartTabsTest, CorruptStoresAreMovedAside) {
  const Json create_body = {{"action", "create"}, {"title", "新"}};
  // Runs each damaged file through both a read and a change, six rounds in all, since either kind
  // of request can be the first to meet the damage.
  for (const bool by_a_change : {false, true}) {
    // The three forms are a version the reader does not take, an empty file, and a valid store
    // followed by one extra character.
    for (const std::string& bad : {std::string(R"({"version":2,"profiles":{}})"), std::string(),
                                  std::string(R"({"version":1,"profiles":{}}x)")}) {
      // Clears the copy kept by the previous round; otherwise the count of exactly one kept file
      // below would fail from the second round on.
      std::filesystem::remove_all(data_.path() / "user_state");
      put_file(store_path(), bad);
      auto r = by_a_change ? mutate(create_body) : call("GET", "/workspace/chart-tabs");
      ASSERT_EQ(r.status, 200) << r.body;
      const Json reply = json_of(r);
      // The fresh store is repaired before the change applies, so a create ends with two tabs, the
      // default one and the new one, while a read ends with one.
      EXPECT_EQ(reply["profile"]["tabs"].size(), by_a_change ? 2u : 1u);
      std::vector<std::string> kept;
      for (const auto& name : folder_names(data_.path() / "user_state")) {
        if (name.starts_with("workspace_session.corrupt-") && name.ends_with(".json")) {
          kept.push_back(name);
          EXPECT_EQ(file_bytes(data_.path() / "user_state" / name), bad);
        }
      }
      ASSERT_EQ(kept.size(), 1u) << bad;
      EXPECT_EQ(reply.value(Json::json_pointer("/storage_error/code"), ""), "workspace_store_read_failed") << bad;
      // The reply has to carry the exact file name found on disk, so that the user can be pointed
      // to the kept copy.
      EXPECT_EQ(reply.value(Json::json_pointer("/storage_error/kept_as"), ""), kept[0]) << bad;
      EXPECT_FALSE(json_of(call("GET", "/workspace/chart-tabs")).contains("storage_error")) << bad;
    }
  }
}

// A name that holds no readable store (a link, a pipe, a folder, another
// user's file) is moved aside as it is (a link's target untouched) and the
// store starts empty; the next write stores what its reader reads back.
TEST_F(ChartTabsTest, ANameThatHoldsNoReadableStoreIsMovedAside) {
  const auto elsewhere = data_.path() / "elsewhere.json";
  const std::string outside = R"({"version":1,"profiles":{}})";
  put_file(elsewhere, outside);
  // getpwnam gives null when the system has no such user; the last case checks for that before
  // using the ids.
  const passwd* nobody = ::getpwnam("nobody");
  // Each case plants something at the store's path and reports whether that worked, along with the
  // file type the kept copy must still have.
  const struct {
    const char* name;
    std::function<bool()> plant;
    std::filesystem::file_type kept;
  } cases[] = {
      {"link", [&] { std::filesystem::create_symlink(elsewhere, store_path()); return true; },
       std::filesystem::file_type::symlink},
      {"pipe", [&] { return ::mkfifo(store_path().c_str(), 0600) == 0; }, std::filesystem::file_type::fifo},
      {"folder", [&] { return std::filesystem::create_directory(store_path()); },
       std::filesystem::file_type::directory},
      {"another user's damaged file",
       [&] {
         put_file(store_path(), "{damaged");
         // Giving a file to another user needs root, so for an ordinary user this case reports
         // false and the loop skips it.
         return ::geteuid() == 0 && nobody != nullptr &&
                ::chown(store_path().c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       },
       std::filesystem::file_type::regular},
  };
  for (const auto& c : cases) {
    // The folder is made again by hand because the plants create their link, pipe or folder
    // directly inside it and would fail without a parent.
    std::filesystem::remove_all(data_.path() / "user_state");
    std::filesystem::create_directories(data_.path() / "user_state");
    if (!c.plant()) continue;
    auto r = call("GET", "/workspace/chart-tabs");
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    std::vector<std::string> kept;
    for (const auto& name : folder_names(data_.path() / "user_state")) {
      if (name.starts_with("workspace_session.corrupt-") && name.ends_with(".json")) kept.push_back(name);
    }
    ASSERT_EQ(kept.size(), 1u) << c.name;
    // symlink_status does not follow links, so the link case proves that the link itself was moved
    // and not replaced by a copy of its target.
    EXPECT_EQ(std::filesystem::symlink_status(data_.path() / "user_state" / kept[0]).type(), c.kept) << c.name;
    // The target of the link keeps its bytes: neither the move nor the save of the fresh store may
    // write through the link.
    EXPECT_EQ(file_bytes(elsewhere), outside) << c.name;
    // Two tabs are expected, the one from the repair and this one. Reading the profile back
    // afterwards shows that the path holds a usable regular file again.
    Json created = create("新");
    ASSERT_EQ(created["tabs"].size(), 2u) << c.name;
    EXPECT_EQ(get_profile(), created) << c.name;
    EXPECT_EQ(std::filesystem::symlink_status(store_path()).type(), std::filesystem::file_type::regular) << c.name;
  }
}

// A write the file system refuses (here past the process's file-size limit,
// as a full disk would) is a storage failure that names its code, and the
// stored profile stays as it was.
TEST_F(ChartTabsTest, AWriteTheDiskRefusesAnswersWithItsCode) {
  const Json before = get_profile();
  const std::string bytes = file_bytes(store_path());
  // The store is longer than 64 bytes, so its write hits the limit. The optional lets the limit
  // end at a chosen point instead of at the end of the test.
  std::optional<test::ScopedFileSizeLimit> limit(std::in_place, 64);
  ASSERT_TRUE(limit->ok());
  auto r = mutate({{"action", "create"}, {"title", "满"}});
  // The limit covers the whole process, so it is lifted before the checks, whose own reads, saves
  // and failure output should not run under it.
  limit.reset();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json_of(r).value("code", ""), "workspace_store_write_failed") << r.body;
  EXPECT_EQ(file_bytes(store_path()), bytes);
  // Reads through the route as well, because equal bytes alone would not show a new tab left
  // behind in the remembered store.
  EXPECT_EQ(get_profile(), before);
}

// Titles are trimmed, and a blank or absent one becomes a number taken from the tab's position:
// the third tab is 工作区 3, and the second one renamed to a space becomes 工作区 2.
TEST_F(ChartTabsTest, MutationsCreateRenameActivate) {
  get_profile();
  Json p = create("  行情 ");
  ASSERT_EQ(p["tabs"].size(), 2u);
  EXPECT_EQ(p["tabs"][1]["title"], "行情");
  EXPECT_EQ(p["active_id"], p["tabs"][1]["id"]);
  p = create();
  EXPECT_EQ(p["tabs"][2]["title"], "工作区 3");
  const std::string second = p["tabs"][1]["id"];

  // The generation is right but window_owner is missing, so the first attempt is refused; adding
  // the owner to the same body makes it pass. A rename therefore has to match both.
  Json rename = {{"action", "rename"}, {"workspace_id", second}, {"title", " "}, {"owner_generation", 1}};
  auto r = mutate(rename);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(message(r), "工作区写入者已变化，请重新载入");
  rename["window_owner"] = "main";
  r = mutate(rename);
  ASSERT_EQ(r.status, 200) << r.body;
  Json renamed = tab_of(json_of(r)["profile"], second);
  EXPECT_EQ(renamed["title"], "工作区 2");
  // The refused attempt did not count: the revision went from 1 to 2 for the accepted rename only.
  EXPECT_EQ(renamed["revision"], 2);

  // Covers the case-sensitive action name, a body that is no object, a missing action, a negative
  // number and a repeated key. The last two rows separate an ID that fails the form check (400)
  // from a well-formed one that no tab has (404).
  const struct {
    std::string body;
    int status;
    const char* text;
  } refusals[] = {
      {R"({"action":"Create"})", 400, "不支持的工作区操作"},
      {"[]", 400, "请求格式不正确"},
      {"{}", 400, "请求格式不正确"},
      {R"({"action":"create","owner_generation":-1})", 400, "请求格式不正确"},
      {R"({"action":"create","action":"create"})", 400, "请求格式不正确"},
      {R"({"action":"activate","workspace_id":"ab"})", 400, "工作区 ID 无效"},
      {R"({"action":"activate","workspace_id":"ws_none"})", 404, "工作区不存在"},
  };
  for (const auto& c : refusals) {
    auto x = call("POST", "/workspace/chart-tabs", c.body);
    EXPECT_EQ(x.status, c.status) << c.body;
    EXPECT_EQ(message(x), c.text) << c.body;
  }
  // The unknown field "extra" is ignored, unlike a known field of the wrong form, which is refused
  // above.
  auto ok = call("POST", "/workspace/chart-tabs", R"({"action":"legacy_import_complete","extra":[1]})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json_of(ok)["profile"]["legacy_chart_session_imported"], true);
}

// Follows one tab through the handshake. Each accepted step raises the generation by one: 1 at
// rest, 2 after detach_prepare, 3 after window_ready, 4 after window_closed. A step quoting any
// other number is refused, which keeps late messages from an earlier round out.
TEST_F(ChartTabsTest, DetachHandshakeRaisesGenerationAndRefusesStaleSteps) {
  Json p = get_profile();
  const std::string id = p["tabs"][0]["id"];
  create();
  // The owner name of a detached window is built from the tab's ID; closing and discarding must
  // quote exactly this text.
  const std::string own = "workspace-" + id;
  auto r = step("detach_prepare", id, 2);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(message(r), "工作区所有权已变化，请重新载入");
  r = step("detach_prepare", id, 1);
  ASSERT_EQ(r.status, 200) << r.body;
  Json t = tab_of(json_of(r)["profile"], id);
  EXPECT_EQ(t["window_state"], "opening");
  EXPECT_EQ(t["owner_generation"], 2);
  EXPECT_EQ(t["revision"], 2);
  // The generation sent here is stale too, yet the answer speaks of the window state, so the state
  // is judged before the generation.
  EXPECT_EQ(message(step("detach_prepare", id, 1)), "工作区已在分离或独立窗口中");
  // Only a docked tab can be activated in the main window; one that is opening is answered as if
  // it did not exist.
  EXPECT_EQ(message(mutate({{"action", "activate"}, {"workspace_id", id}})), "工作区不存在");

  r = step("window_ready", id, 3);
  EXPECT_EQ(message(r), "工作区分离握手已失效");
  r = step("window_ready", id, 2);
  ASSERT_EQ(r.status, 200);
  t = tab_of(json_of(r)["profile"], id);
  EXPECT_EQ(t["window_owner"], own);
  EXPECT_EQ(t["detached"], true);
  EXPECT_EQ(t["owner_generation"], 3);
  // Generation 3 is the current one, but the tab is no longer opening, so a repeated window_ready
  // is refused for its state.
  EXPECT_EQ(message(step("window_ready", id, 3)), "工作区分离握手已失效");

  // Until the close is accepted the tab belongs to its own window, so "main" is refused even with
  // the right generation.
  EXPECT_EQ(message(step("window_closed", id, 3, "main")), "工作区关闭握手已失效");
  r = step("window_closed", id, 3, own);
  ASSERT_EQ(r.status, 200);
  t = tab_of(json_of(r)["profile"], id);
  EXPECT_EQ(t["window_state"], "docked");
  EXPECT_EQ(t["owner_generation"], 4);  // g + 3
  EXPECT_EQ(t["revision"], 4);
  // A rollback applies to a tab that is opening; this one is docked again, so a current generation
  // and owner do not help.
  EXPECT_EQ(message(step("detach_rollback", id, 4, "main")), "工作区回滚握手已失效");

  // A detach that did not finish rolls back.
  ASSERT_EQ(step("detach_prepare", id, 4).status, 200);
  // The prepare raised the generation from 4 to 5. The owner is still "main", because ownership
  // passes to the new window only with window_ready.
  r = step("detach_rollback", id, 5, "main");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(tab_of(json_of(r)["profile"], id)["window_state"], "docked");
}

// Discarding drops a detached tab for good. The closing window may send it twice, so a repeat in
// the same run is answered like the first, from a memory of deletions that the process holds and a
// restart loses.
TEST_F(ChartTabsTest, DiscardRemovesRepeatsAndKeepsOne) {
  Json p = get_profile();
  const std::string a = p["tabs"][0]["id"];
  p = create();
  const std::string b = p["tabs"][1]["id"];
  ASSERT_EQ(step("detach_prepare", b, 1).status, 200);
  ASSERT_EQ(step("window_ready", b, 2).status, 200);
  const std::string own = "workspace-" + b;
  auto r = step("window_discarded", b, 3, own);
  ASSERT_EQ(r.status, 200) << r.body;
  Json after = json_of(r)["profile"];
  EXPECT_EQ(after["tabs"].size(), 1u);
  EXPECT_EQ(after["active_id"], a);
  r = step("window_discarded", b, 3, own);
  EXPECT_EQ(r.status, 200);
  // The repeat returns the same profile, so nothing such as a revision or the active tab moves a
  // second time.
  EXPECT_EQ(json_of(r)["profile"], after);
  EXPECT_EQ(message(step("window_discarded", a, 1, "main")), "至少保留一个工作区");
  // An ID that was never there is told apart from one that was discarded: only the latter counts
  // as a repeat.
  EXPECT_EQ(message(step("window_discarded", "ws_never", 1, "main")), "工作区不存在");
  reset_deleted_workspaces_for_test();  // a restart forgets the discards
  EXPECT_EQ(message(step("window_discarded", b, 3, own)), "工作区不存在");
}

// A deletion must leave at least one tab, and at least one docked tab in the main window, so the
// two refusals have different texts.
TEST_F(ChartTabsTest, DeleteInvariants) {
  Json p = get_profile();
  const std::string a = p["tabs"][0]["id"];
  EXPECT_EQ(message(call("DELETE", "/workspace/chart-tabs/" + a)), "至少保留一个工作区");
  p = create();
  const std::string b = p["tabs"][1]["id"];
  p = create();
  const std::string c = p["tabs"][2]["id"];
  // Makes the tab to be deleted the active one, so that the deletion has to choose a successor;
  // the tab that followed it, b, is expected.
  ASSERT_EQ(mutate({{"action", "activate"}, {"workspace_id", a}}).status, 200);

  auto r = call("DELETE", "/workspace/chart-tabs/" + a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["profile"]["active_id"], b);
  // A repeat in the same run answers 200 with the profile and writes nothing.
  const std::string saved = file_bytes(store_path());
  // The encoded spaces around the ID are decoded and trimmed before the lookup, so this still
  // counts as a repeat of the deletion above.
  r = call("DELETE", "/workspace/chart-tabs/%20" + a + "%20");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(file_bytes(store_path()), saved);
  EXPECT_EQ(json_of(r)["profile"]["tabs"].size(), 2u);

  // Not docked: b opening, c docked.
  ASSERT_EQ(step("detach_prepare", b, 1).status, 200);
  EXPECT_EQ(message(call("DELETE", "/workspace/chart-tabs/" + b)), "请先关闭独立工作区窗口");
  // With b opening, c is the last docked tab. Two tabs exist, so the general rule would allow the
  // deletion, but the main window would be left empty.
  EXPECT_EQ(message(call("DELETE", "/workspace/chart-tabs/" + c)), "主窗口至少保留一个工作区");
  EXPECT_EQ(call("DELETE", "/workspace/chart-tabs/abc").status, 400);
  EXPECT_EQ(call("DELETE", "/workspace/chart-tabs/ws_missing").status, 404);

  // Another key never sees this key's registry entries.
  sign_in("usr_alpha");
  // The same ID got 200 as a repeat under the first key; under this one it is simply unknown.
  EXPECT_EQ(call("DELETE", "/workspace/chart-tabs/" + a).status, 404);
}

// The memory of deletions holds eight IDs. After nine deletions the oldest has dropped out and its
// repeat gets 404, while the second oldest is still known.
TEST_F(ChartTabsTest, NinthDeletionPushesTheFirstOut) {
  get_profile();
  std::vector<std::string> ids;
  // Ten new tabs and the default one make eleven, so nine deletions leave two and never meet the
  // rule that keeps the last tab.
  for (int i = 0; i < 10; ++i) ids.push_back(create()["tabs"].back()["id"]);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(call("DELETE", "/workspace/chart-tabs/" + ids[i]).status, 200);
  EXPECT_EQ(call("DELETE", "/workspace/chart-tabs/" + ids[1]).status, 200);
  EXPECT_EQ(call("DELETE", "/workspace/chart-tabs/" + ids[0]).status, 404);
}

// A tab's state sits five levels deeper in the session file than its own:
// states near the depth cap are saved only when the store's reader takes the
// file, and then every read, a fresh parse of the file included (another run
// of the application), gives back exactly what was sent; a refused save
// leaves the file as it was.
TEST_F(ChartTabsTest, EveryStateAcceptedNearTheDepthCapReadsBackEqual) {
  const std::string id = get_profile()["tabs"][0]["id"];
  // Revision and kept state follow the server's: they advance only with an accepted save, so after
  // a refusal the next round still sends a current revision and compares against the last accepted
  // state.
  uint64_t revision = 1;
  std::string kept = "{}";
  bool refused_one = false;
  // Steps one level at a time up to just below the cap. The range is wide enough to hold the exact
  // point where saves begin to be refused because of the levels the session file adds around a
  // state.
  for (std::size_t levels = 990; levels < kWorkspaceMaxDepth; ++levels) {
    SCOPED_TRACE(levels);
    const std::string state = test::object_nesting(levels, "k");
    const std::string body = R"({"revision":)" + std::to_string(revision) +
                             R"(,"owner_generation":1,"window_owner":"main","state":)" + state + "}";
    const std::string before = file_bytes(store_path());
    auto r = call("PUT", "/workspace/chart-tabs/" + id, body);
    ASSERT_TRUE(r.status == 200 || r.status == 400) << r.status << " " << r.body.substr(0, 200);
    if (r.status == 200) {
      ++revision;
      kept = state;
    } else {
      refused_one = true;
      EXPECT_EQ(message(r), "工作区状态格式不正确");
      EXPECT_EQ(file_bytes(store_path()), before);
    }
    // Parses the bytes directly, as a new run would, because a read through the route could be
    // answered from the remembered store and hide a file that can't be read back.
    auto fresh = parse_workspace_store(file_bytes(store_path()));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->profiles.at("anonymous").tabs.at(0).state, kept);
    EXPECT_EQ(get_profile()["tabs"][0]["state"].dump(), kept);
  }
  // These two checks keep the loop meaningful: at least one state was refused and, with a revision
  // above 3, at least three were accepted.
  EXPECT_TRUE(refused_one);
  EXPECT_GT(revision, 3u);
}

// A save must match both the revision and the ownership. The revision guards against overwriting
// another window's newer state, the generation and owner against a writer that has lost the tab.
TEST_F(ChartTabsTest, SaveChecksRevisionAndOwner) {
  Json p = get_profile();
  const std::string id = p["tabs"][0]["id"];
  // Builds the body as text, so the state keeps the key order given here, and extra can append
  // further fields after it.
  auto save = [&](uint64_t rev, uint64_t gen, const std::string& owner, const std::string& state,
                  const std::string& extra = "") {
    std::string body = R"({"revision":)" + std::to_string(rev) + R"(,"owner_generation":)" + std::to_string(gen) +
                       R"(,"window_owner":")" + owner + R"(","state":)" + state + extra + "}";
    return call("PUT", "/workspace/chart-tabs/" + id, body);
  };
  auto r = save(1, 1, "main", R"({"b":1,"a":2})", R"(,"title":"   ")");
  ASSERT_EQ(r.status, 200) << r.body;
  Json tab = json_of(r)["tab"];
  EXPECT_EQ(tab["revision"], 2);
  // A blank title in a save falls back to the numbered one, as in a rename.
  EXPECT_EQ(tab["title"], "工作区 1");
  EXPECT_EQ(tab, get_profile()["tabs"][0]);
  // The state was sent with b before a and is stored with a first, so the file does not keep the
  // sender's key order.
  EXPECT_NE(file_bytes(store_path()).find(R"("state":{"a":2,"b":1})"), std::string::npos);

  const std::string saved = file_bytes(store_path());
  // The second row is wrong in both revision and owner and gets the revision text, so the revision
  // is compared first. The last two rows show that an absent state and one that is no object share
  // their own text, apart from other malformed bodies.
  const struct {
    int status;
    std::string body;
    const char* text;
  } refusals[] = {
      {409, R"({"revision":1,"owner_generation":1,"window_owner":"main","state":{}})", "工作区已在另一个窗口更新，请重新载入"},
      {409, R"({"revision":1,"owner_generation":1,"window_owner":"x","state":{}})", "工作区已在另一个窗口更新，请重新载入"},
      {409, R"({"revision":2,"owner_generation":1,"window_owner":"x","state":{}})", "工作区写入者已变化，请重新载入"},
      {409, R"({"revision":2,"owner_generation":5,"window_owner":"main","state":{}})", "工作区写入者已变化，请重新载入"},
      {400, R"({"revision":-1,"owner_generation":1,"window_owner":"main","state":{}})", "工作区状态格式不正确"},
      {400, R"({"revision":1.5,"owner_generation":1,"window_owner":"main","state":{}})", "工作区状态格式不正确"},
      {400, R"({"revision":2,"owner_generation":1,"window_owner":"main","state":{}} x)", "工作区状态格式不正确"},
      {400, R"({"revision":2,"owner_generation":1,"window_owner":"main"})", "工作区 state 必须是对象"},
      {400, R"({"revision":2,"owner_generation":1,"window_owner":"main","state":[]})", "工作区 state 必须是对象"},
  };
  for (const auto& c : refusals) {
    auto x = call("PUT", "/workspace/chart-tabs/" + id, c.body);
    EXPECT_EQ(x.status, c.status) << c.body;
    EXPECT_EQ(message(x), c.text) << c.body;
  }
  EXPECT_EQ(file_bytes(store_path()), saved);
  // The empty object would be refused as a body too; the answer about the ID shows that the ID is
  // checked first.
  EXPECT_EQ(message(call("PUT", "/workspace/chart-tabs/abc", "{}")), "工作区 ID 无效");

  // After a restart the ownership read before it is stale.
  restart_as("run-two");
  // The new run claims the tab and raises its generation from 1 to 2 without touching the
  // revision, so revision 2 is still right here and only the generation is stale.
  r = save(2, 1, "main", "{}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(message(r), "工作区写入者已变化，请重新载入");
  // The refused save does not store the claim either. The next request makes it again from the
  // same file and arrives at generation 2 once more, which is why the save below passes.
  EXPECT_EQ(file_bytes(store_path()), saved);
  EXPECT_EQ(save(2, 2, "main", "{}").status, 200);

  sign_in("usr_beta");
  // IDs are looked up within the profile of the key, so another account's tab is not found,
  // whatever the revision and generation.
  EXPECT_EQ(save(1, 1, "main", "{}").status, 404);
}

// The older tab file and the deletion ledger are only read. Damage in them is reported with 500
// and, unlike a damaged session store, the tab file stays where it is.
TEST_F(ChartTabsTest, LegacyTabsAndLedgerForms) {
  const std::string tab = R"({"id":"ws_old1","title":"旧","revision":2,"updated_at":9,"detached":false})";
  // Starts from an empty folder each time. Empty text means that the file is not written at all,
  // so an existing file of zero bytes has to be planted by hand, as the last loop does.
  auto legacy = [&](const std::string& store, const std::string& ledger) {
    std::filesystem::remove_all(data_.path() / "user_state");
    if (!store.empty()) put_file(state_file("workspace_tabs.json"), store);
    if (!ledger.empty()) put_file(state_file("workspace_tabs_recently_deleted.json"), ledger);
    return call("GET", "/workspace/chart-tabs/legacy");
  };
  auto r = legacy("", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (Json{{"profile", nullptr}, {"recently_deleted", Json::array()}, {"s", "ok"}}));

  r = legacy(R"({"version":1,"profiles":{"anonymous":{"active_id":"dangling","tabs":[)" + tab + "]}}}", "");
  ASSERT_EQ(r.status, 200);
  // The active_id that names no tab is returned as stored, since this read does not repair; the
  // window_owner absent from the old tab is filled in as "main".
  EXPECT_EQ(json_of(r)["profile"]["active_id"], "dangling");
  EXPECT_EQ(json_of(r)["profile"]["tabs"][0]["window_owner"], "main");

  for (const std::string& bad : {std::string(R"({"version":2,"profiles":{}})"), std::string(" "),
                                std::string(R"({"version":1}x)")}) {
    r = legacy(bad, "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(message(r), "旧工作区文件无法读取，原文件已保留");
    EXPECT_EQ(json_of(r).value("code", ""), "legacy_workspace_read_failed");
    EXPECT_EQ(file_bytes(state_file("workspace_tabs.json")), bad);
  }

  // The three entries differ in profile_id and deleted_at, so the checks can tell which ones were
  // kept and in what order.
  const std::string entry_a = R"({"version":1,"profile_id":"anonymous","deleted_at":1,"tab":)" + tab + "}";
  const std::string entry_b = R"({"version":1,"profile_id":"usr_x","deleted_at":2,"tab":)" + tab + "}";
  const std::string entry_c = R"({"version":1,"profile_id":"anonymous","deleted_at":3,"tab":)" + tab + "}";
  // A ledger may be one bare entry instead of a list; it is read as a list of one.
  r = legacy("", entry_a);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["recently_deleted"].size(), 1u);
  r = legacy("", R"({"version":1,"entries":[)" + entry_a + "," + entry_b + "," + entry_c + "]}");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(json_of(r)["recently_deleted"].size(), 2u);
  // Of the entries 1, 2 and 3 the middle one belongs to another profile and is left out, so index
  // 1 holds the entry deleted at 3.
  EXPECT_EQ(json_of(r)["recently_deleted"][1]["deleted_at"], 3);

  EXPECT_EQ(message(legacy("", R"({"version":2,"entries":[]})")), "已删除工作区恢复副本版本不兼容");
  // The version is checked on the ledger and on each entry: here the outer version is accepted and
  // the inner one refuses.
  EXPECT_EQ(message(legacy("", R"({"version":1,"entries":[{"version":2,"profile_id":"anonymous","deleted_at":1,"tab":)" + tab + "}]}")),
            "已删除工作区恢复副本版本不兼容");
  for (const std::string& bad : {std::string(), std::string("[]")}) {
    std::filesystem::remove_all(data_.path() / "user_state");
    put_file(state_file("workspace_tabs_recently_deleted.json"), bad);
    r = call("GET", "/workspace/chart-tabs/legacy");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json_of(r).value("code", ""), "legacy_workspace_read_failed");
    EXPECT_TRUE(message(r).starts_with("已删除工作区恢复副本损坏: ")) << message(r);
    // The message has to carry the parser's position, so that the damaged spot can be found in the
    // file.
    EXPECT_NE(message(r).find("at line"), std::string::npos) << message(r);
  }
}

// Round trip of a bundle with a 9 MiB value: it must fit through saving, export and import, and
// come back with the filtered state unchanged.
TEST_F(ChartTabsTest, ExportThenImportABundleOverEightMiB) {
  Json p = get_profile();
  const std::string id = p["tabs"][0]["id"];
  // Built as text: the 9 MiB value is never held by a generic JSON tree here.
  const std::string big(9 * 1024 * 1024, 'q');
  // The state carries version 3, an extra field and its storage keys in reverse order, so that the
  // export has something to normalize: it gives version 1, no extra field and sorted keys.
  const std::string save = R"({"revision":1,"owner_generation":1,"window_owner":"main","state":{"version":3,"extra":1,)"
                           R"("storage":{"orv_chart_style_v1":"a","orv_chart_state_v6":")" + big + R"("}}})";
  ASSERT_EQ(call("PUT", "/workspace/chart-tabs/" + id, save).status, 200);

  auto exported = call("GET", "/workspace/chart-tabs/sync");
  ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 200);
  const std::string filtered =
      R"("state":{"storage":{"orv_chart_state_v6":")" + big + R"(","orv_chart_style_v1":"a"},"version":1})";
  EXPECT_NE(exported.body.find(filtered), std::string::npos);
  EXPECT_NE(exported.body.find(R"("schema_version":1)"), std::string::npos);
  std::string bundle = exported.body;
  // Removes the nine characters of the reply's status field, which leaves the bundle itself in the
  // form the import takes.
  bundle.erase(bundle.find(R"("s":"ok",)"), 9);
  EXPECT_GT(bundle.size(), 8u * 1024 * 1024);

  auto imported = call("POST", "/workspace/chart-tabs/sync", bundle);
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 200);
  // The save raised the revision from 1 to 2 and the import raises it to 3. The generation goes
  // from 1 to 2, because an import takes the tab away from whoever was writing it.
  EXPECT_NE(imported.body.find(R"("revision":3)"), std::string::npos);
  EXPECT_NE(imported.body.find(R"("owner_generation":2)"), std::string::npos);
  EXPECT_NE(imported.body.find(R"("cloud_sync_version":1)"), std::string::npos);
  EXPECT_NE(imported.body.find(filtered), std::string::npos);
  // The writer holding the old generation is refused.
  EXPECT_EQ(call("PUT", "/workspace/chart-tabs/" + id,
                 R"({"revision":3,"owner_generation":1,"window_owner":"main","state":{}})")
                .status,
            409);
}

// Every workspace is filtered before the bundle's size is judged: a later
// state that fails the filter is the answer, also past the size limit.
TEST_F(ChartTabsTest, ExportFiltersEveryWorkspaceBeforeTheSizeLimit) {
  Json p = get_profile();
  const std::string first = p["tabs"][0]["id"];
  const std::string second = create()["tabs"][1]["id"];
  const std::string big(4096, 'q');
  ASSERT_EQ(call("PUT", "/workspace/chart-tabs/" + first,
                 R"({"revision":1,"owner_generation":1,"window_owner":"main","state":{"storage":{"orv_chart_state_v6":")" +
                     big + R"("}}})")
                .status,
            200);
  // Calls the export directly in order to pass a small limit; over the route the limit is the
  // default of 96 MiB, which would need a huge state.
  const auto dir = data_.path();
  // The first state alone holds 4096 characters, so 4000 bytes can't be enough, while 8000 leave
  // room for the fields around it.
  EXPECT_EQ(export_cloud_workspaces(dir, "anonymous", 4000).status, 413);
  EXPECT_EQ(Json::parse(export_cloud_workspaces(dir, "anonymous", 4000).body).value("message", ""),
            "多工作区云同步数据超过 5 MiB，请精简指标或绘图");
  EXPECT_EQ(export_cloud_workspaces(dir, "anonymous", 8000).status, 200);
  // A save takes any object as state; the list of permitted storage keys is applied when the
  // workspaces are exported or imported.
  ASSERT_EQ(call("PUT", "/workspace/chart-tabs/" + second,
                 R"({"revision":1,"owner_generation":1,"window_owner":"main","state":{"storage":{"other":"x"}}})")
                .status,
            200);
  const WorkspaceReply r = export_cloud_workspaces(dir, "anonymous", 4000);
  // Both refusals use 413, so the text decides: it names the key of the second workspace although
  // the first one is already past the limit.
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(Json::parse(r.body).value("message", ""), "工作区云同步包含不允许的状态键：other");
}

// Every refused bundle answers 400 with its own text and leaves the store as it was; the bundle at
// the end shows that the same shape is accepted once it is consistent.
TEST_F(ChartTabsTest, ImportRefusals) {
  get_profile();
  // Creates a second profile in the same store to get an ID that belongs to another account, then
  // returns to the anonymous key, under which the imports run.
  sign_in("usr_other");
  Json other = get_profile();
  const std::string taken = other["tabs"][0]["id"];
  sign_in("");
  // A workspace that is acceptable by default, with an empty storage; cases replace the ID or the
  // state to break one rule at a time.
  auto ws = [](const std::string& id, Json state = {{"storage", Json::object()}}) {
    return Json{{"id", id}, {"title", ""}, {"state", state}};
  };
  // The duplicate case differs only by a leading space, so IDs are trimmed before they are
  // compared. The conflict case uses a well-formed ID that is refused only because another profile
  // holds it.
  const struct {
    Json bundle;
    const char* text;
  } cases[] = {
      {Json{{"schema_version", 2}, {"active_id", "ws_aaaa"}, {"workspaces", {ws("ws_aaaa")}}}, "多工作区云同步版本不受支持"},
      {Json{{"schema_version", 1}, {"active_id", "ws_aaaa"}, {"workspaces", Json::array()}}, "多工作区云同步必须至少包含 1 个工作区"},
      {Json{{"schema_version", 1}, {"active_id", "ws_aaaa"}, {"workspaces", {ws("ws_aaaa"), ws(" ws_aaaa")}}}, "多工作区云同步包含重复 ID"},
      {Json{{"schema_version", 1}, {"active_id", "ws_aaaa"}, {"workspaces", {ws("a.b")}}}, "多工作区云同步包含无效 ID"},
      {Json{{"schema_version", 1}, {"active_id", "ws_bbbb"}, {"workspaces", {ws("ws_aaaa")}}}, "多工作区云同步 active_id 不存在"},
      {Json{{"schema_version", 1}, {"active_id", taken}, {"workspaces", {ws(taken)}}}, "多工作区云同步 ID 与其他账号冲突"},
      {Json{{"schema_version", 1}, {"active_id", "ws_aaaa"}, {"workspaces", {ws("ws_aaaa", {{"storage", {{"other", "x"}}}})}}},
       "工作区云同步包含不允许的状态键：other"},
      {Json{{"schema_version", 1}, {"active_id", "ws_aaaa"}, {"workspaces", {ws("ws_aaaa", nullptr)}}}, "工作区云同步 bundle 缺少 storage"},
      {Json{{"schema_version", 1}, {"active_id", "ws_aaaa"}}, "多工作区云同步数据格式不正确"},
  };
  const std::string saved = file_bytes(store_path());
  for (const auto& c : cases) {
    auto r = call("POST", "/workspace/chart-tabs/sync", c.bundle.dump());
    EXPECT_EQ(r.status, 400) << c.bundle.dump();
    EXPECT_EQ(message(r), c.text);
  }
  EXPECT_EQ(file_bytes(store_path()), saved);
  auto r = call("POST", "/workspace/chart-tabs/sync",
                Json{{"schema_version", 1}, {"active_id", " ws_aaaa"}, {"workspaces", {ws("ws_aaaa"), ws("ws_bbbb")}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The active_id was sent with a leading space and is matched and stored trimmed; the blank title
  // of the second workspace becomes its position, 工作区 2.
  EXPECT_EQ(json_of(r)["profile"]["active_id"], "ws_aaaa");
  EXPECT_EQ(json_of(r)["profile"]["tabs"][1]["title"], "工作区 2");
}

// The store read from memory after a request stands for the file's bytes: its
// records equal a fresh parse of the file after every kind of change, and an
// edit from outside in place (same size, same moment) is seen at once.
TEST_F(ChartTabsTest, RememberedStoreAlwaysMatchesTheFile) {
  // Turns a store into text through the writer's own profile form, so that two stores can be
  // compared whole, with the profile keys included.
  auto rendered = [](const WorkspaceStore& store) {
    std::string out = std::to_string(store.version);
    for (const auto& [key, profile] : store.profiles) {
      out += "|" + key + "=";
      append_profile_file(out, profile);
    }
    return out;
  };
  // Compares the reader's answer, which may come from memory, with a parse of the bytes on disk.
  // The label names the last change, so a failure tells which kind of change let the two drift
  // apart.
  auto check = [&](const std::string& after) {
    auto remembered = read_workspace_store(store_path());
    ASSERT_TRUE(remembered) << after;
    auto parsed = parse_workspace_store(file_bytes(store_path()));
    ASSERT_TRUE(parsed) << after;
    EXPECT_EQ(rendered(*remembered), rendered(*parsed)) << after;
  };
  const Json first = get_profile();
  check("get");
  const std::string id = first["tabs"][0]["id"];
  const Json created = create("二");
  check("create");
  auto r = call("PUT", "/workspace/chart-tabs/" + id,
                Json{{"revision", 1}, {"owner_generation", 1}, {"window_owner", "main"},
                     {"state", {{"b", 1}, {"a", "x"}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  check("save");
  ASSERT_EQ(step("detach_prepare", id, 1).status, 200);
  check("detach");
  sign_in("usr_other1");
  get_profile();
  check("second profile");
  sign_in("");

  // Refused steps change nothing the next reader shares.
  const std::string before = file_bytes(store_path());
  // Keeps the reply of a read just before the refused steps; any change they left in the shared
  // records would alter the same read afterwards.
  const auto warm = call("GET", "/workspace/chart-tabs");
  ASSERT_EQ(warm.status, 200);
  EXPECT_EQ(step("detach_prepare", id, 1).status, 409);
  EXPECT_EQ(step("rename", created["active_id"], 99, "main").status, 409);
  EXPECT_EQ(call("PUT", "/workspace/chart-tabs/" + id,
                 Json{{"revision", 1}, {"owner_generation", 1}, {"window_owner", "main"}, {"state", Json::object()}}.dump())
                .status,
            409);
  check("refused steps");
  EXPECT_EQ(file_bytes(store_path()), before);
  EXPECT_EQ(call("GET", "/workspace/chart-tabs").body, warm.body);
  // The reply from the shared records is the reply of a fresh parse: a
  // trailing space makes the bytes differ, so the next read parses anew.
  std::ofstream(store_path(), std::ios::app | std::ios::binary) << ' ';
  // The temporary stream above is closed at the end of its statement, so the space is on disk by
  // now. White space after the store is accepted, unlike the trailing x in the damaged files, so
  // the reply stays the same.
  EXPECT_EQ(call("GET", "/workspace/chart-tabs").body, warm.body);
  check("fresh parse");

  // In place, same length, no new inode: the next read sees the new bytes.
  std::string bytes = file_bytes(store_path());
  auto at = bytes.find("\"title\":\"二\"");
  ASSERT_NE(at, std::string::npos);
  // Both characters take three bytes in UTF-8, so the replacement keeps the file's length and its
  // size can't give the edit away.
  bytes.replace(at, std::string("\"title\":\"二\"").size(), "\"title\":\"三\"");
  {
    // Opening for both reading and writing neither truncates nor replaces the file, so the bytes
    // change in place. The block ends the stream, and with it flushes the write, before the next
    // request.
    std::fstream f(store_path(), std::ios::in | std::ios::out | std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  EXPECT_EQ(tab_of(get_profile(), created["active_id"])["title"], "三");
  check("outside edit");
  // A corrupt file after a remembered read is still moved aside.
  {
    std::fstream f(store_path(), std::ios::in | std::ios::out | std::ios::binary);
    // The twelve bytes cover the start of the file up to the version digit and change only that
    // digit from 1 to 2; the rest stays intact.
    f.write("{\"version\":2", 12);
  }
  // One tab instead of the two from before shows that the answer comes from a fresh store and not
  // from the remembered records.
  EXPECT_EQ(get_profile()["tabs"].size(), 1u);
  check("corrupt");
}

}  // namespace
}  // namespace orv::workspace
