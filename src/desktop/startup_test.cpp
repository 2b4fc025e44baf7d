/*
 * Checks the start-up's service steps against real files, environment variables and loopback
 * sockets, from the access token through port choice to the health wait and the entry URL. File
 * and environment tests point ORVANTA_APP_DATA_DIR at a temporary folder where the step reads it,
 * so this must be set before the step is called. The variables are process-wide state: one step
 * publishes what the next one reads. The raw probe runs against a small threaded server on a real
 * socket, while the five-second health wait runs on a simulated clock and takes no real time.
 */
#include "desktop/startup.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"
#include "support/child_process.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {
namespace fs = std::filesystem;

// Sorted because a directory iterator gives entries in no fixed order and the tests compare whole
// lists. Lists files and folders of one level, and throws when `dir` does not exist.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Two starts share one data folder and one environment. The first begins with no instance id and
// has to create the folder; the second finds the id, token and file of the first and must replace
// them. That second pass is the hand-over that may add the "runtime" folder.
TEST(LocalTokenTest, EveryStartWritesANewPrivateTokenFile) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", (tmp.path() / "data").string())
      .set("ORVANTA_APP_INSTANCE_ID", std::nullopt)
      .set("ORVANTA_LOCAL_HISTORY_TOKEN", std::nullopt);
  const fs::path file = tmp.path() / "data" / "local_history_token";
  std::vector<std::string> seen;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto token = startup_rotate_token();
    ASSERT_TRUE(token) << token.error().message;
    // 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters once the
    // padding is dropped.
    EXPECT_EQ(token->size(), 43u);
    EXPECT_TRUE(local_token_form_valid(*token));
    // local_token_form_valid trims its input and would accept a token with white space around it.
    // This looks at the raw string, so such a token fails here.
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The line feed belongs to the file alone: the returned token and the published variable do
    // not have it.
    EXPECT_EQ(read_file(file).value_or(""), *token + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::getenv("ORVANTA_LOCAL_HISTORY_TOKEN"), *token);
    ASSERT_NE(std::getenv("ORVANTA_APP_INSTANCE_ID"), nullptr);
    EXPECT_TRUE(local_token_form_valid(std::getenv("ORVANTA_APP_INSTANCE_ID")));
    // Only the token file (and the launcher log of the hand-over) remain: no temporary file.
    for (const auto& name : folder_names(file.parent_path())) {
      EXPECT_TRUE(name == "local_history_token" || name == "runtime") << name;
    }
    seen.push_back(*token);
  }
  // Equal values would mean that the second start had reused the stored or published token instead
  // of making a new one.
  EXPECT_NE(seen[0], seen[1]);
}

// Both variables must be gone and not merely changed. A value left behind would count as an
// explicit port, and reserve_native_port refuses a busy explicit port where it would otherwise
// move on to a free one.
TEST(LocalTokenTest, RestartHandOverClearsInheritedPorts) {
  test::TempDir tmp;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", tmp.path().string())
      .set("ORVANTA_APP_INSTANCE_ID", "")
      .set("ORVANTA_INPROC_PORT", "9555")
      .set("ORVANTA_PYTHON_FALLBACK_PORT", "9556");
  ASSERT_TRUE(startup_rotate_token());
  EXPECT_EQ(std::getenv("ORVANTA_INPROC_PORT"), nullptr);
  EXPECT_EQ(std::getenv("ORVANTA_PYTHON_FALLBACK_PORT"), nullptr);
  const std::string log = read_file(tmp.path() / "runtime" / "launcher.log").value_or("");
  // The search starts at the closing bracket, so what the logger writes before it on the line is
  // not checked.
  EXPECT_NE(log.find("] restart inherited runtime ports cleared; selecting ports for the new owner\n"),
            std::string::npos)
      << log;
}

// The two cases fail at different points: in the first a regular file stands where the parent
// folder should be, in the second the token has 5 characters where at least 32 are needed. Both
// must give the same message prefix.
TEST(LocalTokenTest, UnwritableFolderFailsWithoutNamingTheToken) {
  test::TempDir tmp;
  ASSERT_TRUE(write_new_private_file(tmp.path() / "blocker", "x", false));
  const std::string token = local_token_generate();
  struct Case {
    const char* name;
    fs::path file;
    std::string token;
  };
  const Case cases[] = {
      {"folder is a file", tmp.path() / "blocker" / "local_history_token", token},
      {"token of the wrong form", tmp.path() / "local_history_token", "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = local_token_write(c.file, c.token);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message.rfind("failed to rotate local history token: ", 0), 0u);
    EXPECT_EQ(result.error().message.find(token), std::string::npos);
  }
  // The exact list shows that neither failure left a token file or a temporary file behind.
  EXPECT_EQ(folder_names(tmp.path()), std::vector<std::string>{"blocker"});
}

// A crash between create and rename leaves the writer's temporary file
// ("local_history_token.tmp.<pid>.<nonce>", "local_ports.tmp.<pid>"): the
// writer's next write in a process removes those of ended processes and those
// over an hour old (the second stale name is this process's, made old), and
// nothing that only looks alike.
TEST(LocalTokenTest, FirstWritesRemoveStaleTemporariesOfCrashedWrites) {
  // The kept names each break one part of the pattern: no nonce, an empty nonce, a character
  // outside the token alphabet ("." or "="), a process id that is not a number, extra text before
  // or after, or the other writer's prefix. The one well-formed name kept holds this running
  // process's id and is new, so it could belong to a write still under way.
  const std::string me = std::to_string(::getpid());
  const std::string ended = std::to_string(test::ended_process_id());
  const std::string nonce = local_token_generate();
  const std::string token = local_token_generate();
  const std::string token_tmp = "local_history_token.tmp.";
  struct Case {
    const char* name;
    std::vector<std::string> stale, kept;
    // Takes the case's folder and returns whether the write succeeded, so that the token and port
    // writers can share the loop below.
    std::function<bool(const fs::path& dir)> write;
  } cases[] = {
      {"token",
       {token_tmp + ended + "." + nonce, token_tmp + me + ".old-one_1"},
       {token_tmp + me + "." + nonce, token_tmp + ended, token_tmp + ended + ".", token_tmp + ended + "." + nonce + ".bak",
        token_tmp + ended + ".a=b", "local_ports.tmp." + ended, "x" + token_tmp + ended + ".abc"},
       [&](const fs::path& dir) { return local_token_write(dir / "local_history_token", token).has_value(); }},
      {"ports",
       {"local_ports.tmp." + ended, "local_ports.tmp.1"},
       {"local_ports.tmp." + ended + ".5", "local_ports.tmp.", "local_ports.tmp.x1", token_tmp + ended + "." + nonce,
        "xlocal_ports.tmp." + ended},
       [](const fs::path& dir) { return local_ports_write(dir / "local_ports.json", {9101, 9100}).has_value(); }},
  };
  // 7200 seconds are two hours, past the one-hour limit. The two entries are the access time and
  // the modification time, in the order utimensat takes them.
  const timespec old_times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before their times are changed and the writer runs.
    for (const auto& n : c.stale) std::ofstream(tmp.path() / n) << "partial";
    for (const auto& n : c.kept) std::ofstream(tmp.path() / n) << "partial";
    // Index 1 is a rule of the table: the second stale name belongs to a running process (this
    // one, or process 1 for the ports), so its age is the one reason to remove it. A new case
    // needs at least two stale names in this order. This process's own id would prove nothing for
    // the ports, as "local_ports.tmp.<pid>" is the name the write itself uses and renames away.
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / c.stale[1]).c_str(), old_times, 0), 0);
    ASSERT_TRUE(c.write(tmp.path()));
    for (const auto& n : c.stale) EXPECT_FALSE(fs::exists(tmp.path() / n)) << n;
    for (const auto& n : c.kept) EXPECT_TRUE(fs::exists(tmp.path() / n)) << n;
  }
}

// The limits 32 and 128 are inclusive, so each is paired with its neighbour outside. Trimming
// applies to the ends only: 20 letters, a space and 20 letters make 41 characters, within the
// length range, yet the inner space refuses them.
TEST(LocalTokenTest, AcceptedForm) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(32, 'a'), true},         {std::string(31, 'a'), false},
      {std::string(128, 'Z'), true},        {std::string(129, 'Z'), false},
      {"  " + std::string(40, '-') + "\n", true}, {std::string(40, 'a') + "=", false},
      {std::string(20, 'a') + " " + std::string(20, 'a'), false}, {"", false},
  };
  for (const auto& [token, ok] : cases) EXPECT_EQ(local_token_form_valid(token), ok) << token;
}

// Leading zeros are allowed and do not count against a length: "+00000000000000000001" is 1. The
// range applies to the value, so "0065536" is still refused as 65536, and "000000" as 0. A nullopt
// entry leaves the variable unset, which is a success without a port and not an error.
TEST(PortsTest, PortValidateIsStrict) {
  const std::pair<std::optional<std::string>, std::optional<uint16_t>> ok_cases[] = {
      {std::nullopt, std::nullopt}, {" 9101 ", 9101}, {"+9101", 9101}, {"65535", 65535}, {"1", 1},
      {"009101", 9101}, {"+00000000000000000001", 1}};
  const char* bad_cases[] = {"0", "65536", "-1", "9101a", "", " ", "++1", "91 01", "99999999", "000000", "0065536",
                             "+"};
  for (const auto& [value, want] : ok_cases) {
    test::ScopedEnv env;
    env.set("ORV_TEST_PORT", value);
    const auto got = port_validate("ORV_TEST_PORT");
    ASSERT_TRUE(got) << value.value_or("<unset>");
    EXPECT_EQ(*got, want);
  }
  for (const char* value : bad_cases) {
    test::ScopedEnv env;
    env.set("ORV_TEST_PORT", value);
    const auto got = port_validate("ORV_TEST_PORT");
    ASSERT_FALSE(got) << value;
    EXPECT_EQ(got.error().message, "ORV_TEST_PORT 必须是 1-65535 的端口号");
  }
}

// Lenient covers layout, member order and unknown members, not the numbers: 9101.0 is refused
// though it equals a whole port, and 70000 is refused rather than cut down to 16 bits. In the
// array form the first number is the inproc port. Text after the closing bracket makes the whole
// input invalid.
TEST(PortsTest, StoredPairIsReadLenientlyAndUsedOnlyWhenUsable) {
  const std::pair<const char*, std::optional<std::pair<int, int>>> cases[] = {
      {"{\n  \"inproc\": 9101,\n  \"python_fallback\": 9100\n}", std::pair{9101, 9100}},
      {R"( {"python_fallback":9100,"extra":[1],"inproc":9101} )", std::pair{9101, 9100}},
      {"[9101, 9100]", std::pair{9101, 9100}},
      {R"({"inproc":9101,"inproc":9102,"python_fallback":9100})", std::nullopt},
      {R"({"inproc":9101,"python_fallback":9101})", std::nullopt},
      {R"({"inproc":0,"python_fallback":9100})", std::nullopt},
      {R"({"inproc":9101})", std::nullopt},
      {R"({"inproc":70000,"python_fallback":9100})", std::nullopt},
      {R"({"inproc":9101.0,"python_fallback":9100})", std::nullopt},
      {R"({"inproc":-1,"python_fallback":9100})", std::nullopt},
      {"[9101]", std::nullopt},
      {"[9101, 9100, 9099]", std::nullopt},
      {"[9101, 9100] x", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const auto got = parse_local_ports(text);
    // Stops the case on a mismatch, so that `want` is known to hold a value when it is read below.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(got->inproc, want->first);
      EXPECT_EQ(got->python_fallback, want->second);
    }
  }
}

// The first write has to create "sub"; the second has to replace an existing file. The folder list
// then shows that no temporary sibling stayed, and the last step reads the text back through the
// parser.
TEST(PortsTest, StoredPairFileRoundTripsThroughAPrivateFile) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "sub" / "local_ports.json";
  ASSERT_TRUE(local_ports_write(file, {9001, 9000}));
  ASSERT_TRUE(local_ports_write(file, {9101, 9100}));
  EXPECT_EQ(read_file(file).value_or(""), "{\n  \"inproc\": 9101,\n  \"python_fallback\": 9100\n}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_names(file.parent_path()), std::vector<std::string>{"local_ports.json"});
  const auto back = parse_local_ports(*read_file(file));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->inproc, 9101);
}

// A folder where the token or the stored ports go is moved aside and the
// file written: it must not stop every start.
TEST(StartupFilesTest, AFolderAtTheNameIsMovedAsideAndTheFileWritten) {
  // `tmp` holds the files being written while the environment names `data`, so a log line that
  // went to the wrong folder shows up.
  test::TempDir tmp;
  test::TempDir data;
  test::ScopedEnv env;
  env.set("ORVANTA_APP_DATA_DIR", data.path().string());
  const struct {
    const char* name;
    std::function<bool(const fs::path&)> write;
  } cases[] = {
      {"local_history_token",
       [](const fs::path& f) { return local_token_write(f, local_token_generate()).has_value(); }},
      {"local_ports.json", [](const fs::path& f) { return local_ports_write(f, {9101, 9100}).has_value(); }},
  };
  for (const auto& c : cases) {
    const fs::path file = tmp.path() / c.name;
    // The inner folder makes the obstacle non-empty, so a plain rename over it or an rmdir would
    // not clear the way. It also marks the moved folder, which shows that its content was kept.
    fs::create_directories(file / "inner");
    ASSERT_TRUE(c.write(file)) << c.name;
    // symlink_status does not follow links, so a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
    int kept = 0;
    for (const auto& name : folder_names(tmp.path())) {
      if (name.find(".corrupt-") != std::string::npos && fs::is_directory(tmp.path() / name / "inner")) ++kept;
    }
    EXPECT_EQ(kept, 1) << c.name;
    // The line goes to the launcher log of the file's own data folder, not to
    // the one the environment names.
    const std::string log = read_file(tmp.path() / "runtime" / "launcher.log").value_or("");
    // stem() drops the extension: "local_ports.json" is moved to "local_ports.corrupt-...", while
    // "local_history_token" has none and keeps its full name.
    EXPECT_NE(log.find("a folder at " + file.string() + " was moved aside to " + fs::path(c.name).stem().string() + ".corrupt-"),
              std::string::npos)
        << log;
    EXPECT_FALSE(fs::exists(data.path() / "runtime" / "launcher.log")) << c.name;
    // Removes the moved folder and the log, so the next case counts its own ".corrupt-" folder
    // from zero and searches a new log.
    for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove_all(e.path());
  }
}

// Each port is chosen on its own: explicit native 9401 with a stored pair 9301/9300 gives 9401 and
// 9300. A stored port does not set the explicit flag, so it may still give way when it is busy.
TEST(PortsTest, CandidatesPreferExplicitThenStoredThenDefaults) {
  struct Case {
    std::optional<uint16_t> native, sidecar;
    std::optional<LocalPorts> stored;
    uint16_t want_native, want_sidecar;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 9001, 9000},
      {std::nullopt, std::nullopt, LocalPorts{9301, 9300}, 9301, 9300},
      {9401, std::nullopt, LocalPorts{9301, 9300}, 9401, 9300},
      {std::nullopt, 9402, std::nullopt, 9001, 9402},
  };
  for (const Case& c : cases) {
    const PortCandidates got = choose_port_candidates(c.native, c.sidecar, c.stored);
    EXPECT_EQ(got.native, c.want_native);
    EXPECT_EQ(got.sidecar, c.want_sidecar);
    EXPECT_EQ(got.native_explicit, c.native.has_value());
    EXPECT_EQ(got.sidecar_explicit, c.sidecar.has_value());
  }
}

TEST(PortsTest, BusyCandidateMovesOnUnlessExplicit) {
  // Port 0 lets the system pick. This listener stays open until the test ends, which keeps `taken`
  // busy for every case.
  auto busy = TcpListener::bind_loopback(0);
  ASSERT_TRUE(busy);
  const uint16_t taken = *busy->local_port();
  uint16_t free_port;
  {
    // Learns a port number the system has just given out; the end of the block closes the
    // listener, so the cases below can bind that number themselves.
    auto probe = TcpListener::bind_loopback(0);
    ASSERT_TRUE(probe);
    free_port = *probe->local_port();
  }
  const std::string p = std::to_string(taken);
  struct Case {
    const char* name;
    PortCandidates candidates;
    std::string want_error_prefix;  // empty: success
    // Read for successful cases only. Without it the port merely has to differ from the busy one,
    // as the system's choice cannot be known beforehand.
    bool want_exact_port;
  };
  const Case cases[] = {
      {"busy default moves to a free port", {taken, false, 9000, false}, "", false},
      {"busy explicit port is refused", {taken, true, 9000, false},
       "Inproc 服务显式端口 " + p + " 已被占用或无法使用: ", false},
      {"free explicit port is taken", {free_port, true, 9000, false}, "", true},
      {"explicit sidecar port equal to the bound port",
       {free_port, true, free_port, true},
       "ORVANTA_PYTHON_FALLBACK_PORT 与 Inproc 服务端口 " + std::to_string(free_port) + " 冲突", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `got` owns the open listener and closes it at the end of each pass. The last two cases use
    // the same port, so a listener kept longer would make the last one fail as busy instead of
    // with the conflict message.
    auto got = reserve_native_port(c.candidates);
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_TRUE(got->listener.is_open());
      EXPECT_EQ(*got->listener.local_port(), got->port);
      if (c.want_exact_port) EXPECT_EQ(got->port, c.candidates.native);
      else EXPECT_NE(got->port, taken);
    } else {
      ASSERT_FALSE(got);
      // Compares the start only, because the busy message ends with the system's own error text.
      EXPECT_EQ(got.error().message.rfind(c.want_error_prefix, 0), 0u) << got.error().message;
    }
  }
}

// A one-connection loopback server that answers with fixed bytes.
class FakeHealthServer {
 public:
  // The port is bound before the thread starts, so port() is usable at once and a client may
  // connect before accept() is reached. The thread uses the members through `this`, so they must
  // be set by then.
  FakeHealthServer(std::string answer, bool close_after) {
    auto bound = TcpListener::bind_loopback(0);
    port_ = *bound->local_port();
    listener_ = std::move(*bound);
    thread_ = std::thread([this, answer = std::move(answer), close_after] {
      // Blocks until a client connects, and the destructor joins this thread. Each server
      // therefore needs one connection in its life, or the test would not end.
      const int conn = ::accept(listener_.native_handle(), nullptr, nullptr);
      if (conn < 0) return;
      char buf[1024];
      // The request may arrive in several pieces, so it is collected up to the blank line that
      // ends the headers. A peer that closes early ends the loop as well, and MSG_NOSIGNAL then
      // keeps the send from ending the process with SIGPIPE.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Holds the connection open after the full answer, so the probe gets no end of stream and
      // has to stop at its own time limit.
      if (!close_after) done_.get_future().wait();
      ::close(conn);
    });
  }
  // The promise is set before the join, since a thread holding its connection open would otherwise
  // wait for ever.
  ~FakeHealthServer() {
    done_.set_value();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // The server thread fills this without a lock. The test reads it after the probe has returned,
  // and only where the server closes the connection, which it does after its last append.
  const std::string& request() const { return request_; }

 private:
  TcpListener listener_;
  uint16_t port_ = 0;
  std::string request_;
  std::promise<void> done_;
  std::thread thread_;
};

// `answered` and `healthy` differ on purpose: a 204 is a complete answer but not a healthy one.
// "HTTP/1.1 200" is exactly 12 bytes and passes, "HTTP/1.1 20" has 11 and does not. The byte 0xff
// cannot occur in UTF-8, so that answer is dropped in spite of its 200. The kept-open case waits
// in real time, within kRawProbeDeadlineMs.
TEST(HealthTest, RawProbeJudgesTheWholeAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;
    bool answered;
    bool healthy;
  };
  const Case cases[] = {
      {"200 and close", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", true, true, true},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n", true, true, true},
      {"status 204", "HTTP/1.1 204 No Content\r\n\r\n", true, true, false},
      {"shorter than 12 bytes", "HTTP/1.1 20", true, true, false},
      {"exactly the status prefix", "HTTP/1.1 200", true, true, true},
      {"invalid UTF-8", "HTTP/1.1 200 OK\r\n\r\n\xff", true, false, false},
      {"connection kept open", "HTTP/1.1 200 OK\r\n\r\n", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHealthServer server(c.answer, c.close_after);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const auto got = raw_health_probe(host, "/health");
    EXPECT_EQ(got.has_value(), c.answered);
    EXPECT_EQ(got && health_answer_ok(*got), c.healthy);
    if (got) EXPECT_EQ(*got, c.answer);
    if (c.close_after) {
      EXPECT_EQ(server.request(), "GET /health HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    }
  }
  // Nobody listening.
  uint16_t closed_port;
  {
    // The listener closes with the block, so the probe below meets a port where the connection is
    // refused.
    auto l = TcpListener::bind_loopback(0);
    closed_port = *l->local_port();
  }
  EXPECT_FALSE(raw_health_probe("127.0.0.1:" + std::to_string(closed_port), "/health"));
}

// With probes at 0, 500, ... 4500 ms, ten fit before the limit; at 5000 ms the time is up and no
// eleventh is made.
TEST(HealthTest, WaitProbesEveryHalfSecondForFiveSeconds) {
  struct Case {
    const char* name;
    int healthy_on_attempt;  // 0: never
    int want_attempts;
    bool want_ok;
  };
  const Case cases[] = {
      {"healthy at once", 1, 1, true},
      {"healthy on the third attempt", 3, 3, true},
      {"never healthy", 0, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    test::ScopedEnv env;
    env.set("ORVANTA_APP_DATA_DIR", tmp.path().string());
    // Starts at 1000 rather than 0, so the wait has to measure from its own start and not from the
    // clock's zero.
    uint64_t now = 1000;
    int attempts = 0;
    std::vector<uint64_t> attempt_times;
    // The clock is passed by value, but its functions hold references to the locals here, so the
    // counts stay visible to the test. Time moves only in the sleep function; a probe takes none.
    HealthWaitClock clock{
        [&] { return now; }, [&](uint64_t ms) { now += ms; },
        [&](std::string_view host, std::string_view path) -> std::optional<std::string> {
          EXPECT_EQ(host, "127.0.0.1:9333");
          EXPECT_EQ(path, "/health");
          attempt_times.push_back(now - 1000);
          ++attempts;
          // `attempts` is raised before this comparison and is at least 1 here, so a case value of
          // 0 can never match.
          if (attempts == c.healthy_on_attempt) return std::string("HTTP/1.1 200 OK\r\n\r\n");
          return std::string("HTTP/1.1 204 No Content\r\n\r\n");
        }};
    const auto result = startup_wait_for_health(9333, clock);
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(result.has_value(), c.want_ok);
    const std::string log = read_file(tmp.path() / "runtime" / "launcher.log").value_or("");
    if (c.want_ok) {
      EXPECT_NE(log.find("] inproc backend healthy, opening inproc entry 9333\n"), std::string::npos) << log;
    } else {
      // The last probe must come one interval before the limit: 9 sleeps of 500 ms are 4500.
      EXPECT_EQ(attempt_times.back(), 4500u);
      EXPECT_EQ(result.error().message, "Orvanta 本地服务启动失败（端口 9333），请查看 launcher.log");
      EXPECT_NE(log.find("] inproc backend health timeout on 127.0.0.1:9333; refusing to open an "
                         "unverified local page\n"),
                std::string::npos)
          << log;
    }
  }
}

// The separator depends on the base: "?" when it has no query, "&" after "a=1". A token of white
// space alone trims to nothing and adds no parameter. The sample token has 8 characters, fewer
// than local_token_form_valid accepts, so building the URL does not depend on that check.
TEST(EntryUrlTest, AppendsTheTrimmedTokenToTheQuery) {
  const char* t = "AbC-_123";
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://127.0.0.1:9001/", t, "http://127.0.0.1:9001/?ov_local_history_token=AbC-_123"},
      {"http://127.0.0.1:9001/?a=1", t, "http://127.0.0.1:9001/?a=1&ov_local_history_token=AbC-_123"},
      {"http://127.0.0.1:9001/", "  AbC-_123\n", "http://127.0.0.1:9001/?ov_local_history_token=AbC-_123"},
      {"http://127.0.0.1:9001/", "   ", "http://127.0.0.1:9001/"},
      {"not a url", t, "not a url"},
  };
  for (const auto& [base, token, want] : cases) EXPECT_EQ(entry_url_build(base, token), want) << base;
}

}  // namespace
}  // namespace orv
