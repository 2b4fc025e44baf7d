// The environment snapshot: first start, key order, no token, runtime kinds.
#include "desktop/environment_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

TEST(EnvironmentSnapshot, RuntimeKindTable) {
  const fs::path fe = "/opt/fe";
  struct Case {
    std::optional<fs::path> interpreter;
    std::string kind;
  } cases[] = {
      {std::nullopt, "missing"},
      {"/opt/fe/.venv/bin/python", "app_venv"},
      {"/opt/fe/.venv2/bin/python", "app_embedded"},
      {"/opt/fe/python-runtime/bin/python3", "app_embedded"},
      {"/opt/fe2/bin/python3", "system"},
      {"/usr/bin/python3", "system"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(python_runtime_kind(fe, c.interpreter ? &*c.interpreter : nullptr), c.kind)
        << (c.interpreter ? c.interpreter->string() : "none");
  }
}

TEST(EnvironmentSnapshot, FirstStartSortedKeysAndNoToken) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", dir.path().string());
  fs::create_directories(dir.path() / "runtime");
  const fs::path file = dir.path() / "runtime" / "environment_snapshot.json";
  SnapshotInputs in{dir.path() / "fe", "started", "http://127.0.0.1:9101/?ov_local_history_token=SECRETTOKEN",
                    9101, 9100, true};
  auto read = [&] {
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  environment_snapshot_write(in);
  const std::string first = read();
  EXPECT_EQ(first.find("SECRETTOKEN"), std::string::npos);
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.back(), '\n');
  auto doc = nlohmann::ordered_json::parse(first);
  EXPECT_EQ(doc["first_start"], true);
  EXPECT_EQ(doc["entry_url"], "http://127.0.0.1:9101/");
  EXPECT_EQ(doc["ports"]["inproc"], 9101);
  EXPECT_EQ(doc["ports"]["python_fallback"], 9100);
  EXPECT_EQ(doc["python_server"]["health_ok"], true);
  EXPECT_EQ(doc["python_server"]["launch_mode"], "started");
  EXPECT_EQ(doc["target_os"], "linux");
  EXPECT_EQ(doc["paths"]["log_dir"], (dir.path() / "runtime").string());
  EXPECT_EQ(doc["paths"]["app_data_dir"], dir.path().string());
  EXPECT_TRUE(doc["macos"]["build"].is_string());
  // Keys ascend at every level, in the order written.
  std::function<void(const nlohmann::ordered_json&)> sorted = [&](const nlohmann::ordered_json& j) {
    std::string last;
    for (auto it = j.begin(); it != j.end(); ++it) {
      EXPECT_LT(last, it.key());
      last = it.key();
      if (it->is_object()) sorted(*it);
    }
  };
  sorted(doc);
  EXPECT_EQ(doc.size(), 12u);

  environment_snapshot_write(in);
  EXPECT_EQ(nlohmann::json::parse(read())["first_start"], false);
  fs::remove(file);
  environment_snapshot_write(in);
  EXPECT_EQ(nlohmann::json::parse(read())["first_start"], true);
}

// A link or a pipe under the snapshot's name is never written through or
// waited on; a new snapshot is a private regular file.
TEST(EnvironmentSnapshot, NameThatIsNotARegularFileIsNeverWrittenThrough) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", dir.path().string());
  fs::create_directories(dir.path() / "runtime");
  const fs::path file = dir.path() / "runtime" / "environment_snapshot.json";
  const fs::path precious = dir.path() / "precious.txt";
  std::ofstream(precious) << "precious";
  SnapshotInputs in{dir.path() / "fe", "started", "http://127.0.0.1:9101/", 9101, 9100, true};

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const int reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  environment_snapshot_write(in);
  char buf[16];
  const ssize_t got = ::read(reader, buf, sizeof buf);
  ::close(reader);
  ASSERT_EQ(got, 0) << "nothing is written into a pipe";

  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // no reader: the write must not wait for one
  environment_snapshot_write(in);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::remove(file);
  fs::create_symlink(precious, file);
  environment_snapshot_write(in);
  std::ifstream f(precious, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  EXPECT_EQ(s.str(), "precious");
}

// The interpreter the launch started is reported as given: the candidates
// are not run a second time (none of them exists in this front-end folder).
TEST(EnvironmentSnapshot, ReportsTheInterpreterTheLaunchStarted) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", dir.path().string());
  fs::create_directories(dir.path() / "runtime");
  const fs::path fe = dir.path() / "fe";
  SnapshotInputs in{fe, "started", "http://127.0.0.1:9101/", 9101, 9100, true, fe / ".venv/bin/python"};
  auto doc = nlohmann::json::parse(environment_snapshot_text(in, true));
  EXPECT_EQ(doc["python_server"]["executable"], (fe / ".venv/bin/python").string());
  EXPECT_EQ(doc["python_server"]["runtime_kind"], "app_venv");
}

}  // namespace
}  // namespace orv
