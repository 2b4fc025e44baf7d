#include "desktop/download_command.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/ascii_text.hpp"
#include "platform/os_error.hpp"
#include "platform/private_files.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/text_encoding.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace orv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kXlsxPrefix = "/backtest/export_xlsx";
constexpr std::string_view kZipPrefix = "/backtest/export_zip";
constexpr std::string_view kDefaultXlsx = "backtest_export.xlsx";
constexpr std::string_view kDefaultZip = "backtest_archive.zip";
// Candidates after the seconds name, so that a taken seconds name is never replaced.
constexpr int kExtraCandidates = 999;

std::string os_text(int err) { return os_error(err).message; }

// `bytes` views the text handed to code_points and must not outlive it. For a malformed byte it
// still holds the original byte, while `value` is U+FFFD.
struct CodePoint {
  char32_t value;
  std::string_view bytes;
};

// Splits UTF-8 text into code points; a malformed byte stands alone as U+FFFD.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE6 & 0xF0 is 0xE0, so 3 bytes. A continuation byte or
    // anything from 0xF8 up gives 0 and is malformed.
    std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    // The size test comes first so that a sequence cut off at the end of the text is never read
    // past it.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      // Just one byte is consumed, so decoding resumes at the next one: E5 41 gives U+FFFD and
      // then "A".
      out.push_back({0xFFFD, s.substr(i, 1)});
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six more. C2 85
    // gives 0x02, then 0x02 << 6 | 0x05 = 0x85.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, s.substr(i, len)});
    i += len;
  }
  return out;
}

// Folds `s` alone, so `suffix` must be passed in lower case.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// lstat rather than stat, so that a dangling link counts as taken. Any failure counts as free; a
// real obstacle such as a missing permission then shows up when the file is opened.
bool name_taken(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Candidate `index` for `name`: 0 is the name itself, 1..999 "stem-n.ext",
// 1000 "stem-{seconds}.ext", then "stem-{seconds}-k.ext".
std::string candidate_name(std::string_view name, int index, long long seconds) {
  if (index == 0) return std::string(name);
  std::string stem, ext;
  // The last dot splits the name. ".x" has an empty stem and becomes "backtest_export-1.x" at
  // index 1; "noext" has no extension and becomes "noext-1.xlsx".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    stem = std::string(name);
  } else {
    stem = std::string(name.substr(0, dot));
    ext = std::string(name.substr(dot + 1));
  }
  if (stem.empty()) stem = "backtest_export";
  if (ext.empty()) ext = "xlsx";
  std::string tag;
  if (index <= 999) {
    tag = std::to_string(index);
  } else if (index == 1000) {
    tag = std::to_string(seconds);
  } else {
    // For "r.zip" at 1700000000 seconds, index 1001 gives "r-1700000000-1.zip".
    tag = std::to_string(seconds) + "-" + std::to_string(index - 1000);
  }
  return stem + "-" + tag + "." + ext;
}

long long unix_seconds(std::chrono::system_clock::time_point now) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock set before 1970 counts as 0, which keeps a minus sign out of the file name.
  return s < 0 ? 0 : static_cast<long long>(s);
}

// The first free candidate of indexes 0..999, else the seconds name (1000).
std::pair<fs::path, int> first_free_candidate(const fs::path& folder, std::string_view name, long long seconds) {
  // The seconds name is returned without a look at the disk, so a caller that creates the file
  // must be ready to find it taken.
  for (int i = 0; i <= 999; ++i) {
    fs::path p = folder / candidate_name(name, i, seconds);
    if (!name_taken(p)) return {p, i};
  }
  return {folder / candidate_name(name, 1000, seconds), 1000};
}

// One exchange with the service: a bounded connect, the request, then reads
// until the service closes. Each read waits at most `read_timeout` and the
// whole exchange `total_timeout` (a peer that answers a byte at a time keeps
// no read waiting, so only the whole deadline ends it); an answer longer than
// `max_reply_bytes` is refused as soon as it passes the cap.
Result<std::string> exchange(std::uint16_t port, std::string_view request, const DownloadOptions& options) {
  using Clock = std::chrono::steady_clock;
  // Set before connecting, so time spent on the connect is taken from the total. The steady clock
  // keeps a change of the system time from moving the deadline.
  const auto deadline = Clock::now() + options.total_timeout;
  const auto read_limit = std::chrono::duration_cast<std::chrono::milliseconds>(options.read_timeout);
  auto sock = tcp_connect_loopback(port, std::min(read_limit, std::chrono::milliseconds(options.total_timeout)));
  if (!sock) return fail("connect_failed", "连接本地服务失败: " + sock.error().message);
  if (auto limits = set_socket_io_limits(sock->get(), read_limit, std::chrono::milliseconds(0)); !limits) {
    return fail("timeout_failed", "设置读取超时失败: " + limits.error().message);
  }
  if (auto sent = tcp_send_all(sock->get(), request); !sent) {
    return fail("send_failed", "发送下载请求失败: " + sent.error().message);
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    // Recomputed on every pass, interrupted ones included, so neither signals nor a slow trickle
    // of bytes can extend the exchange.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("download_timeout", "读取下载响应超时");
    pollfd p{sock->get(), POLLIN, 0};
    // The nearer limit wins: with the default 30 s read limit, 100 s left waits 30 s, while 5 s
    // left waits 5 s.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, read_limit).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail("read_failed", "读取下载响应失败: " + os_text(errno));
    if (ready == 0) {
      // Either limit can end the wait with nothing to read. The clock tells them apart: a spent
      // total is a download timeout, a silent peer a read failure.
      if (Clock::now() >= deadline) return fail("download_timeout", "读取下载响应超时");
      return fail("read_failed", "读取下载响应失败: " + os_text(ETIMEDOUT));
    }
    // Does not block even if poll's readiness turns out to be stale; EAGAIN then leads back to
    // poll, where both limits apply.
    const ssize_t n = ::recv(sock->get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail("read_failed", "读取下载响应失败: " + os_text(errno));
    }
    // Tested before appending, so `answer` never grows past the cap; a reply of exactly the cap is
    // accepted.
    if (answer.size() + static_cast<std::size_t>(n) > options.max_reply_bytes) {
      return fail("download_too_large", "下载响应过大");
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

// The value of the head's Content-Length header (the first one), when it is
// a decimal number.
std::optional<std::size_t> announced_length(std::string_view head) {
  // Starts at the first line feed, which skips the status line. On the last line the inner find
  // returns npos, and substr clamps the huge count to the end.
  for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    std::string_view line = head.substr(at + 1, head.find('\n', at + 1) - at - 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || ascii_lower(line.substr(0, colon)) != "content-length") continue;
    const std::string_view value = trim_ascii_blank(line.substr(colon + 1));
    // Eighteen digits fit in 64 bits, so stoull cannot throw. An unusable value gives nothing, and
    // the caller then skips its length check.
    if (value.empty() || value.size() > 18 || !all_ascii_digits(value)) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(std::string(value)));
  }
  return std::nullopt;
}

// The status code token of "HTTP/x.y 200 reason" is exactly "200".
bool status_is_200(std::string_view line) {
  const std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/")) return false;
  std::string_view rest = line.substr(sp + 1);
  // The character after the three digits decides: "2000 OK" is refused, while a bare "200" without
  // a reason phrase passes.
  if (rest.size() < 3 || rest.substr(0, 3) != "200") return false;
  return rest.size() == 3 || rest[3] == ' ';
}

std::string utf8_lossy(std::string_view bytes) {
  return text::decode_utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
      .utf8;
}

}  // namespace

std::optional<fs::path> locate_downloads_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / "Downloads";
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested.
  // pw_dir points into `buf` and has to be copied into the path before `buf` goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      !*found->pw_dir) {
    return std::nullopt;
  }
  return fs::path(found->pw_dir) / "Downloads";
}

std::string default_export_file_name(std::string_view path) {
  return std::string(path.starts_with(kZipPrefix) ? kDefaultZip : kDefaultXlsx);
}

std::string sanitize_export_file_name(std::string_view name) {
  std::string replaced;
  for (const CodePoint& cp : code_points(name)) {
    const char32_t c = cp.value;
    // Separators are replaced, not refused: "../a:b/c.zip" becomes ".._a_b_c.zip" here and
    // "_a_b_c.zip" once the dots are trimmed.
    if (c == '/' || c == ':' || c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      replaced.push_back('_');
    } else {
      replaced.append(cp.bytes);
    }
  }
  // White space goes before the dots: " .x. " becomes ".x.", then "x", and ends as "x.xlsx".
  std::string trimmed = std::string(trim_unicode_white_space(replaced));
  std::size_t a = trimmed.find_first_not_of('.');
  if (a == std::string::npos) return std::string(kDefaultXlsx);
  std::size_t b = trimmed.find_last_not_of('.');
  trimmed = trimmed.substr(a, b - a + 1);
  // Checked after trimming, so "a.zip." is cut to "a.zip" and gets no second extension.
  if (ends_with_ascii_ci(trimmed, ".xlsx") || ends_with_ascii_ci(trimmed, ".zip")) return trimmed;
  return trimmed + ".xlsx";
}

fs::path unique_download_path(const fs::path& folder, std::string_view name,
                              std::chrono::system_clock::time_point now) {
  return first_free_candidate(folder, name, unix_seconds(now)).first;
}

Result<std::string> download_local_file(std::uint16_t inproc_port, std::string_view path,
                                        const std::optional<std::string>& file_name,
                                        const DownloadOptions& options) {
  if (!path.starts_with(kXlsxPrefix) && !path.starts_with(kZipPrefix)) {
    return fail("download_path_refused", "不允许的下载路径");
  }
  // Refused outright; the escaping below would otherwise send them on as %0D and %0A.
  if (path.find_first_of("\r\n") != std::string_view::npos) {
    return fail("download_path_invalid", "下载路径非法");
  }
  // The service reads a request target of printable ASCII only; any other
  // byte goes as %XX, which it decodes back to the same text.
  std::string ascii_path;
  for (unsigned char c : path) {
    // "%" passes unchanged, so a path that is already encoded is not encoded twice. A blank must
    // be escaped because it would end the target within the request line.
    if (c > 0x20 && c < 0x7F) {
      ascii_path.push_back(static_cast<char>(c));
    } else {
      append_percent_escape(ascii_path, c);
    }
  }
  // exchange takes the closing of the connection as the end of the reply, so the service has to be
  // asked to close; HTTP/1.1 would otherwise keep the connection open by default.
  const std::string request = "GET " + ascii_path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(inproc_port) + "\r\nConnection: close\r\n\r\n";
  auto answer = exchange(inproc_port, request, options);
  if (!answer) return std::unexpected(answer.error());

  const std::size_t end = answer->find("\r\n\r\n");
  if (end == std::string::npos) return fail("download_reply_malformed", "下载响应格式错误");
  const std::string head = utf8_lossy(std::string_view(*answer).substr(0, end));
  std::string line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!status_is_200(line)) return fail("download_status", "导出接口返回异常: " + line);
  // A view into `answer`, which must stay alive and unchanged until the file is written.
  const std::string_view body = std::string_view(*answer).substr(end + 4);
  if (body.empty()) return fail("download_empty", "导出文件为空");
  // A service that went away mid-reply closes early too: a body shorter (or
  // longer) than its announced length is never written as a whole export.
  if (auto announced = announced_length(head); announced && *announced != body.size()) {
    return fail("download_incomplete", "下载响应不完整");
  }

  std::optional<fs::path> folder = options.downloads_dir ? options.downloads_dir : locate_downloads_dir();
  if (!folder) return fail("downloads_missing", "无法定位下载目录");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("downloads_create_failed", "创建下载目录失败: " + os_text(ec.value()));

  const std::string proposed = file_name ? *file_name : default_export_file_name(path);
  const std::string name = sanitize_export_file_name(std::string(trim_unicode_white_space(proposed)));

  // Exclusive creation: a name taken between the check and the open moves on
  // to the next candidate; an existing file is never replaced or followed.
  const long long seconds = unix_seconds(std::chrono::system_clock::now());
  // `seconds` is sampled once, so all the candidates tried below carry the same stamp.
  auto [target, index] = first_free_candidate(*folder, name, seconds);
  int fd = -1;
  for (;;) {
    // O_EXCL makes the check and the creation one step and also fails on a link that holds the
    // name. The mode is narrowed by the process's umask.
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    // Only a taken name is worth another try. The last index is 1999, "stem-{seconds}-999.ext"; if
    // that is taken too, the download fails.
    if (err != EEXIST || index >= 1000 + kExtraCandidates) {
      return fail("download_create_failed", "创建导出文件失败: " + os_text(err));
    }
    ++index;
    target = *folder / candidate_name(name, index, seconds);
  }
  auto written = write_all(fd, body);
  // Some file systems report a failed write only at close, so its result counts as well, but it
  // does not hide an earlier write error.
  if (::close(fd) != 0 && written) written = std::unexpected(last_os_error());
  if (!written) {
    ::unlink(target.c_str());  // ours alone (created above): no torn export is left behind
    return fail("download_write_failed", "写入导出文件失败: " + written.error().message);
  }
  return utf8_lossy(target.native());
}

}  // namespace orv
