#include "desktop/workspace_windows.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "desktop/app_close.hpp"
#include "desktop/app_setup.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "desktop/main_window.hpp"
#include "desktop/shell_commands.hpp"
#include "platform/fake_window_shell.hpp"
#include "support/allocation_hooks.hpp"
#include "support/deep_json.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "workspace_recovery/workspace_recovery.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

const std::string kRecoverySaved =
    "window.dispatchEvent(new CustomEvent('orvanta:workspace-recovery-saved'))";
const std::string kWorkspaceProfileChanged =
    "window.dispatchEvent(new CustomEvent('orvanta:workspace-profile-changed'))";

shell::CommandCaller workspace_caller(const std::string& label) {
  return shell::CommandCaller{label, label, "http://127.0.0.1:9001/", false};
}

std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().message; }

struct WorkspaceDesk {
  test::TempDir dir;
  test::ScopedEnv env;
  shell::FakeWindowShell shell;
  RuntimePorts ports{9001, 9000};

  explicit WorkspaceDesk(const Strings& labels) {
    env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
    env.set("ORVANTA_LOCAL_HISTORY_TOKEN", " tok-1 ");
    app_close_wire(shell);
    for (const auto& label : labels) {
      shell::WindowSpec spec;
      spec.label = label;
      EXPECT_TRUE(shell.create_window(spec));
    }
  }
  fs::path recovery() const { return dir.path() / "data" / "user_workspace" / "close-recovery"; }
  Strings recovery_files() const {
    Strings out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(recovery(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  Result<void> open(const std::string& caller, const std::string& id) {
    return open_workspace_window(shell, workspace_caller(caller), ports, id, [](const std::string&) { return true; });
  }
};

TEST(WorkspaceId, TrimmedAsciiOfFourToSixtyFourBytes) {
  const std::string b64(64, 'a');
  struct Case {
    std::string raw;
    std::optional<std::string> id;
  } cases[] = {
      {"ws_abcdefghijkl", "ws_abcdefghijkl"},
      {"  ws_1 \t", "ws_1"},
      {"\xE3\x80\x80" "abcd" "\xC2\xA0", "abcd"},  // ideographic and no-break spaces
      {"a-_Z", "a-_Z"},
      {b64, b64},
      {"abc", std::nullopt},
      {b64 + "a", std::nullopt},
      {"ab/cd", std::nullopt},
      {"ab cd", std::nullopt},
      {"abc\xC3\xA9", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(workspace_id_normalize(k.raw), k.id) << k.raw;
  }
}

TEST(WorkspaceWindows, OpenBuildsTheWindowOnceAndBringsItForwardAfterwards) {
  WorkspaceDesk d({"main"});
  ASSERT_EQ(error_of(d.open("main", "  ws_1 ")), "ok");
  ASSERT_TRUE(d.shell.has_window("workspace-ws_1"));
  const auto& w = d.shell.windows.at("workspace-ws_1");
  EXPECT_EQ(w.spec.url,
            "http://127.0.0.1:9001/?ov_local_history_token=tok-1&ov_window_role=workspace&ov_workspace_id=ws_1");
  EXPECT_EQ(w.spec.title, "Orvanta");
  EXPECT_EQ(w.spec.width, 1280);
  EXPECT_EQ(w.spec.height, 800);
  EXPECT_EQ(w.spec.window_background, (shell::Rgba{11, 18, 32, 255}));
  EXPECT_EQ(w.spec.webview_background, (shell::Rgba{11, 18, 32, 255}));
  EXPECT_EQ(w.spec.init_scripts,
            Strings{local_token_init_script("http://127.0.0.1:9001", "tok-1", 9001, 9000, "workspace", "ws_1")});
  EXPECT_TRUE(w.spec.navigation);

  // Again, without a token: the existing window comes forward, no token check.
  d.env.set("ORVANTA_LOCAL_HISTORY_TOKEN", std::nullopt);
  d.shell.log.clear();
  d.shell.windows.at("workspace-ws_1").minimized = true;
  ASSERT_EQ(error_of(d.open("main", "ws_1")), "ok");
  EXPECT_EQ(d.shell.log, (Strings{"show workspace-ws_1", "unminimize workspace-ws_1", "focus workspace-ws_1"}));
  EXPECT_FALSE(d.shell.windows.at("workspace-ws_1").minimized);
  EXPECT_EQ(error_of(d.open("main", "ws_2")), "本地运行令牌不可用");
}

TEST(WorkspaceWindows, OpenRefusals) {
  WorkspaceDesk d({"main", "workspace-ws_1"});
  EXPECT_EQ(error_of(d.open("workspace-ws_1", "ws_2")), "只能从主窗口打开独立工作区");
  for (const char* bad : {"abc", "ab/cd", ""}) EXPECT_EQ(error_of(d.open("main", bad)), "工作区 ID 无效");
  ASSERT_TRUE(d.shell.close("main"));  // a close is pending
  EXPECT_EQ(error_of(d.open("main", "ws_1")), "App 正在关闭，请稍候") << "even for an existing window";
  EXPECT_EQ(error_of(d.open("main", "ws_9")), "App 正在关闭，请稍候");
}

TEST(WorkspaceWindows, CloseAndFinalize) {
  WorkspaceDesk d({"main", "workspace-ws_1", "workspace-ws_2"});
  EXPECT_EQ(error_of(close_workspace_window(d.shell, workspace_caller("main"), "ws_none")), "ok");
  EXPECT_EQ(error_of(close_workspace_window(d.shell, workspace_caller("workspace-ws_1"), "ws_2")), "工作区窗口关闭请求无效");
  EXPECT_EQ(error_of(close_workspace_window(d.shell, workspace_caller("main"), "a/b")), "工作区窗口关闭请求无效");
  d.shell.log.clear();
  EXPECT_EQ(error_of(close_workspace_window(d.shell, workspace_caller("main"), " ws_2 ")), "ok");
  EXPECT_EQ(d.shell.log, Strings{"destroy workspace-ws_2"}) << "destroyed without asking its page";
  EXPECT_EQ(d.shell.windows.at("workspace-ws_1").evaluated, Strings{});

  EXPECT_EQ(error_of(finalize_workspace_window_close(d.shell, workspace_caller("main"))), "只能关闭独立工作区窗口");
  EXPECT_EQ(error_of(finalize_workspace_window_close(d.shell, workspace_caller("workspace-ws_1"))), "ok");
  EXPECT_FALSE(d.shell.has_window("workspace-ws_1"));
  EXPECT_EQ(d.shell.windows.at("main").evaluated, Strings{kWorkspaceProfileChanged});
  EXPECT_FALSE(d.shell.exited);
}

json snapshot_of(std::string padding) {
  return json{{"z", json::array({1, 2})}, {"A", nullptr},
              {"state", {{"storage", {{"b", 1}, {"a", "x"}}}, {"pad", std::move(padding)}}}};
}

TEST(WorkspaceRecovery, RecordBytesNameAndEvents) {
  WorkspaceDesk d({"main", "workspace-ws_1"});
  const json snap = snapshot_of("");
  ASSERT_EQ(error_of(preserve_workspace_window_recovery(d.shell, workspace_caller("workspace-ws_1"), " ws_1", snap)), "ok");
  ASSERT_EQ(error_of(preserve_workspace_window_recovery(d.shell, workspace_caller("workspace-ws_1"), "ws_1", snap)), "ok");
  const std::string bytes =
      R"({"snapshot":{"A":null,"state":{"pad":"","storage":{"a":"x","b":1}},"z":[1,2]},)"
      R"("version":1,"window_owner":"workspace-ws_1","workspace_id":"ws_1"})";
  const std::string name = "ws_1-" + market::digest_sha256_hex(bytes) + ".json";
  EXPECT_EQ(d.recovery_files(), Strings{name}) << "the same content lands on one name, no temporary file left";
  EXPECT_EQ(test::read_file_or_empty(d.recovery() / name), bytes);
  EXPECT_EQ(d.shell.windows.at("main").evaluated, (Strings{kRecoverySaved, kRecoverySaved}));
  std::string text = test::read_file_or_empty(d.dir.path() / "data" / "runtime" / "launcher.log");
  const std::string line = "workspace close recovery saved: " + (d.recovery() / name).string();
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << text;

  // The main window may store a copy of any workspace too.
  ASSERT_EQ(error_of(preserve_workspace_window_recovery(d.shell, workspace_caller("main"), "ws_7", snap)), "ok");
  EXPECT_EQ(d.recovery_files().size(), 2u);
}

TEST(WorkspaceRecovery, RequestRefusals) {
  WorkspaceDesk d({"main", "workspace-ws_1"});
  const json good = snapshot_of("");
  struct Case {
    const char* what;
    std::string caller, id;
    json snapshot;
  } cases[] = {
      {"another workspace's id", "workspace-ws_1", "ws_2", good},
      {"a pop-up", "popup-1", "ws_1", good},
      {"bad id", "workspace-ws_1", "w/1", good},
      {"no state", "workspace-ws_1", "ws_1", json{{"storage", json::object()}}},
      {"storage an array", "workspace-ws_1", "ws_1", json{{"state", {{"storage", json::array()}}}}},
      {"storage a string", "workspace-ws_1", "ws_1", json{{"state", {{"storage", "x"}}}}},
      {"state not an object", "workspace-ws_1", "ws_1", json{{"state", 1}}},
      {"snapshot not an object", "workspace-ws_1", "ws_1", json::array({1})},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(error_of(preserve_workspace_window_recovery(d.shell, workspace_caller(k.caller), k.id, k.snapshot)),
              "工作区恢复副本请求无效")
        << k.what;
  }
  EXPECT_EQ(error_of(preserve_workspace_window_recovery_text(d.shell, workspace_caller("workspace-ws_1"), "ws_1", "{\"state\":")),
            "工作区恢复副本请求无效");
  EXPECT_EQ(d.recovery_files(), Strings{});
  EXPECT_EQ(d.shell.windows.at("main").evaluated, Strings{});
  EXPECT_EQ(error_of(preserve_workspace_window_recovery_text(d.shell, workspace_caller("workspace-ws_1"), "ws_1",
                                                             R"({"state":{"storage":{}}})")),
            "ok");
}

// The snapshot is written into the record, which recurses once per level: one
// nested past the cap is refused like text that is not JSON, one at it is stored.
TEST(WorkspaceRecovery, SnapshotsNestedPastTheCapAreRefused) {
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    WorkspaceDesk d({"main", "workspace-ws_1"});
    const std::string text = R"({"state":{"storage":{"deep":)" + test::nested_arrays(depth - 3) + "}}}";
    EXPECT_EQ(
        error_of(preserve_workspace_window_recovery_text(d.shell, workspace_caller("workspace-ws_1"), "ws_1", text)),
        refused ? "工作区恢复副本请求无效" : "ok");
    EXPECT_EQ(d.recovery_files().size(), refused ? 0u : 1u);
  }
}

TEST(WorkspaceRecovery, SizeLimitIsEightMiBPlusSixtyFourKiB) {
  WorkspaceDesk d({"main", "workspace-ws_1"});
  const size_t base = recovery_record_serialize("ws_1", "workspace-ws_1", snapshot_of("")).value().size();
  const json exact = snapshot_of(std::string(kRecoveryRecordMaxBytes - base, 'x'));
  ASSERT_EQ(recovery_record_serialize("ws_1", "workspace-ws_1", exact).value().size(), 8'454'144u);
  EXPECT_EQ(error_of(preserve_workspace_window_recovery(d.shell, workspace_caller("workspace-ws_1"), "ws_1", exact)), "ok");
  const json over = snapshot_of(std::string(kRecoveryRecordMaxBytes - base + 1, 'x'));
  EXPECT_EQ(error_of(preserve_workspace_window_recovery(d.shell, workspace_caller("workspace-ws_1"), "ws_1", over)),
            "工作区恢复副本超过 8 MiB，窗口未关闭");
  EXPECT_EQ(d.recovery_files().size(), 1u);
  EXPECT_EQ(d.shell.windows.at("main").evaluated, Strings{kRecoverySaved});
}

// A crash during a write leaves ".{digest}-{n}.tmp", which names no process:
// the first write in a process removes those over an hour old and nothing else.
TEST(WorkspaceRecovery, FirstWriteRemovesHourOldTemporariesOfCrashedWrites) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "close-recovery";
  fs::create_directories(folder);
  const std::string digest = market::digest_sha256_hex("crashed");
  const std::vector<std::string> old_names = {
      "." + digest + "-18446744073709551615.tmp",  // stale
      "." + digest + "-7.tmp.bak",                  // kept below: not this writer's pattern
      "." + digest.substr(1) + "-7.tmp",
      "." + digest + "-.tmp",
      "." + digest + "-7x.tmp",
      "ws_1-" + digest + ".json",  // a saved copy
  };
  const std::string recent = "." + digest + "-8.tmp";  // perhaps a live write's
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const auto& n : old_names) {
    std::ofstream(folder / n) << "partial";
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / n).c_str(), old_times, 0), 0);
  }
  std::ofstream(folder / recent) << "partial";

  ASSERT_TRUE(recovery_record_write(folder, "ws_1", "{}"));
  EXPECT_FALSE(fs::exists(folder / old_names[0]));
  for (size_t i = 1; i < old_names.size(); ++i) EXPECT_TRUE(fs::exists(folder / old_names[i])) << old_names[i];
  EXPECT_TRUE(fs::exists(folder / recent));
}

TEST(WorkspaceRecovery, WriteFailuresLeaveNoTemporaryFile) {
  test::TempDir dir;
  // The folder cannot be made: a file sits where it should be.
  { std::ofstream(dir.path() / "blocked"); }
  auto blocked = recovery_record_write(dir.path() / "blocked" / "close-recovery", "ws_1", "{}");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message.starts_with("创建恢复目录失败: ")) << blocked.error().message;

  // The target name is taken by a folder: the replace fails, the temporary goes.
  const fs::path folder = dir.path() / "rec";
  const std::string record = "{\"x\":1}";
  fs::create_directories(folder / ("ws_1-" + market::digest_sha256_hex(record) + ".json"));
  auto failed = recovery_record_write(folder, "ws_1", record);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("保存工作区恢复副本失败，窗口未关闭: ")) << failed.error().message;
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_FALSE(e.path().extension() == ".tmp") << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  auto invalid = recovery_record_serialize("ws_1", "main", json{{"state", {{"storage", {{"k", "\xFF"}}}}}});
  EXPECT_FALSE(invalid) << "text that is not UTF-8 is refused, not written";
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// The recovery command as the desktop dispatches it, on the fake shell.
struct RecoveryDispatch : WorkspaceDesk {
  std::shared_ptr<DesktopCommandEnv> commands = std::make_shared<DesktopCommandEnv>(desktop_command_env());
  RecoveryDispatch() : WorkspaceDesk({"main", "workspace-ws_1"}) {}

  // The page's call with `args`; its answer, when it has come, goes into `answer`.
  static shell::CommandCall call(std::string args, std::optional<std::pair<bool, std::string>>& answer) {
    shell::CommandReply reply([&answer](bool ok, std::string payload) { answer = std::pair{ok, payload}; });
    return shell::CommandCall{"preserve_workspace_window_recovery", std::move(args),
                              workspace_caller("workspace-ws_1"), reply};
  }
  void dispatch(shell::CommandCall call) { ASSERT_TRUE(dispatch_desktop_command(shell, commands, std::move(call))); }
  void dispatch(std::string args, std::optional<std::pair<bool, std::string>>& answer) {
    dispatch(call(std::move(args), answer));
  }
};

// `count` members {"a":1} in the storage of a snapshot: `{"state":{"storage":{"items":[...]}}}`.
std::string snapshot_of_small_objects(std::size_t count) {
  std::string text = R"({"state":{"storage":{"items":[)";
  text.reserve(text.size() + count * 8 + 8);
  for (std::size_t i = 0; i < count; ++i) text += i ? R"(,{"a":1})" : R"({"a":1})";
  return text + "]}}}";
}

// The copy is written by a shell worker, not inside the dispatch on the main
// thread; the answer and the main page's event follow on the main thread.
TEST(WorkspaceRecovery, TheFileIsWrittenOffTheMainThread) {
  RecoveryDispatch d;
  std::optional<std::pair<bool, std::string>> answer;
  d.dispatch(R"({"workspaceId":"ws_1","snapshot":{"state":{"storage":{"a":1}}}})", answer);
  EXPECT_FALSE(answer) << "answered inside the dispatch";
  EXPECT_EQ(d.recovery_files(), Strings{}) << "written inside the dispatch";
  EXPECT_EQ(d.shell.windows.at("main").evaluated, Strings{});
  d.shell.drain();
  EXPECT_EQ(answer, std::pair(true, std::string("null")));
  EXPECT_EQ(d.recovery_files().size(), 1u);
  EXPECT_EQ(d.shell.windows.at("main").evaluated, Strings{kRecoverySaved});

  // A refused request is answered at once, with nothing queued.
  answer.reset();
  d.dispatch(R"({"workspaceId":"ws_1","snapshot":{"state":[]}})", answer);
  EXPECT_EQ(answer, std::pair(false, std::string("工作区恢复副本请求无效")));
}

// The record's size is checked on the page's text before it is read, and the
// text is read once into the record, never into a tree: a snapshot over the
// limit costs no memory to refuse, one under it about its own size to store.
// The limit itself stays exact.
TEST(WorkspaceRecovery, SnapshotsAreMeasuredBeforeAndReadOnceWithoutATree) {
  using Heap = test::AllocationHooks;
  if (!Heap::installed) GTEST_SKIP() << "needs the address sanitizer's allocation hooks";
  RecoveryDispatch d;
  const std::string head = R"({"workspaceId":"ws_1","snapshot":)";
  const std::string over = head + snapshot_of_small_objects(1'100'000) + "}";
  const std::string under = head + snapshot_of_small_objects(400'000) + "}";
  ASSERT_GT(over.size(), kRecoveryRecordMaxBytes);
  std::optional<std::pair<bool, std::string>> answer;

  shell::CommandCall call = RecoveryDispatch::call(over, answer);
  Heap::track_heap();
  d.dispatch(std::move(call));
  d.shell.drain();
  std::int64_t peak = Heap::stop_tracking_heap();
  EXPECT_EQ(answer, std::pair(false, std::string("工作区恢复副本超过 8 MiB，窗口未关闭")));
  EXPECT_LT(peak, static_cast<std::int64_t>(over.size() / 16)) << "refused after reading the snapshot";

  answer.reset();
  call = RecoveryDispatch::call(under, answer);
  Heap::track_heap();
  d.dispatch(std::move(call));
  d.shell.drain();
  peak = Heap::stop_tracking_heap();
  EXPECT_EQ(answer, std::pair(true, std::string("null")));
  EXPECT_LT(peak, static_cast<std::int64_t>(3 * under.size())) << "a tree of the snapshot was built";

  // The exact limit through the page's text: escapes that the record writes
  // shorter, and member orders it changes, do not count against it.
  const std::string tail_pad = R"({"state":{"storage":{"z":"\u0041","a":1}},"pad":")";
  const size_t base = recovery_record_serialize("ws_1", "workspace-ws_1",
                                                json::parse(tail_pad + "\"}"))->size();
  for (const auto& [extra, ok] : {std::pair<size_t, bool>{0, true}, {1, false}}) {
    SCOPED_TRACE(extra);
    RecoveryDispatch e;
    const std::string snapshot = tail_pad + std::string(kRecoveryRecordMaxBytes - base + extra, 'x') + "\"}";
    answer.reset();
    e.dispatch(head + snapshot + "}", answer);
    e.shell.drain();
    EXPECT_EQ(answer, ok ? std::pair(true, std::string("null"))
                         : std::pair(false, std::string("工作区恢复副本超过 8 MiB，窗口未关闭")));
    EXPECT_EQ(e.recovery_files().size(), ok ? 1u : 0u);
  }
}

}  // namespace
}  // namespace orv
