/*
 * Checks two pieces of the start-up without running app_run: the gate for crash-trace acceptance
 * mode and the reaction to a second launch. The gate reads only the environment and the file
 * system, so its test makes real folders under the temporary folder and swaps the variables
 * through Env for each case. The second-launch test runs on FakeWindowShell and compares the order
 * of the logged calls.
 */
#include "desktop/app_run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "platform/fake_window_shell.hpp"

namespace orv {
namespace {

// Sets the variables for one case and puts the old values back afterwards.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Saves only the first value seen for a name; a second set would otherwise record the test's
    // own value as the old one.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    // Every name is already in saved_ here, so set() inserts nothing while the map is being
    // walked.
    for (auto& [name, value] : saved_) set(name.c_str(), value);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(CrashTraceAcceptance, EveryConditionMustHold) {
  // Resolved first because the check compares canonical paths.
  std::filesystem::path tmp = std::filesystem::canonical(std::filesystem::temp_directory_path());
  const std::string good = (tmp / "ov-crash-trace-app-run-test").string();
  // The prefix alone is 15 bytes, exactly the minimum length, so this folder must pass.
  const std::string exact = (tmp / "ov-crash-trace-").string();
  // The name would pass, but the parent is `good` and not the temporary folder.
  const std::string nested = good + "/ov-crash-trace-nested";
  const std::string other = (tmp / "orv-app-run-plain").string();
  for (const auto& d : {good, exact, nested, other}) std::filesystem::create_directories(d);
  const std::string link = (tmp / "ov-crash-trace-link-app-run").string();
  // Clears a link left by an aborted run; creating it again over an existing one would throw.
  std::filesystem::remove(link);
  // The link's own name and place would pass; canonical() resolves it to orv-app-run-plain, whose
  // name does not.
  std::filesystem::create_directory_symlink(other, link);

  struct Case {
    const char* what;
    std::optional<std::string> flag, data_url, auth_url, dir;
    bool expected;
  };
  const std::string url = "http://127.0.0.1:18080/base";
  const Case cases[] = {
      {"all conditions", "1", url, url, good, true},
      {"name of exactly the prefix", "1", url, url, exact, true},
      {"upper-case scheme", "1", "HTTP://127.0.0.1:1", url, good, true},
      {"flag unset", std::nullopt, url, url, good, false},
      {"flag true", "true", url, url, good, false},
      {"flag 01", "01", url, url, good, false},
      {"flag with a blank", " 1", url, url, good, false},
      {"localhost host", "1", "http://localhost:18080", url, good, false},
      {"https scheme", "1", "https://127.0.0.1:18080", url, good, false},
      {"relative data url", "1", "127.0.0.1:18080", url, good, false},
      {"auth url missing", "1", url, std::nullopt, good, false},
      {"auth url elsewhere", "1", url, "http://10.0.0.1/", good, false},
      {"data dir unset", "1", url, url, std::nullopt, false},
      {"data dir missing", "1", url, url, (tmp / "ov-crash-trace-missing-x").string(), false},
      {"nested one level deeper", "1", url, url, nested, false},
      {"wrong name", "1", url, url, other, false},
      {"link to a wrong name", "1", url, url, link, false},
  };
  for (const Case& c : cases) {
    // Lives for one iteration, so the old values are back before the next case sets its own.
    Env env;
    env.set("ORVANTA_CRASH_TRACE_ACCEPTANCE", c.flag);
    env.set("ORV_DATA_SERVER_URL", c.data_url);
    env.set("ORVANTA_AUTH_SERVER_URL", c.auth_url);
    env.set("ORVANTA_APP_DATA_DIR", c.dir);
    EXPECT_EQ(crash_trace_acceptance_check(), c.expected) << c.what;
  }
  // Removes the link itself, not its target; `nested` goes with `good` below.
  std::filesystem::remove(link);
  for (const auto& d : {good, exact, other}) std::filesystem::remove_all(d);
}

TEST(OnSecondInstance, BringsTheMainWindowForwardAndIgnoresFailures) {
  struct Case {
    bool has_main;
    const char* failing;  // one operation that fails, or none
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {true, nullptr, {"show main", "unminimize main", "focus main"}},
      {true, "show", {"show main", "unminimize main", "focus main"}},
      {true, "unminimize", {"show main", "unminimize main", "focus main"}},
      {false, nullptr, {}},
  };
  for (const Case& c : cases) {
    shell::FakeWindowShell fake;
    shell::WindowSpec ws;
    // The case without "main" still has a window, so its empty log shows that no other window is
    // used instead.
    ws.label = c.has_main ? "main" : "workspace-1";
    ASSERT_TRUE(fake.create_window(ws));
    fake.windows.begin()->second.minimized = true;
    // Leaves only the calls made by on_second_instance in the log.
    fake.log.clear();
    if (c.failing) fake.failing[c.failing] = "refused";
    on_second_instance(fake, {"--anything"}, "/somewhere");
    // A refused call is logged as well, so the failing cases expect the same three entries.
    EXPECT_EQ(fake.log, c.log);
    if (c.has_main && !c.failing) {
      EXPECT_FALSE(fake.windows.at("main").minimized);
      EXPECT_TRUE(fake.windows.at("main").focused);
    }
  }
}

}  // namespace
}  // namespace orv
