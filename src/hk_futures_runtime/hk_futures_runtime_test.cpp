// The HK futures page runtime through the shell's commands and window events
// on the fake shell, with a scripted engine; one case runs the real engine.
#include "hk_futures_runtime/hk_futures_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "desktop/app_close.hpp"
#include "desktop/shell_commands.hpp"
#include "executor_api/executor_api.hpp"
#include "futures_requests.hpp"
#include "futures_session/futures_source_session_store.hpp"
#include "hk_history/hk_rules.hpp"
#include "hk_history/hk_test_payload.hpp"
#include "host_diagnostics/host_diagnostics.hpp"
#include "platform/fake_window_shell.hpp"
#include "support/deep_json.hpp"

namespace orv::hk {
namespace {

using nlohmann::json;

// The runtime takes the window from the caller and not from the arguments, so this label decides
// whose pages a command can reach.
shell::CommandCaller hk_page(const std::string& label) {
  return shell::CommandCaller{label, label, "http://127.0.0.1:9001/", false};
}

// A scripted engine: records every request text and answers `reply`.
struct HkFakeEngine {
  // Guards the three lists below, which jobs may fill from other threads. Tests read them without
  // it once no job is running.
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::string> released;
  std::vector<std::string> lines;
  // Tests swap this to fail, block or throw; it receives the request as the engine would, with
  // owners already prefixed.
  std::function<std::string(const json&)> reply = [](const json&) { return std::string(R"({"ok":true,"value":{}})"); };

  // The hooks capture this object by pointer, so it must outlive any registry built from them.
  HkRuntimeHooks hooks() {
    HkRuntimeHooks h;
    // The request is recorded under the lock, but the reply is produced outside it, so a reply
    // that blocks does not hold up the other hooks.
    h.execute = [this](std::string_view text) {
      {
        std::lock_guard lock(mu);
        requests.emplace_back(text);
      }
      return reply(json::parse(text));
    };
    h.release_session = [this](std::string_view owner) {
      std::lock_guard lock(mu);
      released.emplace_back(owner);
    };
    h.log_line = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    return h;
  }
};

// The fake shell with the runtime's commands and window hook installed.
struct HkShellFixture {
  // Member order matters: the registry is built from the engine's hooks, and since members are
  // destroyed in reverse, the engine outlives both the registry and the shell.
  HkFakeEngine engine;
  std::shared_ptr<HkFuturesPageRegistry> registry = std::make_shared<HkFuturesPageRegistry>(engine.hooks());
  shell::FakeWindowShell shell;

  // Commands and hooks are installed before the windows are created, so both windows live under
  // the full setup from the start.
  HkShellFixture() {
    auto env = std::make_shared<DesktopCommandEnv>();
    env->hk = hk_futures_command_handlers(registry);
    // Admission lets everything through, which leaves the runtime as the source of the refusals
    // under test.
    shell.set_command_admission([](const shell::CommandCaller&, std::string_view) -> Result<void> { return {}; });
    install_desktop_commands(shell, env);
    register_hk_window_pages(shell, registry);
    // Carries window events to the handler, through which destroying a window comes to retire its
    // pages.
    shell.on_window_event([this](shell::WindowEvent& e) { window_event_handler(shell, e); });
    for (const char* label : {"main", "workspace-a"}) {
      shell::WindowSpec spec;
      spec.label = label;
      EXPECT_TRUE(shell.create_window(spec));
    }
  }

  // Arguments travel as JSON text through the shell, so their parsing is exercised too. The pair
  // holds success and then either the result text or the error code.
  std::pair<bool, std::string> begin(const std::string& label, const std::string& key, const std::string& id) {
    return shell.call(hk_page(label), "begin_hk_futures_page", json({{"pageKey", key}, {"pageId", id}}).dump());
  }
  std::pair<bool, std::string> release(const std::string& label, const std::string& key, const std::string& id) {
    return shell.call(hk_page(label), "release_hk_futures_page", json({{"pageKey", key}, {"pageId", id}}).dump());
  }
  std::pair<bool, std::string> execute(const std::string& label, const std::string& key, const std::string& id,
                                       const json& request) {
    return shell.call(hk_page(label), "execute_hk_futures",
                      json({{"pageKey", key}, {"pageId", id}, {"request", request}}).dump());
  }
  // An apply of `owner` for HSI0.
  static json apply(const std::string& owner) {
    // The canonical is needed: an apply without an identity is refused before it reaches the
    // engine.
    return {{"operation", "source_session_apply"}, {"owner", owner}, {"identity", {{"canonical", "future:HKEX:HSI0"}}}};
  }
  json last_request() {
    std::lock_guard lock(engine.mu);
    // With nothing recorded this gives a JSON null instead of calling back() on an empty vector.
    return engine.requests.empty() ? json() : json::parse(engine.requests.back());
  }
};

// What a successful begin or release resolves to: the JSON text null.
const std::pair<bool, std::string> kNull{true, "null"};
std::pair<bool, std::string> refused(const char* code) { return {false, code}; }

// Follows one key through begin, a repeated begin, replacement and release. The serial in the
// owner prefix shows which registration a request ran under, and the log lines show how many
// owners each retirement gave back.
TEST(HkFuturesRuntime, BeginReplacesAndRetiresWithTheOwnerCount) {
  HkShellFixture f;
  EXPECT_EQ(f.begin("main", "chart", "p1"), kNull);
  EXPECT_EQ(f.begin("main", "chart", "p1"), kNull);  // the same id: no new page, no line, no serial
  EXPECT_EQ(f.engine.lines, std::vector<std::string>{"hk_native.page_opened window=main"});
  EXPECT_EQ(f.execute("main", "chart", "p1", HkShellFixture::apply("chart-a")).first, true);
  EXPECT_EQ(f.execute("main", "chart", "p1", HkShellFixture::apply("chart-b")).first, true);
  // The engine sees the owner as native-hk-<serial>/<owner>; the first page has serial 0, so
  // chart-b becomes native-hk-0/chart-b.
  EXPECT_EQ(f.last_request()["owner"], "native-hk-0/chart-b");

  EXPECT_EQ(f.begin("main", "chart", "p2"), kNull);  // replacement: serial 1, the old page retired
  EXPECT_EQ(f.engine.lines, (std::vector<std::string>{"hk_native.page_opened window=main",
                                                      "hk_native.page_opened window=main",
                                                      "hk_native.page_retired reason=page_replaced owners=2"}));
  // Replacement gives back both sessions of the old page under their prefixed names, the form in
  // which the engine received them.
  EXPECT_EQ(f.engine.released, (std::vector<std::string>{"native-hk-0/chart-a", "native-hk-0/chart-b"}));
  // The key is registered again, but under p2. A request that still carries p1 is refused, so a
  // replaced page cannot act on its successor's sessions.
  EXPECT_EQ(f.execute("main", "chart", "p1", HkShellFixture::apply("x")), refused("hk_executor_page_retired"));
  EXPECT_EQ(f.execute("main", "chart", "p2", HkShellFixture::apply("chart-a")).first, true);
  // The same owner name now maps to another engine owner, so the new page's chart-a cannot collide
  // with the one released from serial 0.
  EXPECT_EQ(f.last_request()["owner"], "native-hk-1/chart-a");

  // Lengths in bytes, both limits inclusive; refusals leave the registry alone.
  const std::string key160(160, 'k'), id64(64, 'i');
  // Exactly 160 and 64 bytes, the longest key and id that pass.
  EXPECT_EQ(f.begin("main", key160, id64), kNull);
  std::string wide_key;
  // Each of these characters takes three bytes in UTF-8: 54 × 3 = 162 exceeds 160, while a count
  // of characters would have let the key through.
  for (int i = 0; i < 54; ++i) wide_key += "中";  // 54 characters, 162 bytes
  // One byte over each limit, each field empty, and the multibyte key that is too long only when
  // measured in bytes.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {std::string(161, 'k'), "i"}, {"k", std::string(65, 'i')}, {"", "i"}, {"k", ""}, {wide_key, "i"}};
  for (const auto& [key, id] : invalid) {
    EXPECT_EQ(f.begin("main", key, id), refused("hk_executor_page_invalid"));
  }
  EXPECT_EQ(f.begin("main", "k", std::string(21, 'x') + "中中中中中中中中中中中中中中"), kNull);  // 63 bytes

  // Release: only the registered id removes; an unknown key or id changes nothing.
  EXPECT_EQ(f.release("main", "chart", "p1"), kNull);
  // Neither this call nor the stale id above reports an error: a release that matches nothing
  // still resolves to null, so a late release from a replaced page is harmless to p2.
  EXPECT_EQ(f.release("main", "nope", "p2"), kNull);
  EXPECT_NE(f.registry->find("main", "chart"), nullptr);
  EXPECT_EQ(f.release("main", "chart", "p2"), kNull);
  EXPECT_EQ(f.registry->find("main", "chart"), nullptr);
  // One owner, because p2 applied chart-a and nothing else.
  EXPECT_EQ(f.engine.lines.back(), "hk_native.page_retired reason=page_released owners=1");
}

// Checks the gates a request passes before the engine: the page must be registered in the caller's
// window, the operation must be one of the six, and the instrument it names must be accepted. The
// refusal code tells which gate stopped it.
TEST(HkFuturesRuntime, PagesBelongToTheirWindowAndOnlySixOperationsPass) {
  HkShellFixture f;
  ASSERT_EQ(f.begin("main", "chart", "p"), kNull);
  // Key and id are right but the window is not; the answer is the same as for a page that is gone.
  EXPECT_EQ(f.execute("workspace-a", "chart", "p", HkShellFixture::apply("a")), refused("hk_executor_page_retired"));

  // MHI0 is accepted as a target, just as HSI0 is accepted as the identity of an apply.
  const json hk_context = {{"target", {{"canonical", "future:HKEX:MHI0"}}}};
  struct Case {
    const char* name;
    json request;
    const char* refusal;  // nullptr: reaches the engine
  };
  // View and release pass without naming an instrument, and history passes when its target is
  // valid and the identity has no canonical string. An apply has no target to fall back on, so it
  // needs its identity. Once an identity does give a canonical string, a valid target does not
  // excuse a wrong one. Arrays in place of objects are refused even when they contain an accepted
  // name.
  const Case cases[] = {
      {"not an object", json::array({"source_session_release", "a"}), "hk_executor_operation_invalid"},
      {"no operation", json::object({{"owner", "a"}}), "hk_executor_operation_invalid"},
      {"operation not a string", json::object({{"operation", 1}}), "hk_executor_operation_invalid"},
      {"engine operation outside the six", json::object({{"operation", "source_session_validate"}}),
       "hk_executor_operation_invalid"},
      {"history_plan", json::object({{"operation", "history_plan"}}), "hk_executor_operation_invalid"},
      {"view names no instrument", json::object({{"operation", "source_session_view"}, {"owner", "a"}}), nullptr},
      {"release names no instrument", json::object({{"operation", "source_session_release"}, {"owner", "a"}}),
       nullptr},
      {"history under an HK target", json::object({{"operation", "hk_server_history"}, {"context", hk_context}}),
       nullptr},
      {"history, identity without canonical",
       json::object({{"operation", "hk_server_history"}, {"context", hk_context}, {"identity", json::object()}}),
       nullptr},
      {"history, numeric identity canonical",
       json::object({{"operation", "hk_server_history"}, {"context", hk_context}, {"identity", {{"canonical", 5}}}}),
       nullptr},
      {"another target canonical",
       json::object({{"operation", "hk_server_history_plan"},
                     {"context", {{"target", {{"canonical", "future:HKEX:HSI1"}}}}}}),
       "hk_executor_identity_invalid"},
      {"another identity canonical",
       json::object({{"operation", "source_session_apply"}, {"identity", {{"canonical", "future:HKEX:HSI1"}}}}),
       "hk_executor_identity_invalid"},
      {"HK target but another identity canonical",
       json::object({{"operation", "hk_source_projection"}, {"context", hk_context},
                     {"identity", {{"canonical", "future:XSGE:AU2512"}}}}),
       "hk_executor_identity_invalid"},
      {"positional context", json::object({{"operation", "hk_server_history"}, {"context", json::array({1, 2})}}),
       "hk_executor_identity_invalid"},
      {"positional target",
       json::object({{"operation", "hk_source_projection"}, {"context", {{"target", json::array({"x"})}}}}),
       "hk_executor_identity_invalid"},
      {"positional identity naming HSI0",
       json::object({{"operation", "source_session_apply"}, {"identity", json::array({"future:HKEX:HSI0"})}}),
       "hk_executor_identity_invalid"},
      {"apply without identity", json::object({{"operation", "source_session_apply"}, {"owner", "a"}}),
       "hk_executor_identity_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken per case, so a refusal is shown to happen before the engine and an
    // accepted request to reach it exactly once.
    const std::size_t before = f.engine.requests.size();
    auto answer = f.execute("main", "chart", "p", c.request);
    if (c.refusal) {
      EXPECT_EQ(answer, refused(c.refusal));
      EXPECT_EQ(f.engine.requests.size(), before);
    } else {
      // The engine's reply text comes back unchanged.
      EXPECT_EQ(answer, std::pair(true, std::string(R"({"ok":true,"value":{}})")));
      EXPECT_EQ(f.engine.requests.size(), before + 1);
    }
  }

  // Owners are prefixed where they are strings; other members are left alone.
  f.execute("main", "chart", "p",
            {{"operation", "hk_server_history"}, {"context", hk_context}, {"source_owner", "s"}, {"owner", 7}});
  EXPECT_EQ(f.last_request()["source_owner"], "native-hk-0/s");
  EXPECT_EQ(f.last_request()["owner"], 7);
}

// The request is written out for the engine, which recurses once per level: a
// request nested past the cap is refused before the engine, one at it passes.
TEST(HkFuturesRuntime, RequestsNestedPastTheCapAreRefused) {
  // The fixture supplies the scripted engine, whose request count shows whether the text got past
  // the depth check.
  HkShellFixture f;
  ASSERT_EQ(f.begin("main", "chart", "p"), kNull);
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    // The request object is itself one level, so depth - 1 arrays inside it make the whole text
    // depth levels deep.
    const std::string request =
        R"({"operation":"source_session_view","owner":"a","deep":)" + test::nested_arrays(depth - 1) + "}";
    const std::size_t before = f.engine.requests.size();
    // Calls the registry directly: the shell's argument object would wrap the request in a further
    // level and blur the limit.
    auto answer = f.registry->execute("main", "chart", "p", request);
    if (refused) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message, "hk_executor_operation_invalid");
      EXPECT_EQ(f.engine.requests.size(), before);
    } else {
      EXPECT_EQ(answer.value(), R"({"ok":true,"value":{}})");
      EXPECT_EQ(f.engine.requests.size(), before + 1);
    }
  }
}

// The page's owner set decides what retirement gives back, so it must hold just the sessions the
// engine accepted and has not released.
TEST(HkFuturesRuntime, OwnerSetFollowsSuccessfulAppliesAndReleases) {
  HkShellFixture f;
  // The owner is matched with its prefix, since the runtime rewrites it before the engine sees it.
  f.engine.reply = [](const json& r) {
    return r["owner"] == "native-hk-0/bad" ? std::string(R"({"ok":false,"error":"futures_source_identity_invalid"})")
                                           : std::string(R"({"ok":true,"value":{}})");
  };
  ASSERT_EQ(f.begin("main", "chart", "p"), kNull);
  auto page = f.registry->find("main", "chart");
  EXPECT_EQ(f.execute("main", "chart", "p", HkShellFixture::apply("a")).first, true);
  EXPECT_EQ(f.execute("main", "chart", "p", HkShellFixture::apply("b")).first, true);
  // An engine failure resolves the command with the reply and leaves the set.
  EXPECT_EQ(f.execute("main", "chart", "p", HkShellFixture::apply("bad")),
            std::pair(true, std::string(R"({"ok":false,"error":"futures_source_identity_invalid"})")));
  EXPECT_EQ(f.execute("main", "chart", "p", {{"operation", "source_session_release"}, {"owner", "a"}}).first, true);
  // a was added and then released, bad was never added because its apply failed, so b remains,
  // stored in prefixed form.
  EXPECT_EQ(page->source_owners, std::set<std::string>{"native-hk-0/b"});
}

// Covers the three window causes of retirement: navigation, destruction and loss of the content
// process. Key "a" exists in both windows, so a retirement that matched by key alone would show up
// here.
TEST(HkFuturesRuntime, WindowEventsRetireOnlyThatWindowsPages) {
  HkShellFixture f;
  ASSERT_EQ(f.begin("main", "a", "p"), kNull);
  ASSERT_EQ(f.begin("main", "b", "p"), kNull);
  ASSERT_EQ(f.begin("workspace-a", "a", "p"), kNull);
  // Serials run across windows: main/a has 0, main/b has 1 and workspace-a/a has 2. Hence x
  // becomes native-hk-0/x and, on the next line, y becomes native-hk-2/y.
  f.execute("main", "a", "p", HkShellFixture::apply("x"));
  f.execute("workspace-a", "a", "p", HkShellFixture::apply("y"));
  // Drops the page_opened lines so that the comparisons below see retirements alone.
  f.engine.lines.clear();

  on_webview_navigation(f.shell, "main", shell::PageLoadStage::finished);  // a finished load touches nothing
  f.shell.drain();
  EXPECT_NE(f.registry->find("main", "a"), nullptr);

  on_webview_navigation(f.shell, "main", shell::PageLoadStage::started);
  // Pages are disposed of in a job handed to the shell; draining it first makes the released
  // owners and log lines complete.
  f.shell.drain();
  EXPECT_EQ(f.registry->find("main", "a"), nullptr);
  EXPECT_EQ(f.registry->find("main", "b"), nullptr);
  EXPECT_NE(f.registry->find("workspace-a", "a"), nullptr);
  EXPECT_EQ(f.engine.released, std::vector<std::string>{"native-hk-0/x"});
  // One line per retired page, with that page's own owner count: a held x, b held nothing.
  EXPECT_EQ(f.engine.lines, (std::vector<std::string>{"hk_native.page_retired reason=navigation_started owners=1",
                                                      "hk_native.page_retired reason=navigation_started owners=0"}));

  // No handler is called by hand here; the fixture's window event hook carries the destruction to
  // the registry.
  ASSERT_TRUE(f.shell.destroy("workspace-a"));
  f.shell.drain();
  EXPECT_EQ(f.registry->find("workspace-a", "a"), nullptr);
  EXPECT_EQ(f.engine.released, (std::vector<std::string>{"native-hk-0/x", "native-hk-2/y"}));
  EXPECT_EQ(f.engine.lines.back(), "hk_native.page_retired reason=window_destroyed owners=1");

  ASSERT_EQ(f.begin("main", "a", "p"), kNull);  // a new page after retirement: new serial, empty set
  f.engine.lines.clear();
  on_webcontent_terminated(f.shell, "main");
  f.shell.drain();
  EXPECT_EQ(f.engine.lines, std::vector<std::string>{"hk_native.page_retired reason=content_process_terminated owners=0"});
  on_webcontent_terminated(f.shell, "main");  // nothing left: an empty batch writes nothing
  f.shell.drain();
  EXPECT_EQ(f.engine.lines.size(), 1u);
}

// Steps of the race: the job enters the engine and blocks, the page is released, retirement starts
// on a second thread, and then the gate opens. The running request must still finish, and the
// session it applied must still be given back.
TEST(HkFuturesRuntime, RetirementWaitsForTheRunningJobAndReleasesItsOwner) {
  HkFakeEngine engine;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool entered = false, open = false;
  // Signals that the engine call has begun, then holds it until the test opens the gate.
  engine.reply = [&](const json&) {
    std::unique_lock lock(gate_mu);
    entered = true;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return open; });
    return std::string(R"({"ok":true,"value":{}})");
  };
  // The registry is used without a shell so that the test decides which thread runs the job and
  // which the retirement.
  HkFuturesPageRegistry registry(engine.hooks());
  ASSERT_TRUE(registry.begin_page("main", "chart", "p"));
  Result<std::string> answer = std::string();
  std::thread job([&] { answer = registry.execute("main", "chart", "p", HkShellFixture::apply("late").dump()); });
  {
    // Without this wait the release could come first, and the job would be refused instead of
    // being caught in the middle.
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return entered; });
  }
  // Releasing takes the page out of the registry and returns it in a batch at once, though the job
  // is still running; the waiting happens in retire().
  HkPageRetireBatch batch = registry.release_page("main", "chart", "p");
  ASSERT_EQ(batch.pages.size(), 1u);
  std::atomic<bool> retiring{false};
  std::thread retirement([&] {
    retiring = true;
    registry.retire(std::move(batch));
  });
  while (!retiring) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the retirement reach the page lock
  {
    // The flag changes under the mutex that the waiting reply uses, so the notification below
    // cannot be missed.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // Both threads are joined before the answer and the engine's lists are read without a lock.
  job.join();
  retirement.join();
  ASSERT_TRUE(answer) << answer.error().message;  // the running request finished with its reply
  // The owner entered the set only after its reply, later than release_page(). It is released all
  // the same, because retirement looks at the set after the job has finished.
  EXPECT_EQ(engine.released, std::vector<std::string>{"native-hk-0/late"});
  EXPECT_EQ(engine.lines.back(), "hk_native.page_retired reason=page_released owners=1");
  // A job that comes after the retirement is refused.
  EXPECT_EQ(registry.execute("main", "chart", "p", HkShellFixture::apply("x").dump()).error().message,
            "hk_executor_page_retired");
}

// An exception from the engine hook does not leave execute(); the caller gets an error result with
// a fixed code and not the exception's text.
TEST(HkFuturesRuntime, AJobThatThrowsIsAJoinFailure) {
  HkFakeEngine engine;
  engine.reply = [](const json&) -> std::string { throw std::runtime_error("engine gone"); };
  HkFuturesPageRegistry registry(engine.hooks());
  ASSERT_TRUE(registry.begin_page("main", "chart", "p"));
  EXPECT_EQ(registry.execute("main", "chart", "p", HkShellFixture::apply("a").dump()).error().message,
            "hk_executor_join_failed");
}

// The real engine: the applied session is stored under the page's prefixed
// owner, and the page's retirement gives it back.
TEST(HkFuturesRuntime, RealEngineSessionIsReleasedWithThePage) {
  // The real engine keeps sessions outside the registry, so the store is emptied here and again at
  // the end to keep other tests apart.
  cme::reset_source_session_store_for_testing();
  std::vector<std::string> lines;
  HkRuntimeHooks hooks = hk_engine_hooks();
  // No lock is needed, as this test makes its calls on one thread.
  hooks.log_line = [&](std::string_view l) { lines.emplace_back(l); };
  HkFuturesPageRegistry registry(hooks);
  ASSERT_TRUE(registry.begin_page("main", "chart", "p"));

  cme::SourceSessionApplyRequest apply;
  // Written without a prefix, as a page would send it; the registry adds native-hk-0/ on the way
  // to the engine.
  apply.owner = "chart-a";
  apply.identity.canonical = cme::testing::kHsi;
  apply.identity.trading_day = "2024-05-03";
  // The rule identity, and the source contract two lines below, come from the engine's own tables,
  // so the apply agrees with what the engine holds for this instrument.
  apply.identity.rules = cme::embedded_hk_rule_identity();
  apply.identity.catalog_revision = "catalog-1";
  apply.identity.source_contract = cme::futures_source_profile(cme::testing::kHsi)->minute_source_contract;
  apply.identity.symbol_revision = 1;
  apply.data.delivery = "source_session_v2";
  apply.data.quote_changed = true;
  apply.data.quote = cme::JsonValue::object();
  apply.data.minute.minute_revision = 1;
  apply.data.minute.replace_minutes = true;
  // The single minute and observed_through use this same instant, so the data claims to be
  // observed exactly as far as the minute it carries.
  const std::int64_t end = cme::testing::hk_time("2024-05-03", 9, 16);
  apply.data.minute.minutes.push_back(cme::FuturesMinute{end, 25000, 25010, 24990, 25005, 3, 1200});
  apply.data.minute.observed_through = end;
  apply.data.minute.source_sample_started_at_ns = "1714699000000000000";
  apply.data.minute.snapshot_revision = 1;
  apply.data.minute.snapshot_sample_started_at_ns = "1714699000000000000";
  // Uses the engine's own request writer, so the field names and layout are those its parser
  // expects.
  const std::string text = cme::write_json(cme::write_request(apply));

  auto reply = registry.execute("main", "chart", "p", text);
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(json::parse(*reply)["ok"], true) << *reply;
  // The real engine's ok reply puts the prefixed owner in the page's set, just as the scripted one
  // does.
  EXPECT_EQ(registry.find("main", "chart")->source_owners, std::set<std::string>{"native-hk-0/chart-a"});

  // The batch goes straight to retire() on this thread, so the log line and the release are done
  // when the call returns.
  registry.retire(registry.release_page("main", "chart", "p"));
  EXPECT_EQ(lines.back(), "hk_native.page_retired reason=page_released owners=1");
  // Asks the engine directly, past the registry. "released":false means no session was left under
  // that owner, so retirement had already given it back.
  EXPECT_EQ(cme::execute_request_json(R"({"operation":"source_session_release","owner":"native-hk-0/chart-a"})"),
            R"({"ok":true,"value":{"released":false}})");
  cme::reset_source_session_store_for_testing();
}

}  // namespace
}  // namespace orv::hk
