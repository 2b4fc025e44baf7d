// The update install end to end: a loopback update server, packages signed
// with the real minisign tool, and a stand-in elevation runner that runs the
// administrator script unprivileged into a temporary destination.
#include "update_platform/update_install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base64.hpp"
#include "canonical_json.hpp"
#include "desktop/shell_commands.hpp"
#include "platform/gtk/gtk_window_shell.hpp"
#include "platform/environment.hpp"
#include "platform/private_files.hpp"
#include "platform/process_launch.hpp"
#include "support/fake_http_server.hpp"
#include "support/child_process.hpp"
#include "support/minisign_fixture.hpp"
#include "update_platform/update_check.hpp"
#include "support/test_paths.hpp"
#include "support/x_server.hpp"

namespace orv::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes its length from the view, so zero bytes inside the text are encoded too. The fixture
// passes the signature and the public key file through here.
std::string b64(std::string_view bytes) {
  return cme::encode_base64_standard(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The stream is a temporary, so the file is flushed and closed before its mode is set and before
// anything can run it. The permissions call replaces the mode the umask left, so the file ends
// with exactly the mode asked for: 0600 by default, 0700 for the scripts, which pass owner_all.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                           fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  fs::permissions(p, mode);
}

// Looks at the entry itself, not at what a symbolic link points to. The mask keeps the permission
// bits with setuid, setgid and sticky, so an extra special bit also fails a comparison with 0700.
// A missing file gives 0, which fails the comparison as well instead of throwing.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Waits (bounded) for a file the detached restart writes.
bool wait_for_file(const fs::path& p) {
  // 1000 tries 10 ms apart give about ten seconds. This proves only that the file exists: a shell
  // redirection creates the file before the text is written, so a caller that needs the content
  // has to poll for that separately.
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class UpdateInstall : public ::testing::Test {
 protected:
  // The steps depend on each other: the package has to exist before it can be signed and measured,
  // and the server has to be up before its address can go into the environment and the manifest. A
  // skip or a failed assertion here keeps the test body from running.
  void SetUp() override {
    for (const char* tool : {"minisign", "tar", "bash"}) {
      if (!test::program_available(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // The key was made when the fixture was constructed, before the tool check above, so whether
    // that worked is first looked at here.
    ASSERT_TRUE(key_.ok());
    root_ = dir_.path();
    // The installed program as it runs: a dedicated prefix with the old
    // version, the window shell module beside the executable.
    installed_ = root_ / "installed";
    // The old program exits without leaving a trace. Only the new version writes restarted.txt, so
    // that file proves which of the two was started.
    write_file(installed_ / "bin" / "orvanta", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    write_file(installed_ / "bin" / "orvanta-gtk-shell.so", "old module");
    write_file(installed_ / "share" / "orvanta" / "VERSION", "0.1.67");
    // The package: the new version's folder, whose program records its start.
    const fs::path src = root_ / "pkgsrc" / "orvanta";
    // The path of the marker file is fixed when this script is written, while $0 is filled in when
    // it runs. The marker therefore shows the path the program was started by.
    write_file(src / "bin" / "orvanta",
               "#!/bin/sh\necho \"restarted $0 uid=$(id -u)\" > '" + (root_ / "restarted.txt").string() + "'\n",
               fs::perms::owner_all);
    write_file(src / "bin" / "orvanta-gtk-shell.so", "new module");
    write_file(src / "share" / "orvanta" / "VERSION", "0.1.68");
    // The -C option makes the archive's entries begin with orvanta/ instead of the full temporary
    // path. The install's log is later expected to name extract/orvanta.
    auto tar = proc::run_and_wait(
        {{"tar", "-czf", (root_ / "package.tar.gz").string(), "-C", (root_ / "pkgsrc").string(), "orvanta"}, {}, false},
        std::chrono::seconds(60));
    ASSERT_TRUE(tar && tar->success);
    // The length, the digest, the signature and the default served body all come from these bytes,
    // so they agree unless a test changes one on purpose.
    package_ = read_file(root_ / "package.tar.gz").value();
    // Base64 has no quotes, backslashes or line breaks, so the result can go into the manifest,
    // which set_manifest joins together without escaping.
    signature_ = b64(key_.sign_file(package_, false, "timestamp:1700000000\tfile:orvanta.tar.gz"));
    ASSERT_FALSE(signature_.empty());
    // The stand-in elevation runner: records its arguments and runs them as
    // is, but only a script aimed at the test's own installed folder.
    runner_ = root_ / "runner.sh";
    const std::string runner_log = "'" + (root_ / "runner.log").string() + "'";
    // The runner is called as "/bin/bash <script>", so $2 is the script. The log line comes first,
    // which makes a missing runner.log proof that the runner never started. The grep wants a whole
    // line equal to DST='<installed folder>', taken literally; otherwise a second line is logged
    // and the status is 1. With exec, the script's own exit status becomes the runner's.
    write_file(runner_,
               "#!/bin/bash\necho \"$*\" >> " + runner_log + "\n" +
                   "if ! grep -qxF \"DST='" + installed_.string() + "'\" \"$2\"; then\n" +
                   "  echo \"refused $(grep '^DST=' \"$2\")\" >> " + runner_log + "\n  exit 1\nfi\n" +
                   "exec \"$@\"\n",
               fs::perms::owner_all);
    // Has to exist from the start, because the failure tests call fs::is_empty on it and that
    // throws for a missing path.
    fs::create_directories(root_ / "tmp");

    server_ = std::make_unique<test::FakeHttpServer>([this](const test::FakeRequest& req) {
      test::FakeReply reply;
      if (req.target == "/app/update/latest") {
        bool hold = false;
        {
          // The lock covers only the copy and the countdown. The wait on the hold comes after it
          // is released, since the log callback and set_manifest need the same mutex while a reply
          // is being held.
          std::lock_guard lock(mu_);
          reply.body = manifest_;
          if (manifests_to_hold_ > 0) {
            // Counting down holds just the first requests. With 2 set, the first two manifest
            // requests wait and the third is answered at once.
            --manifests_to_hold_;
            hold = true;
          }
        }
        if (hold) return manifest_hold_.wait(reply);
      } else if (req.target == "/orvanta_0.1.68.tar.gz") {
        // Raised before the wait, so a test can tell that the download is under way while its body
        // is still held back.
        package_requested_.store(true);
        if (hold_package_) hold_package_->wait();
        std::lock_guard lock(mu_);
        reply.body = served_package_;
        if (drip_package_) {
          // At two bytes a second even a 600-byte package would take about five minutes, so an
          // exit that waited for the transfer would be plain to see.
          reply.dribble_bytes = 1;
          reply.dribble_delay = 500ms;
        }
      } else {
        reply.status = 404;
      }
      return reply;
    });
    env_ = std::make_unique<env::ScopedOverride>(env::Values{
        {"ORVANTA_UPDATE_ENDPOINT", server_->base_url() + "/app/update/latest"},
        {"ORVANTA_UPDATE_PUBKEY", b64(key_.public_key_file())},
        {"ORVANTA_UPDATE_RUNNER", runner_.string()}});
    set_manifest(std::to_string(package_.size()), "\"" + cme::sha256_hex(package_) + "\"");
  }

  // The size and digest are pasted in as raw JSON: the caller passes null to leave a check out,
  // and puts the quotes around a digest itself. An empty served text stands for the real package,
  // so an empty body cannot be asked for. The signature is that of package_ whatever is served, so
  // any other body fails verification.
  void set_manifest(const std::string& size_json, const std::string& sha_json, const std::string& served = {}) {
    std::lock_guard lock(mu_);
    served_package_ = served.empty() ? package_ : served;
    manifest_ = R"({"version":"0.1.68","notes":"n","platforms":{")" + this_platform_keys().preferred +
                R"(":{"url":")" + server_->base_url() + R"(/orvanta_0.1.68.tar.gz","signature":")" + signature_ +
                R"(","sha256":)" + sha_json + R"(,"size_bytes":)" + size_json + "}}}";
  }

  // Each call builds a fresh set, but all sets share one gate, which is how a second install sees
  // that a first is running. The restart port only counts its calls. The log callback takes mu_,
  // so it must not be called with that mutex held.
  UpdateInstallPorts ports() {
    UpdateInstallPorts p;
    p.current_version = "0.1.67";
    p.log = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      log_.emplace_back(m);
    };
    p.executable = installed_ / "bin" / "orvanta";
    p.temp_root = root_ / "tmp";
    p.script_log = root_ / "runtime" / "updater-install.log";
    p.restart = [this] { ++restarts_; };
    p.gate = &gate_;
    return p;
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(mu_);
    return log_;
  }

  test::TempDir dir_;
  // Members are built in the order they are declared, so dir_ has to stay above this line.
  test::MinisignKey key_{dir_.path() / "key"};
  fs::path root_, installed_, runner_;
  std::string package_, signature_;
  std::mutex mu_;
  std::string manifest_, served_package_;
  std::vector<std::string> log_;
  std::atomic<bool> package_requested_{false};
  std::shared_future<void> hold_package_storage_;
  // Null means the package is served without waiting. The handler reads the pointer without a
  // lock, so it has to be set before the install starts.
  std::shared_future<void>* hold_package_ = nullptr;
  std::atomic<int> restarts_{0};
  UpdateInstallGate gate_;
  int manifests_to_hold_ = 0;  // the next manifest requests are held unanswered
  bool drip_package_ = false;  // the package goes out a byte every half second
  // Declared last: the server stops before anything its handler reads goes.
  std::unique_ptr<test::FakeHttpServer> server_;
  std::unique_ptr<env::ScopedOverride> env_;
  test::ReplyHold manifest_hold_;  // opens before the server joins its connections
};

TEST_F(UpdateInstall, CheckFailuresStopBeforeAnythingRuns) {
  const std::string sha = cme::sha256_hex(package_);
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string size = std::to_string(package_.size());
  // Each case leaves one check to fail. The wrong length comes with a null digest, and the changed
  // package with both null, so only the signature can catch it. The digest with a blank shows that
  // case is ignored but spaces are not trimmed, and that the message repeats the manifest's own
  // spelling.
  struct Case {
    const char* name;
    std::string size_json, sha_json, served;
    std::string message;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"length differs", std::to_string(package_.size() + 1), "null", "",
       "更新包大小不一致: expected=" + std::to_string(package_.size() + 1) + " actual=" + size},
      {"digest differs", size, "\"" + std::string(64, '0') + "\"", "",
       "更新包 sha256 不一致: expected=" + std::string(64, '0') + " actual=" + sha},
      {"digest with a trailing blank", size, "\"" + upper + " \"", "",
       "更新包 sha256 不一致: expected=" + upper + " " + " actual=" + sha},
      {"package changed, no length or digest to catch it", "null", "null", package_ + "x",
       "更新包签名校验失败: The signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_manifest(c.size_json, c.sha_json, c.served);
    // All cases use the same gate, so each one also depends on the one before having reopened it.
    auto r = install_update_body(ports());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(read_file(installed_ / "share" / "orvanta" / "VERSION").value_or(""), "0.1.67");
    EXPECT_FALSE(fs::exists(root_ / "runner.log"));
    EXPECT_EQ(restarts_.load(), 0);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "nothing is written before the checks pass";
    EXPECT_FALSE(gate_.busy.load()) << "a failed install reopens the gate";
  }
}

TEST_F(UpdateInstall, ADownloadPastTheAnnouncedLengthStopsThere) {
  // 32 MiB more than the entry announces: the transfer ends once the body has
  // passed the length, not after the rest has been taken into memory.
  const std::string served = package_ + std::string(std::size_t{32} << 20, 'x');
  set_manifest(std::to_string(package_.size()), "null", served);
  auto r = install_update_body(ports());
  ASSERT_FALSE(r);
  const std::string head = "更新包大小不一致: expected=" + std::to_string(package_.size()) + " actual=";
  // This has to hold before the next line, which cuts the head off and parses the number after
  // "actual=".
  ASSERT_TRUE(r.error().message.starts_with(head)) << r.error().message;
  const std::uint64_t actual = std::stoull(r.error().message.substr(head.size()));
  // The count lies strictly between the two sizes: more than was announced, yet short of the full
  // body with its 33,554,432 extra bytes.
  EXPECT_GT(actual, package_.size());
  EXPECT_LT(actual, served.size());
  EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "nothing is written after a failed check";
  EXPECT_FALSE(gate_.busy.load());
}

TEST_F(UpdateInstall, InstallsReplacesTheFolderAndRestartsUnprivileged) {
  std::string upper = cme::sha256_hex(package_);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  set_manifest(std::to_string(package_.size()), "\"" + upper + "\"");  // digests match ignoring case

  auto r = install_update_body(ports());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, R"({"installed_version":"0.1.68","s":"ok"})");
  // The port here only counts, so the marker file awaited next can come only from a real start of
  // the new program.
  EXPECT_EQ(restarts_.load(), 1);

  ASSERT_TRUE(wait_for_file(root_ / "restarted.txt"));
  // The restart ran the new program from the destination, after the script had swapped it in.
  std::string restarted;
  // The file may be seen after the shell created it but before the echo filled it, so its text
  // gets up to another second.
  for (int i = 0; i < 100 && restarted.empty(); ++i) {
    restarted = read_file(root_ / "restarted.txt").value_or("");
    if (restarted.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(restarted.starts_with("restarted " + (installed_ / "bin" / "orvanta").string())) << restarted;
  EXPECT_EQ(read_file(installed_ / "share" / "orvanta" / "VERSION").value_or(""), "0.1.68");
  EXPECT_EQ(read_file(installed_ / "bin" / "orvanta-gtk-shell.so").value_or(""), "new module");
  // Neither sibling folder may remain beside the installed one once the swap is done.
  EXPECT_FALSE(fs::exists(installed_.string() + ".old"));
  EXPECT_FALSE(fs::exists(installed_.string() + ".tmp"));

  // Only the script went through the runner; the restart did not.
  const std::string runner_log = read_file(root_ / "runner.log").value_or("");
  // The runner writes one line per call and a further one when it refuses, so a single newline
  // means one accepted call.
  ASSERT_EQ(std::count(runner_log.begin(), runner_log.end(), '\n'), 1) << runner_log;
  EXPECT_TRUE(runner_log.starts_with("/bin/bash " + (root_ / "tmp").string() + "/orvanta-update-")) << runner_log;
  EXPECT_TRUE(runner_log.ends_with("/install-update.sh\n")) << runner_log;

  // The update folder is private; the package and the script are the owner's alone.
  std::vector<fs::path> folders(fs::directory_iterator(root_ / "tmp"), fs::directory_iterator());
  // Stops the test before folders[0] is used, here and in the log prefixes below.
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(mode_of(folders[0]), 0700u);
  EXPECT_EQ(mode_of(folders[0] / "orvanta.tar.gz"), 0600u);
  EXPECT_EQ(mode_of(folders[0] / "install-update.sh"), 0700u);
  EXPECT_EQ(read_file(folders[0] / "orvanta.tar.gz").value_or(""), package_);

  const std::string script_log = read_file(root_ / "runtime" / "updater-install.log").value_or("");
  EXPECT_NE(script_log.find("updater helper done"), std::string::npos) << script_log;

  const auto lines = log_lines();
  // Only the beginnings are compared, since times and some paths differ from run to run. The order
  // and the number of lines are fixed.
  const std::vector<std::string> prefixes = {
      "install_check_start mode=manual",
      "install_start current_bundle=" + installed_.string(),
      "install_preserve_app_data_dir path=",
      "download_start version=0.1.68 url=" + server_->base_url() + "/orvanta_0.1.68.tar.gz",
      "download_ok path=" + folders[0].string() + "/orvanta.tar.gz elapsed_ms=",
      "install_extract_start",
      "install_extract_ok app=" + folders[0].string() + "/extract/orvanta",
      "install_replace_start mode=admin_runner",
      "install_replace_ok version=0.1.68 elapsed_ms="};
  ASSERT_EQ(lines.size(), prefixes.size());
  for (size_t i = 0; i < prefixes.size(); ++i) EXPECT_TRUE(lines[i].starts_with(prefixes[i])) << lines[i];

  // The application is about to quit: a later call is refused rather than run twice.
  auto again = install_update_body(ports());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kInstallBusyText);
}

TEST_F(UpdateInstall, SecondInstallWhileOneRunsIsRefused) {
  // The size is null, so the length cannot be what ends the first install.
  set_manifest("null", "\"" + std::string(64, 'f') + "\"");  // the first install fails at its digest
  std::promise<void> release;
  hold_package_storage_ = release.get_future().share();
  hold_package_ = &hold_package_storage_;

  auto first = std::async(std::launch::async, [this] { return install_update_body(ports()); });
  // Once the package is requested, the first install is past its start and stuck in the download,
  // so the second call surely overlaps it. The limit is about five seconds.
  for (int i = 0; i < 1000 && !package_requested_.load(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(package_requested_.load());

  auto second = install_update_body(ports());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kInstallBusyText);

  release.set_value();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("更新包 sha256 不一致: ")) << r.error().message;
  EXPECT_FALSE(gate_.busy.load());
}

// The shell ends while the install works between two exchanges: it stops
// before its next step, and nothing is handed to the runner.
TEST_F(UpdateInstall, AStopBetweenStepsEndsTheInstallBeforeTheHandOff) {
  std::atomic<bool> stop{false};
  UpdateInstallPorts p = ports();
  p.cancel = &stop;
  // Raising the flag from the log callback puts the stop at an exact point, right after the
  // download, without timing. The capture copies the old callback before the assignment replaces
  // it, so lines are still recorded.
  p.log = [&stop, record = p.log](std::string_view m) {
    record(m);
    if (m.starts_with("download_ok")) stop = true;
  };
  auto r = install_update_body(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kInstallCancelledText);
  // Extraction may have begun when the stop is noticed, but it must not have been reported as
  // finished.
  EXPECT_FALSE(log_lines().back().starts_with("install_extract_ok")) << log_lines().back();
  EXPECT_FALSE(fs::exists(root_ / "runner.log"));
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(read_file(installed_ / "share" / "orvanta" / "VERSION").value_or(""), "0.1.67");
  EXPECT_FALSE(gate_.busy.load());
}

// The install gets through its download and checks and fails only when it starts the runner, as
// the message shows. The inner override replaces the runner set by the fixture.
TEST_F(UpdateInstall, MissingRunnerIsReportedAndNothingRestarts) {
  env::ScopedOverride runner({{"ORVANTA_UPDATE_RUNNER", (root_ / "no-such-runner").string()}});
  auto r = install_update_body(ports());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("启动系统授权安装失败: ")) << r.error().message;
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(read_file(installed_ / "share" / "orvanta" / "VERSION").value_or(""), "0.1.67");
}

// The program's shell as it runs (two workers): two update checks whose server
// never answers and an install whose package arrives a byte every half second
// leave the quick commands to answer at once, and the exit stops the three
// exchanges instead of waiting for them.
TEST_F(UpdateInstall, SilentUpdatePeersHoldUpNeitherQuickCommandsNorTheExit) {
  static test::XServer x;
  if (!x.ok()) GTEST_SKIP() << "no X display: " << x.why();
  const fs::path xdg = root_ / "xdg";
  fs::create_directories(xdg);
  fs::permissions(xdg, fs::perms::owner_all);  // the toolkit's runtime folder must be 0700
  env::ScopedOverride desktop({{"XDG_DATA_HOME", (xdg / "data").string()},
                               {"XDG_CACHE_HOME", (xdg / "cache").string()},
                               {"XDG_CONFIG_HOME", (xdg / "config").string()},
                               {"XDG_RUNTIME_DIR", xdg.string()},
                               {"ORVANTA_APP_DATA_DIR", (root_ / "app-data").string()}});
  if (!shell::GtkWindowShell::display_available()) GTEST_SKIP() << "GTK cannot open display";
  {
    std::lock_guard lock(mu_);
    // The two checks use up both holds, so the install's own manifest request is answered and it
    // goes on to the slow package.
    manifests_to_hold_ = 2;
    drip_package_ = true;
  }
  struct Answers {
    std::mutex mu;
    std::vector<std::string> lines;
    size_t size() {
      std::lock_guard lock(mu);
      return lines.size();
    }
  };
  // Every reply callback shares ownership, so an answer that arrives during the shell's teardown
  // still has somewhere to go.
  auto answers = std::make_shared<Answers>();
  auto answered = [&](std::string_view prefix) {
    std::lock_guard lock(answers->mu);
    return std::any_of(answers->lines.begin(), answers->lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  };
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };

  // Three long exchanges against two workers: if they occupied the workers, the quick command
  // would never get its turn.
  auto shell = std::make_unique<shell::GtkWindowShell>(shell::GtkShellOptions{"org.example.updatetest", 2});
  auto commands = std::make_shared<DesktopCommandEnv>();
  // The stop flag comes from the caller and is passed on as the cancel port, here and for the
  // install. That is how the shell's end reaches an exchange that is still running.
  commands->check_update = [this](const std::atomic<bool>& stop) {
    UpdateCheckPorts p;
    p.current_version = "0.1.67";
    p.log = ports().log;
    p.cancel = &stop;
    return check_update_body(p);
  };
  commands->install_update = [this](const std::atomic<bool>& stop) {
    UpdateInstallPorts p = ports();
    p.cancel = &stop;
    return install_update_body(p);
  };
  commands->hk.execute = [](const std::string&, const std::string&, const std::string&,
                            const std::string&) -> Result<std::string> { return std::string(R"({"ok":true})"); };
  // An answer is stored as name, outcome and payload, for example "execute_hk_futures ok {...}",
  // so a prefix search by name finds it whatever the outcome.
  auto dispatch = [&](const std::string& name, const std::string& args) {
    shell::CommandReply reply([answers, name](bool ok, std::string payload) {
      std::lock_guard lock(answers->mu);
      answers->lines.push_back(name + (ok ? " ok " : " refused ") + payload);
    });
    EXPECT_TRUE(dispatch_desktop_command(*shell, commands,
                                         shell::CommandCall{name, args, {"main", "main", "", false}, reply}));
  };

  // Two checks held by their server; once both wait, the install; once its
  // package is coming, the quick command, which answers while they all wait.
  dispatch("check_orvanta_update", "{}");
  dispatch("check_orvanta_update", "{}");
  // Both holds have to be taken before the install is sent, or its manifest request could be held
  // in place of a check's.
  ASSERT_TRUE(eventually([&] { return manifest_hold_.waiting() == 2; }));
  dispatch("install_orvanta_update", "{}");
  ASSERT_TRUE(eventually([&] { return package_requested_.load(); }));
  dispatch("execute_hk_futures", R"({"pageKey":"k","pageId":"p","request":{}})");
  EXPECT_TRUE(eventually([&] { return answered("execute_hk_futures"); }))
      << "the quick command waits behind the update exchanges";
  EXPECT_FALSE(answered("check_orvanta_update") || answered("install_orvanta_update"));

  // The shell's normal end (its loop asked to end at once, as on SIGTERM), then
  // its destruction, as the program's exit does.
  shell->set_setup([&]() -> Result<void> {
    shell->request_exit(0);
    return {};
  });
  auto ran = shell->run([](shell::RunEvent&) {});
  shell.reset();

  // Four commands were sent and each must be answered, also those cut off by the exit.
  ASSERT_TRUE(eventually([&] { return answers->size() == 4; }));
  ASSERT_TRUE(ran) << ran.error().message;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(answers->mu);
    lines = answers->lines;
  }
  EXPECT_EQ(lines[0], R"(execute_hk_futures ok {"ok":true})");
  const std::string check_cancelled = "check_orvanta_update refused 读取更新清单失败: the request was cancelled";
  // The quick command is known to have answered first. The three cancelled exchanges may finish in
  // any order, so they are compared as a multiset, which also counts the two equal check answers.
  EXPECT_EQ(std::multiset<std::string>(lines.begin() + 1, lines.end()),
            (std::multiset<std::string>{check_cancelled, check_cancelled,
                                        "install_orvanta_update refused 读取更新包失败: the request was cancelled"}));
  EXPECT_EQ(restarts_.load(), 0);
  EXPECT_EQ(read_file(installed_ / "share" / "orvanta" / "VERSION").value_or(""), "0.1.67");
  EXPECT_FALSE(fs::exists(root_ / "runner.log"));
  // The package never arrived whole, so no update folder was made for it.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_FALSE(gate_.busy.load());
}

}  // namespace
}  // namespace orv::update
