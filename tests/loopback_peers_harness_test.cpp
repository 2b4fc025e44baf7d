// The peers on this machine and the raw TCP peers, driven through the hostile
// forms they can meet: the Python sidecar (its identity and health probes,
// the start-up probe, the forwarded routes, the key forward of the login
// window, the ending of its child), the download command's exchange with the
// service, the TDX quote servers, iwencai and the network probe. Each row
// checks that the call ends within its total deadline with its thread free
// again, that memory stays bounded, that the failure is reported and never
// taken for success, and that nothing of the peer reaches a reply header or
// a log unchecked.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/http_client.hpp"
#include "backend/core/outbound_peers.hpp"
#include "backend/core/proxy.hpp"
#include "backend/core/state.hpp"
#include "backend/tdx_universe/tdx_protocol.hpp"
#include "backend/tdx_universe/tdx_universe_builder.hpp"
#include "backend/diagnostics/network_probe.hpp"
#include "backend/market/iwencai_config.hpp"
#include "backend/market/iwencai_query.hpp"
#include "desktop/download_command.hpp"
#include "desktop/popup_windows.hpp"
#include "desktop/sidecar_launch.hpp"
#include "desktop/sidecar_watchdog.hpp"
#include "desktop/startup.hpp"
#include "platform/fake_window_shell.hpp"
#include "platform/http_extract.hpp"
#include "platform/http_router.hpp"
#include "platform/tcp_connect.hpp"
#include "support/child_process.hpp"
#include "support/fake_tdx_server.hpp"
#include "support/full_listener.hpp"
#include "support/hostile_peer.hpp"
#include "support/loopback_http.hpp"
#include "support/run_task.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::HostileMode;
using Clock = std::chrono::steady_clock;

// How long a row waits for a call that should have ended by its own
// deadline before it calls it hung: far past every deadline, so that only a
// call without a bound reaches it.
constexpr auto kHangGuard = 20s;

// A child of this process whose end only a tracer may see: after SIGKILL it
// stays a zombie that waitpid() of its parent does not return until the
// tracer lets it go. It stands for every child that the kernel does not hand
// back at once (one stuck in an uninterruptible wait, one under a debugger).
class UnreapableChild {
 public:
  UnreapableChild() {
    child_ = test::fork_bound([] {
      for (;;) ::pause();
      return 0;
    });
    int ready[2];
    if (child_ <= 0 || ::pipe(ready) != 0) return;
    const pid_t traced = child_;
    const int write_end = ready[1];
    tracer_ = test::fork_bound([traced, write_end] {
      const char ok = ::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) == 0 ? '1' : '0';
      (void)!::write(write_end, &ok, 1);
      for (;;) ::pause();  // never waits on its tracee
      return 0;
    });
    ::close(ready[1]);
    char ok = '0';
    seized_ = tracer_ > 0 && ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~UnreapableChild() {
    release();
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      (void)::waitpid(child_, nullptr, 0);
    }
  }
  UnreapableChild(const UnreapableChild&) = delete;
  UnreapableChild& operator=(const UnreapableChild&) = delete;

  bool ready() const { return seized_; }
  pid_t pid() const { return child_; }
  // Ends the tracer: the zombie becomes its parent's to reap.
  void release() {
    if (tracer_ <= 0) return;
    ::kill(tracer_, SIGKILL);
    (void)::waitpid(tracer_, nullptr, 0);
    tracer_ = -1;
  }

 private:
  pid_t child_ = -1;
  pid_t tracer_ = -1;
  bool seized_ = false;
};

// Runs `call` on a thread of its own; true when it ended before the guard.
// The thread is joined either way (after `unstick` when it hung).
template <class Call, class Unstick>
bool ends_before_guard(Call call, Unstick unstick) {
  std::packaged_task<void()> task(std::move(call));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  const bool ended = done.wait_for(kHangGuard) == std::future_status::ready;
  if (!ended) unstick();
  runner.join();
  return ended;
}

// A late call is one that ends more than this past its deadline: room for a
// loaded machine and the sanitizers, far less than any deadline it guards.
constexpr auto kSlack = 5s;

// What a reply may hold of what a peer sent that it should not pass on: the
// peer's planted secret (in header values and after bad bytes) and the bad
// bytes themselves.
bool carries_planted(const std::string& text, const std::string& secret) {
  return text.find(secret) != std::string::npos;
}

// Every log file under `folder`, read whole.
std::string logs_under(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

std::unique_ptr<test::HostilePeer> start_peer(test::HostileOptions options) {
  auto peer = test::HostilePeer::start(std::move(options));
  EXPECT_TRUE(peer.has_value()) << (peer ? "" : peer.error());
  return peer ? std::move(*peer) : nullptr;
}

// Each mode on a peer of its own, the calls run side by side: a row takes as
// long as its slowest mode, not their sum. `call` runs on a thread of its own.
struct ModeRun {
  HostileMode mode;
  std::unique_ptr<test::HostilePeer> peer;
  Clock::duration took{};
  bool ended = false;
};
std::vector<ModeRun> run_modes(const std::vector<HostileMode>& modes,
                               const std::function<test::HostileOptions(HostileMode)>& options,
                               const std::function<void(ModeRun&)>& call) {
  std::vector<ModeRun> runs;
  for (HostileMode m : modes) runs.push_back({m, start_peer(options(m))});
  std::vector<std::future<void>> done;
  for (ModeRun& run : runs) {
    if (!run.peer) continue;
    done.push_back(std::async(std::launch::async, [&run, &call] {
      const auto start = Clock::now();
      call(run);
      run.took = Clock::now() - start;
    }));
  }
  const auto guard = Clock::now() + kHangGuard;
  std::size_t i = 0;
  for (ModeRun& run : runs) {
    if (!run.peer) continue;
    run.ended = done[i].wait_until(guard) == std::future_status::ready;
    if (!run.ended) run.peer->stop();  // lets a hung call go, so the row can report it
    done[i++].wait();
  }
  return runs;
}

std::string mode_name(HostileMode m) { return std::string(test::hostile_mode_name(m)); }

bool bad_header_bytes(HostileMode m) {
  return m == HostileMode::kHeaderCr || m == HostileMode::kHeaderLf || m == HostileMode::kHeaderNul;
}

// The modes that make sense for an HTTP peer on loopback: all of them. A raw
// peer takes the forms that do not need HTTP.
const std::vector<HostileMode> kRawModes = {HostileMode::kNeverAnswers, HostileMode::kSlowBody,
                                            HostileMode::kEndlessBody, HostileMode::kBodyPastCap,
                                            HostileMode::kCloseMidBody};

// ---- The sidecar child -----------------------------------------------------------

// Every way the desktop program ends a sidecar child has a bound, also for a
// child that the kernel does not hand back: the launch's kill after a failed
// handshake (and the interpreter check's) and the watchdog's stop.
TEST(LoopbackPeersHarness, EndingASidecarChildHasABoundWhenItIsNotHandedBack) {
  struct Row {
    const char* name;
    void (*end)(SidecarChild&);
  };
  const Row rows[] = {
      {"kill_and_reap", [](SidecarChild& c) { (void)sidecar_kill_and_reap(c); }},
      {"stop_python_process", [](SidecarChild& c) { stop_python_process(c, "harness"); }},
  };
  // A child left unreaped is logged in the launcher log of the data folder:
  // the test's own, never the user's.
  test::TempDir data;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", data.path().string());
  // The rows run side by side, each on a child of its own.
  std::vector<std::unique_ptr<UnreapableChild>> children;
  std::vector<SidecarChild> handles;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    children.push_back(std::make_unique<UnreapableChild>());
    if (!children.back()->ready()) GTEST_SKIP() << "this system does not let a test trace its own child";
    handles.push_back({children.back()->pid(), std::nullopt});
  }
  std::vector<std::future<bool>> ended;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    ended.push_back(std::async(std::launch::async, [&, i] {
      return ends_before_guard([&] { rows[i].end(handles[i]); }, [&] { children[i]->release(); });
    }));
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(ended[i].get()) << rows[i].name << " waited on the child without a bound";
    EXPECT_FALSE(handles[i].exit_status.has_value()) << "an exit it could not see is never recorded";
    children[i]->release();
    // Once the child can be reaped, the helpers that look again do reap it.
    EXPECT_TRUE(sidecar_wait_exit(handles[i], 5'000));
  }
}

// The watchdog's check of its child asks the sidecar's identity: against a
// sidecar that misbehaves in any way it fails by the raw probe's limit, long
// before the next check is due, and never confirms the child.
TEST(LoopbackPeersHarness, WatchdogCheckOfAHostileSidecarFailsByItsLimit) {
  std::map<HostileMode, bool> current;
  std::mutex current_mutex;
  auto runs = run_modes(
      test::all_hostile_modes(), [](HostileMode m) { return test::HostileOptions{.mode = m}; },
      [&](ModeRun& run) {
        PythonServerOwner owner;
        owner.port = static_cast<std::uint16_t>(run.peer->port());
        owner.slot = SidecarProcess{std::string(43, 'w'), SidecarChild{::getpid(), std::nullopt}, owner.port, {}};
        const bool ok = sidecar_identity_current(owner);
        std::lock_guard lock(current_mutex);
        current[run.mode] = ok;
      });
  for (ModeRun& run : runs) {
    SCOPED_TRACE(mode_name(run.mode));
    ASSERT_TRUE(run.ended);
    EXPECT_LE(run.took, std::chrono::milliseconds(kRawProbeDeadlineMs) + kSlack);
    EXPECT_FALSE(current[run.mode]);
  }
}

// ---- The service's sidecar forwards ------------------------------------------------

// One service for every forward row: each row's state (with its sidecar port)
// is registered under a number, and /t/<n>/<kind> reaches it:
//   forward  the router fallback's forward (a POST, as the page sends it),
//            with kForwardLimit as the route's limit;
//   bridge   the bridge of the background class (4 s head, 4 s body);
//   health   the service's health probe of the sidecar (200 or 503).
constexpr auto kForwardLimit = 1500ms;
constexpr auto kBridgeLimit = 4000ms;

class SidecarService {
 public:
  // The service lives as long as the program's threads; its folders are
  // removed when the program's tests have ended (FoldersOfTheSharedService).
  static SidecarService& shared() {
    static SidecarService* service = [] {
      auto* made = new SidecarService();
      shared_folders() = {made->pages_.path(), made->logs_.path(), made->data_.path()};
      return made;
    }();
    return *service;
  }
  static std::vector<fs::path>& shared_folders() {
    static std::vector<fs::path> folders;
    return folders;
  }
  std::uint16_t port() const { return server_->port(); }
  const fs::path& logs() const { return logs_.path(); }

  // A state whose sidecar is on `sidecar_port`; returns its number.
  int add_state(std::uint16_t sidecar_port, const fs::path& app_data = {}) {
    RuntimeEnv env;
    env.resource_dir = pages_.path();
    env.log_dir = logs_.path();
    env.app_data_dir = app_data.empty() ? data_.path() : app_data;
    env.python_fallback_port = sidecar_port;
    AppStateInputs inputs;
    inputs.runtime = env;
    inputs.backend_client = *HttpClientHolder::create(fresh_client_builder);
    inputs.transport_client = inputs.backend_client;
    std::lock_guard lock(mutex_);
    states_.push_back(make_app_state(std::move(inputs)));
    return static_cast<int>(states_.size()) - 1;
  }

 private:
  SidecarService() {
    auto router = std::make_shared<http::Router>();
    router->fallback([this](http::Request& r) -> Task<http::Response> {
      const std::string path(r.path());
      if (path == "/t/ping") co_return plain_text_response(200, "pong");
      const std::size_t slash = path.find('/', 3);
      if (!path.starts_with("/t/") || slash == std::string::npos) co_return plain_text_response(404, "no such row");
      AppStateHandle state;
      {
        std::lock_guard lock(mutex_);
        const std::size_t n = std::stoul(path.substr(3, slash - 3));
        if (n >= states_.size()) co_return plain_text_response(404, "no such state");
        state = states_[n];
      }
      const std::string kind = path.substr(slash + 1);
      if (kind == "forward") co_return co_await serve_static_or_forward(*state, r, kForwardLimit, 0);
      if (kind == "bridge") co_return co_await proxy_sidecar_get_background(*state, "/bridged?x=1");
      if (kind == "iwencai") {
        auto body = co_await http::read_body_bytes(r);
        if (!body) co_return plain_text_response(400, "no body");
        co_return co_await market::iwencai_query(*state, std::move(*body));
      }
      if (kind == "health") {
        const bool healthy = co_await probe_python_fallback_health(*state, r.abandoned);
        co_return plain_text_response(healthy ? 200 : 503, healthy ? "healthy" : "unhealthy");
      }
      co_return plain_text_response(404, "no such kind");
    });
    server_ = std::make_unique<test::LoopbackServer>(router);
  }

  test::TempDir pages_, logs_, data_;
  std::mutex mutex_;
  std::vector<AppStateHandle> states_;
  std::unique_ptr<test::LoopbackServer> server_;
};

// Removes the shared service's folders once every test of the program has
// run: the service itself is never destroyed (its threads end with the process).
class FoldersOfTheSharedService : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const auto& folder : SidecarService::shared_folders()) {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const folders_of_the_shared_service =
    ::testing::AddGlobalTestEnvironment(new FoldersOfTheSharedService);

// What the page gets from a forward in each mode. A forward passes a whole,
// well-formed reply on as it came (the page judges its body); every other
// reply is the service's own 502 or 504, with nothing of the peer in it.
bool forward_passes_on(HostileMode m) {
  return m == HostileMode::kNulAfterJson || m == HostileMode::kLeadingBom || m == HostileMode::kGzipBomb ||
         m == HostileMode::kRedirectElsewhere;
}

void check_forward_rows(const char* kind, const char* method, Clock::duration deadline) {
  SidecarService& service = SidecarService::shared();
  const outbound_peers::OutboundPeer* entry = outbound_peers::find("sidecar_forwards");
  ASSERT_NE(entry, nullptr);
  const std::uint64_t cap = entry->reply_cap;
  std::map<HostileMode, test::HttpReply> replies;
  std::mutex replies_mutex;
  auto runs = run_modes(
      test::all_hostile_modes(),
      [&](HostileMode m) {
        test::HostileOptions o;
        o.mode = m;
        o.good_targets = {"/health"};
        o.body_cap = cap;
        return o;
      },
      [&](ModeRun& run) {
        const int n = service.add_state(static_cast<std::uint16_t>(run.peer->port()));
        test::HttpTestClient client(service.port());
        auto reply = client.request(method, "/t/" + std::to_string(n) + "/" + kind, {}, "{\"q\":1}");
        std::lock_guard lock(replies_mutex);
        replies[run.mode] = std::move(reply);
      });
  for (ModeRun& run : runs) {
    SCOPED_TRACE(std::string(kind) + " " + mode_name(run.mode));
    ASSERT_TRUE(run.ended) << "the forward did not end";
    const test::HttpReply& reply = replies[run.mode];
    EXPECT_LE(run.took, deadline + kSlack) << "ended past its deadline";
    // Memory: what the service took from the peer is bounded by the cap (the
    // socket buffers hold the rest), whatever the peer was willing to send.
    EXPECT_LE(run.peer->bytes_sent(), cap + (16u << 20)) << "took more of the reply than its cap";
    if (forward_passes_on(run.mode)) {
      EXPECT_TRUE(reply.status == 200 || reply.status == 302) << reply.status;
      EXPECT_LE(reply.body.size(), cap);
      continue;
    }
    EXPECT_TRUE(reply.status == 502 || reply.status == 504)
        << "status " << reply.status << ", " << reply.body.size() << " body bytes: " << reply.body.substr(0, 80);
    for (const auto& [name, value] : reply.headers) {
      EXPECT_FALSE(carries_planted(name + ": " + value, run.peer->options().secret)) << name << ": " << value;
    }
    EXPECT_FALSE(carries_planted(reply.body, run.peer->options().secret)) << reply.body.substr(0, 200);
  }
  EXPECT_FALSE(carries_planted(logs_under(service.logs()), test::HostileOptions{}.secret)) << "a log holds the peer's secret";
  // The service is free again: a plain request is answered.
  test::HttpTestClient client(service.port());
  EXPECT_EQ(client.request("GET", "/t/ping").status, 200);
}

// The router fallback's forward of a page request, in every mode.
TEST(LoopbackPeersHarness, FallbackForwardAnswersEveryHostileSidecarWithinItsLimit) {
  check_forward_rows("forward", "POST", kForwardLimit);
}

// A bridge of another route's handler, in every mode: head and body each have
// the class's limit.
TEST(LoopbackPeersHarness, BridgeForwardAnswersEveryHostileSidecarWithinItsLimit) {
  check_forward_rows("bridge", "GET", 2 * kBridgeLimit);
}

// The service's health probe of the sidecar (700 ms, 1 MiB): healthy only for
// a 2xx head, never for a peer that misbehaves before it.
TEST(LoopbackPeersHarness, ServiceHealthProbeOfTheSidecarEndsAndJudgesEveryMode) {
  SidecarService& service = SidecarService::shared();
  std::map<HostileMode, int> status;
  std::mutex status_mutex;
  auto runs = run_modes(
      test::all_hostile_modes(), [](HostileMode m) { return test::HostileOptions{.mode = m}; },
      [&](ModeRun& run) {
        const int n = service.add_state(static_cast<std::uint16_t>(run.peer->port()));
        test::HttpTestClient client(service.port());
        const int got = client.request("GET", "/t/" + std::to_string(n) + "/health").status;
        std::lock_guard lock(status_mutex);
        status[run.mode] = got;
      });
  // A 200 head whose body then misbehaves is a healthy head: the probe takes
  // no body it needs.
  const std::set<HostileMode> healthy = {HostileMode::kSlowBody,     HostileMode::kEndlessBody,
                                         HostileMode::kBodyPastCap,  HostileMode::kNulAfterJson,
                                         HostileMode::kLeadingBom,   HostileMode::kGzipBomb};
  for (ModeRun& run : runs) {
    SCOPED_TRACE(mode_name(run.mode));
    ASSERT_TRUE(run.ended);
    EXPECT_LE(run.took, 700ms + kSlack);
    EXPECT_EQ(status[run.mode], healthy.contains(run.mode) ? 200 : 503);
    EXPECT_LE(run.peer->bytes_sent(), (1u << 20) + (16u << 20));
  }
}

// ---- The desktop program's raw probes ----------------------------------------------

// The identity probe of a sidecar child and the start-up probe of the service
// share one raw exchange (1.4 s in all, 1 MiB): neither is ever satisfied by
// a peer that misbehaves, and both end by their limit.
TEST(LoopbackPeersHarness, RawProbesEndByTheirLimitAndAcceptNoHostileAnswer) {
  const std::string nonce(43, 'n');
  const std::string identity = std::string(kSidecarIdentityTag) + ":" + nonce + ":4242";
  std::map<HostileMode, std::pair<bool, bool>> verdicts;  // identity accepted, health accepted
  std::mutex verdicts_mutex;
  auto runs = run_modes(
      test::all_hostile_modes(),
      [&](HostileMode m) { return test::HostileOptions{.mode = m, .valid_body = identity}; },
      [&](ModeRun& run) {
        const auto port = static_cast<std::uint16_t>(run.peer->port());
        const bool id_ok = sidecar_identity_probe(port, nonce, 4242);
        auto answer = raw_health_probe("127.0.0.1:" + std::to_string(port), "/health");
        const bool health_ok = answer && health_answer_ok(*answer);
        std::lock_guard lock(verdicts_mutex);
        verdicts[run.mode] = {id_ok, health_ok};
      });
  // A raw probe takes a 200 reply that ends with the peer's close. Only the
  // close mid-body gives one: its half body is the whole identity text (the
  // peer pads it to twice its length), which proves the child as well as a
  // whole reply would. Every other peer holds the connection open or sends
  // no 200, and the probe gives up at its limit.
  const std::set<HostileMode> identity_taken = {HostileMode::kCloseMidBody};
  const std::set<HostileMode> health_taken = {HostileMode::kCloseMidBody};
  for (ModeRun& run : runs) {
    SCOPED_TRACE(mode_name(run.mode));
    ASSERT_TRUE(run.ended);
    EXPECT_LE(run.took, 2 * std::chrono::milliseconds(kRawProbeDeadlineMs) + kSlack);
    EXPECT_EQ(verdicts[run.mode].first, identity_taken.contains(run.mode)) << "identity";
    EXPECT_EQ(verdicts[run.mode].second, health_taken.contains(run.mode)) << "health";
    EXPECT_LE(run.peer->bytes_sent(), 2 * ((1u << 20) + (16u << 20)));
  }
}

// ---- TDX quote servers ---------------------------------------------------------------

// One server's universe fetch (connect, setup, lists) against a raw hostile
// peer, with the product's own limits: every form fails with its error text
// within one read limit, and no more than a frame's bytes are held.
TEST(LoopbackPeersHarness, TdxFetchFailsEveryRawHostileFormWithinItsLimits) {
  const std::vector<std::uint8_t> setup_body(tdx::kTdxSetupReplyMinimum, 0x20);
  const auto good = test::FakeTdxServer::reply(1, tdx::kTdxSetupCommand, setup_body);
  const auto foreign = test::FakeTdxServer::reply(99, tdx::kTdxSetupCommand, setup_body);
  // A frame that announces the largest stored body and sends three bytes of it.
  const std::vector<std::uint8_t> three = {1, 2, 3};
  auto past_cap = test::FakeTdxServer::raw_reply(tdx::kTdxReplyMagic, 1, tdx::kTdxSetupCommand, 0xFFFF, 0xFFFF, three);
  auto bytes = [](const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); };
  const tdx::TdxTimeLimits limits{};
  std::map<HostileMode, Result<std::vector<tdx::TdxSecurityRow>>> results;
  std::mutex results_mutex;
  auto runs = run_modes(
      kRawModes,
      [&](HostileMode m) {
        test::HostileOptions o{.mode = m};
        o.raw_reply = m == HostileMode::kEndlessBody   ? bytes(foreign)
                      : m == HostileMode::kBodyPastCap ? bytes(past_cap)
                                                       : bytes(good);
        return o;
      },
      [&](ModeRun& run) {
        tdx::TdxEndpoint endpoint{"127.0.0.1", static_cast<std::uint16_t>(run.peer->port())};
        auto result = test::run_task([&] { return tdx::fetch_tdx_server_universe(endpoint, limits, 20260105); });
        std::lock_guard lock(results_mutex);
        results.emplace(run.mode, std::move(result));
      });
  for (ModeRun& run : runs) {
    SCOPED_TRACE(mode_name(run.mode));
    ASSERT_TRUE(run.ended);
    EXPECT_LE(run.took, limits.connect + limits.write + limits.read + kSlack);
    const auto& result = results.at(run.mode);
    ASSERT_FALSE(result.has_value()) << "a hostile server's universe was taken";
    EXPECT_FALSE(result.error().message.empty());
    // Eight foreign frames at most are read before the reply counts as missing.
    EXPECT_LE(run.peer->bytes_sent(), 64u << 20);
  }
}

// A server that answers every request at once, but hands its lists out one
// record a page under the largest count a reply can name: no step ever waits
// past its own limit, so only the limit of the whole fetch ends it.
TEST(LoopbackPeersHarness, TdxFetchOfListsThatNeverEndEndsByTheWholeLimit) {
  test::FakeTdxMarkets markets;
  markets.page_size = 1;
  markets.compress = false;
  for (std::uint16_t market : {0, 1, 2})
    markets.markets[market].assign(0xFFFF, test::fake_security_record("000001", "A"));
  std::optional<test::FakeTdxServer> server;
  server.emplace(test::serve_markets(std::move(markets)));
  const std::uint16_t port = server->port();
  tdx::TdxTimeLimits limits{};
  limits.whole = 1s;
  const auto start = Clock::now();
  Result<std::vector<tdx::TdxSecurityRow>> result = fail("not_run");
  const bool ended = ends_before_guard(
      [&] {
        result = test::run_task([&] {
          return tdx::fetch_tdx_server_universe({"127.0.0.1", port}, limits, 20260105);
        });
      },
      [&] { server.reset(); });
  ASSERT_TRUE(ended) << "the fetch went on past " << std::chrono::duration_cast<std::chrono::seconds>(kHangGuard).count()
                     << " s";
  EXPECT_LE(Clock::now() - start, limits.whole + kSlack);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "tdx_fetch_timeout: 127.0.0.1:" + std::to_string(port));
}

// ---- The service's own routes, from the desktop program --------------------------------

// The download command's exchange with the service runs on a shell worker:
// it ends by its whole deadline (a peer that answers one byte at a time
// resets no limit), holds no more than its cap, and no hostile answer is
// written into the Downloads folder as an export (nor is any file left there).
TEST(LoopbackPeersHarness, DownloadExchangeEndsByItsDeadlineAndHoldsNoMoreThanItsCap) {
  test::TempDir downloads;
  DownloadOptions options;
  options.read_timeout = std::chrono::seconds(1);
  options.total_timeout = std::chrono::seconds(2);
  options.max_reply_bytes = 1u << 20;
  options.downloads_dir = downloads.path() / "Downloads";
  std::map<HostileMode, Result<std::string>> results;
  std::mutex results_mutex;
  auto runs = run_modes(
      test::all_hostile_modes(),
      [&](HostileMode m) {
        return test::HostileOptions{.mode = m, .valid_body = "PK-export", .body_cap = options.max_reply_bytes};
      },
      [&](ModeRun& run) {
        auto r = download_local_file(static_cast<std::uint16_t>(run.peer->port()), "/backtest/export_xlsx?id=1",
                                     std::string("r.xlsx"), options);
        std::lock_guard lock(results_mutex);
        results.emplace(run.mode, std::move(r));
      });
  for (ModeRun& run : runs) {
    SCOPED_TRACE(mode_name(run.mode));
    if (!run.ended) {
      ADD_FAILURE() << "the exchange did not end";
      continue;
    }
    EXPECT_LE(run.took, options.total_timeout + kSlack);
    EXPECT_LE(run.peer->bytes_sent(), options.max_reply_bytes + (16u << 20));
    const auto& r = results.at(run.mode);
    // No mode gives a whole reply that ends with the service's close: the
    // close mid-body leaves a body shorter than its Content-Length.
    EXPECT_FALSE(r.has_value()) << "written as an export: " << r.value_or("");
    if (!r) EXPECT_FALSE(carries_planted(r.error().message, run.peer->options().secret)) << r.error().message;
  }
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(*options.downloads_dir, ec) || fs::is_empty(*options.downloads_dir, ec));
}

// ---- iwencai -------------------------------------------------------------------------

// A query to the iwencai service (its api_url from the key file) in every
// mode, its 30 s deadline cut by the outbound client's test ceiling: the page
// gets the query's own error reply, never the peer's bytes or a success.
TEST(LoopbackPeersHarness, IwencaiQueryFailsEveryHostileModeWithinItsDeadline) {
  constexpr auto kCeiling = 1500ms;
  test::ScopedEnv env;
  env.set("ORV_TEST_OUTBOUND_DEADLINE_MS", std::to_string(kCeiling.count()));
  SidecarService& service = SidecarService::shared();
  test::TempDir data;
  std::map<HostileMode, test::HttpReply> replies;
  std::mutex replies_mutex;
  const outbound_peers::OutboundPeer* entry = outbound_peers::find("iwencai");
  ASSERT_NE(entry, nullptr);
  auto runs = run_modes(
      test::all_hostile_modes(),
      [&](HostileMode m) {
        return test::HostileOptions{.mode = m, .valid_body = R"({"datas":[{"code":"600000"}],"code_count":1})",
                                    .body_cap = entry->reply_cap};
      },
      [&](ModeRun& run) {
        const fs::path folder = data.path() / mode_name(run.mode);
        market::IwencaiConfig config;
        config.api_key = "sk-harness-key";
        config.api_url = run.peer->base_url() + "/v1/query2data";
        if (!market::save_iwencai_config(folder, config)) return;
        const int n = service.add_state(0, folder);
        test::HttpTestClient client(service.port());
        auto reply = client.request("POST", "/t/" + std::to_string(n) + "/iwencai", {{"Content-Type", "application/json"}},
                                    R"({"query":"市盈率小于10"})");
        std::lock_guard lock(replies_mutex);
        replies[run.mode] = std::move(reply);
      });
  for (ModeRun& run : runs) {
    SCOPED_TRACE(mode_name(run.mode));
    ASSERT_TRUE(run.ended);
    EXPECT_LE(run.took, kCeiling + kSlack);
    EXPECT_LE(run.peer->bytes_sent(), entry->reply_cap + (16u << 20));
    const test::HttpReply& reply = replies[run.mode];
    // The header modes keep a whole body; their bad bytes reach nothing (the
    // query reads no header of the reply), so that body may be the answer.
    if (!bad_header_bytes(run.mode)) EXPECT_NE(reply.status, 200) << "taken as an answer: " << reply.body.substr(0, 200);
    EXPECT_EQ(run.peer->redirect_hits(), 0u) << "followed the redirect";
    for (const auto& [name, value] : reply.headers)
      EXPECT_FALSE(carries_planted(name + ": " + value, run.peer->options().secret)) << name;
    EXPECT_FALSE(carries_planted(reply.body, run.peer->options().secret)) << reply.body.substr(0, 200);
  }
  EXPECT_FALSE(carries_planted(logs_under(service.logs()), "sk-harness-key")) << "a log holds the key";
}

// ---- The key forward of the iwencai login window -------------------------------------

// The login window's key goes to the sidecar from a worker and nothing is
// read back: whatever the sidecar does, the post ends by its 2 s limit and
// the pages still hear of the key.
TEST(LoopbackPeersHarness, KeyForwardToTheSidecarEndsByItsLimitInEveryMode) {
  const std::string url = "http://" + std::string(kIwencaiKeySentinelHost) + "/save-key?key=sk-forwarded";
  std::map<HostileMode, std::size_t> events;
  std::mutex events_mutex;
  auto runs = run_modes(
      test::all_hostile_modes(), [](HostileMode m) { return test::HostileOptions{.mode = m}; },
      [&](ModeRun& run) {
        shell::FakeWindowShell shell;
        shell::WindowSpec spec;
        spec.label = "main";
        if (!shell.create_window(spec)) return;
        (void)forward_iwencai_key(shell, url, static_cast<std::uint16_t>(run.peer->port()));
        shell.drain();
        std::lock_guard lock(events_mutex);
        events[run.mode] = shell.windows.at("main").evaluated.size();
      });
  for (ModeRun& run : runs) {
    SCOPED_TRACE(mode_name(run.mode));
    ASSERT_TRUE(run.ended);
    EXPECT_LE(run.took, 2s + kSlack);
    EXPECT_EQ(events[run.mode], 1u);
    // The forward reads no answer, so it can end before the peer's accept loop
    // has taken its connection off the queue: wait for that, within the guard.
    const auto accepted_by = Clock::now() + kHangGuard;
    while (run.peer->connections() == 0 && Clock::now() < accepted_by) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(run.peer->connections(), 1u);
  }
}

// ---- The network probe -----------------------------------------------------------------

// The probe only connects (no byte is read), with its connect limit: a peer
// that accepts and never answers counts as reached, and one whose listen
// queue is full (it never accepts) as timed out by the limit.
TEST(LoopbackPeersHarness, NetworkProbeConnectsEndByTheirLimit) {
  const auto limit = diagnostics::netprobe_options().connect_limit;
  auto peer = start_peer({.mode = HostileMode::kNeverAnswers});
  ASSERT_NE(peer, nullptr);
  auto connect_to = [&](std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return tcp_connect(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, limit);
  };
  EXPECT_TRUE(connect_to(static_cast<std::uint16_t>(peer->port())).has_value());

  // A listener that never accepts, its queue filled first.
  test::FullListener listener;
  ASSERT_TRUE(listener.full()) << "the listen queue did not fill";
  const std::uint16_t port = listener.port();
  const auto start = Clock::now();
  auto refused = connect_to(port);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "timed_out");
  EXPECT_LE(Clock::now() - start, limit + kSlack);
}

// ---- Every entry of this block has its rows ----------------------------------------------

// The table's entries that this harness drives, each with the rows above that
// drive it. A new entry for this harness fails here until it has rows.
TEST(LoopbackPeersHarness, EveryEntryOfThisHarnessHasItsRows) {
  const std::map<std::string, std::vector<std::string>> driven = {
      {"sidecar_forwards", {"FallbackForwardAnswersEveryHostileSidecarWithinItsLimit",
                            "BridgeForwardAnswersEveryHostileSidecarWithinItsLimit",
                            "ServiceHealthProbeOfTheSidecarEndsAndJudgesEveryMode"}},
      {"sidecar_probes", {"RawProbesEndByTheirLimitAndAcceptNoHostileAnswer",
                          "KeyForwardToTheSidecarEndsByItsLimitInEveryMode",
                          "EndingASidecarChildHasABoundWhenItIsNotHandedBack",
                          "WatchdogCheckOfAHostileSidecarFailsByItsLimit"}},
      {"local_service", {"DownloadExchangeEndsByItsDeadlineAndHoldsNoMoreThanItsCap"}},
      {"tdx", {"TdxFetchFailsEveryRawHostileFormWithinItsLimits", "TdxFetchOfListsThatNeverEndEndsByTheWholeLimit"}},
      {"iwencai", {"IwencaiQueryFailsEveryHostileModeWithinItsDeadline"}},
      {"network_probe", {"NetworkProbeConnectsEndByTheirLimit"}},
  };
  std::set<std::string> rows;
  const auto* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  for (int i = 0; i < suite->total_test_count(); ++i) rows.insert(suite->GetTestInfo(i)->name());
  std::set<std::string> entries;
  for (const auto& peer : outbound_peers::table()) {
    if (peer.harness != "loopback_peers_harness") continue;
    entries.insert(std::string(peer.name));
    auto it = driven.find(std::string(peer.name));
    if (it == driven.end()) {
      ADD_FAILURE() << "entry " << peer.name << " has no driver in this harness";
      continue;
    }
    for (const auto& row : it->second) EXPECT_TRUE(rows.contains(row)) << peer.name << ": no row " << row;
  }
  for (const auto& [name, _] : driven) EXPECT_TRUE(entries.contains(name)) << name << " is no entry of this harness";
}
}  // namespace
}  // namespace orv
