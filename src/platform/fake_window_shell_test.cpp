// The fake's window and run events follow the contract of the interface, so
// that logic tested against it behaves the same on the real shell.
#include "platform/fake_window_shell.hpp"

#include <gtest/gtest.h>

namespace orv::shell {
namespace {

TEST(FakeWindowShell, HeldClosesLastWindowExitAndManagedState) {
  FakeWindowShell shell;
  struct Flag {
    bool on = false;
  };
  EXPECT_EQ(shell.state<Flag>(), nullptr);
  shell.manage(std::make_shared<Flag>());
  shell.state<Flag>()->on = true;
  EXPECT_TRUE(shell.state<Flag>()->on);

  std::vector<std::string> events;
  bool hold = true;
  shell.on_window_event([&](WindowEvent& ev) {
    events.push_back((ev.kind == WindowEventKind::close_requested ? "close " : "destroyed ") +
                     ev.label);
    if (ev.kind == WindowEventKind::close_requested) ev.prevent_close = hold;
  });
  int exit_requests = 0;
  bool hold_exit = true;
  shell.set_setup([&]() -> Result<void> {
    WindowSpec a, b;
    a.label = "a";
    b.label = "b";
    if (auto r = shell.create_window(a); !r) return r;
    return shell.create_window(b);
  });
  ASSERT_TRUE(shell.run([&](RunEvent& ev) {
    if (ev.kind != RunEventKind::exit_requested) return;
    ++exit_requests;
    ev.prevent_exit = hold_exit && !ev.exit_code;
  }));
  WindowSpec dup;
  dup.label = "a";
  EXPECT_EQ(shell.create_window(dup).error().code, "window_label_taken");

  ASSERT_TRUE(shell.close("a"));
  EXPECT_TRUE(shell.has_window("a"));
  hold = false;
  ASSERT_TRUE(shell.close("a"));
  ASSERT_TRUE(shell.destroy("b"));  // no close event, last window: exit asked, held
  EXPECT_EQ(events, (std::vector<std::string>{"close a", "close a", "destroyed a", "destroyed b"}));
  EXPECT_EQ(exit_requests, 1);
  EXPECT_FALSE(shell.exited);
  EXPECT_EQ(shell.show("a").error().code, "window_not_found");

  shell.request_exit(3);  // an exit with a code passes this callback
  EXPECT_TRUE(shell.exited);
  EXPECT_EQ(shell.exit_code, 3);
}

TEST(FakeWindowShell, CallsAreAdmittedThenHandledAndAnsweredOnce) {
  FakeWindowShell shell;
  shell.set_command_admission([](const CommandCaller& c, std::string_view cmd) -> Result<void> {
    if (c.window_label == "main") return {};
    return fail("command_not_allowed", "Command " + std::string(cmd) + " not allowed by ACL");
  });
  shell.set_command_handler([&](CommandCall call) {
    if (call.name == "later") {
      shell.spawn([r = call.reply] {
        r.resolve("1");
        r.reject("second answer is dropped");
      });
      return true;
    }
    if (call.name == "drop") return true;  // never answered
    return false;
  });
  CommandCaller main{"main", "main", "http://127.0.0.1:1/", false};
  CommandCaller popup{"popup", "popup", "http://127.0.0.1:1/", false};
  EXPECT_EQ(shell.call(main, "later"), (std::pair<bool, std::string>{true, "1"}));
  EXPECT_EQ(shell.call(main, "drop"), (std::pair<bool, std::string>{false, "command dropped"}));
  EXPECT_EQ(shell.call(main, "nope"), (std::pair<bool, std::string>{false, "Command nope not found"}));
  EXPECT_EQ(shell.call(popup, "later"),
            (std::pair<bool, std::string>{false, "Command later not allowed by ACL"}));
}

}  // namespace
}  // namespace orv::shell
