#include "platform/process_launch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"
#include "support/test_paths.hpp"

namespace orv::proc {
namespace {

TEST(ProcessLaunch, ExitStatusesAndStartFailures) {
  struct Case {
    std::vector<std::string> argv;
    bool started;
    bool success;
    std::string description;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 0"}, true, true, "exit status: 0"},
      {{"sh", "-c", "exit 3"}, true, false, "exit status: 3"},
      {{"/bin/sh", "-c", "kill -9 $$"}, true, false, "signal: 9"},
      {{"/nonexistent/program"}, false, false, ""},
      {{}, false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = run_and_wait(LaunchSpec{c.argv, {}, false});
    ASSERT_EQ(r.has_value(), c.started) << (c.argv.empty() ? "" : c.argv.back());
    if (!r) {
      EXPECT_EQ(r.error().code, "spawn_failed");
      continue;
    }
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->description, c.description);
  }
}

// Output is appended to the chosen file, standard input is empty, and a
// descriptor of ours without close-on-exec does not reach the child.
TEST(ProcessLaunch, OutputAppendsAndDescriptorsStayHome) {
  test::TempDir dir;
  const auto log = dir.path() / "out.log";
  ASSERT_TRUE(write_new_private_file(log, "before\n", false));
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaked, 3);
  const std::string script = "echo out; echo err >&2; cat; if [ -e /proc/self/fd/" + std::to_string(leaked) +
                             " ]; then echo leaked; fi; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader";
  auto r = run_and_wait(LaunchSpec{{"/bin/bash", "-c", script}, log, true});
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success);
  auto text = read_file(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "before\nout\nerr\nleader\n");
}

}  // namespace
}  // namespace orv::proc
