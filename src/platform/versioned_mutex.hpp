// A GuardedMutex whose data carries a version stamp, for readers that keep a
// copy of the data outside the lock and must know when it went out of date.
//
// Every lock() holder counts as a writer: releasing it leaves a new stamp
// (taken while the mutex is still held, after the holder's writes). A read()
// holder gets const access and leaves the stamp alone. Stamps come from one
// process-wide counter, so a stamp never appears on two mutexes nor twice on
// one: a copy tagged with the stamp read under the lock is current exactly
// while version() still answers that stamp.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/guarded_mutex.hpp"

namespace orv {

// The next process-wide version stamp (never 0).
inline uint64_t next_version_stamp() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T>
class VersionedGuardedMutex {
  using Inner = typename GuardedMutex<T>::Guard;

 public:
  // Exclusive access; a new stamp when released.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), inner_(std::move(other.inner_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->version_.store(next_version_stamp(), std::memory_order_release);
    }

    T& operator*() { return *inner_; }
    T* operator->() { return &*inner_; }

    // Marks the store unusable: the data may be inconsistent.
    void poison() { inner_.poison(); }

   private:
    friend class VersionedGuardedMutex;
    Guard(VersionedGuardedMutex* owner, Inner inner) : owner_(owner), inner_(std::move(inner)) {}
    VersionedGuardedMutex* owner_;
    Inner inner_;  // destroyed after the stamp is written: the mutex is still held then
  };

  // Read-only access (the mutex is still taken exclusively); the stamp stays.
  class ReadGuard {
   public:
    const T& operator*() { return *inner_; }
    const T* operator->() { return &*inner_; }
    // The stamp of the data this guard shows.
    uint64_t version() const { return owner_->version_.load(std::memory_order_relaxed); }

   private:
    friend class VersionedGuardedMutex;
    ReadGuard(const VersionedGuardedMutex* owner, Inner inner) : owner_(owner), inner_(std::move(inner)) {}
    const VersionedGuardedMutex* owner_;
    Inner inner_;
  };

  VersionedGuardedMutex() = default;
  explicit VersionedGuardedMutex(T value) : inner_(std::move(value)) {}
  VersionedGuardedMutex(const VersionedGuardedMutex&) = delete;
  VersionedGuardedMutex& operator=(const VersionedGuardedMutex&) = delete;

  // As GuardedMutex::lock; the stamp changes when the guard is released.
  std::optional<Guard> lock() {
    auto inner = inner_.lock();
    if (!inner) return std::nullopt;
    return std::optional<Guard>(Guard(this, std::move(*inner)));
  }

  // As GuardedMutex::lock, for holders that only read; the stamp stays.
  std::optional<ReadGuard> read() {
    auto inner = inner_.lock();
    if (!inner) return std::nullopt;
    return std::optional<ReadGuard>(ReadGuard(this, std::move(*inner)));
  }

  // The current stamp, without locking. A copy made under a guard whose
  // version() equals it is current (up to writers still holding the lock).
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // True once a holder failed half-way.
  bool poisoned() const { return inner_.poisoned(); }

 private:
  GuardedMutex<T> inner_;
  std::atomic<uint64_t> version_{next_version_stamp()};
};

}  // namespace orv
