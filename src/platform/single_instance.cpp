#include "platform/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <unistd.h>

#include "platform/environment.hpp"

namespace orv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[] = "ORVSI1";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::uint32_t kMaxArgs = 4096;
constexpr std::string_view kConfirm = "ok\n";
// Launches the running instance reads at once; later ones wait in the backlog.
constexpr std::size_t kMaxReading = 16;
// The pause before a later launch tries a listener again that did not
// confirm, and before the running instance accepts again after a failure.
constexpr auto kRetryPause = std::chrono::milliseconds(50);

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool trusted_dir(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool peer_is_self(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// Milliseconds from now to `deadline` for poll(), rounded up; 0 once passed.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until fd is ready for `events`; false once `deadline` passes or on error.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool write_all_socket(int fd, std::string_view data, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer shuts down its side; false when more than `limit`
// bytes come, on an error, or when `deadline` passes first.
bool read_all(int fd, std::string& out, std::size_t limit, Clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return false;
  }
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

std::string encode(const HandOver& h) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(h.args.size()));
  for (const std::string& a : h.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(h.cwd.size()));
  out += h.cwd;
  return out;
}

std::optional<HandOver> decode(std::string_view in) {
  std::size_t pos = 0;
  auto u32 = [&](std::uint32_t& v) {
    if (in.size() - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[pos++]);
    return true;
  };
  auto text = [&](std::string& s) {
    std::uint32_t n = 0;
    if (!u32(n) || in.size() - pos < n) return false;
    s.assign(in.substr(pos, n));
    pos += n;
    return true;
  };
  std::string_view magic(kMagic);
  if (!in.starts_with(magic)) return std::nullopt;
  pos = magic.size();
  HandOver h;
  std::uint32_t count = 0;
  if (!u32(count) || count > kMaxArgs) return std::nullopt;
  h.args.resize(count);
  for (std::string& a : h.args) {
    if (!text(a)) return std::nullopt;
  }
  if (!text(h.cwd) || pos != in.size()) return std::nullopt;
  return h;
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path) {
    return fail("single_instance_path_too_long", "socket path too long: " + s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

std::string duration_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// The claim of the socket path (removing a stale file, binding, listening)
// is made under an exclusive lock on "<socket>.lock", so that launches
// starting together make one primary between them and none removes the
// socket another has just made. The lock file exists only during a claim.
Result<UniqueFd> take_claim_lock(const std::string& path, Clock::time_point deadline) {
  for (;;) {
    UniqueFd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
    if (!fd.valid()) return fail("single_instance_socket", errno_text("open") + " " + path);
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0) return fail("single_instance_socket", errno_text("fstat") + " " + path);
    if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
      return fail("single_instance_foreign_socket", "refusing a lock file not owned by this user: " + path);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // The claim that held it before may have removed the file meanwhile.
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) return fd;
      continue;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return fail("single_instance_socket", errno_text("flock") + " " + path);
    if (Clock::now() >= deadline) {
      return fail("single_instance_socket", "another launch holds " + path + " too long");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void release_claim_lock(const std::string& path, UniqueFd& lock) {
  ::unlink(path.c_str());
  lock.reset();
}

using Deliver = std::function<bool(Result<HandOver>)>;

// One launch the running instance has taken: its hand-over so far, then what
// is left to send of the confirmation.
struct Launch {
  UniqueFd fd;
  std::string in;
  std::string out;
  Clock::time_point deadline;
};

// Sends what is left of the confirmation; true once it is sent or cannot be.
bool send_confirmation(Launch& l) {
  while (!l.out.empty()) {
    const ssize_t n = ::send(l.fd.get(), l.out.data(), l.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    l.out.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what has come of the hand-over. Once it is whole: gives it to
// `deliver` and confirms it when taken. True when the launch is done with
// (confirmed, refused, not taken, or gone), false while more is to come or to
// be sent.
bool read_hand_over(Launch& l, const Deliver& deliver) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(l.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {
      deliver(fail("single_instance_bad_message", "incomplete hand-over: " + errno_text("recv")));
      return true;
    }
    if (n == 0) break;
    l.in.append(buf, static_cast<std::size_t>(n));
    if (l.in.size() > kMaxMessage) {
      deliver(fail("single_instance_bad_message", "hand-over larger than 1 MiB"));
      return true;
    }
  }
  std::optional<HandOver> h = decode(l.in);
  if (!h) {
    deliver(fail("single_instance_bad_message", "malformed hand-over"));
    return true;
  }
  // One not taken (the instance is ending) is closed unconfirmed: the launch
  // tries again and takes the path over once this instance is gone.
  if (!deliver(std::move(*h))) return true;
  l.out = kConfirm;
  return send_confirmation(l);
}

// The running instance's thread: takes launches from `listener` until `wake`
// is written. Each launch is read without blocking and has until its own
// deadline to send its whole hand-over; at most kMaxReading are read at once.
void serve_launches(int listener, int wake, std::chrono::milliseconds hand_over_within,
                    const Deliver& deliver) {
  std::vector<Launch> launches;
  std::optional<Clock::time_point> accept_paused_until;
  std::vector<pollfd> fds;
  for (;;) {
    if (accept_paused_until && Clock::now() >= *accept_paused_until) accept_paused_until.reset();
    const bool accepting = launches.size() < kMaxReading && !accept_paused_until;
    fds.clear();
    fds.push_back({wake, POLLIN, 0});
    fds.push_back({accepting ? listener : -1, POLLIN, 0});
    std::optional<Clock::time_point> next = accept_paused_until;
    for (const Launch& l : launches) {
      fds.push_back({l.fd.get(), static_cast<short>(l.out.empty() ? POLLIN : POLLOUT), 0});
      next = next ? std::min(*next, l.deadline) : l.deadline;
    }
    const int r = ::poll(fds.data(), fds.size(), next ? ms_until(*next) : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      deliver(fail("single_instance_socket", errno_text("poll") + "; no longer taking launches"));
      return;
    }
    if (fds[0].revents != 0) return;

    const Clock::time_point now = Clock::now();
    std::vector<Launch> open;
    for (std::size_t i = 0; i < launches.size(); ++i) {
      Launch& l = launches[i];
      bool done = false;
      if (fds[i + 2].revents != 0) done = l.out.empty() ? read_hand_over(l, deliver) : send_confirmation(l);
      if (!done && now >= l.deadline) {
        if (l.out.empty()) deliver(fail("single_instance_bad_message", "incomplete hand-over"));
        done = true;
      }
      if (!done) open.push_back(std::move(l));
    }
    launches = std::move(open);

    if (!accepting || (fds[1].revents & POLLIN) == 0) continue;
    while (launches.size() < kMaxReading) {
      UniqueFd c{::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)};
      if (!c.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          deliver(fail("single_instance_socket", errno_text("accept")));
          accept_paused_until = Clock::now() + kRetryPause;  // out of descriptors or memory
        }
        break;
      }
      if (!peer_is_self(c.get())) {
        deliver(fail("single_instance_foreign_peer", "refused a launch of another user"));
        continue;
      }
      launches.push_back(Launch{std::move(c), {}, {}, Clock::now() + hand_over_within});
    }
  }
}

}  // namespace

std::string single_instance_socket_name(std::string_view identifier) {
  std::string out;
  for (char c : identifier) {
    if (c != '.' && c != '-') out.push_back(c);
  }
  return out + "_si.sock";
}

Result<std::filesystem::path> single_instance_dir() {
  if (auto x = env::get("XDG_RUNTIME_DIR"); x && x->starts_with('/') && trusted_dir(*x)) {
    return std::filesystem::path(*x);
  }
  std::filesystem::path dir = "/tmp/runtime-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("single_instance_untrusted_dir", errno_text("mkdir") + " " + dir.string());
  }
  if (!trusted_dir(dir)) {
    return fail("single_instance_untrusted_dir",
                "folder not owned by this user or open to others: " + dir.string());
  }
  return dir;
}

SingleInstance::SingleInstance(Role role, int fd, std::filesystem::path path, ino_t inode,
                               SingleInstanceLimits limits)
    : role_(role), fd_(fd), path_(std::move(path)), inode_(inode), limits_(limits) {}

SingleInstance::~SingleInstance() {
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    server_.join();
  }
  fd_.reset();
  if (role_ != Role::primary) return;
  // Remove the socket file only while it is still the one this instance made,
  // under the claim lock so that a launch taking the path over meanwhile keeps
  // its own. Without the lock the file stays, and a later launch takes it
  // over as stale.
  const std::string lock_path = path_.native() + ".lock";
  auto lock = take_claim_lock(lock_path, Clock::now() + std::chrono::seconds(1));
  if (!lock) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_uid == ::geteuid()) {
    ::unlink(path_.c_str());
  }
  release_claim_lock(lock_path, *lock);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::filesystem::path& socket_path, const HandOver& mine, SingleInstanceLimits limits) {
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  const std::string message = encode(mine);
  const std::string lock_path = socket_path.native() + ".lock";
  const std::string new_path = socket_path.native() + ".new";
  auto new_addr = address_of(new_path);
  if (!new_addr) return std::unexpected(new_addr.error());
  const Clock::time_point deadline = Clock::now() + limits.confirm_within;
  auto look_again = [&]() -> Result<void> {
    if (Clock::now() >= deadline) {
      return fail("single_instance_socket", "could not bind or reach " + socket_path.string());
    }
    return {};
  };
  for (;;) {
    struct stat seen {};
    const bool exists = ::lstat(socket_path.c_str(), &seen) == 0;
    if (exists && (!S_ISSOCK(seen.st_mode) || seen.st_uid != ::geteuid())) {
      return fail("single_instance_foreign_socket",
                  "refusing a socket path not owned by this user: " + socket_path.string());
    }
    if (exists) {
      UniqueFd c{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
      if (!c.valid()) return fail("single_instance_socket", errno_text("socket"));
      const int rc = ::connect(c.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
      const int err = rc == 0 ? 0 : errno;
      if (err == EINTR) continue;
      std::string why;
      if (rc == 0) {
        if (!peer_is_self(c.get())) {
          return fail("single_instance_foreign_peer", "the listening instance is another user's");
        }
        std::string ack;
        if (write_all_socket(c.get(), message, deadline) && ::shutdown(c.get(), SHUT_WR) == 0 &&
            read_all(c.get(), ack, 16, deadline) && ack == kConfirm) {
          return std::unique_ptr<SingleInstance>(
              new SingleInstance(Role::secondary, -1, socket_path, 0, limits));
        }
        why = "the running instance did not confirm this launch";
      } else if (err == EAGAIN) {
        why = "the running instance takes no launch (its queue is full)";
      } else if (err != ECONNREFUSED && err != ENOENT) {
        errno = err;
        return fail("single_instance_socket", errno_text("connect"));
      }
      if (!why.empty()) {
        // A live instance holds the socket: this launch never becomes one of
        // its own. It tries again (that instance may be ending) until the
        // deadline.
        if (Clock::now() >= deadline) {
          return fail("single_instance_unconfirmed", why + " within " + duration_text(limits.confirm_within));
        }
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
    }
    // Nobody listens: claim the path, unless it changed since it was looked
    // at (another launch claimed it).
    auto lock = take_claim_lock(lock_path, deadline);
    if (!lock) return std::unexpected(lock.error());
    struct stat now {};
    const bool still = ::lstat(socket_path.c_str(), &now) == 0;
    if (still != exists || (still && (now.st_ino != seen.st_ino || now.st_dev != seen.st_dev))) {
      release_claim_lock(lock_path, *lock);
      if (auto more = look_again(); !more) return std::unexpected(more.error());
      continue;
    }
    // The socket listens under a name of its own before it takes the path
    // (replacing a file left by an instance that ended), so that the path
    // never names a socket nobody listens on yet: a launch looking then would
    // take it for stale.
    UniqueFd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    Result<void> claimed;
    if (!s.valid()) claimed = fail("single_instance_socket", errno_text("socket"));
    ::unlink(new_path.c_str());  // left by a claim that was killed
    if (claimed && ::bind(s.get(), reinterpret_cast<const sockaddr*>(&*new_addr), sizeof *new_addr) != 0) {
      claimed = fail("single_instance_socket", errno_text("bind"));
    }
    if (claimed) {
      ::chmod(new_path.c_str(), 0600);
      if (::listen(s.get(), 16) != 0) claimed = fail("single_instance_socket", errno_text("listen"));
    }
    if (claimed && ::rename(new_path.c_str(), socket_path.c_str()) != 0) {
      claimed = fail("single_instance_socket", errno_text("rename"));
    }
    if (!claimed) ::unlink(new_path.c_str());
    struct stat made {};
    if (claimed) ::lstat(socket_path.c_str(), &made);
    release_claim_lock(lock_path, *lock);
    if (!claimed) return std::unexpected(claimed.error());
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(Role::primary, s.release(), socket_path, made.st_ino, limits));
  }
}

Result<void> SingleInstance::serve(std::function<bool(Result<HandOver>)> deliver) {
  if (role_ != Role::primary) return {};
  if (server_.joinable()) return fail("single_instance_socket", "already taking launches");
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_.valid()) return fail("single_instance_socket", errno_text("eventfd"));
  try {
    server_ = std::thread([listener = fd_.get(), wake = wake_.get(), within = limits_.hand_over_within,
                           deliver = std::move(deliver)] {
      pthread_setname_np(pthread_self(), "single-instance");
      serve_launches(listener, wake, within, deliver);
    });
  } catch (const std::system_error& e) {
    wake_.reset();
    return fail("single_instance_socket", std::string("no thread to take launches: ") + e.what());
  }
  return {};
}

}  // namespace orv

#include "platform/window_shell.hpp"

namespace orv {

Result<bool> install_single_instance(shell::WindowShell& shell,
                                     const std::filesystem::path& socket_path,
                                     const HandOver& mine,
                                     std::function<void(const HandOver&)> on_second,
                                     SingleInstanceLimits limits) {
  auto acquired = SingleInstance::acquire(socket_path, mine, limits);
  if (!acquired) return std::unexpected(acquired.error());
  if ((*acquired)->role() == SingleInstance::Role::secondary) return false;
  if (auto served = serve_single_instance(shell, std::move(*acquired), std::move(on_second)); !served) {
    return std::unexpected(served.error());
  }
  return true;
}

Result<void> serve_single_instance(shell::WindowShell& shell, std::shared_ptr<SingleInstance> primary,
                                   std::function<void(const HandOver&)> on_second) {
  // Only a confirmed hand-over reaches the main thread; a refused launch is
  // dropped and taking launches goes on.
  auto served = primary->serve([port = shell.main_thread_port(), on_second = std::move(on_second)](
                                   Result<HandOver> got) {
    if (!got) return false;
    // Refused once the event loop has ended: that launch is not confirmed.
    return port->submit([on_second, second = std::move(*got)] {
      if (on_second) on_second(second);
    });
  });
  if (!served) return std::unexpected(served.error());
  shell.manage(std::move(primary));
  return {};
}

}  // namespace orv
