// The children that the test support starts end with their test process
// however it ends: killed, with no destructor run. A child started from a
// thread that ends first still lives as long as the process.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/process_table.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"
#include "support/tls_fixture.hpp"
#include "support/x_server.hpp"

namespace orv {
namespace {

// Lets the test know the children are up, then waits to be killed.
[[noreturn]] void report_ready_and_hold(int ready_fd) {
  (void)!::write(ready_fd, "r", 1);
  for (;;) ::pause();
}

TEST(BoundChildren, EndWhenTheirTestProcessIsKilled) {
  struct Case {
    const char* name;
    const char* program;  // what the starter runs
    std::function<void(int)> start_and_hold;
  };
  const Case cases[] = {
      {"ChildProcess", "sleep",
       [](int ready) {
         auto child = test::ChildProcess::spawn({"sleep", "30"});
         report_ready_and_hold(ready);
       }},
      {"XServer", "Xvfb",
       [](int ready) {
         ::unsetenv("DISPLAY");
         test::XServer x;
         if (!x.ok()) ::_exit(3);
         report_ready_and_hold(ready);
       }},
      {"TlsFixture", "openssl",
       [](int ready) {
         auto tls = test::TlsFixture::start("bound.test");
         if (!tls) ::_exit(3);
         report_ready_and_hold(ready);
       }},
  };
  // The stand-in test process is killed, so nothing of it removes its
  // folders (the TLS fixture's holds a CA's private key): they are made here.
  test::TempDir scratch;
  test::ScopedEnv env;
  env.set("TMPDIR", scratch.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!test::program_available(c.program)) {
      if (const char* ci = std::getenv("CI"); ci && *ci) ADD_FAILURE() << c.program << " is not installed";
      continue;
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The stand-in for a test process: starts the child, then is killed.
    const pid_t test_process = test::fork_bound([&] {
      ::close(ready[0]);
      c.start_and_hold(ready[1]);
      return 0;
    });
    ASSERT_GT(test_process, 0);
    ::close(ready[1]);
    char byte = 0;
    const bool up = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // A child is listed under its program's name once its exec is done.
    auto children = test::descendants(test::process_table(), test_process);
    for (int i = 0; i < 500 && up && !(children.size() == 1 && children[0].name == c.program); ++i) {
      ::usleep(10'000);
      children = test::descendants(test::process_table(), test_process);
    }
    ::kill(test_process, SIGKILL);
    int status = 0;
    ::waitpid(test_process, &status, 0);
    ASSERT_TRUE(up) << "the child did not start";
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].name, c.program);
    EXPECT_TRUE(test::wait_process_ended(children[0].pid))
        << children[0].name << " (pid " << children[0].pid << ") outlived its test process";
  }
}

TEST(BoundChildren, OutliveTheThreadThatStartedThem) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  pid_t child = -1;
  pid_t thread_id = 0;
  std::thread starter([&] {
    thread_id = ::gettid();
    child = test::fork_bound([&] {
      // Bound by now: tells the thread so before it may end.
      (void)!::write(sv[1], "b", 1);
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      ::execlp("cat", "cat", static_cast<char*>(nullptr));
      return 127;
    });
    char bound = 0;
    if (child > 0) (void)!::read(sv[0], &bound, 1);
  });
  starter.join();
  ::close(sv[1]);
  ASSERT_GT(child, 0);
  // Once the thread is gone from the process, a signal for its end was sent.
  const auto task = "/proc/self/task/" + std::to_string(thread_id);
  for (int i = 0; i < 2000 && std::filesystem::exists(task); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(std::filesystem::exists(task));
  // The child still answers: it echoes what it is sent.
  ASSERT_EQ(::send(sv[0], "x", 1, MSG_NOSIGNAL), 1);
  char echoed = 0;
  EXPECT_EQ(::recv(sv[0], &echoed, 1, 0), 1) << "the child ended with the thread that started it";
  EXPECT_EQ(echoed, 'x');
  ::close(sv[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(BoundChildren, EndAtOnceWhenTheProcessThatForkedThemIsGone) {
  // As if the forking process had died before the child asked to be bound:
  // the recorded parent is no longer the child's parent.
  const pid_t gone = test::ended_process_id();
  const pid_t child = test::fork_bound([&] {
    test::bind_to_parent(gone);
    return 0;
  });
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == test::kBoundParentGone);
}

}  // namespace
}  // namespace orv
