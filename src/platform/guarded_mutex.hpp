// A mutex that owns the data it guards and stays unusable once a holder failed
// half-way through its critical section.
//
// A holder "fails half-way" when an exception leaves the locked region, or when
// it calls Guard::poison() itself after an incomplete update. From then on every
// lock() answers std::nullopt, so callers report their store as unavailable
// instead of reading data that may be half-written. There is no way back.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace orv {

template <class T>
class GuardedMutex {
 public:
  // Exclusive access to the data; releases the mutex when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

    // Marks the store unusable: the data may be inconsistent.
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
  explicit GuardedMutex(T value) : value_(std::move(value)) {}
  GuardedMutex(const GuardedMutex&) = delete;
  GuardedMutex& operator=(const GuardedMutex&) = delete;

  // Waits for the mutex. Returns the guard, or nullopt when a previous holder
  // failed half-way (the mutex is then released again at once).
  std::optional<Guard> lock() {
    Guard guard(this);
    if (poisoned_.load(std::memory_order_acquire)) {
      guard.owner_ = nullptr;  // release without touching the flag
      return std::nullopt;
    }
    return std::optional<Guard>(std::move(guard));
  }

  // True once a holder failed half-way.
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace orv
