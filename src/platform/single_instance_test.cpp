#include "platform/single_instance.hpp"

#include "platform/fake_window_shell.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orv {
namespace {

struct Dir {
  std::filesystem::path path;
  Dir() {
    char tmpl[] = "/tmp/orv-si-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// Waits (without a deadline the test asserts on) for the next hand-over.
Result<std::optional<HandOver>> next_handover(SingleInstance& primary) {
  for (int i = 0; i < 100; ++i) {
    pollfd p{primary.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return primary.accept_one();
  }
  return std::optional<HandOver>();
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  Dir dir;
  auto sock = dir.path / single_instance_socket_name("com.example.app");
  auto primary = SingleInstance::acquire(sock, HandOver{{"first"}, "/"});
  ASSERT_TRUE(primary) << primary.error().message;
  ASSERT_EQ((*primary)->role(), SingleInstance::Role::primary);
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const HandOver second{{"--open", "a b", ""}, "/work/here"};
  const pid_t pid = test::fork_bound([&] {
    auto r = SingleInstance::acquire(sock, second);
    return r && (*r)->role() == SingleInstance::Role::secondary ? 0 : 1;
  });
  auto got = next_handover(**primary);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, second);
  EXPECT_EQ(wait_child(pid), 0);

  // Nothing else waits.
  auto none = (*primary)->accept_one();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The primary removes its socket; the next launch becomes primary itself.
  primary->reset();
  EXPECT_FALSE(std::filesystem::exists(sock));
  auto again = SingleInstance::acquire(sock, second);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->role(), SingleInstance::Role::primary);
}

TEST(SingleInstance, StaleSocketIsTakenOverAndForeignFilesAreRefused) {
  Dir dir;
  auto sock = dir.path / "x_si.sock";
  {
    // A socket file whose listener has gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  {
    auto r = SingleInstance::acquire(sock, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)->role(), SingleInstance::Role::primary);
  }
  // A regular file at the path is not ours to remove.
  { std::FILE* f = std::fopen(sock.c_str(), "w"); std::fclose(f); }
  auto r = SingleInstance::acquire(sock, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "single_instance_foreign_socket");
  EXPECT_TRUE(std::filesystem::exists(sock));
  std::filesystem::remove(sock);

  if (::geteuid() != 0) return;
  // A socket of another user.
  auto other = SingleInstance::acquire(sock, {});
  ASSERT_TRUE(other);
  ASSERT_EQ(::chown(sock.c_str(), 65534, 65534), 0);
  auto refused = SingleInstance::acquire(sock, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "single_instance_foreign_socket");
}

TEST(SingleInstance, PeersOfAnotherUserAreRefusedOnBothSides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Dir dir;
  ::chmod(dir.path.c_str(), 0755);
  auto sock = dir.path / "y_si.sock";
  auto primary = SingleInstance::acquire(sock, {});
  ASSERT_TRUE(primary);
  ::chmod(sock.c_str(), 0666);  // let the other user reach the listener at all
  const pid_t parent = ::getpid();
  const pid_t pid = test::fork_bound([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    test::bind_to_parent(parent);  // a change of user clears the parent-death signal
    // The path's owner differs from this user: refused before connecting.
    auto r = SingleInstance::acquire(sock, HandOver{{"x"}, "/"});
    if (r || r.error().code != "single_instance_foreign_socket") return 1;
    // Connect by hand: the listener must refuse an unknown user's hand-over.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    (void)::send(fd, "ORVSI1\0\0\0\0\0\0\0\0", 14, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n <= 0 ? 0 : 4;  // closed (or reset) without an acknowledgement
  });
  auto got = next_handover(**primary);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "single_instance_foreign_peer");
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(SingleInstance, MalformedHandOverIsRefusedAndListeningGoesOn) {
  Dir dir;
  auto sock = dir.path / "z_si.sock";
  auto primary = SingleInstance::acquire(sock, {});
  ASSERT_TRUE(primary);
  for (std::string junk : {std::string("hello"), std::string("ORVSI1\0\0\0\x05", 10),
                           std::string("ORVSI1\xff\xff\xff\xff", 10)}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    auto got = next_handover(**primary);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "single_instance_bad_message");
    ::close(fd);
  }
  const pid_t pid = test::fork_bound([&] {
    auto r = SingleInstance::acquire(sock, HandOver{{"ok"}, "/"});
    return r && (*r)->role() == SingleInstance::Role::secondary ? 0 : 1;
  });
  auto got = next_handover(**primary);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->args, std::vector<std::string>{"ok"});
  EXPECT_EQ(wait_child(pid), 0);
}

// A peer that writes a well-formed hand-over one byte every 300 ms (each byte
// well within the wait for one read): the running instance, which reads it on
// its event loop, gives up at its overall limit instead of following it.
TEST(SingleInstance, SlowHandOverIsRefusedAtTheOverallLimit) {
  Dir dir;
  auto sock = dir.path / "z_si.sock";
  auto primary = SingleInstance::acquire(sock, {});
  ASSERT_TRUE(primary);
  const std::string message("ORVSI1\0\0\0\x01\0\0\0\x02ok\0\0\0\x01/", 21);
  const pid_t pid = test::fork_bound([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    for (char c : message) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return 0;  // the instance gave up
      ::usleep(300'000);
    }
    ::shutdown(fd, SHUT_WR);
    return 0;
  });
  auto got = next_handover(**primary);
  ASSERT_FALSE(got) << "the slow hand-over was taken";
  EXPECT_EQ(got.error().code, "single_instance_bad_message");
  ::kill(pid, SIGKILL);
  wait_child(pid);
}

TEST(SingleInstance, InstalledOnAShellTheFirstLaunchHearsTheSecond) {
  Dir dir;
  auto sock = dir.path / "app_si.sock";
  shell::FakeWindowShell first;
  std::vector<HandOver> heard;
  auto installed = install_single_instance(first, sock, HandOver{{"one"}, "/"},
                                           [&](const HandOver& h) { heard.push_back(h); });
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(*installed);
  ASSERT_NE(first.state<SingleInstance>(), nullptr);
  ASSERT_EQ(first.watches.size(), 1u);

  const pid_t pid = test::fork_bound([&] {
    shell::FakeWindowShell second;
    auto r = install_single_instance(second, sock, HandOver{{"two", "--focus"}, "/home"},
                                     [](const HandOver&) {});
    // The second launch hands over and is told to end; it installs nothing.
    return r && !*r && second.watches.empty() ? 0 : 1;
  });
  int fd = first.state<SingleInstance>()->fd();
  pollfd p{fd, POLLIN, 0};
  for (int i = 0; i < 100 && ::poll(&p, 1, 100) == 0; ++i) {
  }
  first.watches.begin()->second();  // what the shell's loop does when the socket is readable
  EXPECT_EQ(wait_child(pid), 0);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (HandOver{{"two", "--focus"}, "/home"}));
}

TEST(SingleInstance, FolderIsTheUsersRuntimeFolderOrAPrivateOneUnderTmp) {
  Dir good;
  ::chmod(good.path.c_str(), 0700);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", good.path.c_str(), 1);
  auto d = single_instance_dir();
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, good.path);

  std::filesystem::path fallback = "/tmp/runtime-" + std::to_string(::geteuid());
  Dir open;
  ::chmod(open.path.c_str(), 0777);
  for (const char* bad : {open.path.c_str(), "relative/dir", "/nonexistent-orv"}) {
    ::setenv("XDG_RUNTIME_DIR", bad, 1);
    auto f = single_instance_dir();
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(*f, fallback) << bad;
    struct stat st {};
    ASSERT_EQ(::lstat(f->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 022, 0u);
  }
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace orv
