#include "backend/diagnostics/diagnostics_package.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/core/http_client.hpp"
#include "backend/core/state.hpp"
#include "platform/process_launch.hpp"
#include "support/child_process.hpp"
#include "support/deep_json.hpp"
#include "support/fake_http_server.hpp"
#include "support/test_paths.hpp"

namespace orv::diagnostics {
namespace {

using Json = nlohmann::json;

TEST(DiagnosticsPackage, Etime) {
  EXPECT_EQ(format_etime(90'061), "1-01:01:01");
  EXPECT_EQ(format_etime(61), "01:01");
  EXPECT_EQ(format_etime(3'600), "01:00:00");
  EXPECT_EQ(format_etime(0), "00:00");
  EXPECT_EQ(format_etime(86'400 * 3 + 4 * 3600 + 5 * 60 + 6), "3-04:05:06");
}

// A parent (`sh`) with `n` sleeping children, killed with them at the end.
class SleepTree {
 public:
  explicit SleepTree(int n) {
    std::string script = "for i in $(seq " + std::to_string(n) + "); do sleep 30 & done; wait";
    proc::LaunchSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    spec.new_session = true;
    pid_ = *proc::spawn_process(spec);
  }
  ~SleepTree() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

size_t process_count(pid_t root) {
  return collect_process_tree(root, 2'000'000'000)["processes"].size();
}

TEST(DiagnosticsPackage, ProcessTreeOverSixtyFourIsTruncated) {
  SleepTree tree(70);
  for (int i = 0; i < 400 && process_count(tree.pid()) < 64; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Json snap = collect_process_tree(tree.pid(), 2'000'000'000);
  EXPECT_EQ(snap["processes"].size(), 64u);
  EXPECT_EQ(snap["truncated"], true);
  EXPECT_EQ(snap["collector"], "linux_procfs_process_tree");
  EXPECT_EQ(snap["raw_status"], 0);
  const Json& root = snap["processes"][0];
  EXPECT_EQ(root["pid"], tree.pid());
  EXPECT_EQ(root["command"], "dash") << "the executable's base name, not a command line";
  EXPECT_EQ(snap["processes"][1]["command"], "sleep");
  EXPECT_EQ(snap["processes"][1]["ppid"], tree.pid());

  SleepTree small(3);
  for (int i = 0; i < 400 && process_count(small.pid()) < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Json few = collect_process_tree(small.pid(), 2'000'000'000);
  EXPECT_EQ(few["processes"].size(), 4u);
  EXPECT_EQ(few["truncated"], false);
  EXPECT_EQ(few["unavailable_processes"], 0);
}

// The parent named in /proc/<pid>/stat (0 when it cannot be read).
pid_t parent_of(pid_t pid) {
  std::string text = test::read_file_or_empty("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// A real tree of two levels: a shell with a sleeping child and a second shell
// that has two sleeping children of its own.
TEST(DiagnosticsPackage, ProcessTreePidsOfRealChildrenBreadthFirst) {
  proc::LaunchSpec spec;
  spec.argv = {"/bin/sh", "-c", "/bin/sh -c 'sleep 30 & sleep 30 & wait' & sleep 30 & wait"};
  spec.new_session = true;
  const pid_t root = *proc::spawn_process(spec);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{root};
  for (int i = 0; i < 400 && process_tree_pids(root, 64).size() < 5; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::vector<pid_t> all = process_tree_pids(root, 64);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], root);
  // Each process's parent comes before it, and the two children of the root
  // come before the grandchildren.
  for (size_t i = 1; i < all.size(); ++i) {
    const auto parent = std::find(all.begin(), all.begin() + static_cast<long>(i), parent_of(all[i]));
    EXPECT_NE(parent, all.begin() + static_cast<long>(i)) << "pid " << all[i] << " before its parent";
    EXPECT_EQ(parent_of(all[i]) == root, i <= 2) << i;
  }
  EXPECT_EQ(std::set<pid_t>(all.begin(), all.end()).size(), all.size());

  const std::vector<pid_t> first_level = process_tree_pids(root, 3);
  EXPECT_EQ(first_level, std::vector<pid_t>(all.begin(), all.begin() + 3));
  EXPECT_EQ(process_tree_pids(root, 1), std::vector<pid_t>{root});
  // A process without children is a tree of one.
  EXPECT_EQ(process_tree_pids(all[4], 64), std::vector<pid_t>{all[4]});
}

TEST(DiagnosticsPackage, ListeningPortsAndSidecarProbes) {
  DiagnosticsProbeOptions options;
  const uint16_t unused = static_cast<uint16_t>(test::free_loopback_port());
  const Json none = probe_listening_port(unused, options);
  EXPECT_EQ(none["tcp_connect_ok"], false);
  EXPECT_EQ(none["lsof"], Json({{"status", 1}, {"success", false}, {"stdout", ""}, {"stderr", ""}}));

  test::FakeHttpServer sidecar([](const test::FakeRequest& r) {
    if (r.target == "/__sidecar/status") return test::FakeReply{200, "", {}, R"({"token":"t","ok":1})"};
    return test::FakeReply{503, "", {}, "busy"};
  });
  const uint16_t port = static_cast<uint16_t>(sidecar.port());
  const Json listening = probe_listening_port(port, options);
  EXPECT_EQ(listening["tcp_connect_ok"], true);
  EXPECT_EQ(listening["lsof"]["status"], 0);
  EXPECT_NE(listening["lsof"]["stdout"].get<std::string>().find(std::to_string(::getpid())), std::string::npos);

  const Json status = probe_sidecar_status(port, "/__sidecar/status", options);
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["status"], 200);
  EXPECT_EQ(status["body_json"], Json({{"ok", 1}, {"token", "t"}}));
  EXPECT_EQ(status["body_text"], "");
  const Json busy = probe_sidecar_status(port, "/market/snapshot/status", options);
  EXPECT_EQ(busy["status"], 503);
  EXPECT_EQ(busy["body_text"], "busy");

  DiagnosticsProbeOptions no_curl;
  no_curl.curl = "/nonexistent/curl";
  const Json missing = probe_sidecar_status(port, "/__sidecar/status", no_curl);
  EXPECT_EQ(missing["ok"], false);
  EXPECT_TRUE(missing["status"].is_null());
  EXPECT_TRUE(missing.contains("error"));
  EXPECT_FALSE(missing.contains("body_json"));
}

// A curl that never ends (a stand-in that only sleeps) is stopped at the wait
// limit and reported as a failed probe.
TEST(DiagnosticsPackage, StalledCurlEndsAtTheWaitLimit) {
  test::TempDir tmp;
  const auto stand_in = tmp.path() / "curl";
  {
    std::ofstream out(stand_in);
    out << "#!/bin/sh\nexec sleep 5\n";
  }
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
  DiagnosticsProbeOptions options;
  options.curl = stand_in;
  options.curl_wait_limit = std::chrono::milliseconds(300);
  const Json status = probe_sidecar_status(1, "/__sidecar/status", options);
  EXPECT_EQ(status["ok"], false);
  EXPECT_TRUE(status["status"].is_null());
  ASSERT_TRUE(status.contains("error"));
  EXPECT_NE(status["error"].get<std::string>().find("did not end"), std::string::npos) << status.dump();
}

// The sidecar's answer goes into the package as written, once per level: one
// nested past the cap is kept as its text (cut at 4,000 characters), one at
// the cap as its value.
TEST(DiagnosticsPackage, SidecarAnswersNestedPastTheCapAreKeptAsText) {
  std::string body;
  test::FakeHttpServer sidecar([&](const test::FakeRequest&) { return test::FakeReply{200, "", {}, body}; });
  for (const auto& [depth, refused] : test::kNestingDepths) {
    SCOPED_TRACE(depth);
    body = test::object_nesting(depth, "deep");
    const Json status = probe_sidecar_status(static_cast<uint16_t>(sidecar.port()), "/__sidecar/status", DiagnosticsProbeOptions{});
    ASSERT_EQ(status["status"], 200);
    if (refused) {
      EXPECT_TRUE(status["body_json"].is_null());
      EXPECT_EQ(status["body_text"], body.substr(0, 4000));
    } else {
      EXPECT_EQ(status["body_json"], Json::parse(body));
      EXPECT_EQ(status["body_text"], "");
    }
  }
}

// The probe keeps at most its byte limit of a sidecar's answer: a body over
// it is never parsed (kept as text, first 4,000 characters) and the status
// stays known, whether the length was announced (curl stops at the head) or
// the body came in chunks (read only up to the limit).
TEST(DiagnosticsPackage, SidecarAnswersOverTheByteLimitAreKeptAsText) {
  DiagnosticsProbeOptions options;
  options.sidecar_body_limit = 64 * 1024;
  // A JSON array of exactly `bytes` bytes: [1,1,...,1].
  auto json_array_of = [](size_t bytes) {
    std::string body = "[";
    while (body.size() + 3 <= bytes) body += "1,";
    body.resize(bytes - 2);
    if (body.back() == ',') body.back() = '1';
    return body + "1]";
  };
  struct Case {
    size_t bytes;
    bool chunked;
    bool parsed;   // body_json holds the value
    bool curl_ok;  // curl stops with "maximum file size exceeded" on an announced length over the limit
  };
  const Case cases[] = {
      {64 * 1024, false, true, true},
      {64 * 1024, true, true, true},
      {1024 * 1024, false, false, false},
      {1024 * 1024, true, false, true},
  };
  std::string body;
  bool chunked = false;
  test::FakeHttpServer sidecar([&](const test::FakeRequest&) {
    test::FakeReply reply{201, "", {}, body};
    reply.chunked = chunked;
    return reply;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.chunked ? " chunked" : " announced"));
    body = json_array_of(c.bytes);
    ASSERT_EQ(body.size(), c.bytes);
    chunked = c.chunked;
    const Json status = probe_sidecar_status(static_cast<uint16_t>(sidecar.port()), "/__sidecar/status", options);
    EXPECT_EQ(status["status"], 201);
    EXPECT_EQ(status["ok"], c.curl_ok) << status["stderr"];
    if (c.parsed) {
      EXPECT_EQ(status["body_json"], Json::parse(body));
      EXPECT_EQ(status["body_text"], "");
    } else {
      EXPECT_TRUE(status["body_json"].is_null());
      // curl writes none of an announced body over the limit.
      EXPECT_EQ(status["body_text"], c.curl_ok ? body.substr(0, 4000) : "");
    }
  }
}

TEST(DiagnosticsPackage, ObservedPaths) {
  test::TempDir dir;
  for (int i = 0; i < 200; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i))) << "x";
  const Json folder = observe_path("data_market_data_cache", dir.path());
  EXPECT_EQ(folder["is_dir"], true);
  EXPECT_EQ(folder["children_sample"].size(), 80u);
  const Json missing = observe_path("x", dir.path() / "missing");
  EXPECT_EQ(missing, Json({{"label", "x"}, {"path", (dir.path() / "missing").string()}, {"exists", false},
                           {"is_dir", false}, {"is_file", false}, {"size_bytes", nullptr},
                           {"modified_unix", nullptr}, {"children_sample", Json::array()}}));
}

// Folder names are outside text: one that is not UTF-8 is written into the
// summary and the path snapshot with U+FFFD, and the package is still built.
TEST(DiagnosticsPackage, PathsThatAreNotUtf8AreWrittenWithReplacements) {
  test::TempDir dir;
  const std::filesystem::path odd = dir.path() / "caf\xE9";
  std::filesystem::create_directories(odd);
  AppStateInputs in;
  in.runtime.app_data_dir = dir.path();
  in.runtime.resource_dir = odd;
  in.runtime.log_dir = odd;
  in.runtime.inproc_port = static_cast<uint16_t>(test::free_loopback_port());
  in.runtime.python_fallback_port = in.runtime.inproc_port;
  in.backend_client = *HttpClientHolder::create(fresh_client_builder);
  in.transport_client = in.backend_client;
  AppStateHandle state = make_app_state(std::move(in));
  DiagnosticsProbeOptions options;
  options.curl = "/nonexistent/curl";
  const auto package = build_diagnostics_package(*state, false, options);
  ASSERT_TRUE(package.has_value()) << package.error();
  EXPECT_NE(package->find("caf\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(package->find("caf\xE9"), std::string::npos);
}

}  // namespace
}  // namespace orv::diagnostics
