#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace orv {

std::uint64_t raise_descriptor_limit(std::uint64_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(want)
                                                        : std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(want));
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace orv
