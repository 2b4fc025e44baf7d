// A sidecar that holds its answers, and what the page meanwhile sees of the
// service: 64 forwards that the fake sidecar answers after 10 s and 64 that it
// holds past the 20 s forward limit, while GET / (a page file) and GET /health
// are timed on one keep-alive connection. The same two requests are first
// timed without the held forwards, in the same run, as the reference.
//
// Prints p50/p99 of both requests with and without the load, and for each
// group of forwards its statuses and the spread of its answer times.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/http_client.hpp"
#include "backend/core/proxy.hpp"
#include "backend/core/state.hpp"
#include "backend/routes/runtime_info.hpp"
#include "backend/server.hpp"
#include "platform/http_router.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Per group; main starts two groups, so 128 client threads and connections are open at once.
constexpr int kHeldForwards = 64;

// The caller owns and closes the descriptor. A failed connect gives -1, which http_exchange then
// reports as status 0, since a send on -1 fails.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on `fd` and its whole reply (Content-Length framed); the status,
// or 0 when the connection failed.
int http_exchange(int fd, const std::string& request) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
  // the whole bench.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string in;
  char buf[16384];
  for (;;) {
    size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = in.substr(0, head_end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Header names may come in any case, hence the lowercased copy. The 15 skips
      // "content-length:" and strtoul passes over the blank, so "content-length: 11" gives 11.
      // Without the header the reply ends with its head.
      size_t cl = head.find("content-length:");
      size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      // The status follows the nine characters of "HTTP/1.1 ". Bytes past this reply go away with
      // the local buffer, so a connection may carry just one outstanding request.
      if (in.size() >= head_end + 4 + length) return std::atoi(in.c_str() + 9);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
}

std::string get_request(const std::string& target, uint16_t port) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

struct Samples {
  std::vector<double> ms;
  int failures = 0;
  // Takes p as a fraction and sorts the samples in place. With 150 samples, p = 0.99 gives index
  // 148 (148.5 cut down); the min keeps p = 1 on the last sample. An empty set gives -1, which no
  // measured time can be.
  double pct(double p) {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  }
};

// Alternates GET / and GET /health on one connection until `until`.
void time_page_and_health(uint16_t port, Clock::time_point until, Samples& page, Samples& health) {
  int fd = connect_to(port);
  const std::string page_req = get_request("/", port), health_req = get_request("/health", port);
  while (Clock::now() < until) {
    for (int which = 0; which < 2; ++which) {
      auto t0 = Clock::now();
      int status = http_exchange(fd, which == 0 ? page_req : health_req);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      Samples& s = which == 0 ? page : health;
      if (status != 200) {
        // Failures are counted but leave no time behind, so the percentiles describe the 200
        // answers alone. The connection is replaced because unread bytes of a broken exchange
        // would be taken for the next reply. Should the reconnect fail, the next exchange returns
        // 0 and counts as another failure.
        ++s.failures;
        ::close(fd);
        fd = connect_to(port);
      } else {
        s.ms.push_back(ms);
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  ::close(fd);
}

struct Forward {
  int status = 0;
  double seconds = 0;
};

}  // namespace

int main() {
  test::TempDir page;
  {
    std::ofstream(page.path() / "index.html") << "<!doctype html><title>chart</title>" << std::string(2000, ' ');
  }
  test::FakeHttpServer sidecar([](const test::FakeRequest& r) {
    test::FakeReply reply{200, "", {{"Content-Type", "application/json"}}, "{\"s\":\"ok\"}"};
    // Matched by prefix, because each held target ends in its own ?i= number. Other targets, such
    // as /health, are answered without delay.
    if (r.target.starts_with("/hold10")) reply.head_delay = 10s;
    if (r.target.starts_with("/hold30")) reply.head_delay = 30s;
    return reply;
  });
  AppStateInputs in;
  in.runtime.resource_dir = page.path();
  in.runtime.log_dir = page.path();
  in.runtime.python_fallback_port = static_cast<uint16_t>(sidecar.port());
  in.backend_client = *HttpClientHolder::create(fresh_client_builder);
  in.transport_client = in.backend_client;
  AppStateHandle state = make_app_state(std::move(in));
  auto router = std::make_shared<http::Router>();
  // Answered in the router itself without asking the sidecar; GET / has no route here and takes
  // the fallback, as the held forwards do.
  router->route("/health", {"GET"}, [](http::Request&) -> Task<http::Response> { co_return health_response(); });
  router->fallback([state](http::Request& r) -> Task<http::Response> { co_return co_await handle_router_fallback(*state, r); });
  test::LoopbackServer server(router, 0);
  const uint16_t port = server.port();

  Samples ref_page, ref_health;
  time_page_and_health(port, Clock::now() + 2s, ref_page, ref_health);

  // Sized before the threads start, because each thread keeps a reference to one element and a
  // reallocation would leave it dangling. No two threads share an element, so no lock is needed.
  std::vector<Forward> held10(kHeldForwards), held30(kHeldForwards);
  std::vector<std::thread> forwards;
  std::atomic<int> connected{0};
  for (int group = 0; group < 2; ++group) {
    for (int i = 0; i < kHeldForwards; ++i) {
      Forward& slot = group == 0 ? held10[i] : held30[i];
      std::string target = (group == 0 ? "/hold10?i=" : "/hold30?i=") + std::to_string(i);
      forwards.emplace_back([&slot, &connected, target, port] {
        int fd = connect_to(port);
        // Counted even when the connect failed, so that main's wait for all the threads cannot
        // hang on it. The clock starts afterwards and leaves the connecting out.
        connected.fetch_add(1);
        auto t0 = Clock::now();
        slot.status = http_exchange(fd, get_request(target, port));
        slot.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        ::close(fd);
      });
    }
  }
  while (connected.load() < 2 * kHeldForwards) std::this_thread::sleep_for(1ms);
  Samples load_page, load_health;
  // The 21 s start once all 128 threads have tried to connect, long enough for the 10 s answers to
  // come back and the 20 s limit to pass. The load therefore falls to the second group about
  // midway.
  time_page_and_health(port, Clock::now() + 21s, load_page, load_health);
  for (auto& t : forwards) t.join();

  auto report_group = [](const char* name, std::vector<Forward>& group) {
    // The map puts the statuses in ascending order, with 0 for forwards whose connection failed;
    // 64 equal answers print as " 200 x64".
    std::map<int, int> statuses;
    double lo = 1e9, hi = 0;
    for (const auto& f : group) {
      ++statuses[f.status];
      lo = std::min(lo, f.seconds);
      hi = std::max(hi, f.seconds);
    }
    std::printf("%-34s", name);
    for (auto [status, count] : statuses) std::printf(" %d x%d", status, count);
    std::printf("   answered after %.3f .. %.3f s\n", lo, hi);
  };
  std::printf("GET /        no load:   p50 %7.3f ms  p99 %7.3f ms  (%zu requests, %d failed)\n", ref_page.pct(0.5),
              ref_page.pct(0.99), ref_page.ms.size(), ref_page.failures);
  std::printf("GET /        held load: p50 %7.3f ms  p99 %7.3f ms  (%zu requests, %d failed)\n", load_page.pct(0.5),
              load_page.pct(0.99), load_page.ms.size(), load_page.failures);
  std::printf("GET /health  no load:   p50 %7.3f ms  p99 %7.3f ms  (%zu requests, %d failed)\n", ref_health.pct(0.5),
              ref_health.pct(0.99), ref_health.ms.size(), ref_health.failures);
  std::printf("GET /health  held load: p50 %7.3f ms  p99 %7.3f ms  (%zu requests, %d failed)\n", load_health.pct(0.5),
              load_health.pct(0.99), load_health.ms.size(), load_health.failures);
  report_group("forwards answered by the sidecar at 10 s:", held10);
  report_group("forwards held past the 20 s limit:", held30);
  // _Exit need not write out stdio buffers, so without this flush a report sent to a pipe or file
  // could be lost.
  std::fflush(stdout);
  // The fake sidecar still sleeps on the held answers: leave without waiting.
  std::_Exit(0);
}
