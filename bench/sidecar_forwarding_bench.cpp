// Cost of the forwarding hop in front of the sidecar: the same GET answered by
// a loopback sidecar that takes 1 ms per answer, once directly and once through
// the service's router fallback (admission, health probe, forward, re-length),
// both over keep-alive connections in the same run. Two sidecars: the test
// fake, which writes each reply at once, and Python's own http.server
// (bench/python_http_peer.py), which writes head and body apart with Nagle's
// algorithm on, as the real sidecar may.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>
#include <string_view>
#include <thread>

#include "backend/core/http_client.hpp"
#include "backend/core/proxy.hpp"
#include "backend/core/state.hpp"
#include "platform/http_router.hpp"
#include "platform/loopback_client.hpp"
#include "platform/tcp_listener.hpp"
#include "platform/unique_fd.hpp"
#include "support/child_process.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace orv;
using namespace std::chrono_literals;

// The service's router fallback in front of the sidecar on `sidecar_port`.
struct Forwarder {
  test::TempDir page;
  AppStateHandle state;
  std::unique_ptr<test::LoopbackServer> server;

  explicit Forwarder(int sidecar_port) {
    AppStateInputs in;
    in.runtime.resource_dir = page.path();
    in.runtime.log_dir = page.path();
    in.runtime.python_fallback_port = static_cast<uint16_t>(sidecar_port);
    in.backend_client = *HttpClientHolder::create(fresh_client_builder);
    in.transport_client = in.backend_client;
    state = make_app_state(std::move(in));
    auto router = std::make_shared<http::Router>();
    auto s = state;
    router->fallback([s](http::Request& r) -> Task<http::Response> { co_return co_await handle_router_fallback(*s, r); });
    server = std::make_unique<test::LoopbackServer>(router, 4);
  }
};

struct Rig {
  test::FakeHttpServer sidecar{[](const test::FakeRequest& r) {
    test::FakeReply reply{200, "", {{"Content-Type", "application/json"}}, "{\"s\":\"ok\",\"t\":[1,2,3]}"};
    if (r.target != "/health") reply.head_delay = 1ms;
    return reply;
  }};
  Forwarder forwarder{sidecar.port()};
  std::unique_ptr<test::LoopbackServer>& server = forwarder.server;
};

Rig& rig() {
  static Rig r;
  return r;
}

// Python's http.server as the sidecar, same answers and delay as the fake.
struct PythonPeer {
  int port = test::free_loopback_port();
  test::ChildProcess process = test::ChildProcess::spawn(
      {"python3", ORV_BENCH_SOURCE_DIR "/bench/python_http_peer.py", std::to_string(port)});
  bool ready = test::wait_for_port(port, 10s);
  Forwarder forwarder{port};
};

PythonPeer& python_peer() {
  static PythonPeer p;
  return p;
}

void quick_ack(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Reads one HTTP message (head, then a Content-Length body) from `fd` into
// `out`; with `ack_at_once`, acknowledges every read at once. False when the
// peer closes or fails first.
bool read_message(int fd, std::string& out, bool ack_at_once = false) {
  out.clear();
  char chunk[8192];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || out.size() < need) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    if (ack_at_once) quick_ack(fd);
    out.append(chunk, static_cast<std::size_t>(n));
    if (need != std::string::npos) continue;
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    if (const std::size_t at = out.find("Content-Length: "); at != std::string::npos && at < end) {
      const char* first = out.data() + at + 16;
      std::from_chars(first, out.data() + end, length);
    }
    need = end + 4 + length;
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The floor of the hop on this machine: a relay thread with blocking sockets
// and no parsing beyond message lengths does what a forward does on the wire
// (read the page's request, send /health to the sidecar and read its answer,
// send the request, read the answer, send it to the page), one connection at
// a time.
struct RawRelay {
  TcpListener listener = *TcpListener::bind_loopback(0);
  std::uint16_t port = *listener.local_port();
  // Taken first, so that the rig is built before the relay and outlives it.
  std::uint16_t sidecar_port = static_cast<std::uint16_t>(rig().sidecar.port());
  std::atomic<bool> stopping{false};
  std::thread thread{[this] { serve(); }};

  ~RawRelay() {
    stopping = true;
    ::shutdown(listener.native_handle(), SHUT_RDWR);
    thread.join();
  }

  void serve() {
    while (!stopping) {
      const UniqueFd page{::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC)};
      if (!page.valid()) return;
      const int one = 1;
      ::setsockopt(page.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const UniqueFd sidecar{test::connect_loopback(sidecar_port)};
      const std::string probe = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      std::string request, answer;
      while (read_message(page.get(), request)) {
        if (!send_all(sidecar.get(), probe) || !read_message(sidecar.get(), answer) ||
            !send_all(sidecar.get(), request) || !read_message(sidecar.get(), answer) ||
            !send_all(page.get(), answer)) {
          break;
        }
      }
    }
  }
};

RawRelay& relay() {
  static RawRelay r;
  return r;
}

void run_get(benchmark::State& st, int port, const char* target = "/api/quote?symbol=SH600000") {
  auto client = *net::ClientBuilder{}.build();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  // CPU of the whole process (client, service and fake sidecar) per request:
  // beside the wall time it shows how much of the hop is work, not waiting.
  timespec a{}, b{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  for (auto _ : st) {
    auto r = client->send({.url = url});
    if (!r || r->status != 200) st.SkipWithError("request failed");
  }
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double cpu_us = (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
  st.counters["process_cpu_us"] = st.iterations() > 0 ? cpu_us / static_cast<double>(st.iterations()) : 0;
  st.SetItemsProcessed(st.iterations());
}

void BM_SidecarDirect(benchmark::State& st) { run_get(st, rig().sidecar.port()); }
void BM_ThroughForwarding(benchmark::State& st) { run_get(st, rig().server->port()); }
// The same through the raw relay: the least a hop can cost here.
void BM_ThroughRawRelay(benchmark::State& st) { run_get(st, relay().port); }

// The health probe's own exchange with the sidecar, which every forward adds.
void BM_SidecarHealthDirect(benchmark::State& st) { run_get(st, rig().sidecar.port(), "/health"); }

// The same quick answer through the service: probe plus forward, no sidecar delay.
void BM_HealthThroughForwarding(benchmark::State& st) { run_get(st, rig().server->port(), "/health"); }

// The loopback client's own exchange of /health, from a runtime worker.
void BM_LoopbackClientHealth(benchmark::State& st) {
  auto rt = std::move(*AsyncRuntime::create(1, 1));
  net::LoopbackClient client;
  const auto port = static_cast<uint16_t>(rig().sidecar.port());
  // Twenty exchanges per hand-over to the runtime, so that the hand-over's
  // own thread wake-ups hardly count.
  constexpr int kBatch = 20;
  for (auto _ : st) {
    bool ok = true;
    (void)rt->block_on([&]() -> Task<Result<void>> {
      for (int i = 0; i < kBatch; ++i) {
        net::LoopbackRequest req;
        req.port = port;
        req.target = "/health";
        auto r = co_await client.send(std::move(req));
        ok = ok && r && r->status == 200;
      }
      co_return Result<void>{};
    }());
    if (!ok) st.SkipWithError("request failed");
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}
// The floor of one exchange with the same sidecar: a plain blocking socket
// sends /health and reads the one-segment answer, twenty times an iteration.
void BM_RawSocketHealth(benchmark::State& st) {
  const int fd = test::connect_loopback(static_cast<uint16_t>(rig().sidecar.port()));
  if (fd < 0) {
    st.SkipWithError("connect failed");
    return;
  }
  constexpr std::string_view kRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  constexpr int kBatch = 20;
  char answer[4096];
  for (auto _ : st) {
    for (int i = 0; i < kBatch; ++i) {
      if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()) ||
          ::recv(fd, answer, sizeof answer, 0) <= 0) {
        st.SkipWithError("exchange failed");
        break;
      }
    }
  }
  ::close(fd);
  st.SetItemsProcessed(st.iterations() * kBatch);
}
// The same GET to Python's http.server: directly from a kept-alive blocking
// socket that acknowledges at once (TCP_QUICKACK after its send and after
// every read), the least an exchange with that peer costs here.
void BM_PythonPeerDirect(benchmark::State& st) {
  PythonPeer& peer = python_peer();
  const UniqueFd fd{peer.ready ? test::connect_loopback(static_cast<uint16_t>(peer.port)) : -1};
  if (!fd.valid()) {
    st.SkipWithError("the Python peer did not start");
    return;
  }
  constexpr std::string_view kRequest = "GET /api/quote?symbol=SH600000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  for (auto _ : st) {
    if (!send_all(fd.get(), kRequest)) {
      st.SkipWithError("exchange failed");
      break;
    }
    quick_ack(fd.get());
    if (!read_message(fd.get(), answer, true)) {
      st.SkipWithError("exchange failed");
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
// Directly from the bench's kept-alive curl client, which acknowledges late:
// each answer's body waits for the delayed acknowledgement of its head.
void BM_PythonPeerDirectCurl(benchmark::State& st) {
  if (!python_peer().ready) return st.SkipWithError("the Python peer did not start");
  run_get(st, python_peer().port);
}
// Through the service's router fallback (health probe and forward to the peer).
void BM_PythonPeerThroughForwarding(benchmark::State& st) {
  if (!python_peer().ready) return st.SkipWithError("the Python peer did not start");
  run_get(st, python_peer().forwarder.server->port());
}

BENCHMARK(BM_RawSocketHealth)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LoopbackClientHealth)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK(BM_SidecarHealthDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HealthThroughForwarding)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SidecarDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThroughForwarding)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ThroughRawRelay)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PythonPeerDirect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PythonPeerDirectCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PythonPeerThroughForwarding)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
