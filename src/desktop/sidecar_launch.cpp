#include "desktop/sidecar_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/core/config.hpp"
#include "backend/core/log_redaction.hpp"
#include "backend/core/runtime_env.hpp"
#include "backend/core/state_file_writer.hpp"
#include "desktop/startup.hpp"
#include "desktop/steady_ms.hpp"
#include "hk_history/hk_rules.hpp"
#include "platform/environment.hpp"
#include "platform/json_document.hpp"
#include "platform/os_error.hpp"
#include "platform/outbound_library.hpp"
#include "platform/private_files.hpp"
#include "platform/private_names.hpp"
#include "platform/process_launch.hpp"
#include "platform/text_encoding.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace orv {
namespace fs = std::filesystem;

namespace {

// Decimal with at most one leading "+", no other characters, not above `max`
// (leading zeros of any number allowed).
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

std::string sidecar_output_log_text(std::string_view label, std::string_view line, std::string_view run_token) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return "sidecar " + std::string(label) + ": " + redact_diagnostic_text(text::utf8_lossy(line), run_token);
}

namespace {

// The length of `held` without a UTF-8 sequence that its end cuts short, so
// that a cut line ends on a whole character.
size_t whole_characters(std::string_view held) {
  for (size_t back = 1; back <= 3 && back <= held.size(); ++back) {
    const auto c = static_cast<unsigned char>(held[held.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? held.size() - back : held.size();
  }
  return held.size();
}

}  // namespace

void sidecar_log_reader(int fd, const std::string& label) {
  // The line being read, at most the cap of it; past the cap the line has
  // been logged up to there and its further bytes are only counted.
  std::string held;
  bool cut = false;
  uint64_t dropped = 0;
  size_t kept = 0;
  auto emit = [&](std::string_view line) {
    const std::string token = env::get("ORVANTA_LOCAL_HISTORY_TOKEN").value_or("");
    (void)launcher_log_append(sidecar_output_log_text(label, line, token));
  };
  auto end_line = [&] {
    if (cut) {
      (void)launcher_log_append("sidecar " + label + " line cut: kept " + std::to_string(kept) + " bytes, dropped " +
                                std::to_string(dropped) + " bytes");
    } else {
      emit(held);
    }
    held.clear();
    cut = false;
    dropped = 0;
  };
  // Takes bytes that hold no line feed.
  auto take = [&](std::string_view bytes) {
    if (cut) {
      dropped += bytes.size();
      return;
    }
    const size_t room = kSidecarLogLineCap - held.size();
    held.append(bytes.substr(0, room));
    if (bytes.size() <= room) return;
    kept = whole_characters(held);
    dropped = held.size() - kept + (bytes.size() - room);
    held.resize(kept);
    emit(held);
    held.clear();
    cut = true;
  };
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      (void)launcher_log_append("sidecar " + label + " log reader failed: " + std::strerror(errno));
      break;
    }
    if (n == 0) {
      if (!held.empty() || cut) end_line();
      break;
    }
    std::string_view rest(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      take(rest.substr(0, nl));
      end_line();
    }
    take(rest);
  }
  ::close(fd);
}

namespace {

// One detached thread per pipe running sidecar_log_reader.
void spawn_sidecar_log_reader(int fd, std::string label) {
  try {
    std::thread([fd, label = std::move(label)] { sidecar_log_reader(fd, label); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);  // no reader: the child's writes then fail, which it survives
  }
}

struct CacheCounts {
  uint64_t copied = 0, skipped = 0;
};

// The file name a snapshot comparison applies to, and the cache that holds it.
constexpr std::string_view kSnapshotCache = "market_snapshot_cache";
constexpr std::string_view kSnapshotFile = "latest_quotes.json.gz";
// The temporary files of the seeding: <folder>/cache_seed.<pid>.<ns>.<n>.tmp.
constexpr std::string_view kSeedTempLabel = "cache_seed";

// A regular file that the data folder's readers take: owned by this user (or
// root) and not writable by group or others.
bool trusted_file(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

// Moves what stands at `path` (a link itself, never its target) aside as
// <stem>.corrupt-<ms>.json and logs it; false, logged, when it stays.
bool keep_seed_target_aside(const fs::path& path, std::string_view reason) {
  fs::path kept;
  if (auto failed = move_name_aside(path, static_cast<int64_t>(wall_unix_ns() / 1'000'000), &kept)) {
    (void)launcher_log_append("runtime_cache_seed_keep_aside_failed path=" + path.string() + " reason=" +
                              std::string(reason) + " error=" + *failed);
    return false;
  }
  (void)launcher_log_append("runtime_cache_seed_kept_aside path=" + path.string() + " kept=" + kept.string() +
                            " reason=" + std::string(reason));
  return true;
}

// Copies the regular file `source` (no link followed) to `dest` through a new
// 0600 file beside it that replaces the name once it is written whole; the
// temporary file is removed on every failure.
Result<void> copy_cache_file(const fs::path& source, const fs::path& dest) {
  auto in = open_checked_file(source, FileReadRules{kBulkFileReadCap, false, false});
  if (!in) return std::unexpected(in.error());
  const fs::path temp = sibling_temp_path(dest.parent_path(), kSeedTempLabel, wall_unix_ns());
  auto created = create_private_file(temp);
  if (!created) return std::unexpected(created.error());
  UniqueFd out = std::move(*created);
  auto copied = [&]() -> Result<void> {
    char buf[65536];
    uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(in->fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_os_error());
      if (n == 0) return {};
      total += static_cast<uint64_t>(n);
      if (total > kBulkFileReadCap) return file_too_large(source);
      if (auto w = write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))); !w) return w;
    }
  }();
  if (copied && ::close(out.release()) != 0) copied = std::unexpected(last_os_error());
  if (copied) copied = rename_private_name(temp, dest);
  if (!copied) (void)remove_private_name(temp);
  return copied;
}

// Makes `dir` a folder of its own: a missing one is made (0700); a link or
// anything else under the name is kept aside first. False when that stays
// (logged): the folder is then not seeded.
Result<bool> prepare_cache_folder(const fs::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    if (!keep_seed_target_aside(dir, "not_a_folder")) return false;
  }
  if (auto made = make_private_folder(dir); !made) return std::unexpected(made.error());
  return true;
}

// Whether the regular file `source` goes to `dest` (judged without following
// a link): a missing name gets it; a name that is no regular file is kept
// aside and gets it; an existing file keeps its place, except a snapshot of
// the snapshot cache older than the shipped one, or one whose quote time the
// data folder's reader cannot read (kept aside first).
bool seed_file_wanted(std::string_view cache, const fs::path& source, const fs::path& dest) {
  struct stat st{};
  if (::lstat(dest.c_str(), &st) != 0) return true;  // missing, or not to be told from missing
  if (!S_ISREG(st.st_mode)) return keep_seed_target_aside(dest, "not_a_regular_file");
  if (cache != kSnapshotCache || source.filename() != kSnapshotFile) return false;
  auto shipped = read_quote_ts(source, FileReadRules{kDataFileReadCap, false, false});
  if (!shipped) return false;
  if (auto present = read_quote_ts(dest)) return *shipped > *present;
  return keep_seed_target_aside(dest, trusted_file(st) ? "quote_ts_unreadable" : "not_private");
}

Result<CacheCounts> copy_cache_tree(const std::string& name, const fs::path& source, const fs::path& target) {
  CacheCounts counts;
  std::error_code ec;
  remove_stale_state_temporaries(target, kSeedTempLabel);
  fs::directory_iterator it(source, ec);
  if (ec) return fail("cache_copy", ec.message());
  for (const fs::directory_entry& entry : it) {
    const fs::file_status st = entry.symlink_status(ec);
    if (ec) return fail("cache_copy", ec.message());
    const fs::path dest = target / entry.path().filename();
    if (fs::is_directory(st)) {
      auto made = prepare_cache_folder(dest);
      if (!made) return fail("cache_copy", made.error().message);
      if (!*made) {
        ++counts.skipped;
        continue;
      }
      auto sub = copy_cache_tree(name, entry.path(), dest);
      if (!sub) return sub;
      counts.copied += sub->copied;
      counts.skipped += sub->skipped;
    } else if (fs::is_regular_file(st)) {
      if (!seed_file_wanted(name, entry.path(), dest)) {
        ++counts.skipped;
        continue;
      }
      if (auto copied = copy_cache_file(entry.path(), dest); !copied) {
        return fail("cache_copy", copied.error().message);
      }
      ++counts.copied;
    } else {
      ++counts.skipped;
    }
  }
  return counts;
}

// Wakes the handshake wait when a file named `name` is written in the runtime
// folder: closed after writing, or moved there (a write through a temporary
// name). Without inotify it never wakes and the regular checks remain.
class HandshakeFileWatch {
 public:
  HandshakeFileWatch(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = UniqueFd{::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
    if (fd_.valid() && ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      fd_ = UniqueFd{};
    }
  }
  // Closing an inotify descriptor waits for the kernel's grace period, at
  // times some tens of milliseconds: it is closed on a thread of its own, so
  // that the accepted sidecar's port goes on at once.
  ~HandshakeFileWatch() {
    if (!fd_.valid()) return;
    try {
      std::thread([fd = std::move(fd_)] {}).detach();
    } catch (const std::system_error&) {
      // no thread: closed here
    }
  }
  HandshakeFileWatch(const HandshakeFileWatch&) = delete;
  HandshakeFileWatch& operator=(const HandshakeFileWatch&) = delete;
  bool active() const { return fd_.valid(); }

  // Waits at most `ms`; true as soon as the file was written.
  bool wait(uint64_t ms) {
    const uint64_t until = steady_ms() + ms;
    for (uint64_t at = steady_ms(); at < until; at = steady_ms()) {
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(until - at));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      alignas(inotify_event) char buf[4096];
      bool named = false;
      ssize_t n;
      while ((n = ::read(fd_.get(), buf, sizeof buf)) > 0) {
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          if (ev->len > 0 && name_ == ev->name) named = true;
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      if (named) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    }
    return false;
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

struct AttemptError {
  std::string text;
  bool handshake = false;  // failed in the handshake wait: pause before the next attempt
};

std::expected<SidecarProcess, AttemptError> launch_attempt(const fs::path& front_end, uint16_t port,
                                                           bool allow_fallback, int attempt,
                                                           const SidecarLaunchTiming& timing) {
  const fs::path data = app_data_dir();
  const fs::path rt = runtime_dir();
  SidecarProcess out;
  out.nonce = local_token_generate();
  const fs::path handshake = rt / ("sidecar-handshake-" + out.nonce + ".txt");
  (void)remove_private_name(handshake);

  // The interpreter probe runs while the folders are made; its outcome (and
  // its log line) is taken first, as when it ran before them, and before the
  // caches are seeded.
  std::future<std::optional<fs::path>> probed;
  try {
    probed = std::async(std::launch::async, python_interpreter_discovery, front_end);
  } catch (const std::system_error&) {
    probed = std::async(std::launch::deferred, python_interpreter_discovery, front_end);
  }
  std::optional<fs::path> python;
  bool python_taken = false;
  auto take_python = [&]() -> std::optional<AttemptError> {
    if (!python_taken) {
      python_taken = true;
      python = probed.get();
      if (python) (void)launcher_log_append("starting pytdx_sidecar.py with python=" + python->string());
    }
    if (!python) return AttemptError{"未找到可用 Python"};
    return std::nullopt;
  };

  auto ensure = [&take_python](const fs::path& dir, const std::string& prefix) -> std::optional<AttemptError> {
    if (auto made = create_private_dirs(dir); !made) {
      if (auto none = take_python()) return none;
      return AttemptError{prefix + made.error().message};
    }
    return std::nullopt;
  };
  if (auto e = ensure(rt, "创建运行目录失败: ")) return std::unexpected(*e);
  if (auto e = ensure(data, "创建 App 数据目录失败: ")) return std::unexpected(*e);
  if (auto e = ensure(rt, "创建 App 运行目录失败: ")) return std::unexpected(*e);
  static const std::pair<const char*, const char*> kFolders[] = {
      {"symbol_market_profile_cache", nullptr},
      {"tdx_block_cache", "TDX 板块缓存"},
      {"sector_taxonomy_cache", "同花顺板块缓存"},
      {"tushare_feature_cache", "Tushare 市场特征缓存"},
      {"stock_logo_cache", "股票 Logo 缓存"},
      {"block_rotation", "板块轮动快照"},
      {"market_snapshot_cache", "市场快照缓存"},
      {"market_data_cache", "市场轻量数据缓存"},
      {"data_server_cache", "服务器数据包缓存"},
      {"f10_cache", "F10 正文缓存"},
  };
  for (const auto& [name, label] : kFolders) {
    const std::string prefix =
        label ? std::string("创建") + label + "目录失败: " : std::string("创建单股资料摘要缓存目录失败: ");
    if (auto e = ensure(rt / name, prefix)) return std::unexpected(*e);
  }
  if (auto none = take_python()) return std::unexpected(*none);
  if (auto seeded = seed_runtime_caches(front_end, rt); !seeded) {
    return std::unexpected(AttemptError{seeded.error().message});
  }

  // Environment: inherited, OLDPWD removed, the hand-over variables replaced.
  // The child inherits the real process environment, so it is copied as it is.
  auto vars = sidecar_child_env(front_end, port, allow_fallback, out.nonce, handshake);
  proc::LaunchSpec spec;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const std::string_view key = entry.substr(0, entry.find('='));
    if (key == "OLDPWD") continue;
    bool replaced = false;
    for (const auto& [name, value] : vars) replaced = replaced || key == name;
    if (!replaced) spec.env.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) spec.env.push_back(name + "=" + value);
  spec.argv = {python->string(), "-u", (front_end / "pytdx_sidecar.py").string()};
  spec.cwd = rt;
  // The sidecar ends with the product, even when the product is killed.
  spec.end_with_parent = true;
  // Its files in the data folder are read back only when no one else may
  // write them, whatever the user's umask (002 under user private groups).
  spec.umask = 077;

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(AttemptError{std::string("启动 pytdx_sidecar.py 失败: ") + std::strerror(errno)});
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(AttemptError{std::string("启动 pytdx_sidecar.py 失败: ") + std::strerror(saved)});
  }
  spec.stdout_fd = out_pipe[1];
  spec.stderr_fd = err_pipe[1];
  // Watched before the child starts, so that no write of the file is missed.
  HandshakeFileWatch watch(rt, handshake.filename().string());
  auto spawned = proc::spawn_process(spec);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!spawned) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(AttemptError{std::string("启动 pytdx_sidecar.py 失败: ") + spawned.error().message});
  }
  const pid_t pid = *spawned;
  const uint64_t started = steady_ms();
  out.child.pid = pid;
  out.python = *python;
  spawn_sidecar_log_reader(out_pipe[0], "stdout");
  spawn_sidecar_log_reader(err_pipe[0], "stderr");
  // The threads of the start are made: the outbound library may load now.
  net::release_outbound_library_load();
  (void)launcher_log_append("python server process started attempt=" + std::to_string(attempt));

  const uint64_t limit = timing.handshake_limit_ms[attempt == 1 ? 0 : 1];
  HandshakeWaitClock clock;
  if (watch.active()) clock.wake = [&watch](uint64_t ms) { return watch.wait(ms); };
  const bool accepted = sidecar_handshake_wait(started, limit, timing.poll_ms, clock, [&] {
    if (sidecar_try_reap(out.child)) return HandshakeCheck::kChildExited;
    // A pipe or link under the handshake's name is never waited on nor taken.
    auto read = read_data_file(handshake);
    if (!read) return HandshakeCheck::kNotYet;
    const std::string bytes = std::move(*read);
    if (!is_valid_utf8(bytes)) return HandshakeCheck::kNotYet;
    auto actual = handshake_parse(bytes, out.nonce, static_cast<uint32_t>(pid));
    if (!actual || !sidecar_identity_probe(*actual, out.nonce, static_cast<uint32_t>(pid))) {
      return HandshakeCheck::kNotYet;
    }
    out.port = *actual;
    return HandshakeCheck::kAccepted;
  });
  (void)remove_private_name(handshake);
  if (accepted) {
    (void)launcher_log_append("python server health check ok attempt=" + std::to_string(attempt) +
                              " requested_port=" + std::to_string(port) +
                              " actual_port=" + std::to_string(out.port));
    return out;
  }
  const std::string text = "python server health check timeout attempt=" + std::to_string(attempt);
  (void)launcher_log_append(text);
  sidecar_kill_and_reap(out.child);
  return std::unexpected(AttemptError{text, true});
}

}  // namespace

bool sidecar_handshake_wait(uint64_t started_ms, uint64_t limit_ms, uint64_t poll_ms,
                            const HandshakeWaitClock& clock, const std::function<HandshakeCheck()>& check) {
  const std::function<uint64_t()> now = clock.now_ms ? clock.now_ms : steady_ms;
  const std::function<void(uint64_t)> sleep = clock.sleep_ms ? clock.sleep_ms : sleep_ms;
  // One check after the limit test; nothing when it is not yet decided.
  auto decided = [&]() -> std::optional<bool> {
    const uint64_t at = now();
    if ((at > started_ms ? at - started_ms : 0) >= limit_ms) return false;
    switch (check()) {
      case HandshakeCheck::kAccepted:
        return true;
      case HandshakeCheck::kChildExited:
        return false;
      case HandshakeCheck::kNotYet:
        break;
    }
    return std::nullopt;
  };
  for (;;) {
    if (auto outcome = decided()) return *outcome;
    if (!clock.wake) {
      sleep(poll_ms);
      continue;
    }
    // Until the next regular check, one more check whenever the file is written.
    const uint64_t next = now() + poll_ms;
    for (uint64_t at = now(); at < next; at = now()) {
      if (!clock.wake(next - at)) break;
      if (auto outcome = decided()) return *outcome;
    }
  }
}

bool sidecar_try_reap(SidecarChild& child) {
  if (child.exit_status) return true;
  if (child.pid <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
  if (r == child.pid) {
    child.exit_status = status;
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    child.exit_status = -1;  // not a child of this process (any more): nothing left to wait for
    return true;
  }
  return false;
}

bool sidecar_wait_exit(SidecarChild& child, uint64_t limit_ms) {
  if (child.exit_status) return true;
  if (child.pid <= 0) return false;
  auto reaped = proc::reap_child_by(child.pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms));
  if (!reaped) {
    child.exit_status = -1;  // not a child of this process (any more): nothing left to wait for
    return true;
  }
  if (!reaped->has_value()) return false;
  child.exit_status = **reaped;
  return true;
}

bool sidecar_kill_and_reap(SidecarChild& child) {
  if (child.exit_status) return true;
  if (child.pid <= 0) return false;
  ::kill(child.pid, SIGKILL);
  if (sidecar_wait_exit(child, kSidecarReapLimitMs)) return true;
  // A child under a tracer, or stuck in an uninterruptible wait, is not handed
  // back; a later sidecar_try_reap may still take it.
  (void)launcher_log_append("python server pid=" + std::to_string(child.pid) + " not reaped " +
                            std::to_string(kSidecarReapLimitMs) + " ms after SIGKILL");
  return false;
}

std::optional<uint16_t> handshake_parse(std::string_view text, std::string_view nonce, uint32_t pid) {
  text = trim_unicode_white_space(text);
  const size_t a = text.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find(':', a + 1);
  if (b == std::string_view::npos || text.find(':', b + 1) != std::string_view::npos) return std::nullopt;
  if (text.substr(0, a) != nonce) return std::nullopt;
  auto got_pid = parse_unsigned(text.substr(a + 1, b - a - 1), 0xFFFFFFFFu);
  if (!got_pid || *got_pid != pid) return std::nullopt;
  auto port = parse_unsigned(text.substr(b + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

bool identity_answer_ok(std::string_view answer, std::string_view nonce, uint32_t pid) {
  if (answer.size() < 12 || !(answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"))) {
    return false;
  }
  const size_t split = answer.find("\r\n\r\n");
  if (split == std::string_view::npos) return false;
  const std::string expected =
      std::string(kSidecarIdentityTag) + ":" + std::string(nonce) + ":" + std::to_string(pid);
  return trim_unicode_white_space(answer.substr(split + 4)) == expected;
}

bool sidecar_identity_probe(uint16_t port, std::string_view nonce, uint32_t pid) {
  auto answer = raw_health_probe("127.0.0.1:" + std::to_string(port), "/__sidecar/identity");
  return answer && identity_answer_ok(*answer, nonce, pid);
}

std::optional<fs::path> python_interpreter_discovery(const fs::path& front_end) {
  const fs::path candidates[] = {
      front_end / "python-runtime/bin/python3",
      front_end / "python-runtime/bin/python",
      front_end / "runtime/python/bin/python3",
      front_end / "runtime/python/bin/python",
      front_end / "Python.framework/Versions/Current/bin/python3",
      front_end / ".venv/bin/python",
      front_end / ".venv/bin/python3",
      "/opt/homebrew/bin/python3",
      "/usr/local/bin/python3",
      "/usr/bin/python3",
  };
  for (const fs::path& candidate : candidates) {
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto spawned = proc::spawn_process(proc::LaunchSpec{{candidate.string(), "--version"}, {}, false});
    if (!spawned) continue;
    const pid_t pid = *spawned;
    SidecarChild child{pid, std::nullopt};
    sidecar_wait_exit(child, 1'800);
    if (!child.exit_status) {
      sidecar_kill_and_reap(child);
      continue;
    }
    if (WIFEXITED(*child.exit_status) && WEXITSTATUS(*child.exit_status) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> sidecar_child_env(const fs::path& front_end, uint16_t port,
                                                                    bool allow_port_fallback,
                                                                    std::string_view nonce,
                                                                    const fs::path& handshake) {
  const fs::path data = app_data_dir();
  const fs::path rt = runtime_dir();
  std::string half_days;
  for (const std::string& day : cme::hk_rules_half_days()) {
    if (!half_days.empty()) half_days += ',';
    half_days += day;
  }
  const std::string token = env::get("ORVANTA_LOCAL_HISTORY_TOKEN").value_or("");
  const EndpointsFile endpoints = load_endpoints_file(data);
  return {
      {"PWD", rt.string()},
      {"PYTHONDONTWRITEBYTECODE", "1"},
      {"ORVANTA_APP_DATA_DIR", data.string()},
      {"ORVANTA_LOG_DIR", rt.string()},
      {"ORV_USER_HISTORY_DISK_CACHE", "1"},
      {"ORV_PYTDX_HISTORY_DISK_CACHE", "1"},
      {"ORV_MARKET_DATA_CACHE_DIR", (rt / "market_data_cache").string()},
      {"ORV_DATA_SERVER_CACHE_DIR", (rt / "data_server_cache").string()},
      {"ORV_SYMBOL_MARKET_PROFILE_CACHE_DIR", (rt / "symbol_market_profile_cache").string()},
      {"ORV_TDX_BLOCK_CACHE_DIR", (rt / "tdx_block_cache").string()},
      {"ORV_SECTOR_TAXONOMY_CACHE_DIR", (rt / "sector_taxonomy_cache").string()},
      {"ORV_TUSHARE_FEATURE_CACHE_DIR", (rt / "tushare_feature_cache").string()},
      {"ORV_TUSHARE_FEATURE_BUNDLED_CACHE_DIR", (front_end / "runtime" / "tushare_feature_cache").string()},
      {"ORV_STOCK_LOGO_CACHE_DIR", (rt / "stock_logo_cache").string()},
      {"ORV_BLOCK_ROTATION_DIR", (rt / "block_rotation").string()},
      {"ORV_RANKING_CACHE_DIR", (rt / "market_snapshot_cache").string()},
      {"ORV_RANKING_BUNDLED_CACHE_DIR", (front_end / "runtime" / "market_snapshot_cache").string()},
      {"ORV_F10_CACHE_DIR", (rt / "f10_cache").string()},
      {"ORVANTA_PYTHON_FALLBACK_PORT", std::to_string(port)},
      {"ORVANTA_SIDECAR_NONCE", std::string(nonce)},
      {"ORVANTA_SIDECAR_HANDSHAKE_PATH", handshake.string()},
      {"ORVANTA_SIDECAR_ALLOW_PORT_FALLBACK", allow_port_fallback ? "1" : "0"},
      {"ORVANTA_WORKER_IDLE_SECONDS", "30"},
      {"ORVANTA_PARENT_PID", std::to_string(::getpid())},
      {"ORVANTA_HK_HALF_DAYS", half_days},
      {"ORVANTA_LOCAL_HISTORY_TOKEN", token},
      {"ORV_DATA_SERVER_URL", endpoints.data_api},
      {"ORV_NEWS_SERVER_URL", endpoints.data_api},
      {"ORVANTA_AUTH_SERVER_URL", endpoints.auth_api},
      {"ORV_KLINE_DATA_COS_SIGN_BASE_URL", endpoints.auth_api},
      {"ORV_MARKET_DATA_COS_SIGN_BASE_URL", endpoints.auth_api},
      {"ORV_AUCTION_COS_SIGN_BASE_URL", endpoints.auth_api},
      {"ORV_RANKING_COS_SIGN_BASE_URL", endpoints.auth_api},
  };
}

std::optional<std::string> read_quote_ts(const fs::path& file, const FileReadRules& rules) {
  auto opened = open_checked_file(file, rules);
  if (!opened) return std::nullopt;
  gzFile gz = ::gzdopen(opened->fd.get(), "rb");
  if (gz == nullptr) return std::nullopt;
  (void)opened->fd.release();  // gzclose closes it
  std::string text;
  char buf[16384];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (64u << 20)) break;
  }
  // zlib reads a file without the gzip header as it is: such a file is no
  // snapshot (and an empty file none either).
  const bool failed = n < 0 || ::gzdirect(gz) != 0 || text.empty();
  ::gzclose(gz);
  if (failed) return std::nullopt;
  // A file of the data folder, read with the cap of every outside document.
  auto doc = parse_json_or_discarded(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("quote_ts");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const std::string trimmed(trim_unicode_white_space(it->get_ref<const std::string&>()));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<void> seed_runtime_caches(const fs::path& front_end, const fs::path& runtime) {
  const fs::path bundled = front_end / "runtime";
  std::error_code ec;
  if (!fs::is_directory(bundled, ec)) {
    (void)launcher_log_append("runtime_cache_seed_skip bundled_runtime_missing path=" + bundled.string());
    return {};
  }
  static const char* kCaches[] = {"market_data_cache",           "market_snapshot_cache",
                                  "tdx_block_cache",             "sector_taxonomy_cache",
                                  "symbol_market_profile_cache", "tushare_feature_cache",
                                  "block_rotation"};
  CacheCounts total;
  for (const char* name : kCaches) {
    if (!fs::is_directory(bundled / name, ec)) continue;
    auto made = create_private_dirs(runtime / name);
    auto counts = made ? copy_cache_tree(name, bundled / name, runtime / name)
                       : Result<CacheCounts>(std::unexpected(made.error()));
    if (!counts) {
      return fail("cache_seed", std::string("初始化运行缓存失败 ") + name + ": " + counts.error().message);
    }
    total.copied += counts->copied;
    total.skipped += counts->skipped;
  }
  (void)launcher_log_append("runtime_cache_seed_done copied=" + std::to_string(total.copied) +
                            " skipped=" + std::to_string(total.skipped));
  return {};
}

Result<SidecarProcess> sidecar_launch(const fs::path& front_end, uint16_t port, bool allow_port_fallback,
                                      const SidecarLaunchTiming& timing) {
  std::string last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto launched = launch_attempt(front_end, port, allow_port_fallback, attempt, timing);
    if (launched) return std::move(*launched);
    last = launched.error().text;
    // A failed handshake wait ends with the pause, also on the last attempt.
    if (launched.error().handshake) {
      if (timing.pause) {
        timing.pause(timing.retry_pause_ms);
      } else {
        sleep_ms(timing.retry_pause_ms);
      }
    }
  }
  return fail("sidecar_launch", last);
}

}  // namespace orv
