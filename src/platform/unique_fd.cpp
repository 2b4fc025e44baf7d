#include "platform/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace orv {

void UniqueFd::reset(int fd) noexcept {
  if (const int old = std::exchange(fd_, fd); old >= 0) ::close(old);
}

int UniqueFd::close_reporting() noexcept {
  const int old = release();
  if (old < 0 || ::close(old) == 0) return 0;
  return errno;
}

}  // namespace orv
