/*
 * Lowers the file-size limit with SIGXFSZ ignored, and undoes both on destruction.
 */
#include "support/disk_limits.hpp"

namespace orv::test {

ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  signal_set_ = ::sigaction(SIGXFSZ, &ignore, &previous_action_) == 0;
  if (!signal_set_ || ::getrlimit(RLIMIT_FSIZE, &previous_limit_) != 0) return;
  // The hard limit is kept, so the soft one can be raised again without privileges.
  rlimit small = previous_limit_;
  small.rlim_cur = static_cast<rlim_t>(bytes);
  ok_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  // Limit first, so no write meets it with the old signal action back.
  if (ok_) ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
  if (signal_set_) ::sigaction(SIGXFSZ, &previous_action_, nullptr);
}

}  // namespace orv::test
