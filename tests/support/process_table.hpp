// The processes of this machine as /proc shows them, for tests that watch
// children end and for the test run's check for processes left behind.
// Header only: the check is a small program of its own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace orv::test {

struct ProcessRow {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // 'Z' for a zombie: ended, not yet reaped
  std::string name;  // the kernel's short name (comm)
};

// The bytes of a /proc file; empty when it cannot be read. Read with read(2):
// a process that ends mid-read fails the read with ESRCH, which a stream
// buffer turns into an exception.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The row of `pid` from /proc/<pid>/stat; nullopt when no such process is left.
inline std::optional<ProcessRow> read_process_row(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // "<pid> (<name>) <state> <ppid> ...": the name may itself hold ") ".
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat.size()) {
    return std::nullopt;
  }
  ProcessRow row;
  row.pid = pid;
  row.name = stat.substr(open + 1, close - open - 1);
  row.state = stat[close + 2];
  row.ppid = static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
  return row;
}

// Every process that /proc lists now; one that ends while the table is read is left out.
inline std::vector<ProcessRow> process_table() {
  std::vector<ProcessRow> rows;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return rows;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto row = read_process_row(static_cast<pid_t>(pid))) rows.push_back(std::move(*row));
  }
  ::closedir(dir);
  return rows;
}

// The processes below `root` in `table` (its children, theirs, ...), each
// parent before its children.
inline std::vector<ProcessRow> descendants(const std::vector<ProcessRow>& table, pid_t root) {
  std::vector<ProcessRow> out;
  std::vector<pid_t> parents{root};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    for (const ProcessRow& row : table) {
      if (row.ppid == parents[next] && row.pid != root) {
        out.push_back(row);
        parents.push_back(row.pid);
      }
    }
  }
  return out;
}

// The command line of `pid`, its arguments joined by spaces; empty when the
// process is gone or is a zombie.
inline std::string process_command_line(pid_t pid) {
  std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

}  // namespace orv::test
