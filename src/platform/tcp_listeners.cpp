#include "platform/tcp_listeners.hpp"

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orv {

namespace fs = std::filesystem;

void listening_inodes(const char* table, uint16_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) {
      continue;
    }
    if (state != "0A") continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long p = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (p == port && inode != "0") inodes.insert(inode);
  }
}

std::optional<std::vector<pid_t>> tcp_listener_pids_until(uint16_t port,
                                                          std::chrono::steady_clock::time_point deadline) {
  std::set<std::string> inodes;
  listening_inodes("/proc/net/tcp", port, inodes);
  listening_inodes("/proc/net/tcp6", port, inodes);
  std::vector<pid_t> pids;
  if (inodes.empty()) return pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  bool late = false;
  while (dirent* entry = ::readdir(proc)) {
    if (std::chrono::steady_clock::now() > deadline) {
      late = true;
      break;
    }
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 1) continue;
    const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    std::error_code ec;
    for (fs::directory_iterator it(fd_dir, ec), stop; !ec && it != stop; it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[")) continue;
      if (inodes.contains(target.substr(8, target.size() - 9))) {
        pids.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  ::closedir(proc);
  if (late) return std::nullopt;
  return pids;
}

std::vector<pid_t> tcp_listener_pids(uint16_t port) {
  return *tcp_listener_pids_until(port, std::chrono::steady_clock::time_point::max());
}

}  // namespace orv
