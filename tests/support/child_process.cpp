/*
 * Starts, watches and ends child processes for tests, and probes ports, programs and process ids.
 * Forks go through fork_bound_call(): the main thread forks directly, while another thread queues
 * a ForkOrder for one long-lived thread and waits for the pid. fork_here() ties the child to its
 * parent before the body runs. A ChildProcess owns one pid, which running() or stop() reaps; a
 * pid_ of -1 means there is nothing left to signal or reap.
 */
#include "support/child_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/unique_fd.hpp"
#include "support/loopback_http.hpp"
#include "support/process_table.hpp"

namespace orv::test {
namespace {

// One fork to make: what the child runs and the signal mask it starts with.
struct ForkOrder {
  int (*run)(void*) = nullptr;
  void* body = nullptr;
  // Taken on the asking thread, since a child forked by the queue's thread would inherit that
  // thread's mask instead.
  sigset_t mask{};
  pid_t pid = -1;
  // Separate from pid, because a failed fork also leaves pid at -1. Read and written under the
  // queue's mutex once the order is queued.
  bool done = false;
};

pid_t fork_here(const ForkOrder& order) {
  // Read before the fork: a child that asked later could already see the process that adopted it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // Binding comes before the body so that no body runs unbound. _exit then skips the parent's exit
  // handlers and leaves its copied stdio buffers unflushed.
  if (pid == 0) {
    bind_to_parent(parent);
    ::pthread_sigmask(SIG_SETMASK, &order.mask, nullptr);
    ::_exit(order.run(order.body));
  }
  return pid;
}

// The thread that forks for the other threads: it lives until the process
// ends, so their children are not killed when the asking thread ends. The
// thread holds the queue too, so static destruction leaves it valid.
struct ForkQueue {
  std::mutex mutex;
  std::condition_variable changed;
  // Points at orders on the stacks of the asking threads; they stay valid because each asker waits
  // until its order is done.
  std::deque<ForkOrder*> orders;
};

std::shared_ptr<ForkQueue> fork_queue() {
  static const std::shared_ptr<ForkQueue> queue = [] {
    auto q = std::make_shared<ForkQueue>();
    std::thread([q] {
      std::unique_lock lock(q->mutex);
      for (;;) {
        q->changed.wait(lock, [&] { return !q->orders.empty(); });
        ForkOrder* order = q->orders.front();
        q->orders.pop_front();
        order->pid = fork_here(*order);
        order->done = true;
        // One condition serves the worker and all askers, so waking a single waiter could pick one
        // whose order is not done.
        q->changed.notify_all();
      }
    }).detach();
    return q;
  }();
  return queue;
}

}  // namespace

void bind_to_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended between fork and prctl: then nothing would come.
  if (::getppid() != parent) ::_exit(kBoundParentGone);
}

pid_t fork_bound_call(int (*run)(void*), void* body) {
  ForkOrder order;
  order.run = run;
  order.body = body;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &order.mask);
  // On Linux the main thread's id equals the process id. Its children can be forked here, as the
  // parent-death signal is tied to the forking thread.
  if (::gettid() == ::getpid()) return fork_here(order);
  const std::shared_ptr<ForkQueue> q = fork_queue();
  std::unique_lock lock(q->mutex);
  q->orders.push_back(&order);
  q->changed.notify_all();
  q->changed.wait(lock, [&] { return order.done; });
  return order.pid;
}

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const std::filesystem::path& log_file) {
  ChildProcess child;
  // Built before the fork, because allocating in the child could deadlock on a heap lock another
  // thread held at that moment.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  child.pid_ = fork_bound([&] {
    int out = log_file.empty() ? ::open("/dev/null", O_WRONLY)
                               : ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::setpgid(0, 0);
    ::execvp(args[0], args.data());
    // Reached when execvp failed; 127 is also the shell's status for a command not found.
    return 127;
  });
  return child;
}

ChildProcess::~ChildProcess() { stop(); }

// The source gives up the pid, so its destructor does not stop the child that moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // The child is reaped, so the system may reuse its id; forgetting it keeps stop() from
    // signalling a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

// Signals the group to reach the child's own children, and the pid too, since the child may not
// have reached setpgid yet.
void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // About one second of grace, 100 rounds of 10 ms, before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

int free_loopback_port() {
  const UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which makes bind choose a free one; getsockname then reads it
  // back.
  socklen_t len = sizeof addr;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (UniqueFd(connect_loopback(static_cast<std::uint16_t>(port))).valid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool program_available(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  p += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    // After the last entry end is p.size(), so start becomes p.size() + 1 and the loop ends.
    start = end + 1;
  }
  return false;
}

bool wait_process_ended(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto row = read_process_row(pid);
    // A zombie counts as ended but is not reaped here; its parent still has to wait for it.
    if (!row || row->state == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

pid_t ended_process_id() {
  const pid_t child = fork_bound([] { return 0; });
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

}  // namespace orv::test
