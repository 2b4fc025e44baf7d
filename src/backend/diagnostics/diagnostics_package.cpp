/*
 * Gathers facts about the process tree, loopback ports, the sidecar and cache folders, and packs
 * them as JSON with logs into an in-memory tar string. A shared /proc stat reader and child lookup
 * feed two breadth-first walks, one giving bare pids and one giving JSON records. The builder
 * takes the process snapshot, probes ports, runs curl twice and observes paths, then appends
 * summary, fixed logs, snapshots and coverage before closing the archive. A failed probe turns
 * into null or false members, so the rest of the package is still built. The coroutine at the end
 * moves this blocking work to the pool.
 */
#include "backend/diagnostics/diagnostics_package.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/diagnostics/diagnostics_reply.hpp"
#include "backend/diagnostics/log_export.hpp"
#include "backend/diagnostics/package_archive.hpp"
#include "backend/diagnostics/runtime_snapshot.hpp"
#include "backend/user_data/user_state_store.hpp"
#include "platform/json_document.hpp"
#include "platform/process_launch.hpp"
#include "platform/tcp_connect.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/text_encoding.hpp"
#include "platform/time_format.hpp"

namespace orv::diagnostics {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Raw values of one /proc/<pid>/stat line: start_ticks counts clock ticks since boot, vsize is in
// bytes and rss_pages in memory pages, so callers must convert them.
struct ProcStat {
  pid_t ppid = 0;
  std::string comm;
  uint64_t start_ticks = 0;
  uint64_t vsize = 0;
  uint64_t rss_pages = 0;
};

// Copies the stream to its end instead of asking for a size, because procfs files report size 0.
// An existing empty file gives "", which callers tell apart from nullopt.
std::optional<std::string> package_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::optional<ProcStat> package_read_stat(pid_t pid) {
  auto text = package_read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The name in parentheses may itself hold spaces or parentheses, so it ends at the last ')': "12
  // (a) b) S 1" gives the name "a) b" and leaves "S 1" to split.
  const size_t open = text->find('('), close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string w; rest >> w;) f.push_back(w);
  // With f[0] as field 3, index i is field i + 3: f[1] is the parent pid, f[19] the start time,
  // f[20] the virtual size and f[21] the resident pages. The last index read is 21, so 22 words
  // are needed.
  if (f.size() < 22) return std::nullopt;
  try {
    st.ppid = static_cast<pid_t>(std::stol(f[1]));
    st.start_ticks = std::stoull(f[19]);
    st.vsize = std::stoull(f[20]);
    // The kernel prints this field as signed; a negative count becomes 0 instead of wrapping to a
    // huge unsigned value.
    st.rss_pages = static_cast<uint64_t>(std::max(0LL, std::stoll(f[21])));
  } catch (...) {
    return std::nullopt;
  }
  return st;
}

// Boot time in Unix seconds from the "btime" line. Without that line the result is 0, and start
// times computed from it are then merely seconds since boot.
uint64_t package_boot_time_secs() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("btime ")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Child pids of every process, by a walk of /proc/<pid>/stat (for kernels
// without the per-task children lists).
std::vector<std::pair<pid_t, pid_t>> package_parent_table() {
  std::vector<std::pair<pid_t, pid_t>> out;  // (pid, ppid) in /proc order
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Process folders have all-digit names; the test skips entries such as "self" and keeps
    // std::stol from throwing on them.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A process that ends between the listing and this read gives nullopt and is left out of the
    // table.
    if (auto st = package_read_stat(pid)) out.emplace_back(pid, st->ppid);
  }
  // Sorting by pid makes the children picked from this table come out in ascending pid order.
  std::sort(out.begin(), out.end());
  return out;
}

// Child pids from every task's children list, else from the parent table
// (built on first need); nothing when the tasks cannot be listed.
std::optional<std::vector<pid_t>> package_children(pid_t pid,
                                                   std::optional<std::vector<std::pair<pid_t, pid_t>>>& parents) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
  if (ec) return std::nullopt;
  std::vector<pid_t> out;
  // Tells a kernel without children files from a process without children: a readable but empty
  // file still sets this, so the costly parent table is not built for a leaf process.
  bool lists = false;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // Each thread has its own list of the children it started, so the lists of all tasks are
    // joined.
    auto text = package_read_file(it->path() / "children");
    if (!text) continue;
    lists = true;
    std::istringstream in(*text);
    for (long c; in >> c;) out.push_back(static_cast<pid_t>(c));
  }
  if (lists) return out;
  // The table lives in the caller's variable, so one walk of /proc serves a whole tree walk.
  // Processes started after it was built are not in it.
  if (!parents) parents = package_parent_table();
  for (const auto& [child, parent] : *parents)
    if (parent == pid) out.push_back(child);
  return out;
}

// Prefers the executable's file name over comm, which the kernel cuts to 15 characters and which a
// process can change. The link cannot be read for kernel threads or without permission, and then
// comm is returned.
std::string package_command(pid_t pid, const std::string& comm) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (!ec && !exe.filename().empty()) {
    std::string name = exe.filename().string();
    // A replaced executable reads "name (deleted)".
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    return name;
  }
  return comm;
}

// At most `count` bytes of a file from `offset` (fewer where it ends).
std::string package_fd_bytes(int fd, off_t offset, size_t count) {
  struct stat st {};
  // An offset at or past the end gives an empty string, which also keeps the subtraction below
  // from going negative.
  if (::fstat(fd, &st) != 0 || st.st_size <= offset) return {};
  std::string bytes(std::min(count, static_cast<size_t>(st.st_size - offset)), '\0');
  count = bytes.size();
  size_t got = 0;
  while (got < count) {
    // pread takes its own offset and leaves the descriptor's position alone, so the caller can
    // read the tail of a file first and its start afterwards.
    const ssize_t n = ::pread(fd, bytes.data() + got, count - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of file or an error stops the loop; the bytes read so far are still returned, cut to
    // their real length.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::string package_lossy_text(const std::string& bytes) {
  return text::decode_utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())).utf8;
}

// Characters go to isspace as unsigned char because a negative value, as bytes above 127 can be,
// is undefined there.
std::string package_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool package_tcp_connect(uint16_t port, std::chrono::milliseconds limit) {
  return tcp_connect_loopback(port, limit).has_value();
}

// File times use their own clock, so they are converted to system time first. A time before 1970
// gives null, since the member is an unsigned count of seconds.
Json package_mtime(const fs::file_time_type& t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
  return secs >= 0 ? Json(static_cast<uint64_t>(secs)) : Json();
}

// Strings that are not UTF-8 (command lines, paths) are written with invalid
// bytes replaced, never refused.
void package_append_json(std::string& archive, std::string_view name, const Json& value, std::string_view token) {
  // Redaction works on the finished text, so it covers values at every nesting depth.
  tar_append_file(archive, name, redact_diagnostic_text(diagnostics_dump(value, 2), token));
}

}  // namespace

std::string format_etime(uint64_t s) {
  // For s = 90061 this gives 90061 / 86400 = 1 day, 25 % 24 = 1 hour, 1501 % 60 = 1 minute and 1
  // second, printed as "1-01:01:01".
  const uint64_t days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60, secs = s % 60;
  char buf[64];
  if (s >= 86400) {
    std::snprintf(buf, sizeof buf, "%llu-%02llu:%02llu:%02llu", static_cast<unsigned long long>(days),
                  static_cast<unsigned long long>(hours), static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(secs));
  } else if (hours != 0) {
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", static_cast<unsigned long long>(hours),
                  static_cast<unsigned long long>(minutes), static_cast<unsigned long long>(secs));
  } else {
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(secs));
  }
  return buf;
}

// `out` is both the result and the queue: the index moves over pids already found while their
// children are appended behind it, which yields breadth-first order. The root is returned
// unchecked, even for a limit of 0 or a process that has ended.
std::vector<pid_t> process_tree_pids(pid_t root, size_t limit) {
  std::vector<pid_t> out{root};
  std::optional<std::vector<std::pair<pid_t, pid_t>>> parents;
  for (size_t i = 0; i < out.size() && out.size() < limit; ++i) {
    auto children = package_children(out[i], parents);
    if (!children) continue;
    // One process adds at most kProcessTreeLimit children here, even when the caller's limit is
    // larger.
    if (children->size() > kProcessTreeLimit) children->resize(kProcessTreeLimit);
    for (pid_t c : *children) {
      if (out.size() >= limit) break;
      // The search keeps a pid from entering twice, for example when it is reused during the walk,
      // so the loop cannot follow a cycle.
      if (c > 0 && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  }
  return out;
}

std::string process_name(pid_t pid) {
  auto st = package_read_stat(pid);
  return package_command(pid, st ? st->comm : std::string());
}

Json collect_process_tree(pid_t root, uint64_t now_secs) {
  // A queued pid with the parent that listed it. The root has check_parent false because its own
  // parent lies outside the tree.
  struct Entry {
    pid_t pid;
    bool check_parent;
    pid_t parent;
  };
  std::vector<Entry> queue{{root, false, 0}};
  // sysconf returns -1 on failure; the lower bound of 1 prevents a division by zero and a wrapped
  // page size.
  const long ticks = std::max(1L, ::sysconf(_SC_CLK_TCK));
  const long page = std::max(1L, ::sysconf(_SC_PAGESIZE));
  const uint64_t btime = package_boot_time_secs();
  uint64_t unavailable = 0;
  bool truncated = false;
  Json processes = Json::array();
  std::optional<std::vector<std::pair<pid_t, pid_t>>> parents;
  for (size_t i = 0; i < queue.size(); ++i) {
    // Copied, not referenced: the push_back below may reallocate the queue while this entry is
    // still needed.
    const Entry e = queue[i];
    auto st = package_read_stat(e.pid);
    // Between listing and reading, a child may end and its pid may go to an unrelated process. A
    // parent that differs from the one recorded marks such a case, and the entry is counted
    // instead of reported.
    if (!st || (e.check_parent && st->ppid != e.parent)) {
      ++unavailable;
      continue;
    }
    // Ticks since boot become Unix seconds: with btime 1000 and 100 ticks per second, 250 ticks
    // give 1000 + 2 = 1002.
    const uint64_t start = btime + st->start_ticks / static_cast<uint64_t>(ticks);
    const uint64_t rss_kb = st->rss_pages * static_cast<uint64_t>(page) / 1024;
    Json p = Json::object();
    p["pid"] = static_cast<uint64_t>(e.pid);
    p["ppid"] = static_cast<uint64_t>(std::max<pid_t>(st->ppid, 0));
    p["command"] = package_command(e.pid, st->comm);
    p["rss_kb"] = rss_kb;
    // Rounded to one decimal: 1200 KB is 1.171875 MB, times 10 rounds to 12, giving 1.2.
    p["rss_mb"] = std::round(static_cast<double>(rss_kb) / 1024.0 * 10.0) / 10.0;
    p["vsz_kb"] = st->vsize / 1024;
    // A start after now_secs, possible when the clock was set back, reads as 0 instead of wrapping
    // around.
    p["etime"] = format_etime(now_secs > start ? now_secs - start : 0);
    p["start_epoch_s"] = start;
    processes.push_back(std::move(p));

    auto children = package_children(e.pid, parents);
    if (!children) {
      // This process is already in the list; the count records that its descendants are unknown.
      ++unavailable;
      continue;
    }
    // The root takes one of the 64 places, so 64 or more children of one process cannot all fit.
    if (children->size() > kProcessTreeLimit - 1) truncated = true;
    if (children->size() > kProcessTreeLimit) children->resize(kProcessTreeLimit);
    for (pid_t c : *children) {
      if (c <= 0) continue;
      // The cap applies to queued pids, including those that later prove unreadable, so
      // `processes` can hold fewer than 64 entries although `truncated` is true.
      if (queue.size() >= kProcessTreeLimit) {
        truncated = true;
        break;
      }
      const bool seen = std::any_of(queue.begin(), queue.end(), [&](const Entry& q) { return q.pid == c; });
      if (!seen) queue.push_back({c, true, e.pid});
    }
  }
  Json out = Json::object();
  out["generated_at"] = rfc3339_utc_now();
  out["current_pid"] = static_cast<uint64_t>(root);
  out["collector"] = "linux_procfs_process_tree";
  out["scope"] = "current Orvanta process and descendants; executable names only, no command lines";
  // The list is empty just when the root itself could not be read, since nothing else gets queued
  // then; that case is reported as null.
  out["raw_status"] = processes.empty() ? Json() : Json(0);
  out["raw_stderr"] = "";
  out["raw_stdout_sample"] = "";
  out["truncated"] = truncated;
  out["unavailable_processes"] = unavailable;
  out["processes"] = std::move(processes);
  return out;
}

Json probe_listening_port(uint16_t port, const DiagnosticsProbeOptions& options) {
  Json lsof = Json::object();
  // The deadline starts at this call, so each port gets the full time limit. An empty optional
  // means time ran out, while an empty list means nobody listens.
  const auto pids = tcp_listener_pids_until(port, std::chrono::steady_clock::now() + options.open_files_limit);
  if (!pids) {
    lsof = {{"status", nullptr},
            {"success", false},
            {"stdout", ""},
            {"stderr", "open-files query stopped after " + std::to_string(options.open_files_limit.count()) + " ms"}};
  } else {
    std::string out;
    // The heading is written just when there are rows, so a port without listeners has an empty
    // stdout.
    if (!pids->empty()) out = "COMMAND PID TYPE NODE NAME\n";
    for (pid_t pid : *pids) {
      auto st = package_read_stat(pid);
      const std::string command = package_command(pid, st ? st->comm : std::string());
      out += command + " " + std::to_string(pid) + " IPv4/IPv6 TCP *:" + std::to_string(port) + " (LISTEN)\n";
    }
    // Bounds the listing's share of the package; the cut may fall inside a line.
    if (out.size() > 200'000) out.resize(200'000);
    const bool found = !pids->empty();
    lsof = {{"status", found ? 0 : 1}, {"success", found}, {"stdout", out}, {"stderr", ""}};
  }
  return {{"port", port},
          {"tcp_connect_ok", package_tcp_connect(port, options.port_connect_limit)},
          {"lsof", std::move(lsof)}};
}

Json probe_sidecar_status(uint16_t port, std::string_view path, const DiagnosticsProbeOptions& options) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  const auto started = std::chrono::steady_clock::now();
  // Memory files take curl's output without touching the disk, and unlike a pipe they cannot fill
  // up and block curl while this thread waits for it to end.
  const int out_fd = ::memfd_create("orv-curl-out", MFD_CLOEXEC);
  const int err_fd = ::memfd_create("orv-curl-err", MFD_CLOEXEC);
  auto elapsed = [&] {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // Microseconds are rounded to whole milliseconds: 12600 us gives 13.
    return std::round(static_cast<double>(us.count()) / 1000.0);
  };
  Json out = Json::object();
  out["url"] = url;
  // This preset error is what gets reported when either memory file could not be created, as curl
  // is then not started.
  Result<proc::ExitStatus> ran = std::unexpected(Error{"spawn_failed", std::strerror(errno)});
  if (out_fd >= 0 && err_fd >= 0) {
    proc::LaunchSpec spec;
    // No option makes curl fail on HTTP errors, so a 503 answer still counts as a finished run
    // with its body. -sS hides the progress meter but keeps error messages on stderr.
    spec.argv = {options.curl.string(), "-sS", "--max-time", "2", "--max-filesize",
                 std::to_string(options.sidecar_body_limit), "-w", "\n%{http_code}", url};
    spec.stdout_fd = out_fd;
    spec.stderr_fd = err_fd;
    ran = proc::run_and_wait(spec, options.curl_wait_limit);
  }
  if (!ran) {
    out["ok"] = false;
    out["status"] = nullptr;
    out["elapsed_ms"] = elapsed();
    out["error"] = ran.error().message;
  } else {
    // curl's last line is the status ("\n%{http_code}"); of the body before
    // it at most the limit is read, and a longer body is kept as text.
    struct stat st {};
    const size_t written = ::fstat(out_fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
    // Sixteen bytes are more than enough for the newline and a three-digit status, so a large body
    // need not be read to find them.
    const size_t tail_size = std::min<size_t>(written, 16);
    const std::string tail = package_fd_bytes(out_fd, static_cast<off_t>(written - tail_size), tail_size);
    const size_t newline = tail.rfind('\n');
    // Example: a 1000-byte body plus "\n200" makes 1004 bytes written. The tail starts at 988, its
    // newline is at index 12, and 988 + 12 = 1000.
    const size_t body_size = written - tail_size + (newline == std::string::npos ? 0 : newline);
    const bool over_limit = body_size > options.sidecar_body_limit;
    const std::string stderr_text = package_lossy_text(package_fd_bytes(err_fd, 0, options.sidecar_body_limit));
    out["elapsed_ms"] = elapsed();
    Json status = nullptr;
    const std::string last = package_trim(newline == std::string::npos ? tail : tail.substr(newline + 1));
    // At most five digits keeps std::stoul from throwing on empty, non-numeric or overflowing
    // text. curl prints 000 when it got no response, which becomes status 0.
    if (!last.empty() && last.size() <= 5 && std::all_of(last.begin(), last.end(), ::isdigit)) {
      const unsigned long v = std::stoul(last);
      if (v <= 65535) status = v;
    }
    // Lines keep no carriage return at their end.
    const std::string raw =
        package_lossy_text(package_fd_bytes(out_fd, 0, std::min(body_size, options.sidecar_body_limit)));
    // Drops a '\r' that stands before '\n' or at the very end and keeps others: "a\r\nb\r" becomes
    // "a\nb".
    std::string body;
    body.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i)
      if (raw[i] != '\r' || (i + 1 < raw.size() && raw[i + 1] != '\n')) body += raw[i];
    // The body goes into the package as written: nesting past the cap is kept as text.
    Json parsed = over_limit ? Json(Json::value_t::discarded) : parse_json_or_discarded(body);
    // Reports how the curl run ended, not the HTTP result; readers must look at `status` for that.
    out["ok"] = ran->success;
    out["status"] = status;
    // Reached for text that is not JSON, is nested too deeply or is over the limit. A body that is
    // the JSON value null also has a null body_json, but with an empty body_text.
    if (parsed.is_discarded()) {
      out["body_json"] = nullptr;
      out["body_text"] = std::string(user_data::first_chars(body, 4000));
    } else {
      out["body_json"] = std::move(parsed);
      out["body_text"] = "";
    }
    out["stderr"] = package_trim(stderr_text);
  }
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  return out;
}

Json observe_path(std::string_view label, const fs::path& path) {
  std::error_code ec;
  // Follows symbolic links, so a link to a folder is described as that folder; a dangling link
  // counts as not existing.
  const auto st = fs::status(path, ec);
  const bool exists = !ec && fs::exists(st);
  Json out = Json::object();
  out["label"] = label;
  out["path"] = path.string();
  out["exists"] = exists;
  out["is_dir"] = exists && fs::is_directory(st);
  out["is_file"] = exists && fs::is_regular_file(st);
  Json size = nullptr, modified = nullptr;
  if (exists) {
    if (fs::is_regular_file(st)) {
      const auto n = fs::file_size(path, ec);
      if (!ec) size = n;
    } else {
      // std::filesystem::file_size is not meant for folders and other special files, so their size
      // comes from the raw stat call.
      struct stat raw {};
      if (::stat(path.c_str(), &raw) == 0) size = static_cast<uint64_t>(raw.st_size);
    }
    const auto t = fs::last_write_time(path, ec);
    if (!ec) modified = package_mtime(t);
  }
  out["size_bytes"] = size;
  out["modified_unix"] = modified;
  Json children = Json::array();
  if (exists && fs::is_directory(st)) {
    // Entries come in the order the file system gives them, so the sample is neither sorted nor
    // stable. A folder that cannot be opened leaves the list empty while `exists` stays true.
    fs::directory_iterator it(path, ec), end;
    for (; !ec && it != end && children.size() < 80; it.increment(ec)) {
      std::error_code cec;
      // Unlike the outer path, entries are examined without following links, here and with lstat
      // below: a link to a folder has is_dir false and the link's own size.
      const auto cst = it->symlink_status(cec);
      Json c = Json::object();
      // The temporary paths behind these c_str() pointers live until the end of the full
      // expression, which covers the decode call.
      c["name"] = text::decode_utf8_lossy(std::span(reinterpret_cast<const uint8_t*>(it->path().filename().c_str()),
                                                    std::strlen(it->path().filename().c_str())))
                      .utf8;
      c["is_dir"] = !cec && fs::is_directory(cst);
      struct stat raw {};
      if (::lstat(it->path().c_str(), &raw) == 0) {
        c["size_bytes"] = static_cast<uint64_t>(raw.st_size);
        c["modified_unix"] = raw.st_mtime >= 0 ? Json(static_cast<uint64_t>(raw.st_mtime)) : Json();
      } else {
        // The entry may have been removed since it was listed; it keeps its name and gets nulls,
        // so each child has the same members.
        c["size_bytes"] = nullptr;
        c["modified_unix"] = nullptr;
      }
      children.push_back(std::move(c));
    }
  }
  out["children_sample"] = std::move(children);
  return out;
}

std::expected<std::string, std::string> build_diagnostics_package(AppState& state, bool health_ok,
                                                                  const DiagnosticsProbeOptions& options) {
  const RuntimeEnv& env = state.runtime;
  // Given to the redaction of the summary and snapshots and to both log export steps. A new
  // archive member needs the same treatment, or the token could reach the package in clear.
  const std::string& token = env.local_history_token;
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  const pid_t root = options.root_pid > 0 ? options.root_pid : ::getpid();

  // Taken before the sidecar probes so that the curl children they start do not show up in the
  // tree.
  Json process = collect_process_tree(root, now);
  Json ports = Json::array();
  // Ports are probed one after another, each for up to 5000 + 350 ms by default, and the two curl
  // waits below add up to 5 s each. Equal configured ports are probed and listed twice.
  for (uint16_t port : {env.inproc_port, env.python_fallback_port, uint16_t{9002}, uint16_t{9004}})
    ports.push_back(probe_listening_port(port, options));
  Json port_snapshot = {{"generated_at", rfc3339_utc_now()}, {"ports", std::move(ports)}};
  Json sidecar = probe_sidecar_status(env.python_fallback_port, "/__sidecar/status", options);
  Json market = probe_sidecar_status(env.python_fallback_port, "/market/snapshot/status", options);

  const fs::path& app = env.resource_dir;
  const fs::path& logs = env.log_dir;
  // Several caches are observed under both the resource folder and the log folder, so that the
  // bundled and the written copies can be compared. Labels end up in the snapshot and tell the two
  // apart.
  const std::pair<const char*, fs::path> labelled[] = {
      {"app_dir", app},
      {"app_data_dir", env.app_data_dir},
      {"log_dir", logs},
      {"app_runtime_dir", app / "runtime"},
      {"app_market_data_cache", app / "runtime/market_data_cache"},
      {"app_market_snapshot_cache", app / "runtime/market_snapshot_cache"},
      {"app_tushare_feature_cache", app / "runtime/tushare_feature_cache"},
      {"data_market_data_cache", logs / "market_data_cache"},
      {"data_market_snapshot_cache", logs / "market_snapshot_cache"},
      {"data_tushare_feature_cache", logs / "tushare_feature_cache"},
      {"data_tdx_block_cache", logs / "tdx_block_cache"},
      {"data_symbol_market_profile_cache", logs / "symbol_market_profile_cache"},
      {"ranking_latest_quotes", logs / "market_snapshot_cache/latest_quotes.json.gz"},
      {"bundled_latest_quotes", app / "runtime/market_snapshot_cache/latest_quotes.json.gz"},
      {"runtime_market_limit_full", logs / "tushare_feature_cache/market-limit-full.json.gz"},
      {"bundled_market_limit_full", app / "runtime/tushare_feature_cache/market-limit-full.json.gz"},
  };
  Json paths = Json::array();
  for (const auto& [label, path] : labelled) paths.push_back(observe_path(label, path));
  Json path_snapshot = {{"generated_at", rfc3339_utc_now()},
                        {"note", "file system observation only; no files are created, deleted, or rewritten"},
                        {"paths", std::move(paths)}};

  // nlohmann's default object sorts its keys, so the order of these assignments does not affect
  // the output.
  Json summary = Json::object();
  summary["app_version"] = env.app_version;
  summary["build_identity"] = build_identity(env.resource_dir, state.started_at);
  summary["counters"] = hit_counters(state);
  summary["diagnostics_scope"] = "observability_only_no_runtime_cleanup_or_lifecycle_changes";
  summary["generated_at"] = rfc3339_utc_now();
  summary["log_pipeline"] = background_batch_stats(shared_runtime_log_writer().stats());
  summary["macos_observation_pipeline"] = {{"lifecycle", background_batch_stats(webview_event_log_writer().stats())},
                                           {"crash_trace", background_batch_stats(crash_trace_log_writer().stats())},
                                           {"samples_and_ui", background_batch_stats(host_sample_log_writer().stats())}};
  summary["path_status"] = runtime_path_status(env);
  summary["paths"] = runtime_paths(env);
  summary["ports"] = {{"inproc", env.inproc_port}, {"python_fallback", env.python_fallback_port}};
  summary["proxy_paths"] = proxy_path_entries(state, 50);
  summary["python_bridges"] = python_bridge_inventory();
  // health_ok is the caller's earlier result, so it may differ from what the sidecar probe above
  // saw.
  summary["python_fallback"] = {{"port", env.python_fallback_port}, {"health_ok", health_ok}, {"health_path", "/health"}};
  summary["python_runtime"] = python_runtime_selection(env.resource_dir);
  // An index of archive member names. Apart from account_network, these must match the names in
  // `snapshots` below, so a rename has to be made in both places.
  summary["runtime_observation_files"] = {{"account_network", "runtime/account_network.log"},
                                          {"process_snapshot", "runtime/process_snapshot.json"},
                                          {"port_snapshot", "runtime/port_snapshot.json"},
                                          {"python_sidecar_status", "runtime/python_sidecar_status.json"},
                                          {"market_snapshot_status", "runtime/market_snapshot_status.json"},
                                          {"runtime_path_snapshot", "runtime/runtime_path_snapshot.json"}};
  summary["service_mode"] = "inproc_skeleton_with_python_fallback";
  // Kept as null so that the key is present on this platform too.
  summary["windows_observation_pipeline"] = nullptr;

  std::string archive;
  tar_append_file(archive, "diagnostics_summary.json", redact_diagnostic_text(diagnostics_dump(summary, 2), token));
  // Returns the coverage record of what it exported; the record is finished and written by
  // append_coverage_and_optional_logs, which therefore has to come later.
  Json coverage = export_fixed_logs(archive, logs, env.app_data_dir / "runtime", token);
  // Pointers avoid copying the JSON documents into the array; they refer to locals that live until
  // the function returns.
  const std::pair<const char*, const Json*> snapshots[] = {
      {"runtime/process_snapshot.json", &process},
      {"runtime/port_snapshot.json", &port_snapshot},
      {"runtime/python_sidecar_status.json", &sidecar},
      {"runtime/market_snapshot_status.json", &market},
      {"runtime/runtime_path_snapshot.json", &path_snapshot},
  };
  for (const auto& [name, value] : snapshots)
    package_append_json(archive, name, *value, token);
  append_coverage_and_optional_logs(archive, logs, std::move(coverage), token);
  // Has to come last: a tar archive is closed by zero blocks, and readers normally stop there and
  // ignore anything appended after them.
  finish_diagnostics_archive(archive);
  return archive;
}

// Returns a mutable object shared by the whole process and without a lock, so replace the options
// before a build starts.
DiagnosticsProbeOptions& diagnostics_probe_options() {
  static DiagnosticsProbeOptions options;
  return options;
}

// The caller must keep `state` alive until the task completes, because the pool thread works on it
// by reference.
Task<std::expected<std::string, std::string>> build_package_on_blocking_pool(AppState& state, bool health_ok) {
  // The outer optional tells a build that threw, left empty, from one that returned its own error
  // text.
  std::optional<std::expected<std::string, std::string>> result;
  // Copied before the switch of threads, so later changes to the shared options do not affect a
  // running build.
  const DiagnosticsProbeOptions options = diagnostics_probe_options();
  // Capturing by reference works because the locals stay in the suspended coroutine's frame until
  // the work is done. The lambda is noexcept, so an exception that escaped it would end the
  // process; the catch turns it into an empty result.
  co_await run_blocking([&]() noexcept {
    try {
      result = build_diagnostics_package(state, health_ok, options);
    } catch (...) {
      result.reset();
    }
  });
  if (!result) co_return std::unexpected("failed to build diagnostics package");
  co_return std::move(*result);
}

}  // namespace orv::diagnostics
