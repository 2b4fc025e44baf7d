// One running instance per user: the first launch listens on an AF_UNIX socket
// in a private folder; a later launch connects, hands over its arguments and
// working folder, and ends. Both sides check with SO_PEERCRED that the other
// end belongs to the same user; a socket file of another user is refused.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace orv {

// "<identifier without '.' and '->_si.sock" ("com.orvanta.app" gives
// "comorvantaapp_si.sock").
std::string single_instance_socket_name(std::string_view identifier);

// The folder of the socket: $XDG_RUNTIME_DIR when it is an absolute folder of
// this user without group or other write bits, else /tmp/runtime-<uid>,
// created 0700. Refuses a folder of another user or with looser bits
// ("single_instance_untrusted_dir").
Result<std::filesystem::path> single_instance_dir();

// What a second launch hands over to the first.
struct HandOver {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const HandOver&) const = default;
};

class SingleInstance {
 public:
  enum class Role { primary, secondary };

  // Becomes the primary instance on `socket_path`, or, when a primary of this
  // user listens there, hands `mine` to it and returns a secondary. Refuses a
  // socket file of another user or a non-socket at the path
  // ("single_instance_foreign_socket"), a listener of another user
  // ("single_instance_foreign_peer") and socket failures. A socket file that
  // nobody listens on is removed and taken over.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket_path,
                                                         const HandOver& mine);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // The listening socket (primary), non-blocking; -1 for a secondary.
  int fd() const { return fd_.get(); }
  // Takes one waiting launch: its hand-over, or nothing when none waits.
  // Refuses a peer of another user, malformed messages and a launch that
  // has not handed over and taken its answer within `limit`
  // ("single_instance_bad_message"); the instance keeps listening after a
  // refusal.
  Result<std::optional<HandOver>> accept_one(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

 private:
  SingleInstance(Role role, int fd, std::filesystem::path path, ino_t inode);
  Role role_;
  UniqueFd fd_;
  std::filesystem::path path_;
  ino_t inode_;
};

}  // namespace orv

namespace orv::shell {
class WindowShell;
}

namespace orv {

// The facility on a window shell: acquires `socket_path` (see
// SingleInstance::acquire). As primary it keeps the socket as managed state,
// watches it and calls `on_second` on the main thread for every later launch,
// then returns true. After a hand-over it returns false: the process should end.
Result<bool> install_single_instance(shell::WindowShell& shell,
                                     const std::filesystem::path& socket_path,
                                     const HandOver& mine,
                                     std::function<void(const HandOver&)> on_second);

}  // namespace orv
