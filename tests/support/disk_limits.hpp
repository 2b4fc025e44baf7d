// Limits a test puts on its own process to make a write fail part-way, the way
// a full disk or a small quota does.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace orv::test {

// While it lives, every write of this process past `bytes` of a file fails
// with EFBIG (RLIMIT_FSIZE, with SIGXFSZ ignored so the write reports it
// instead of ending the process). Restores both at its end. ok() is false when
// either could not be set.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(std::uint64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct sigaction previous_action_ {};
  rlimit previous_limit_{};
  bool signal_set_ = false;
  bool ok_ = false;
};

}  // namespace orv::test
