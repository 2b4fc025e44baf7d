// The command dispatch against the recording fake shell: names are matched
// byte for byte, parameters come out in declared order with the shell's
// refusals, task commands answer from a worker, and the window-kind grants
// hold before any body runs.
#include "desktop/shell_commands.hpp"

#include <gtest/gtest.h>

#include <set>

#include "desktop/app_context.hpp"
#include "platform/fake_window_shell.hpp"
#include "desktop/app_setup.hpp"
#include "desktop/window_command_permissions.hpp"
#include "support/deep_json.hpp"

namespace orv {
namespace {

// The fixture registers this port as managed state and the grants test passes it to the permission
// functions. commands_page spells the same number inside its page address as text, so a change
// here must be made there too.
constexpr std::uint16_t kCommandsPort = 9001;

// The label fills the caller's first two fields, so a test picks the calling window by one word.
// The address is the same for all labels; whatever differs between two callers in these tests
// comes from the label alone.
shell::CommandCaller commands_page(std::string label) {
  return shell::CommandCaller{label, label, "http://127.0.0.1:9001/", false};
}

// The shell is given the same environment object that `env` points to, so a test may fill in
// handlers after the fixture is built and the dispatch sees them. The opener captures `this`,
// which ties the fixture to its address: it must not be copied or moved once constructed.
struct CommandsFixture {
  shell::FakeWindowShell shell;
  std::shared_ptr<DesktopCommandEnv> env = std::make_shared<DesktopCommandEnv>();
  std::vector<std::string> opened;  // what the opener was asked to open

  // With `admit_all` every caller passes admission and a test meets the dispatch's own refusals.
  // The grants test passes false and sets its own admission rule before it makes any call.
  explicit CommandsFixture(bool admit_all = true) {
    env->opener = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      return {};
    };
    // A pause that returns at once keeps the waits of window re-creation from costing real time.
    env->recreate.pause = [](std::chrono::milliseconds) {};
    if (admit_all) {
      shell.set_command_admission([](const shell::CommandCaller&, std::string_view) -> Result<void> { return {}; });
    }
    install_desktop_commands(shell, env);
    // download_local_file takes its ports before its page arguments. Without this registration its
    // calls would stop at the missing state and never reach the argument or path checks tested
    // below.
    shell.manage(std::make_shared<RuntimePorts>(RuntimePorts{kCommandsPort, 9000}));
    for (const char* label : {"main", "workspace-a", "w_popup"}) {
      shell::WindowSpec spec;
      spec.label = label;
      EXPECT_TRUE(shell.create_window(spec));
    }
    // Setting up the windows is not part of any test, so the log starts empty here and a later
    // check for an empty log speaks only of the test's own calls.
    shell.log.clear();
  }
};

TEST(ShellCommands, TheVocabularyIsTheTwentyFourNames) {
  auto names = desktop_command_names();
  EXPECT_EQ(names.size(), 24u);
  std::set<std::string_view> unique(names.begin(), names.end());
  // The size alone would accept a name listed twice in place of another: 24 entries with one
  // repeat still count 24, but the set would then hold 23.
  EXPECT_EQ(unique.size(), 24u);
  // Every name is one that the permission tables know (or one of the four unlisted).
  auto manifest = app_acl_manifest();
  for (std::string_view n : names) {
    bool listed = is_unlisted_window_command(n);
    // Only allow lists count. A name that appears solely in a permission's deny list would leave
    // `listed` false and fail the check.
    for (const auto& [id, perm] : manifest.permissions) {
      for (const std::string& c : perm.allow) listed = listed || c == n;
    }
    EXPECT_TRUE(listed) << n;
  }
}

TEST(ShellCommands, RefusalsBeforeTheBodyRuns) {
  CommandsFixture f;
  struct Case {
    const char* name;
    const char* args;
    const char* refusal;  // exact answer text
  };
  // The first two rows differ from a real command by one capital letter and by one trailing space,
  // and neither is folded or trimmed. The last row lacks its snapshot and is still answered with
  // "not found": this fixture leaves that handler unset, and wiring is checked before parameters
  // are read.
  const Case cases[] = {
      {"Download_local_file", R"({"path":"/backtest/export_zip"})", "Command Download_local_file not found"},
      {"download_local_file ", R"({"path":"/backtest/export_zip"})", "Command download_local_file  not found"},
      {"no_such_command", "{}", "Command no_such_command not found"},
      {"open_external_url", "{}",
       "invalid args `url` for command `open_external_url`: command open_external_url missing required key url"},
      {"open_external_url", R"({"url":5})", "invalid args `url` for command `open_external_url`: expected a string"},
      {"open_external_url", R"([1])",
       "invalid args `url` for command `open_external_url`: the arguments are not a JSON object"},
      {"set_current_window_theme_color", R"({"r":256,"g":0,"b":0,"theme":"dark"})",
       "invalid args `r` for command `set_current_window_theme_color`: expected an integer from 0 to 255, got 256"},
      {"set_current_window_theme_color", R"({"r":-1,"g":0,"b":0,"theme":"dark"})",
       "invalid args `r` for command `set_current_window_theme_color`: expected an integer from 0 to 255, got -1"},
      {"set_current_window_theme_color", R"({"r":1.5,"g":0,"b":0,"theme":"dark"})",
       "invalid args `r` for command `set_current_window_theme_color`: expected an integer from 0 to 255, got 1.5"},
      {"set_current_window_theme_color", R"({"r":"12","g":0,"b":0,"theme":"dark"})",
       "invalid args `r` for command `set_current_window_theme_color`: expected an integer from 0 to 255, got \"12\""},
      // The first missing parameter ends the call; later ones are not looked at.
      {"set_current_window_theme_color", R"({"r":1,"b":"x"})",
       "invalid args `g` for command `set_current_window_theme_color`: command set_current_window_theme_color "
       "missing required key g"},
      {"open_in_new_window", R"({"url":"https://a.example/","title":"t","width":"1","height":2,"label":"x"})",
       "invalid args `width` for command `open_in_new_window`: expected a number, got \"1\""},
      {"download_local_file", R"({"path":"/backtest/export_zip","fileName":7})",
       "invalid args `fileName` for command `download_local_file`: expected a string or null"},
      {"preserve_workspace_window_recovery", R"({"workspaceId":"a"})", "Command preserve_workspace_window_recovery not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    auto [ok, text] = f.shell.call(commands_page("main"), c.name, c.args);
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, c.refusal);
  }
  // No body ran: nothing was opened and no window was touched.
  EXPECT_TRUE(f.opened.empty());
  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty log.
  EXPECT_TRUE(f.shell.log.empty()) << f.shell.log.front();
  // White is the background the window had before the calls. Rows such as r = 256 name the colour
  // command, so a body that painted first and validated afterwards would show up here.
  EXPECT_EQ(f.shell.windows.at("main").background, (shell::Rgba{255, 255, 255, 255}));
}

TEST(ShellCommands, ManagedStateIsTakenInParameterOrder) {
  // A bare shell stands in for the fixture because the fixture registers the ports, and this
  // refusal appears only while they are absent.
  shell::FakeWindowShell shell;
  shell.set_command_admission([](const shell::CommandCaller&, std::string_view) -> Result<void> { return {}; });
  install_desktop_commands(shell, std::make_shared<DesktopCommandEnv>());
  // `ports` comes before `path`, so a call without both names the state.
  auto [ok, text] = shell.call(commands_page("main"), "download_local_file", "{}");
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, missing_state_refusal("download_local_file", "ports"));
}

TEST(ShellCommands, AnswersOfBodies) {
  CommandsFixture f;
  // A body without a result answers with the JSON text null. The theme is given in capitals to
  // show that its letter case does not get the call refused.
  EXPECT_EQ(f.shell.call(commands_page("main"), "set_current_window_theme_color",
                         R"({"r":255,"g":1,"b":2,"theme":"LIGHT"})"),
            std::pair(true, std::string("null")));
  // The page sends three channels only; the fourth, 255, is added by the command.
  EXPECT_EQ(f.shell.windows.at("main").background, (shell::Rgba{255, 1, 2, 255}));
  EXPECT_EQ(f.shell.call(commands_page("main"), "open_external_url", R"({"url":"https://a.example/x"})"),
            std::pair(true, std::string("null")));
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://a.example/x"});
  EXPECT_EQ(f.shell.call(commands_page("main"), "open_external_url", R"({"url":"file:///tmp/a"})"),
            std::pair(false, std::string("不支持的协议: file:///tmp/a")));
  // A body's failure text is the whole answer.
  f.shell.windows.erase("main");
  // The call comes from workspace-a because the command acts on the main window whichever page
  // asks, and that window has just been removed.
  EXPECT_EQ(f.shell.call(commands_page("workspace-a"), "toggle_main_fullscreen"),
            std::pair(false, std::string("主窗口不存在")));
  // fileName null and absent behave alike (both reach the path check).
  for (const char* args : {R"({"path":"/x","fileName":null})", R"({"path":"/x"})"}) {
    EXPECT_EQ(f.shell.call(commands_page("workspace-a"), "download_local_file", args),
              std::pair(false, std::string("不允许的下载路径")));
  }
  // Without a runtime the HK futures commands fail as a job that could not run.
  for (const char* name : {"begin_hk_futures_page", "release_hk_futures_page"}) {
    // The fixture leaves the HK handlers as default-built, yet the answer is this job failure and
    // not the "not found" that an unset close handler gives.
    EXPECT_EQ(f.shell.call(commands_page("main"), name, R"({"pageKey":"k","pageId":"p"})"),
              std::pair(false, std::string("hk_executor_join_failed")));
  }
  EXPECT_EQ(f.shell.call(commands_page("main"), "execute_hk_futures", R"({"pageKey":"k","pageId":"p","request":{}})"),
            std::pair(false, std::string("hk_executor_join_failed")));
}

TEST(ShellCommands, WiredHandlersGetTheirArgumentsAndTaskCommandsRunOnAWorker) {
  CommandsFixture f;
  // Both recording handlers append here, so the vector shows the order of the bodies as well as
  // their arguments. The handlers hold references to these locals, so queued work has to be
  // drained before the test returns.
  std::vector<std::string> seen;
  f.env->close.preserve_workspace_window_recovery = [&](shell::WindowShell&, const shell::CommandCaller& c,
                                                        const std::string& id, std::string_view snap,
                                                        std::function<void(Result<void>)> done) {
    // The snapshot arrives as a view, so its text is copied into the record, which is read after
    // the call has ended.
    seen.push_back(c.window_label + "|" + id + "|" + std::string(snap));
    // Calling `done` at once is allowed: the answer does not depend on the body finishing later.
    done({});
  };
  f.env->close.count_workspace_windows = [](shell::WindowShell&, const shell::CommandCaller&) {
    return Result<std::uint64_t>{2};
  };
  // The request reaches the body as the JSON text the page sent, and the returned text becomes the
  // answer unchanged, without being quoted again as a string.
  f.env->hk.execute = [&](const std::string& label, const std::string& key, const std::string& id,
                          const std::string& request) -> Result<std::string> {
    seen.push_back(label + "|" + key + "|" + id + "|" + request);
    return std::string(R"({"ok":true})");
  };
  bool checked_on_worker = false;
  f.env->check_update = [&](const std::atomic<bool>&) -> Result<std::string> {
    checked_on_worker = true;
    return std::string(R"({"update_available":false})");
  };
  EXPECT_EQ(f.shell.call(commands_page("workspace-a"), "preserve_workspace_window_recovery",
                         R"({"workspaceId":"a","snapshot":{"tabs":[1,"x"]}})"),
            std::pair(true, std::string("null")));
  EXPECT_EQ(f.shell.call(commands_page("main"), "count_workspace_windows"), std::pair(true, std::string("2")));
  EXPECT_EQ(f.shell.call(commands_page("main"), "execute_hk_futures", R"({"pageKey":"k","pageId":"p","request":[null]})"),
            std::pair(true, std::string(R"({"ok":true})")));
  // The label in front comes from the calling window, not from the page's arguments. The count
  // call between the two leaves no entry, since its handler records nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(workspace-a|a|{"tabs":[1,"x"]})", "main|k|p|[null]"}));

  // A task command is not answered inside the dispatch: it waits for the worker.
  std::optional<std::pair<bool, std::string>> answer;
  // The reply stores into a local by reference, so an empty `answer` means that nobody has replied
  // yet. That local must outlive the drain below.
  shell::CommandReply reply([&](bool ok, std::string payload) { answer = std::pair{ok, payload}; });
  // The dispatch is called directly, since shell.call hands back a finished answer even for worker
  // commands and would hide the moment between queuing and running.
  ASSERT_TRUE(dispatch_desktop_command(f.shell, f.env, shell::CommandCall{"check_orvanta_update", "{}", commands_page("main"), reply}));
  EXPECT_FALSE(answer.has_value());
  // Together with the empty answer this shows that the body itself has not started, not merely
  // that its reply is late.
  EXPECT_FALSE(checked_on_worker);
  // ...while a main-thread command is answered before the dispatch returns.
  std::optional<std::pair<bool, std::string>> minimized;
  shell::CommandReply reply2([&](bool ok, std::string payload) { minimized = std::pair{ok, payload}; });
  ASSERT_TRUE(dispatch_desktop_command(f.shell, f.env, shell::CommandCall{"minimize_current_window", "{}", commands_page("main"), reply2}));
  EXPECT_EQ(minimized, std::pair(true, std::string("null")));
  // Draining runs the queued update check, after which its reply has been delivered and can be
  // compared.
  f.shell.drain();
  EXPECT_EQ(answer, std::pair(true, std::string(R"({"update_available":false})")));
}

// Each parameter reads its own argument: one nested past the cap is refused
// naming the command and that key, before any body runs (and before anything
// recurses over it); at the cap the body gets it as sent.
TEST(ShellCommands, ArgumentsNestedPastTheCapAreRefusedNamingTheKey) {
  CommandsFixture f;
  std::vector<std::string> seen;
  f.env->close.preserve_workspace_window_recovery = [&](shell::WindowShell&, const shell::CommandCaller&,
                                                        const std::string&, std::string_view snap,
                                                        std::function<void(Result<void>)> done) {
    seen.push_back(std::string(snap));
    done({});
  };
  f.env->hk.execute = [&](const std::string&, const std::string&, const std::string&,
                          const std::string& request) -> Result<std::string> {
    seen.push_back(request);
    return std::string("{}");
  };
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    // The arguments object is a level of its own, so depth - 1 arrays inside it make `depth`
    // levels in all. For a depth of 3 that is the object with two nested arrays in it.
    const std::string inner = test::nested_arrays(depth - 1);
    const std::string calls[][3] = {
        {"preserve_workspace_window_recovery", R"({"workspaceId":"a","snapshot":)" + inner + "}", "snapshot"},
        {"execute_hk_futures", R"({"pageKey":"k","pageId":"p","request":)" + inner + "}", "request"},
        {"set_current_window_theme_color", R"({"r":1,"g":2,"b":3,"theme":)" + inner + "}", "theme"},
    };
    for (const auto& [name, args, key] : calls) {
      // The record is shared by all calls, so it is emptied before each one; otherwise a value
      // left by an accepted call could be mistaken for a body that ran.
      seen.clear();
      auto [ok, text] = f.shell.call(commands_page("workspace-a"), name, args);
      if (refused) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, "invalid args `" + key + "` for command `" + name + "`: the arguments nest deeper than " +
                            std::to_string(kJsonDocumentMaxDepth) + " levels");
        EXPECT_TRUE(seen.empty());
      } else if (name == "set_current_window_theme_color") {
        // An array is never a valid theme, so this call fails at either depth. The wording tells
        // the cases apart: a type refusal means that the nesting check let the value through.
        EXPECT_EQ(text, "invalid args `theme` for command `set_current_window_theme_color`: expected a string");
      } else {
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(seen, std::vector<std::string>{inner});
      }
    }
  }
  // Parameters before the deep one are read, and the first failure answers.
  EXPECT_EQ(f.shell.call(commands_page("workspace-a"), "set_current_window_theme_color",
                         R"({"r":256,"theme":)" + test::nested_arrays(100000) + "}"),
            std::pair(false, std::string("invalid args `r` for command `set_current_window_theme_color`: expected an "
                                         "integer from 0 to 255, got 256")));
}

// With the application's real grants: the shell refuses before any body runs.
TEST(ShellCommands, GrantsPerWindowKindComeFirst) {
  CommandsFixture f(false);
  AppContext ctx = build_app_context(AssetTable{}).value();
  // The grants are made for the same port that the admission rule below is given. The test stops
  // here if they fail, because without grants the refusals would prove nothing.
  ASSERT_TRUE(grant_window_permissions(*ctx.authority, kCommandsPort));
  auto authority = ctx.authority;
  f.shell.set_command_admission([authority](const shell::CommandCaller& caller, std::string_view command) {
    return admit_window_command(*authority, kCommandsPort, caller, command);
  });
  // The handler is wired so that the refusal below cannot be blamed on an unset entry; had the
  // body run, the answer would be 0.
  f.env->close.count_workspace_windows = [](shell::WindowShell&, const shell::CommandCaller&) {
    return Result<std::uint64_t>{0};
  };
  EXPECT_EQ(f.shell.call(commands_page("workspace-a"), "count_workspace_windows"),
            std::pair(false, std::string("Command count_workspace_windows not allowed by ACL")));
  for (const char* label : {"w_popup", "iwencai-login"}) {
    // Each name is sent with empty arguments, and many have no handler here. The one uniform
    // refusal therefore shows that admission comes before both the wiring check and the reading of
    // parameters.
    for (std::string_view name : desktop_command_names()) {
      auto [ok, text] = f.shell.call(commands_page(label), std::string(name), "{}");
      EXPECT_FALSE(ok) << label << " " << name;
      EXPECT_EQ(text, "Command " + std::string(name) + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(f.opened.empty());
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// The desktop environment leaves no command of the 24 unhandled.
TEST(ShellCommands, DesktopEnvironmentWiresEveryCommand) {
  shell::FakeWindowShell shell;
  shell.set_command_admission([](const shell::CommandCaller&, std::string_view) -> Result<void> { return {}; });
  // The result is copied into a mutable object so that single entries can be replaced before the
  // shell receives it. The two update entries get local answers, which keeps this test away from
  // the update service.
  auto env = std::make_shared<DesktopCommandEnv>(desktop_command_env());
  env->check_update = [](const std::atomic<bool>&) { return Result<std::string>{"{}"}; };
  env->install_update = [](const std::atomic<bool>&) { return Result<std::string>{"{}"}; };
  install_desktop_commands(shell, env);
  for (const char* name : {"open_workspace_window", "close_workspace_window", "request_workspace_windows_close",
                           "count_workspace_windows", "finalize_workspace_window_close",
                           "preserve_workspace_window_recovery", "finalize_main_window_close", "abort_app_close"}) {
    auto [ok, text] = shell.call(commands_page("workspace-zz"), name, R"({"workspaceId":"zz","snapshot":{}})");
    // A failure is acceptable here, since this shell has neither windows nor managed state. Only
    // the "not found" text would mean that the entry was left unset.
    EXPECT_NE(text, "Command " + std::string(name) + " not found");
  }
  // Without the coordinator registered, its commands name the missing state.
  EXPECT_EQ(shell.call(commands_page("main"), "abort_app_close"),
            std::pair(false, missing_state_refusal("abort_app_close", "coordinator")));
}

}  // namespace
}  // namespace orv
