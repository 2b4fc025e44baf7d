// The export download against a loopback peer that answers scripted bytes:
// path checks, the exact request, status and body checks, safe names,
// numbered collisions and exclusive creation in the Downloads folder.
#include "desktop/download_command.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "support/disk_limits.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Accepts connections on 127.0.0.1, reads each request head, records it,
// writes `answer` and closes.
class ScriptedPeer {
 public:
  // Binds port 0, so the kernel picks a free port, which getsockname reads back. The socket
  // already listens when the thread starts, so a client may connect as soon as the constructor
  // returns.
  explicit ScriptedPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    // Set before the shutdown, which wakes a thread blocked in accept; without that wake-up the
    // join would wait for good.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because the serving thread may be appending at the same
  // time.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // A head can arrive in several pieces, so reading goes on until the blank line. A client
      // that leaves early has its partial text recorded.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer goes out, so a test that has its reply in hand is sure to
        // find the request in the list.
        requests_.push_back(req);
      }
      std::size_t sent = 0;
      while (sent < answer_.size()) {
        // A client may close before taking the full answer; MSG_NOSIGNAL turns that into a failed
        // send instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A file that cannot be opened reads as an empty string, so comparing with the expected content
// also catches a missing file.
std::string read_download(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Carries no Content-Length, so the length check does not apply and the peer's close alone marks
// the end of the body.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\nPK\x03\x04zip";

// Each pair is a proposed name and the name expected on disk. "data.csv" gains ".xlsx" because
// just two endings are accepted, and an accepted ending keeps its original case.
TEST(DownloadCommand, FileNameRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"report", "report.xlsx"},
      {"data.csv", "data.csv.xlsx"},
      {"Report.XLSX", "Report.XLSX"},
      {"a.ZIP", "a.ZIP"},
      {"..._a_b_c.zip", "_a_b_c.zip"},
      {"../a:b/c.zip", "_a_b_c.zip"},
      {"...", "backtest_export.xlsx"},
      {"", "backtest_export.xlsx"},
      {"\xe3\x80\x80", "backtest_export.xlsx"},  // an ideographic space only
      {"报表", "报表.xlsx"},
      {"a\\b", "a_b.xlsx"},
      {"tab\there", "tab_here.xlsx"},
      {"c1\xc2\x85x", "c1_x.xlsx"},  // U+0085 is a control
      {" .x. ", "x.xlsx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_export_file_name(in), out) << in;
  // The explicit length of 7 carries the NUL into the string; built from the bare literal, the
  // name would stop after "a".
  EXPECT_EQ(sanitize_export_file_name(std::string("a\0b.zip", 7)), "a_b.zip");
  EXPECT_EQ(default_export_file_name("/backtest/export_zip?id=1"), "backtest_archive.zip");
  EXPECT_EQ(default_export_file_name("/backtest/export_xlsx"), "backtest_export.xlsx");
  // The beginning of the path decides, so a trailing "_zip" does not select the archive name.
  EXPECT_EQ(default_export_file_name("/backtest/export_xlsx_zip"), "backtest_export.xlsx");
}

// The peer is live and would answer, so an empty request list shows that the refusal came before
// any connection. The absent folder shows that the disk was not touched either.
TEST(DownloadCommand, PathChecksComeBeforeAnyConnection) {
  ScriptedPeer peer(kOk);
  test::TempDir dir;
  DownloadOptions opts;
  opts.downloads_dir = dir.path() / "Downloads";
  const std::pair<const char*, const char*> refused[] = {
      {"/backtest/export", "不允许的下载路径"},
      {"/Backtest/export_xlsx", "不允许的下载路径"},
      {"backtest/export_xlsx", "不允许的下载路径"},
      {"/backtest/export_xlsx?a=\r\nHost: x", "下载路径非法"},
      {"/backtest/export_zip\n", "下载路径非法"},
  };
  for (const auto& [path, text] : refused) {
    auto r = download_local_file(peer.port(), path, std::nullopt, opts);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, text);
  }
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(fs::exists(*opts.downloads_dir));
}

TEST(DownloadCommand, WritesNewFilesUnderNumberedNames) {
  ScriptedPeer peer(kOk);
  test::TempDir dir;
  DownloadOptions opts;
  opts.downloads_dir = dir.path() / "Downloads";

  auto first = download_local_file(peer.port(), "/backtest/export_zip?id=1", std::nullopt, opts);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (*opts.downloads_dir / "backtest_archive.zip").string());
  EXPECT_EQ(read_download(*first), "PK\x03\x04zip");
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0], "GET /backtest/export_zip?id=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(peer.port()) + "\r\nConnection: close\r\n\r\n");

  // An existing name, and a dangling link that must be neither followed nor replaced.
  std::ofstream(*opts.downloads_dir / "backtest_export.xlsx") << "old";
  // lstat sees the link itself, so "-2" counts as taken although its target does not exist. The
  // first download below therefore gets "-1" and the second skips from "-1" to "-3".
  fs::create_symlink(dir.path() / "outside", *opts.downloads_dir / "backtest_export-2.xlsx");
  for (const char* expected : {"backtest_export-1.xlsx", "backtest_export-3.xlsx"}) {
    auto r = download_local_file(peer.port(), "/backtest/export_xlsx", std::string("  "), opts);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fs::path(*r).filename(), expected);
  }
  // The old content is intact, and the link's target was not created by writing through it.
  EXPECT_EQ(read_download(*opts.downloads_dir / "backtest_export.xlsx"), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "outside"));

  auto named = download_local_file(peer.port(), "/backtest/export_xlsx", std::string(" ../a:b/c.zip "), opts);
  ASSERT_TRUE(named);
  EXPECT_EQ(fs::path(*named).filename(), "_a_b_c.zip");

  // Every numbered name and the seconds name taken as well: the download still
  // creates a new file, "<stem>-<seconds>-1", and replaces none.
  std::ofstream(*opts.downloads_dir / "r.zip") << "";
  for (int i = 1; i <= 999; ++i) std::ofstream(*opts.downloads_dir / ("r-" + std::to_string(i) + ".zip")) << "";
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The download reads the clock itself, a little later than `now`, so the names of three seconds
  // are taken in advance. Whichever of them it samples, index 1000 collides and index 1001 adds
  // "-1".
  for (auto s = now; s <= now + 2; ++s) std::ofstream(*opts.downloads_dir / ("r-" + std::to_string(s) + ".zip")) << "";
  auto crowded = download_local_file(peer.port(), "/backtest/export_zip?id=2", std::string("r.zip"), opts);
  ASSERT_TRUE(crowded) << crowded.error().message;
  const std::string got = fs::path(*crowded).filename().string();
  // Compares just the first six digits of the stamp, since the exact second is not known here.
  EXPECT_TRUE(got.starts_with("r-" + std::to_string(now).substr(0, 6)) && got.ends_with("-1.zip")) << got;
  EXPECT_EQ(read_download(*crowded), "PK\x03\x04zip");
}

// A body the disk takes only in part (here past the process's file-size
// limit, as a full disk would) is a failure, and the torn file is removed: the
// Downloads folder holds nothing that looks like a finished export.
TEST(DownloadCommand, AWriteCutShortLeavesNoFile) {
  // The body is 64 KiB against a file limit of 4096 bytes, so the write fails after the file has
  // been created, which is the case where cleanup matters.
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                    std::string(64 * 1024, 'z'));
  test::TempDir dir;
  DownloadOptions opts;
  opts.downloads_dir = dir.path() / "Downloads";
  std::optional<test::ScopedFileSizeLimit> limit(std::in_place, 4096);
  ASSERT_TRUE(limit->ok());
  auto r = download_local_file(peer.port(), "/backtest/export_zip?id=1", std::nullopt, opts);
  // Lifted before the checks, so that they run without the limit.
  limit.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "download_write_failed");
  // is_empty throws if the folder is missing, so this also shows that the download got as far as
  // creating it.
  EXPECT_TRUE(fs::is_empty(*opts.downloads_dir));
}

// The service takes a request target of printable ASCII only: a page path
// with other bytes (a raw name, a blank) goes out percent-encoded, which the
// service decodes back to the same text; what is already encoded stays.
TEST(DownloadCommand, BytesOutsidePrintableAsciiArePercentEncoded) {
  ScriptedPeer peer(kOk);
  test::TempDir dir;
  DownloadOptions opts;
  opts.downloads_dir = dir.path() / "Downloads";
  // Each pair is the path given and the target expected on the wire. An existing "%20" must not
  // turn into "%2520"; tab and U+007F lie outside the printable range, while braces, bar, caret
  // and backquote lie inside and stay.
  const std::pair<std::string, std::string> cases[] = {
      {"/backtest/export_xlsx?batch=\xE5\x9B\x9E\xE6\xB5\x8B 1", "/backtest/export_xlsx?batch=%E5%9B%9E%E6%B5%8B%201"},
      {"/backtest/export_zip?a=%20b&c=\t\x7F", "/backtest/export_zip?a=%20b&c=%09%7F"},
      {"/backtest/export_xlsx?q={}|^`", "/backtest/export_xlsx?q={}|^`"},
  };
  // Cases that share a default name do not collide, because later downloads move on to numbered
  // names.
  for (const auto& [path, sent] : cases) {
    ASSERT_TRUE(download_local_file(peer.port(), path, std::nullopt, opts)) << path;
    EXPECT_EQ(peer.requests().back().substr(0, peer.requests().back().find("\r\n")), "GET " + sent + " HTTP/1.1");
  }
}

TEST(DownloadCommand, AnswersOfTheService) {
  test::TempDir dir;
  DownloadOptions opts;
  opts.downloads_dir = dir.path() / "Downloads";
  struct Case {
    std::string answer;
    std::string message;  // empty: written
  };
  // "500 Error 200 " shows that a 200 in the reason phrase does not count, and "2000" that a
  // prefix is not enough. The reply cut after its Content-Length line lacks the blank line, so it
  // is malformed rather than empty.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "导出接口返回异常: HTTP/1.1 404 Not Found"},
      {"HTTP/1.1 500 Error 200 \r\n\r\nbody", "导出接口返回异常: HTTP/1.1 500 Error 200 "},
      {"HTTP/1.1 2000 OK\r\n\r\nbody", "导出接口返回异常: HTTP/1.1 2000 OK"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "导出文件为空"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n", "下载响应格式错误"},
      {"", "下载响应格式错误"},
      // The status code token decides, so a reply without a reason phrase is fine.
      {"HTTP/1.1 200\r\n\r\nbody", ""},
      {"HTTP/1.0 200 OK\r\n\r\nbody", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A peer's answer is fixed at construction, so each case gets its own peer and port.
    ScriptedPeer peer(c.answer);
    auto r = download_local_file(peer.port(), "/backtest/export_xlsx?b=1", std::nullopt, opts);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(read_download(*r), "body");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // Nobody listening.
  std::uint16_t dead = 0;
  { ScriptedPeer gone(""); dead = gone.port(); }
  // `dead` was a real port until its peer was destroyed, so nothing listens there now. The text
  // after the prefix comes from the system, so just the prefix is compared.
  auto r = download_local_file(dead, "/backtest/export_xlsx", std::nullopt, opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("连接本地服务失败: ")) << r.error().message;
}

TEST(DownloadCommand, DownloadsFolderAndCollisionNames) {
  test::TempDir dir;
  {
    test::ScopedEnv env;
    env.set("HOME", dir.path().string());
    EXPECT_EQ(locate_downloads_dir(), dir.path() / "Downloads");
    // An empty HOME must not yield a relative "Downloads"; the user database is asked instead.
    // That home differs between machines, so just the last path component is checked.
    env.set("HOME", "");
    auto fallback = locate_downloads_dir();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->filename(), "Downloads");
  }
  // A fixed time makes the seconds name predictable: with "r.zip" and all 999 numbered names
  // taken, the result must be exactly "r-1700000000.zip".
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(unique_download_path(dir.path(), "r.zip", now), dir.path() / "r.zip");
  std::ofstream(dir.path() / "r.zip") << "";
  for (int i = 1; i <= 999; ++i) std::ofstream(dir.path() / ("r-" + std::to_string(i) + ".zip")) << "";
  EXPECT_EQ(unique_download_path(dir.path(), "r.zip", now), dir.path() / "r-1700000000.zip");
  // A free name comes back untouched; the ".xlsx" default for a missing extension applies to
  // numbered candidates alone.
  EXPECT_EQ(unique_download_path(dir.path(), "noext", now), dir.path() / "noext");
  std::ofstream(dir.path() / ".x") << "";
  // The dot at position 0 leaves an empty stem, so the numbered form uses "backtest_export" and
  // keeps "x" as its extension.
  EXPECT_EQ(unique_download_path(dir.path(), ".x", now), dir.path() / "backtest_export-1.x");
}

}  // namespace
}  // namespace orv
