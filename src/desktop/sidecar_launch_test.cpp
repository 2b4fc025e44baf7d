// The sidecar launch: handshake and identity rules as tables, then real
// launches of small Python scripts (early exit, identity mismatch, a second
// attempt with a new nonce) and of the stand-in sidecar.
#include "desktop/sidecar_launch.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/core/runtime_env.hpp"
#include "hk_history/hk_rules.hpp"
#include "platform/unique_fd.hpp"
#include "support/allocation_hooks.hpp"
#include "support/child_process.hpp"
#include "support/deep_json.hpp"
#include "support/fake_http_server.hpp"
#include "support/loopback_http.hpp"
#include "support/market_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

std::string read_launch_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SidecarLaunch, HandshakeTable) {
  const std::string n = "N0nce-_abc";
  struct Case {
    std::string text;
    std::optional<uint16_t> port;
  } cases[] = {
      {n + ":4242:9000", 9000},
      {n + ":+4242:+9000", 9000},
      {n + ":4242:9000:", std::nullopt},
      {n + ":4242:9000:1", std::nullopt},
      {n + ":4242:0", std::nullopt},
      {n + ":4243:9000", std::nullopt},
      {n + ":4242:65536", std::nullopt},
      {n + ":4242: 9000", std::nullopt},
      {n + ":-4242:9000", std::nullopt},
      {"other:4242:9000", std::nullopt},
      {n + ":4242", std::nullopt},
      {"", std::nullopt},
      // Leading zeros of any number; the value still bounds the field.
      {n + ":0000000000004242:00000000009000", 9000},
      {n + ":4242:0000000000065535", 65535},
      {n + ":4294971538:9000", std::nullopt},            // 4242 + 2^32
      {n + ":4242:74536", std::nullopt},                 // 9000 + 2^16
      {n + ":4242:99999999999999999999999", std::nullopt},  // past 64 bits
      // Unicode white space around the text is ignored, inside it is not.
      {"\xE3\x80\x80 " + n + ":4242:9000\xC2\xA0\r\n", 9000},
      {"\xE2\x80\xA8" + n + ":4242:9000\xC2\x85", 9000},
      {n + ":4242:\xC2\xA0" "9000", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handshake_parse(c.text, n, 4242), c.port) << c.text;
  }
}

// The wait on a virtual clock: the first check at once, then one every
// 200 ms; an exit ends it at once and the limit after the last check before it.
// A line of the child's output as launcher.log gets it: each maximal
// ill-formed subsequence one U+FFFD (not one per byte), secrets masked.
TEST(SidecarLaunch, OutputLinesAreReplacedByOneRuleAndRedacted) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string line, logged;
  } rows[] = {
      {"ready\r\n", "sidecar stdout: ready"},
      {"", "sidecar stdout: "},
      {"cut \xE2\x82 and \xF0\x9F\x98.", "sidecar stdout: cut " + r + " and " + r + "."},
      {"\xC0\xAF\xFF", "sidecar stdout: " + r + r + r},
      {"GET /history?symbol=x&layout=run-tok-1 pwd=abc", "sidecar stdout: GET /history?symbol=x&layout=[redacted] [redacted]"},
      {"post https://open.feishu.cn/open-apis/bot/v2/hook/x1", "sidecar stdout: post https://open.feishu.cn/[redacted]"},
  };
  for (const auto& row : rows) EXPECT_EQ(sidecar_output_log_text("stdout", row.line, "run-tok-1"), row.logged) << row.line;
}

// The child's output as the reader logs it. A line is cut at the cap as it is
// read (a "\r" progress display that never ends its line included): the
// reader holds no more than the cap of it, logs the cut with the count of
// bytes dropped, and goes on with the next line.
TEST(SidecarLaunch, OutputReaderCutsLongLinesAsItReadsThem) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
  env.set("ORVANTA_LOCAL_HISTORY_TOKEN", std::nullopt);
  fs::create_directories(dir.path() / "data" / "runtime");
  constexpr size_t kProgress = 24u << 20;  // past the 16 MiB a launcher.log file holds
  const std::string step = "fetch 42%\r";
  // A long line of Chinese text: the cut never splits a character.
  const std::string wide = [] {
    std::string s = "xx";
    while (s.size() < kSidecarLogLineCap + 100) s += "行情";
    return s;
  }();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  size_t progress_bytes = 0;
  std::thread writer([&] {
    auto put = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        const ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    };
    put("start\n");
    std::string block;
    while (block.size() < 64 * 1024) block += step;
    for (; progress_bytes < kProgress; progress_bytes += block.size()) put(block);
    put("\n" + wide + "\nafter\ntail");
    ::close(fds[1]);
  });
  test::AllocationHooks::track_heap();
  sidecar_log_reader(fds[0], "stdout");
  const int64_t peak = test::AllocationHooks::stop_tracking_heap();
  writer.join();
  if (test::AllocationHooks::installed) {
    // Held: the cap of one line and the texts made of it, not the line.
    EXPECT_LT(peak, int64_t{4} << 20) << "peak heap while reading";
  }
  std::vector<std::string> lines;
  {
    std::istringstream in(read_launch_file(dir.path() / "data" / "runtime" / "launcher.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
  }
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "sidecar stdout: start");
  // The first cap's worth of the progress line, its "\r" escaped.
  std::string escaped_steps;
  for (size_t i = 0; i < kSidecarLogLineCap / step.size(); ++i) escaped_steps += "fetch 42%\\x0d";
  EXPECT_TRUE(lines[1].starts_with("sidecar stdout: " + escaped_steps)) << lines[1].substr(0, 200);
  EXPECT_LE(lines[1].size(), std::string("sidecar stdout: ").size() + 4 * kSidecarLogLineCap);
  EXPECT_EQ(lines[2], "sidecar stdout line cut: kept " + std::to_string(kSidecarLogLineCap) + " bytes, dropped " +
                          std::to_string(progress_bytes - kSidecarLogLineCap) + " bytes");
  // The wide line: cut before the character the cap would split.
  const size_t kept_wide = kSidecarLogLineCap - (kSidecarLogLineCap - 2) % 3;
  EXPECT_EQ(lines[3], "sidecar stdout: " + wide.substr(0, kept_wide));
  EXPECT_EQ(lines[4], "sidecar stdout line cut: kept " + std::to_string(kept_wide) + " bytes, dropped " +
                          std::to_string(wide.size() - kept_wide) + " bytes");
  EXPECT_EQ(lines[5], "sidecar stdout: after");
  EXPECT_EQ(lines[6], "sidecar stdout: tail");
}

TEST(SidecarLaunch, HandshakeWaitChecksAtOnceThenEveryPoll) {
  using enum HandshakeCheck;
  struct Case {
    const char* name;
    std::vector<HandshakeCheck> answers;  // then kNotYet
    uint64_t limit_ms;
    bool accepted;
    std::vector<uint64_t> check_at_ms;  // from the start of the wait
    std::size_t sleeps;                  // of 200 ms each
  } cases[] = {
      {"ready at once", {kAccepted}, 45'000, true, {0}, 0},
      {"ready at the third check", {kNotYet, kNotYet, kAccepted}, 45'000, true, {0, 200, 400}, 2},
      {"exited before the first check", {kChildExited}, 45'000, false, {0}, 0},
      {"exited later", {kNotYet, kChildExited}, 45'000, false, {0, 200}, 1},
      {"never ready", {}, 1'000, false, {0, 200, 400, 600, 800}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr uint64_t kStart = 7'000;
    uint64_t now = kStart;
    std::vector<uint64_t> checks;
    std::vector<uint64_t> sleeps;
    const HandshakeWaitClock clock{[&] { return now; }, [&](uint64_t ms) {
                                     sleeps.push_back(ms);
                                     now += ms;
                                   }};
    const bool accepted = sidecar_handshake_wait(kStart, c.limit_ms, 200, clock, [&] {
      checks.push_back(now - kStart);
      return checks.size() <= c.answers.size() ? c.answers[checks.size() - 1] : kNotYet;
    });
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(checks, c.check_at_ms);
    EXPECT_EQ(sleeps, std::vector<uint64_t>(c.sleeps, 200));
  }
}

// Writes of the handshake file wake the wait for one more check at once; the
// checks every 200 ms keep their times.
TEST(SidecarLaunch, HandshakeFileWritesAddChecksBetweenTheRegularOnes) {
  using enum HandshakeCheck;
  struct Case {
    const char* name;
    std::vector<uint64_t> writes_at_ms;
    std::vector<HandshakeCheck> answers;  // then kNotYet
    uint64_t limit_ms;
    bool accepted;
    std::vector<uint64_t> check_at_ms;
  } cases[] = {
      {"accepted when written", {50}, {kNotYet, kAccepted}, 45'000, true, {0, 50}},
      {"written before its listener answers", {50}, {kNotYet, kNotYet, kAccepted}, 45'000, true, {0, 50, 200}},
      {"written twice between two checks", {50, 120}, {kNotYet, kNotYet, kNotYet, kAccepted}, 45'000, true,
       {0, 50, 120, 200}},
      {"never written", {}, {}, 600, false, {0, 200, 400}},
      {"written just before the limit", {590}, {kNotYet, kNotYet, kNotYet, kAccepted}, 600, true,
       {0, 200, 400, 590}},
      {"child exits after a write", {30}, {kNotYet, kChildExited}, 45'000, false, {0, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr uint64_t kStart = 7'000;
    uint64_t now = kStart;
    std::vector<uint64_t> pending = c.writes_at_ms, checks;
    HandshakeWaitClock clock{[&] { return now; }, [&](uint64_t) { ADD_FAILURE() << "slept"; }};
    clock.wake = [&](uint64_t ms) {
      if (!pending.empty() && kStart + pending.front() <= now + ms) {
        now = std::max(now, kStart + pending.front());
        pending.erase(pending.begin());
        return true;
      }
      now += ms;
      return false;
    };
    const bool accepted = sidecar_handshake_wait(kStart, c.limit_ms, 200, clock, [&] {
      checks.push_back(now - kStart);
      return checks.size() <= c.answers.size() ? c.answers[checks.size() - 1] : kNotYet;
    });
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(checks, c.check_at_ms);
  }
}

TEST(SidecarLaunch, IdentityAnswerTable) {
  const std::string body = "orvanta-pytdx-sidecar-v1:abc:77";
  struct Case {
    std::string answer;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 31\r\n\r\n" + body, true},
      {"HTTP/1.0 200 OK\r\n\r\n  " + body + "\n", true},
      {"HTTP/1.1 404 Not Found\r\n\r\n" + body, false},
      {"HTTP/1.1 200 OK\r\n" + body, false},
      {"HTTP/1.1 200 OK\r\n\r\norvanta-pytdx-sidecar-v1:abc:78", false},
      {"HTTP/1.1 200 OK\r\n\r\norvanta-pytdx-sidecar-v1:abd:77", false},
      {"HTTP/1.1 20", false},
      {"HTTP/1.1 200 OK\r\n\r\n\xE3\x80\x80" + body + "\xC2\xA0\n", true},
      {"HTTP/1.1 200 OK\r\n\r\n" + body + "\xC2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(identity_answer_ok(c.answer, "abc", 77), c.ok) << c.answer;
}

// A peer that writes the right identity answer one byte every 500 ms (each
// byte well within the read limit): the probe gives up at its overall limit
// instead of following the bytes.
TEST(SidecarLaunch, IdentityProbeEndsAtItsOverallLimit) {
  const std::string nonce = "n0nce";
  const uint32_t pid = 4242;
  const std::string body = std::string(kSidecarIdentityTag) + ":" + nonce + ":" + std::to_string(pid);
  for (const bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "one byte every 500 ms" : "the answer at once");
    test::FakeHttpServer peer([&](const test::FakeRequest&) {
      test::FakeReply reply;
      reply.body = body;
      reply.no_content_length = true;
      if (slow) {
        reply.dribble_bytes = 1;
        reply.dribble_delay = std::chrono::milliseconds(500);
      }
      return reply;
    });
    EXPECT_EQ(sidecar_identity_probe(static_cast<uint16_t>(peer.port()), nonce, pid), !slow);
    EXPECT_EQ(peer.connections_accepted(), 1u);
  }
}

// A private front-end folder with the given script as pytdx_sidecar.py and a
// data folder; the launch reads both from the environment.
struct LaunchFixture {
  test::TempDir dir;
  test::ScopedEnv env;
  fs::path front_end = dir.path() / "app" / "charting_library-master-main";
  LaunchFixture(const std::string& script) {
    fs::create_directories(front_end);
    std::ofstream(front_end / "pytdx_sidecar.py") << script;
    env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
    env.set("ORVANTA_LOG_DIR", std::nullopt);
  }
  std::string log() const { return read_launch_file(dir.path() / "data" / "runtime" / "launcher.log"); }
};

// Runs the shipped stand-in; with ENV_DUMP set, first writes the environment
// it was given, in its order, as a JSON list of [name, value] pairs.
constexpr const char* kRunStandIn = R"(
import json, os, runpy, sys
if "ENV_DUMP" in os.environ:
    with open(os.environ["ENV_DUMP"], "w") as out:
        json.dump([[k, v] for k, v in os.environ.items()], out)
sys.argv[0] = os.environ["STANDIN"]
runpy.run_path(os.environ["STANDIN"], run_name="__main__")
)";

// A short first attempt (for the tests that wait it out) and a long second one:
// a Python start on a loaded machine can take seconds, and a success never waits.
SidecarLaunchTiming fast_timing() {
  SidecarLaunchTiming t;
  t.handshake_limit_ms[0] = 600;
  t.handshake_limit_ms[1] = 30'000;
  t.poll_ms = 20;
  t.retry_pause_ms = 0;
  return t;
}

// Launches the shipped stand-in sidecar on `port` in the fixture's folders.
Result<SidecarProcess> launch_stand_in(LaunchFixture& f, uint16_t port) {
  f.env.set("STANDIN", (test::source_dir() / "resources/charting_library-master-main/pytdx_sidecar.py").string());
  SidecarLaunchTiming timing = fast_timing();
  timing.handshake_limit_ms[0] = 30'000;  // the first attempt must succeed, however slowly Python starts
  return sidecar_launch(f.front_end, port, false, timing);
}

TEST(SidecarLaunch, StandInIsAcceptedAndHandedTheContractVariables) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  LaunchFixture f(kRunStandIn);
  const fs::path data = f.dir.path() / "data", rt = data / "runtime";
  const fs::path dump = f.dir.path() / "env.json";
  f.env.set("ENV_DUMP", dump.string());
  // What the launcher's own environment holds: a log folder of its own, a
  // token, a previous folder, a hand-over name with another value, and a
  // variable of the user's that the child inherits.
  f.env.set("ORVANTA_LOG_DIR", (f.dir.path() / "launcher-logs").string());
  f.env.set("ORVANTA_LOCAL_HISTORY_TOKEN", "run-token-1");
  f.env.set("OLDPWD", "/previous");
  f.env.set("PYTHONDONTWRITEBYTECODE", "0");
  f.env.set("ORV_USERS_OWN", "kept");
  for (const char* name : {"ORV_DATA_SERVER_URL", "ORVANTA_AUTH_SERVER_URL", "ORV_KLINE_DATA_COS_SIGN_BASE_URL",
                           "ORV_MARKET_DATA_COS_SIGN_BASE_URL", "ORV_AUCTION_COS_SIGN_BASE_URL",
                           "ORV_RANKING_COS_SIGN_BASE_URL"}) {
    f.env.set(name, std::nullopt);
  }
  test::write_plain_file(data / "endpoints.json",
                         R"({"data_api":"https://data.example.test/v1/","auth_api":"https://auth.example.test"})");
  ASSERT_EQ(::chmod((data / "endpoints.json").c_str(), 0600), 0);
  const uint16_t port = static_cast<uint16_t>(test::free_loopback_port());
  auto launched = launch_stand_in(f, port);
  ASSERT_TRUE(launched) << launched.error().message << "\n" << f.log();
  EXPECT_EQ(launched->port, port);
  EXPECT_EQ(launched->nonce.size(), 43u);
  EXPECT_TRUE(sidecar_identity_probe(port, launched->nonce, static_cast<uint32_t>(launched->child.pid)));
  EXPECT_FALSE(sidecar_identity_probe(port, "another-nonce", static_cast<uint32_t>(launched->child.pid)));

  std::string half_days;
  for (const std::string& day : cme::hk_rules_half_days()) half_days += (half_days.empty() ? "" : ",") + day;
  const std::string fe = f.front_end.string(), r = rt.string();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PWD", r},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"ORVANTA_APP_DATA_DIR", data.string()},
      {"ORVANTA_LOG_DIR", r},
      {"ORV_USER_HISTORY_DISK_CACHE", "1"},
      {"ORV_PYTDX_HISTORY_DISK_CACHE", "1"},
      {"ORV_MARKET_DATA_CACHE_DIR", r + "/market_data_cache"},
      {"ORV_DATA_SERVER_CACHE_DIR", r + "/data_server_cache"},
      {"ORV_SYMBOL_MARKET_PROFILE_CACHE_DIR", r + "/symbol_market_profile_cache"},
      {"ORV_TDX_BLOCK_CACHE_DIR", r + "/tdx_block_cache"},
      {"ORV_SECTOR_TAXONOMY_CACHE_DIR", r + "/sector_taxonomy_cache"},
      {"ORV_TUSHARE_FEATURE_CACHE_DIR", r + "/tushare_feature_cache"},
      {"ORV_TUSHARE_FEATURE_BUNDLED_CACHE_DIR", fe + "/runtime/tushare_feature_cache"},
      {"ORV_STOCK_LOGO_CACHE_DIR", r + "/stock_logo_cache"},
      {"ORV_BLOCK_ROTATION_DIR", r + "/block_rotation"},
      {"ORV_RANKING_CACHE_DIR", r + "/market_snapshot_cache"},
      {"ORV_RANKING_BUNDLED_CACHE_DIR", fe + "/runtime/market_snapshot_cache"},
      {"ORV_F10_CACHE_DIR", r + "/f10_cache"},
      {"ORVANTA_PYTHON_FALLBACK_PORT", std::to_string(port)},
      {"ORVANTA_SIDECAR_NONCE", launched->nonce},
      {"ORVANTA_SIDECAR_HANDSHAKE_PATH", r + "/sidecar-handshake-" + launched->nonce + ".txt"},
      {"ORVANTA_SIDECAR_ALLOW_PORT_FALLBACK", "0"},
      {"ORVANTA_WORKER_IDLE_SECONDS", "30"},
      {"ORVANTA_PARENT_PID", std::to_string(::getpid())},
      {"ORVANTA_HK_HALF_DAYS", half_days},
      {"ORVANTA_LOCAL_HISTORY_TOKEN", "run-token-1"},
      {"ORV_DATA_SERVER_URL", "https://data.example.test/v1"},
      {"ORV_NEWS_SERVER_URL", "https://data.example.test/v1"},
      {"ORVANTA_AUTH_SERVER_URL", "https://auth.example.test"},
      {"ORV_KLINE_DATA_COS_SIGN_BASE_URL", "https://auth.example.test"},
      {"ORV_MARKET_DATA_COS_SIGN_BASE_URL", "https://auth.example.test"},
      {"ORV_AUCTION_COS_SIGN_BASE_URL", "https://auth.example.test"},
      {"ORV_RANKING_COS_SIGN_BASE_URL", "https://auth.example.test"},
  };
  const auto given = nlohmann::json::parse(read_launch_file(dump)).get<std::vector<std::pair<std::string, std::string>>>();
  // Each hand-over variable once, with its value, in the order of the table.
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::string> order, expected_order;
  for (const auto& [name, value] : given) values[name].push_back(value);
  for (const auto& [name, value] : expected) {
    expected_order.push_back(name);
    EXPECT_EQ(values[name], std::vector<std::string>{value}) << name;
  }
  for (const auto& [name, value] : given) {
    if (std::find(expected_order.begin(), expected_order.end(), name) != expected_order.end()) order.push_back(name);
  }
  EXPECT_EQ(order, expected_order);
  for (const auto& [name, list] : values) EXPECT_LE(list.size(), 1u) << name;
  EXPECT_EQ(values.count("OLDPWD"), 0u);
  EXPECT_EQ(values["ORV_USERS_OWN"], std::vector<std::string>{"kept"});
  EXPECT_FALSE(half_days.empty());

  // The handshake file is gone and the ten cache folders exist.
  for (const auto& e : fs::directory_iterator(rt)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("sidecar-handshake-")) << e.path();
  }
  for (const char* name : {"symbol_market_profile_cache", "tdx_block_cache", "sector_taxonomy_cache",
                           "tushare_feature_cache", "stock_logo_cache", "block_rotation", "market_snapshot_cache",
                           "market_data_cache", "data_server_cache", "f10_cache"}) {
    EXPECT_TRUE(fs::is_directory(rt / name)) << name;
  }
  const std::string log = f.log();
  EXPECT_NE(log.find("python server health check ok attempt=1 requested_port=" + std::to_string(port) +
                     " actual_port=" + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(log.find("runtime_cache_seed_skip bundled_runtime_missing"), std::string::npos);
  sidecar_kill_and_reap(launched->child);
  EXPECT_TRUE(launched->child.exit_status.has_value());
}

// The stand-in writes each reply, head and body, at once: on a kept-alive
// connection the first read after each request holds the whole reply. (A
// body written after its head, with Nagle's algorithm on, would wait for the
// client's acknowledgement of the head.)
TEST(SidecarLaunch, StandInWritesEachReplyAtOnce) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  LaunchFixture f(kRunStandIn);
  const uint16_t port = static_cast<uint16_t>(test::free_loopback_port());
  auto launched = launch_stand_in(f, port);
  ASSERT_TRUE(launched) << launched.error().message << "\n" << f.log();
  const UniqueFd conn{test::connect_loopback(port)};
  ASSERT_TRUE(conn.valid());
  for (const char* target : {"/health", "/not-served", "/health", "/not-served"}) {
    const std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(conn.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buf[8192];
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << target;
    const std::string_view answer(buf, static_cast<size_t>(n));
    const size_t head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string_view::npos) << target << ": " << answer;
    const size_t at = answer.find("Content-Length: ");
    ASSERT_LT(at, head_end) << answer;
    const size_t length = std::stoul(std::string(answer.substr(at + 16, head_end - at - 16)));
    EXPECT_EQ(answer.size(), head_end + 4 + length) << target << ": " << answer;
  }
  sidecar_kill_and_reap(launched->child);
}

TEST(SidecarLaunch, EarlyExitFailsBothAttemptsAndEachUsesANewNonce) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  LaunchFixture f(R"(
import os
with open(os.environ["NONCES"], "a") as out:
    out.write(os.environ["ORVANTA_SIDECAR_NONCE"] + " " + os.environ["ORVANTA_SIDECAR_HANDSHAKE_PATH"] + "\n")
raise SystemExit(3)
)");
  f.env.set("NONCES", (f.dir.path() / "nonces.txt").string());
  SidecarLaunchTiming slow = fast_timing();
  slow.handshake_limit_ms[0] = slow.handshake_limit_ms[1] = 60'000;  // an early exit must not wait for this
  auto launched = sidecar_launch(f.front_end, 9, true, slow);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, "python server health check timeout attempt=2");
  std::istringstream lines(read_launch_file(f.dir.path() / "nonces.txt"));
  std::string n1, h1, n2, h2;
  lines >> n1 >> h1 >> n2 >> h2;
  EXPECT_EQ(n1.size(), 43u);
  EXPECT_EQ(n2.size(), 43u);
  EXPECT_NE(n1, n2);
  EXPECT_NE(h1, h2);
  EXPECT_NE(f.log().find("python server health check timeout attempt=1"), std::string::npos);
}

TEST(SidecarLaunch, SecondAttemptSucceedsAfterAFirstThatExited) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  LaunchFixture f(std::string(R"(
import os
marker = os.environ["MARKER"]
if not os.path.exists(marker):
    open(marker, "w").close()
    raise SystemExit(1)
)") + kRunStandIn);
  f.env.set("MARKER", (f.dir.path() / "first-run").string());
  f.env.set("STANDIN", (test::source_dir() / "resources/charting_library-master-main/pytdx_sidecar.py").string());
  auto launched = sidecar_launch(f.front_end, static_cast<uint16_t>(test::free_loopback_port()), true, fast_timing());
  ASSERT_TRUE(launched) << launched.error().message;
  EXPECT_NE(f.log().find("python server health check ok attempt=2"), std::string::npos);
  sidecar_kill_and_reap(launched->child);
}

// The pause after a failed handshake wait follows each attempt, the last one
// too; an attempt that fails before its child starts goes on at once.
TEST(SidecarLaunch, PauseFollowsEachFailedHandshakeWait) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  struct Case {
    const char* name;
    bool block_cache_folder;
    std::string error_prefix;
    std::vector<uint64_t> pauses;
  } cases[] = {
      {"child exits before its handshake", false, "python server health check timeout attempt=2", {1'000, 1'000}},
      {"a cache folder cannot be made", true, "创建F10 正文缓存目录失败: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchFixture f("raise SystemExit(3)\n");
    if (c.block_cache_folder) {
      fs::create_directories(f.dir.path() / "data" / "runtime");
      std::ofstream(f.dir.path() / "data" / "runtime" / "f10_cache") << "a file where the folder goes";
    }
    std::vector<uint64_t> pauses;
    SidecarLaunchTiming timing = fast_timing();
    timing.handshake_limit_ms[1] = 60'000;  // an early exit must not wait for this
    timing.retry_pause_ms = 1'000;
    timing.pause = [&](uint64_t ms) { pauses.push_back(ms); };
    auto launched = sidecar_launch(f.front_end, 9, true, timing);
    ASSERT_FALSE(launched);
    EXPECT_TRUE(launched.error().message.starts_with(c.error_prefix)) << launched.error().message;
    EXPECT_EQ(pauses, c.pauses);
  }
}

// Seeding of the runtime caches from the front-end folder's prepared copies:
// a missing file is copied, an existing one is kept, except a market snapshot
// whose source has a later quote time than the copy (or the copy has none).
TEST(SidecarLaunch, SeedingKeepsExistingCopiesExceptAnOlderSnapshot) {
  const std::string gz_kind = "gz", plain_kind = "plain", none_kind = "";
  struct Case {
    const char* name;
    std::string cache, file;
    std::string source_ts;               // quote_ts of the gzip source; "" none
    std::string target_kind, target_ts;  // target: "" absent, "gz" or "plain" JSON
    bool replaced;
  } cases[] = {
      {"absent copy", "market_data_cache", "universe.json", "", "", "", true},
      {"later snapshot", "market_snapshot_cache", "latest_quotes.json.gz", "2026-01-02", "gz", "2026-01-01", true},
      {"later snapshot deeper down", "market_snapshot_cache", "hk/latest_quotes.json.gz", "2026-01-02", "gz",
       "2026-01-01", true},
      {"same quote time", "market_snapshot_cache", "latest_quotes.json.gz", "2026-01-02", "gz", "2026-01-02", false},
      {"earlier snapshot", "market_snapshot_cache", "latest_quotes.json.gz", "2026-01-01", "gz", "2026-01-02", false},
      {"copy without a quote time", "market_snapshot_cache", "latest_quotes.json.gz", "2026-01-02", "gz", "", true},
      {"copy that is not gzip", "market_snapshot_cache", "latest_quotes.json.gz", "2026-01-02", "plain", "2026-09-09",
       true},
      {"source without a quote time", "market_snapshot_cache", "latest_quotes.json.gz", "", "gz", "", false},
      {"another file of the snapshot cache", "market_snapshot_cache", "ranking.json.gz", "2026-01-02", "gz",
       "2026-01-01", false},
      {"the snapshot name in another cache", "tdx_block_cache", "latest_quotes.json.gz", "2026-01-02", "gz",
       "2026-01-01", false},
  };
  auto snapshot = [](const std::string& ts) {
    return ts.empty() ? std::string(R"({"rows":[]})") : R"({"quote_ts":")" + ts + R"(","rows":[]})";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path fe = dir.path() / "fe", rt = dir.path() / "rt";
    const fs::path source = fe / "runtime" / c.cache / c.file, target = rt / c.cache / c.file;
    test::write_gz_file(source, snapshot(c.source_ts));
    if (c.target_kind == gz_kind) test::write_gz_file(target, snapshot(c.target_ts));
    if (c.target_kind == plain_kind) test::write_plain_file(target, snapshot(c.target_ts));
    const std::string before = c.target_kind == none_kind ? "" : read_launch_file(target);
    test::ScopedEnv env;
    env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
    ASSERT_TRUE(seed_runtime_caches(fe, rt));
    EXPECT_EQ(read_launch_file(target), c.replaced ? read_launch_file(source) : before);
  }
}

// What the data folder's reader refuses under a seeded name (a folder, a pipe,
// a link, a snapshot others may write or whose quote time cannot be read) is
// kept aside whole as <stem>.corrupt-<ms>.json and the shipped copy takes the
// name: the seeding goes on, writes nothing through a link and loses nothing.
TEST(SidecarLaunch, SeedingKeepsAsideWhatTheReaderRefusesAndGoesOn) {
  struct Case {
    const char* name;
    std::string cache, file;  // the seeded file, below the cache folder
    // Plants what stands under the name (or, for "planted_parent", under
    // its folder's name); `outside` is a path outside the data folder.
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
    bool planted_parent;
    std::string kept;  // what the kept copy is: "folder", "pipe", "link", "file"; "" nothing kept
    bool seeded;       // the name holds the shipped copy afterwards
  } cases[] = {
      {"folder at the snapshot", "market_snapshot_cache", "latest_quotes.json.gz",
       [](const fs::path& at, const fs::path&) { test::write_plain_file(at / "inner.txt", "inner"); }, false,
       "folder", true},
      {"pipe at the snapshot", "market_snapshot_cache", "latest_quotes.json.gz",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false, "pipe",
       true},
      {"link at the snapshot to a file outside", "market_snapshot_cache", "latest_quotes.json.gz",
       [](const fs::path& at, const fs::path& outside) {
         test::write_plain_file(outside, "outside");
         fs::create_symlink(outside, at);
       },
       false, "link", true},
      {"dangling link at another cache file", "market_data_cache", "universe.json",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }, false, "link",
       true},
      {"pipe at another cache file", "tdx_block_cache", "blocks.json",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, false, "pipe",
       true},
      {"newer snapshot that others may write", "market_snapshot_cache", "latest_quotes.json.gz",
       [](const fs::path& at, const fs::path&) {
         test::write_gz_file(at, R"({"quote_ts":"2026-09-09","rows":[]})");
         ASSERT_EQ(::chmod(at.c_str(), 0664), 0);
       },
       false, "file", true},
      {"snapshot without a readable quote time", "market_snapshot_cache", "latest_quotes.json.gz",
       [](const fs::path& at, const fs::path&) { test::write_plain_file(at, "not gzip"); }, false, "file", true},
      {"newer snapshot of the user's own", "market_snapshot_cache", "latest_quotes.json.gz",
       [](const fs::path& at, const fs::path&) {
         test::write_gz_file(at, R"({"quote_ts":"2026-09-09","rows":[]})");
         ASSERT_EQ(::chmod(at.c_str(), 0600), 0);
       },
       false, "", false},
      {"file where a folder of the cache goes", "market_snapshot_cache", "hk/latest_quotes.json.gz",
       [](const fs::path& at, const fs::path&) { test::write_plain_file(at, "a file"); }, true, "file", true},
      {"link where a folder of the cache goes", "market_snapshot_cache", "hk/latest_quotes.json.gz",
       [](const fs::path& at, const fs::path& outside) {
         fs::create_directories(outside);
         fs::create_symlink(outside, at);
       },
       true, "link", true},
  };
  const std::string shipped = R"({"quote_ts":"2026-01-02","rows":[]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path fe = dir.path() / "fe", rt = dir.path() / "rt", outside = dir.path() / "outside" / "thing";
    fs::create_directories(outside.parent_path());
    const fs::path source = fe / "runtime" / c.cache / c.file, target = rt / c.cache / c.file;
    test::write_gz_file(source, shipped);
    const fs::path planted = c.planted_parent ? target.parent_path() : target;
    fs::create_directories(planted.parent_path());
    c.plant(planted, outside);
    ASSERT_EQ(::chmod(source.c_str(), 0664), 0);
    struct stat before{};
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
    const std::string planted_bytes = S_ISREG(before.st_mode) ? read_launch_file(planted) : "";
    auto outside_listing = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(outside.parent_path())) {
        out.push_back(e.path().string() + (e.is_regular_file() ? "=" + read_launch_file(e.path()) : ""));
      }
      return out;
    };
    const auto outside_before = outside_listing();
    test::ScopedEnv env;
    env.set("ORVANTA_APP_DATA_DIR", (dir.path() / "data").string());
    auto seeded = seed_runtime_caches(fe, rt);
    EXPECT_EQ(outside_listing(), outside_before) << "written through a link";
    if (!seeded) {
      ADD_FAILURE() << seeded.error().message;
      continue;
    }
    // The kept copy: one name beside the planted one, the very thing planted.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(planted.parent_path())) {
      if (e.path().filename().string().starts_with(planted.stem().string() + ".corrupt-")) kept.push_back(e.path());
    }
    if (c.kept.empty()) {
      EXPECT_TRUE(kept.empty());
    } else {
      if (kept.size() != 1) {
        ADD_FAILURE() << kept.size() << " kept copies";
        continue;
      }
      EXPECT_TRUE(kept[0].filename().string().ends_with(".json")) << kept[0];
      struct stat st{};
      ASSERT_EQ(::lstat(kept[0].c_str(), &st), 0);
      const std::string kind = S_ISDIR(st.st_mode)    ? "folder"
                               : S_ISFIFO(st.st_mode) ? "pipe"
                               : S_ISLNK(st.st_mode)  ? "link"
                               : S_ISREG(st.st_mode)  ? "file"
                                                      : "other";
      EXPECT_EQ(kind, c.kept);
      EXPECT_EQ(st.st_ino, before.st_ino);
      if (kind == "file") EXPECT_EQ(read_launch_file(kept[0]), planted_bytes);
      if (kind == "folder") EXPECT_EQ(read_launch_file(kept[0] / "inner.txt"), "inner");
    }
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      EXPECT_FALSE(e.path().extension() == ".tmp") << "left behind: " << e.path();
    }
    struct stat now{};
    if (::lstat(target.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) {
      ADD_FAILURE() << "no regular file at " << target;
      continue;
    }
    if (c.seeded) {
      EXPECT_EQ(read_launch_file(target), read_launch_file(source));
      // A copy of the data folder: private, whatever the shipped file's mode.
      EXPECT_EQ(now.st_mode & 0777, 0600u) << std::oct << (now.st_mode & 0777);
    } else {
      EXPECT_EQ(read_launch_file(target), planted_bytes);
    }
  }
}

// A user's copies in the runtime caches survive every later launch: the
// first launch seeds them, the second copies nothing over them.
TEST(SidecarLaunch, LaunchSeedsTheCachesOnceAndKeepsTheUsersCopies) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  LaunchFixture f(kRunStandIn);
  const fs::path shipped = f.front_end / "runtime" / "market_data_cache" / "universe.json";
  const fs::path copy = f.dir.path() / "data" / "runtime" / "market_data_cache" / "universe.json";
  test::write_plain_file(shipped, R"({"shipped":true})");
  const uint16_t port = static_cast<uint16_t>(test::free_loopback_port());
  auto first = launch_stand_in(f, port);
  ASSERT_TRUE(first) << first.error().message << "\n" << f.log();
  sidecar_kill_and_reap(first->child);
  EXPECT_EQ(read_launch_file(copy), R"({"shipped":true})");
  EXPECT_NE(f.log().find("runtime_cache_seed_done copied=1 skipped=0"), std::string::npos) << f.log();

  test::write_plain_file(copy, R"({"users":true})");
  auto second = launch_stand_in(f, port);
  ASSERT_TRUE(second) << second.error().message << "\n" << f.log();
  sidecar_kill_and_reap(second->child);
  EXPECT_EQ(read_launch_file(copy), R"({"users":true})");
  EXPECT_NE(f.log().find("runtime_cache_seed_done copied=0 skipped=1"), std::string::npos) << f.log();
}

TEST(SidecarLaunch, IdentityMismatchIsNeverAccepted) {
  if (!python_interpreter_discovery("/nonexistent")) GTEST_SKIP() << "no python3";
  // Writes a well-formed handshake, but its listener answers with another nonce
  // (as a sidecar of an earlier run would).
  LaunchFixture f(R"(
import os, socket
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(8)
port = s.getsockname()[1]
with open(os.environ["ORVANTA_SIDECAR_HANDSHAKE_PATH"], "w") as h:
    h.write("%s:%d:%d\n" % (os.environ["ORVANTA_SIDECAR_NONCE"], os.getpid(), port))
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\norvanta-pytdx-sidecar-v1:stale:%d" % os.getpid())
    c.close()
)");
  SidecarLaunchTiming t = fast_timing();
  t.handshake_limit_ms[1] = 600;
  auto launched = sidecar_launch(f.front_end, 9, true, t);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message, "python server health check timeout attempt=2");
}

TEST(SidecarLaunch, FrontEndFolderMustNotBeWritableByOthers) {
  test::TempDir dir;
  const fs::path fe = dir.path() / "charting_library-master-main";
  fs::create_directories(fe);
  std::ofstream(fe / "pytdx_sidecar.py") << "print(1)\n";
  struct Case {
    mode_t folder, script;
    bool trusted;
  } cases[] = {
      {0755, 0644, true}, {0700, 0600, true}, {0775, 0644, false},
      {0757, 0644, false}, {0755, 0664, false}, {0755, 0646, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(fe.c_str(), c.folder), 0);
    ASSERT_EQ(::chmod((fe / "pytdx_sidecar.py").c_str(), c.script), 0);
    EXPECT_EQ(front_end_folder_trusted(fe), c.trusted) << std::oct << c.folder << " " << c.script;
  }
  EXPECT_FALSE(front_end_folder_trusted(dir.path() / "missing"));
}

TEST(SidecarLaunch, QuoteTimeOfAGzipSnapshot) {
  test::TempDir dir;
  auto gz = [&](const std::string& name, const std::string& json) {
    const fs::path p = dir.path() / name;
    std::ofstream(dir.path() / "plain.json") << json;
    const std::string cmd = "gzip -c '" + (dir.path() / "plain.json").string() + "' > '" + p.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  };
  EXPECT_EQ(read_quote_ts(gz("a.gz", R"({"quote_ts":" 2026-01-02 "})")), "2026-01-02");
  EXPECT_EQ(read_quote_ts(gz("b.gz", R"({"quote_ts":"  "})")), std::nullopt);
  EXPECT_EQ(read_quote_ts(gz("c.gz", R"({"quote_ts":5})")), std::nullopt);
  EXPECT_EQ(read_quote_ts(gz("d.gz", R"([1])")), std::nullopt);
  EXPECT_EQ(read_quote_ts(dir.path() / "missing.gz"), std::nullopt);
  EXPECT_EQ(read_quote_ts(gz("e.gz", "{\"quote_ts\":\"\xE3\x80\x80" "2026-01-04\xC2\xA0\"}")), "2026-01-04");
  EXPECT_EQ(read_quote_ts(gz("f.gz", "{\"quote_ts\":\"\xE3\x80\x80\"}")), std::nullopt);
  // The same JSON not compressed is no snapshot, and neither is an empty file.
  std::ofstream(dir.path() / "plain.json.gz") << R"({"quote_ts":"2026-01-05"})";
  EXPECT_EQ(read_quote_ts(dir.path() / "plain.json.gz"), std::nullopt);
  std::ofstream(dir.path() / "empty.gz").flush();
  EXPECT_EQ(read_quote_ts(dir.path() / "empty.gz"), std::nullopt);
  // Nesting past the cap is a file that cannot be read.
  for (const auto& [depth, refused] : test::kNestingDepths) {
    const std::string text = R"({"quote_ts":"2026-01-03","deep":)" + test::nested_arrays(depth - 1) + "}";
    EXPECT_EQ(read_quote_ts(gz("deep.gz", text)), refused ? std::nullopt : std::optional<std::string>("2026-01-03"))
        << depth;
  }
}

}  // namespace
}  // namespace orv
