#include "platform/allocator_tuning.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orv {

bool tune_process_allocator() {
#if defined(__GLIBC__)
  // Setting either threshold also turns off glibc's sliding mmap threshold,
  // which otherwise moves with every large free.
  constexpr int kMmapThreshold = 32 << 20;
  constexpr int kTrimThreshold = 128 << 20;
  // The threads' own arenas give pages back whenever their top exceeds the
  // pad; 16 MiB keeps a request's buffers mapped between requests.
  constexpr int kTopPad = 16 << 20;
  const bool mmap_set = mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 1;
  const bool trim_set = mallopt(M_TRIM_THRESHOLD, kTrimThreshold) == 1;
  const bool pad_set = mallopt(M_TOP_PAD, kTopPad) == 1;
  return mmap_set && trim_set && pad_set;
#else
  return false;
#endif
}

void advise_huge_pages(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  if (n < kHuge || begin > UINTPTR_MAX - n) return;
  // madvise takes page-aligned ranges; only whole huge pages can use them.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + n) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace orv
