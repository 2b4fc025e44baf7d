// Allocations seen through the sanitizer's allocation hooks: those made on the
// thread that counts (while it counts), the largest of them, those made on
// one chosen other thread, and the peak of the bytes held by all threads
// while the heap is tracked (from 0 when tracking starts). Without the address sanitizer nothing is installed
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

  static inline std::atomic<bool> tracking_heap{false};
  static inline std::atomic<std::int64_t> heap_held{0};
  static inline std::atomic<std::int64_t> heap_peak{0};

  static void on_malloc(const volatile void*, std::size_t size) {
    if (tracking_heap.load(std::memory_order_relaxed)) {
      const std::int64_t held = heap_held.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
      std::int64_t seen = heap_peak.load();
      while (held > seen && !heap_peak.compare_exchange_weak(seen, held)) {
      }
    }
    if (counting_here) {
      ++here;
      if (size > largest_here) largest_here = size;
    }
    if (watching.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), watched.load()))
      on_watched.fetch_add(1, std::memory_order_relaxed);
  }
  static void on_free(const volatile void* p) {
#ifdef ORV_ALLOCATION_HOOKS
    if (p != nullptr && tracking_heap.load(std::memory_order_relaxed))
      heap_held.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p))));
#else
    (void)p;
#endif
  }
  // Starts tracking the heap's peak from zero; returns the peak seen since.
  static void track_heap() {
    heap_held = 0;
    heap_peak = 0;
    tracking_heap = true;
  }
  static std::int64_t stop_tracking_heap() {
    tracking_heap = false;
    return heap_peak.load();
  }
  // Installed once, before main, while the process has one thread.
  static inline const bool installed =
#ifdef ORV_ALLOCATION_HOOKS
      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
#else
      false;
#endif
};

}  // namespace orv::test
