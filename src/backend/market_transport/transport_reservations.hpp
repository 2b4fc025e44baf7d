// Transport reservations: at most one generation of overseas history requests
// per page owner. A request registers its owner and epoch before the gateway
// fetch and waits on the entry's cancellation signal beside it; a request of a
// newer epoch for the same owner fires the older signal and takes the entry
// over. The cancel route may create idle entries (possibly already fired) that
// live for the reservation life (10 s) and are pruned by the next
// registration or cancel.
//
// One process-wide table behind one mutex; nothing is awaited under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/market_transport/transport_limits.hpp"

namespace orv::market_transport {

// A one-way cancellation flag with a wake-up list. Firing sets the flag and
// calls every waker once (outside the signal's own lock); a waker added after
// firing is called at once.
class CancelSignal {
 public:
  void fire();
  bool fired() const;
  // Calls `wake` when the signal fires (at once when it already has).
  void on_fire(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<std::function<void()>> wakers_;
};

struct TransportReservationEntry {
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<CancelSignal> signal;
  uint64_t epoch = 0;
  bool in_use = false;
};

// What a registered request keeps. An empty owner is the empty reservation.
struct TransportReservation {
  std::string owner;
  std::shared_ptr<CancelSignal> signal;
  uint64_t epoch = 0;
};

// An entry for `epoch` made at `now`: deadline now + `life`, a fresh unfired
// signal, not in use.
TransportReservationEntry new_transport_reservation_entry(uint64_t epoch, std::chrono::steady_clock::time_point now,
                                                          std::chrono::milliseconds life);

class TransportReservationTable {
 public:
  // Limit of entries above which the cancel route creates none.
  static constexpr std::size_t kCancelCreateLimit = 128;

  // Prunes idle entries whose deadline is not after `now`; creates the
  // owner's entry, or fires and replaces one of another epoch, or keeps one of
  // the same epoch (a fired signal stays fired); marks it in use; returns the
  // reservation with a shared handle on the entry's signal.
  TransportReservation register_reservation(std::string_view owner, uint64_t epoch,
                                            std::chrono::steady_clock::time_point now,
                                            std::chrono::milliseconds life);
  // Removes the owner's entry when it still has this reservation's epoch and
  // the very same signal. The empty reservation is a no-op.
  void release(const TransportReservation& reservation);
  // The cancel route: prune; below kCancelCreateLimit entries, create an idle
  // entry for an absent owner; fire the owner's signal when its epoch is `epoch`.
  void cancel(std::string_view owner, uint64_t epoch, std::chrono::steady_clock::time_point now,
              std::chrono::milliseconds life);

  std::size_t size() const;
  // A copy of the owner's entry (epoch 0 and no signal when absent).
  TransportReservationEntry entry(std::string_view owner) const;
  void clear();

 private:
  void prune_locked(std::chrono::steady_clock::time_point now);
  mutable std::mutex mutex_;
  // Ordered by owner: no hashing of outside text.
  std::map<std::string, TransportReservationEntry, std::less<>> entries_;
};

// The process-wide table, created on first use and never dropped.
TransportReservationTable& transport_reservation_table();

// Holds a registration and releases it exactly once when destroyed (also when
// the request's coroutine is dropped with the connection).
class ScopedTransportReservation {
 public:
  ScopedTransportReservation() = default;
  ScopedTransportReservation(TransportReservationTable& table, TransportReservation reservation)
      : table_(&table), reservation_(std::move(reservation)) {}
  ScopedTransportReservation(ScopedTransportReservation&& other) noexcept;
  ScopedTransportReservation& operator=(ScopedTransportReservation&&) = delete;
  ~ScopedTransportReservation();
  const TransportReservation& get() const { return reservation_; }

 private:
  TransportReservationTable* table_ = nullptr;
  TransportReservation reservation_;
};

}  // namespace orv::market_transport
