#include "platform/allocator_tuning.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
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
  // Kept blocks stay in the arena of the thread that freed them. With an
  // arena per thread (the default, up to 8 per core) each worker keeps the
  // largest request it ever ran, 15 workers 30-40 MiB each after requests of
  // 100,000 bars; two shared arenas keep about what runs at once. Small
  // blocks come from each thread's own cache, without the arena's lock.
  constexpr int kArenas = 2;
  const bool arenas_set = mallopt(M_ARENA_MAX, kArenas) == 1;
  return mmap_set && trim_set && pad_set && arenas_set;
#else
  return false;
#endif
}

}  // namespace orv
