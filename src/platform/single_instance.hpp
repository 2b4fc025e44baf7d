// One running instance per user: the first launch listens on an AF_UNIX socket
// in a private folder; a later launch connects, hands over its arguments and
// working folder, waits for the running instance's confirmation, and ends.
// Both sides check with SO_PEERCRED that the other end belongs to the same
// user; a socket file of another user is refused.
//
// The running instance takes launches on a thread of its own, so that a busy
// main thread (its start-up included) neither delays the confirmation nor is
// held by a slow or silent client.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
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

struct SingleInstanceLimits {
  // A later launch gives up when the running instance has not confirmed its
  // hand-over within this, counted from its first connection attempt.
  std::chrono::milliseconds confirm_within{10'000};
  // The running instance drops a connection whose whole hand-over has not
  // come within this after it was taken.
  std::chrono::milliseconds hand_over_within{5'000};
};

class SingleInstance {
 public:
  enum class Role { primary, secondary };

  // Becomes the primary instance on `socket_path`, or, when a primary of this
  // user listens there, hands `mine` to it and returns a secondary once it has
  // confirmed. A listener that takes the connection but does not confirm
  // within the limit is refused as "single_instance_unconfirmed" (the caller
  // must not become an instance of its own). Also refuses a socket file of
  // another user or a non-socket at the path ("single_instance_foreign_socket"),
  // a listener of another user ("single_instance_foreign_peer") and socket
  // failures. A socket file that nobody listens on is removed and taken over.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& socket_path,
                                                         const HandOver& mine,
                                                         SingleInstanceLimits limits = {});
  // A primary stops taking launches and removes its socket file.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Primary, once: takes later launches on a thread of its own. Each whole
  // hand-over goes to `deliver` on that thread as soon as it has come, and is
  // confirmed when `deliver` returns true; one not taken is closed without a
  // confirmation (the launch tries again, and takes the path over once this
  // instance is gone). A refused launch (another user, malformed, too large,
  // not complete within the limit) is given as its error, and taking launches
  // goes on. Fails when no thread can be started; does nothing for a
  // secondary.
  Result<void> serve(std::function<bool(Result<HandOver>)> deliver);

 private:
  SingleInstance(Role role, int fd, std::filesystem::path path, ino_t inode, SingleInstanceLimits limits);
  Role role_;
  UniqueFd fd_;
  std::filesystem::path path_;
  ino_t inode_;
  SingleInstanceLimits limits_;
  UniqueFd wake_;  // written once to stop the thread
  std::thread server_;
};

}  // namespace orv

namespace orv::shell {
class WindowShell;
}

namespace orv {

// The facility on a window shell: acquires `socket_path` (see
// SingleInstance::acquire). As primary it keeps the instance as managed state,
// takes later launches off the main thread and calls `on_second` on the main
// thread for each one confirmed (only while the shell's event loop has not
// ended), then returns true. After a confirmed
// hand-over it returns false: the process should end.
Result<bool> install_single_instance(shell::WindowShell& shell,
                                     const std::filesystem::path& socket_path,
                                     const HandOver& mine,
                                     std::function<void(const HandOver&)> on_second,
                                     SingleInstanceLimits limits = {});

// The second half of install_single_instance, for a primary acquired before
// the shell existed: keeps `primary` as the shell's managed state and takes
// later launches as above. Fails when no thread can be started.
Result<void> serve_single_instance(shell::WindowShell& shell, std::shared_ptr<SingleInstance> primary,
                                   std::function<void(const HandOver&)> on_second);

}  // namespace orv
