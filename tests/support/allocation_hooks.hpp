// Allocations seen through the sanitizer's allocation hooks: those made on the
// thread that counts (while it counts), the largest of them, and those made on
// one chosen other thread. Without the address sanitizer nothing is installed
// and tests that need the hooks skip.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ORV_ALLOCATION_HOOKS 1
#endif
#endif

namespace orv::test {

struct AllocationHooks {
  static inline thread_local bool counting_here = false;
  static inline thread_local std::uint64_t here = 0;
  static inline thread_local std::size_t largest_here = 0;
  static inline std::atomic<pthread_t> watched{};
  static inline std::atomic<bool> watching{false};
  static inline std::atomic<std::uint64_t> on_watched{0};

  static void on_malloc(const volatile void*, std::size_t size) {
    if (counting_here) {
      ++here;
      if (size > largest_here) largest_here = size;
    }
    if (watching.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), watched.load()))
      on_watched.fetch_add(1, std::memory_order_relaxed);
  }
  static void on_free(const volatile void*) {}
  // Installed once, before main, while the process has one thread.
  static inline const bool installed =
#ifdef ORV_ALLOCATION_HOOKS
      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
#else
      false;
#endif
};

}  // namespace orv::test
