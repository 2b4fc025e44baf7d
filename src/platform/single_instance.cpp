#include "platform/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/environment.hpp"

namespace orv {
namespace {

constexpr char kMagic[] = "ORVSI1";
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::uint32_t kMaxArgs = 4096;
constexpr int kIoTimeoutMs = 2000;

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

using SteadyClock = std::chrono::steady_clock;

// Waits until fd is ready for `events`, at most kIoTimeoutMs and not past
// `deadline`; false on time-out or error.
bool wait_fd(int fd, short events, SteadyClock::time_point deadline = SteadyClock::time_point::max()) {
  pollfd p{fd, events, 0};
  for (;;) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(kIoTimeoutMs, left)));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (events | POLLHUP)) != 0;
  }
}

bool write_all_socket(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (!wait_fd(fd, POLLOUT)) return false;
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer shuts down its side or `limit` bytes have come, all
// within kIoTimeoutMs: a launch writes its hand-over at once, and the running
// instance reads it on its event loop, which a peer writing slowly must not hold.
bool read_all(int fd, std::string& out, std::size_t limit) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kIoTimeoutMs);
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

SingleInstance::SingleInstance(Role role, int fd, std::filesystem::path path, ino_t inode)
    : role_(role), fd_(fd), path_(std::move(path)), inode_(inode) {}

SingleInstance::~SingleInstance() {
  fd_.reset();
  if (role_ == Role::primary) {
    // Remove the socket file only while it is still the one this instance made.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_ && st.st_uid == ::geteuid()) {
      ::unlink(path_.c_str());
    }
  }
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::filesystem::path& socket_path, const HandOver& mine) {
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    bool exists = ::lstat(socket_path.c_str(), &st) == 0;
    if (exists && (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())) {
      return fail("single_instance_foreign_socket",
                  "refusing a socket path not owned by this user: " + socket_path.string());
    }
    if (exists) {
      UniqueFd c{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
      if (!c.valid()) return fail("single_instance_socket", errno_text("socket"));
      if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
        if (!peer_is_self(c.get())) {
          return fail("single_instance_foreign_peer", "the listening instance is another user's");
        }
        if (!write_all_socket(c.get(), encode(mine)) || ::shutdown(c.get(), SHUT_WR) != 0) {
          return fail("single_instance_handover", errno_text("hand-over"));
        }
        std::string ack;
        if (!read_all(c.get(), ack, 16) || ack != "ok\n") {
          return fail("single_instance_handover", "the running instance did not confirm");
        }
        return std::unique_ptr<SingleInstance>(
            new SingleInstance(Role::secondary, -1, socket_path, 0));
      }
      if (errno != ECONNREFUSED && errno != ENOENT) {
        return fail("single_instance_socket", errno_text("connect"));
      }
      // Nobody listens: a file left by an instance that ended.
      if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
        return fail("single_instance_socket", errno_text("unlink"));
      }
    }
    UniqueFd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!s.valid()) return fail("single_instance_socket", errno_text("socket"));
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      if (errno == EADDRINUSE) continue;  // another launch won the race: talk to it
      return fail("single_instance_socket", errno_text("bind"));
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(s.get(), 16) != 0) return fail("single_instance_socket", errno_text("listen"));
    struct stat mine_st {};
    ::lstat(socket_path.c_str(), &mine_st);
    return std::unique_ptr<SingleInstance>(
        new SingleInstance(Role::primary, s.release(), socket_path, mine_st.st_ino));
  }
  return fail("single_instance_socket", "could not bind or reach " + socket_path.string());
}

Result<std::optional<HandOver>> SingleInstance::accept_one() {
  if (role_ != Role::primary) return std::optional<HandOver>();
  UniqueFd c{::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
  if (!c.valid()) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<HandOver>();
    return fail("single_instance_socket", errno_text("accept"));
  }
  if (!peer_is_self(c.get())) {
    return fail("single_instance_foreign_peer", "refused a launch of another user");
  }
  std::string msg;
  if (!read_all(c.get(), msg, kMaxMessage)) {
    return fail("single_instance_bad_message", "incomplete hand-over");
  }
  std::optional<HandOver> h = decode(msg);
  if (!h) return fail("single_instance_bad_message", "malformed hand-over");
  write_all_socket(c.get(), "ok\n");
  return h;
}

}  // namespace orv

#include "platform/window_shell.hpp"

namespace orv {

Result<bool> install_single_instance(shell::WindowShell& shell,
                                     const std::filesystem::path& socket_path,
                                     const HandOver& mine,
                                     std::function<void(const HandOver&)> on_second) {
  auto acquired = SingleInstance::acquire(socket_path, mine);
  if (!acquired) return std::unexpected(acquired.error());
  if ((*acquired)->role() == SingleInstance::Role::secondary) return false;
  std::shared_ptr<SingleInstance> instance = std::move(*acquired);
  shell.manage(instance);
  std::weak_ptr<SingleInstance> weak = instance;
  shell.watch_readable(instance->fd(), [weak, on_second = std::move(on_second)] {
    auto self = weak.lock();
    if (!self) return;
    // Drain every waiting launch; a refused peer is dropped and listening goes on.
    for (int i = 0; i < 16; ++i) {
      auto got = self->accept_one();
      if (got && !*got) return;
      if (got && on_second) on_second(**got);
    }
  });
  return true;
}

}  // namespace orv
