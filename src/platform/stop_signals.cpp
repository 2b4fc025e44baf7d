#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/http_message.hpp"

namespace orv {

namespace {

std::atomic<int> g_stop_signal{0};
thread_local std::shared_ptr<http::AbandonSignal> t_runtime_stop;
int g_wake_read = -1;
int g_wake_write = -1;

void on_stop_signal(int sig) {
  const int saved = errno;
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, sig);
  if (g_wake_write >= 0) {
    const char byte = 1;
    (void)!::write(g_wake_write, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void install_stop_signals() {
  int fds[2];
  if (g_wake_read < 0 && ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_wake_read = fds[0];
    g_wake_write = fds[1];
  }
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
  // A mask inherited from whoever started us must not hold them back.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

int stop_signal_received() { return g_stop_signal.load(); }

int wait_for_stop_signal() {
  while (g_stop_signal.load() == 0) {
    if (g_wake_read < 0) {
      ::pause();
      continue;
    }
    pollfd p{g_wake_read, POLLIN, 0};
    (void)::poll(&p, 1, 1000);
    char drain[16];
    while (::read(g_wake_read, drain, sizeof drain) > 0) {
    }
  }
  return g_stop_signal.load();
}

std::shared_ptr<http::AbandonSignal> current_runtime_stop_signal() { return t_runtime_stop; }

void set_current_runtime_stop_signal(std::shared_ptr<http::AbandonSignal> signal) {
  t_runtime_stop = std::move(signal);
}

}  // namespace orv
