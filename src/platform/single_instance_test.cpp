#include "platform/single_instance.hpp"

#include "platform/fake_window_shell.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace orv {
namespace {

using namespace std::chrono_literals;

struct Dir {
  std::filesystem::path path;
  Dir() {
    char tmpl[] = "/tmp/orv-si-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
};

// What a primary takes, in order: hand-overs and refusals.
class Taken {
 public:
  explicit Taken(SingleInstance& primary) : state_(std::make_shared<State>()) {
    auto served = primary.serve([state = state_](Result<HandOver> got) {
      std::lock_guard lock(state->mu);
      state->got.push_back(std::move(got));
      state->cv.notify_all();
      return true;
    });
    EXPECT_TRUE(served) << served.error().message;
  }
  // The next one; the error "nothing_taken" when none comes within 10 s.
  Result<HandOver> next() {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, 10s, [&] { return !state_->got.empty(); })) {
      return fail("nothing_taken", "no launch was taken");
    }
    Result<HandOver> got = std::move(state_->got.front());
    state_->got.pop_front();
    return got;
  }
  bool empty() const {
    std::lock_guard lock(state_->mu);
    return state_->got.empty();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Result<HandOver>> got;
  };
  std::shared_ptr<State> state_;  // shared with the primary's thread
};

// A second launch in a child process: ends with 0 once it has handed `mine`
// over as a secondary, 1 otherwise.
pid_t launch_in_child(const std::filesystem::path& sock, const HandOver& mine) {
  return test::fork_bound([&] {
    auto r = SingleInstance::acquire(sock, mine);
    return r && (*r)->role() == SingleInstance::Role::secondary ? 0 : 1;
  });
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_un unix_address(const std::filesystem::path& sock) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// A blocking client connection to `sock`; -1 when it cannot connect.
int connect_to(const std::filesystem::path& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(sock);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener on `sock` that this test drives by hand.
UniqueFd listen_on(const std::filesystem::path& sock, int backlog) {
  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_un addr = unix_address(sock);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  return fd;
}

// True once the peer has closed `fd` (waits up to 10 s).
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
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
  Taken taken(**primary);

  const HandOver second{{"--open", "a b", ""}, "/work/here"};
  const pid_t pid = launch_in_child(sock, second);
  auto got = taken.next();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, second);
  EXPECT_EQ(wait_child(pid), 0);
  EXPECT_TRUE(taken.empty()) << "one launch, one hand-over";

  // The primary removes its socket; the next launch becomes primary itself.
  primary->reset();
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "nothing of the claim is left";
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
    sockaddr_un addr = unix_address(sock);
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
  Taken taken(**primary);
  ::chmod(sock.c_str(), 0666);  // let the other user reach the listener at all
  const pid_t parent = ::getpid();
  const pid_t pid = test::fork_bound([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    test::bind_to_parent(parent);  // a change of user clears the parent-death signal
    // The path's owner differs from this user: refused before connecting.
    auto r = SingleInstance::acquire(sock, HandOver{{"x"}, "/"});
    if (r || r.error().code != "single_instance_foreign_socket") return 1;
    // Connect by hand: the listener must refuse an unknown user's hand-over.
    int fd = connect_to(sock);
    if (fd < 0) return 3;
    (void)::send(fd, "ORVSI1\0\0\0\0\0\0\0\0", 14, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n <= 0 ? 0 : 4;  // closed (or reset) without an acknowledgement
  });
  auto got = taken.next();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, "single_instance_foreign_peer");
  EXPECT_EQ(wait_child(pid), 0);
}

TEST(SingleInstance, MalformedHandOverIsRefusedAndListeningGoesOn) {
  Dir dir;
  auto sock = dir.path / "z_si.sock";
  auto primary = SingleInstance::acquire(sock, {});
  ASSERT_TRUE(primary);
  Taken taken(**primary);
  for (std::string junk : {std::string("hello"), std::string("ORVSI1\0\0\0\x05", 10),
                           std::string("ORVSI1\xff\xff\xff\xff", 10)}) {
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ::shutdown(fd, SHUT_WR);
    auto got = taken.next();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "single_instance_bad_message");
    EXPECT_TRUE(closed_by_peer(fd));
    ::close(fd);
  }
  const pid_t pid = launch_in_child(sock, HandOver{{"ok"}, "/"});
  auto got = taken.next();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->args, std::vector<std::string>{"ok"});
  EXPECT_EQ(wait_child(pid), 0);
}

// A client that does not bring its whole hand-over within the primary's limit
// (silent, dribbling, or sending too much) is dropped with a refusal; the
// primary goes on taking launches.
TEST(SingleInstance, AHandOverThatDoesNotComeWithinItsLimitIsDropped) {
  struct Case {
    const char* what;
    std::function<void(int fd, const std::atomic<bool>& stop)> send;
    const char* refusal;
  };
  const Case cases[] = {
      {"never sends", [](int, const std::atomic<bool>&) {}, "incomplete hand-over"},
      {"a byte every 50 ms, never done",
       [](int fd, const std::atomic<bool>& stop) {
         for (int i = 0; i < 400 && !stop; ++i) {
           if (::send(fd, "O", 1, MSG_NOSIGNAL) != 1) return;
           std::this_thread::sleep_for(50ms);
         }
       },
       "incomplete hand-over"},
      {"more than 1 MiB",
       [](int fd, const std::atomic<bool>&) {
         const std::string chunk(64 << 10, 'x');
         for (int i = 0; i < 17; ++i) {
           if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
         }
         ::shutdown(fd, SHUT_WR);
       },
       "hand-over larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dir dir;
    auto sock = dir.path / "slow_si.sock";
    auto primary = SingleInstance::acquire(sock, {}, SingleInstanceLimits{10'000ms, 300ms});
    ASSERT_TRUE(primary);
    Taken taken(**primary);
    const int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread client([&] { c.send(fd, stop); });
    auto got = taken.next();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "single_instance_bad_message");
    EXPECT_EQ(got.error().message, c.refusal);
    EXPECT_TRUE(closed_by_peer(fd));
    stop = true;
    client.join();
    ::close(fd);

    const pid_t pid = launch_in_child(sock, HandOver{{"after"}, "/"});
    auto after = taken.next();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->args, std::vector<std::string>{"after"});
    EXPECT_EQ(wait_child(pid), 0);
  }
}

// An instance that no longer takes launches (its event loop has ended) does
// not confirm one: the launch tries again and, once that instance is gone,
// becomes the primary itself instead of ending with nothing running.
TEST(SingleInstance, ALaunchTheEndingInstanceDoesNotTakeBecomesThePrimary) {
  Dir dir;
  auto sock = dir.path / "ending_si.sock";
  std::promise<void> offered;
  std::atomic<bool> once{false};
  auto primary = SingleInstance::acquire(sock, {});
  ASSERT_TRUE(primary);
  auto served = (*primary)->serve([&](Result<HandOver> got) {
    if (got && !once.exchange(true)) offered.set_value();
    return false;
  });
  ASSERT_TRUE(served) << served.error().message;
  const pid_t pid = test::fork_bound([&] {
    auto r = SingleInstance::acquire(sock, HandOver{{"late"}, "/"});
    if (!r) return 1;
    return (*r)->role() == SingleInstance::Role::primary ? 0 : 2;
  });
  const bool reached = offered.get_future().wait_for(10s) == std::future_status::ready;
  primary->reset();  // the instance ends
  EXPECT_TRUE(reached) << "the launch never reached the instance";
  EXPECT_EQ(wait_child(pid), 0) << "2: it was confirmed by an instance that did not take it";
}

// A live listener that does not confirm: the launch is refused as
// unconfirmed after its limit, and never takes the socket over.
TEST(SingleInstance, ALaunchALiveListenerDoesNotConfirmIsRefused) {
  enum class Listener { never_accepts, queue_full, accepts_and_stays_silent, closes_without_confirming };
  struct Case {
    const char* what;
    Listener kind;
  };
  const Case cases[] = {
      {"takes the connection into its queue and never accepts", Listener::never_accepts},
      {"has a full queue", Listener::queue_full},
      {"accepts and never answers", Listener::accepts_and_stays_silent},
      {"reads the hand-over and closes without confirming", Listener::closes_without_confirming},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Dir dir;
    auto sock = dir.path / "held_si.sock";
    UniqueFd listener = listen_on(sock, c.kind == Listener::queue_full ? 0 : 4);
    std::vector<UniqueFd> queued;
    if (c.kind == Listener::queue_full) {
      for (int i = 0; i < 8; ++i) {
        UniqueFd q{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        sockaddr_un addr = unix_address(sock);
        if (::connect(q.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        queued.push_back(std::move(q));
      }
    }
    std::atomic<bool> stop{false};
    std::thread server;
    if (c.kind == Listener::accepts_and_stays_silent || c.kind == Listener::closes_without_confirming) {
      server = std::thread([&] {
        std::vector<UniqueFd> held;
        while (!stop) {
          pollfd p{listener.get(), POLLIN, 0};
          if (::poll(&p, 1, 20) <= 0) continue;
          UniqueFd conn{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
          if (c.kind == Listener::closes_without_confirming) {
            char buf[256];
            while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {
            }
          } else {
            held.push_back(std::move(conn));
          }
        }
      });
    }
    struct stat before {};
    ASSERT_EQ(::lstat(sock.c_str(), &before), 0);
    auto r = SingleInstance::acquire(sock, HandOver{{"late"}, "/"}, SingleInstanceLimits{400ms, 5'000ms});
    stop = true;
    if (server.joinable()) server.join();
    ASSERT_FALSE(r) << "the launch became " << ((*r)->role() == SingleInstance::Role::primary ? "primary" : "secondary");
    EXPECT_EQ(r.error().code, "single_instance_unconfirmed");
    EXPECT_NE(r.error().message.find("within 400 ms"), std::string::npos) << r.error().message;
    struct stat after {};
    ASSERT_EQ(::lstat(sock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the socket was taken over";
  }
}

// Launches started at the same moment on a free path: exactly one becomes
// the primary, and every other one hands over to it.
TEST(SingleInstance, SimultaneousLaunchesMakeExactlyOnePrimary) {
  constexpr int kLaunches = 12;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Dir dir;
    auto sock = dir.path / "race_si.sock";
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kLaunches; ++i) {
      pids.push_back(test::fork_bound([&] {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 0) return 3;  // released when the pipe closes
        auto r = SingleInstance::acquire(sock, HandOver{{"race"}, "/"});
        if (!r) return 2;
        if ((*r)->role() == SingleInstance::Role::secondary) return 0;
        // The primary takes the others' hand-overs, then ends.
        Taken taken(**r);
        for (int n = 0; n < kLaunches - 1; ++n) {
          if (!taken.next()) return 4;
        }
        return 1;
      }));
    }
    ::close(go[0]);
    ::close(go[1]);
    int primaries = 0, secondaries = 0;
    for (pid_t pid : pids) {
      const int status = wait_child(pid);
      primaries += status == 1;
      secondaries += status == 0;
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(secondaries, kLaunches - 1);
  }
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

  const pid_t pid = test::fork_bound([&] {
    shell::FakeWindowShell second;
    auto r = install_single_instance(second, sock, HandOver{{"two", "--focus"}, "/home"},
                                     [](const HandOver&) {});
    // The second launch hands over and is told to end; it keeps nothing.
    return r && !*r && second.state<SingleInstance>() == nullptr ? 0 : 1;
  });
  EXPECT_EQ(wait_child(pid), 0);
  // The hand-over comes as a job for the main thread.
  for (int i = 0; i < 1000 && heard.empty(); ++i) {
    first.drain();
    if (heard.empty()) std::this_thread::sleep_for(10ms);
  }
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
