// A mutex that owns the data it guards and stays unusable once a holder failed
// half-way through its critical section.
//
// A holder fails half-way when an exception leaves the locked region, or when it
// calls Guard::poison() after an incomplete update. From then on every lock()
// answers none, and callers report their store's unavailable code instead of
// reading half-written data. There is no way back.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace cme {

template <class T>
class GuardedMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Marks the data as possibly inconsistent; the store stays unusable.
    void poison() { owner_->poisoned_.store(true, std::memory_order_release); }

   private:
    friend class GuardedMutex;
    explicit Guard(GuardedMutex* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    GuardedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  GuardedMutex() = default;
  GuardedMutex(const GuardedMutex&) = delete;
  GuardedMutex& operator=(const GuardedMutex&) = delete;

  // Waits for the mutex; none when an earlier holder failed half-way.
  std::optional<Guard> lock() {
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) {
      guard.owner_ = nullptr;
      return std::nullopt;
    }
    return std::optional<Guard>(std::move(guard));
  }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Test support: empties the data and clears the unusable mark.
  void reset_for_testing() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = T{};
    poisoned_.store(false, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace cme
