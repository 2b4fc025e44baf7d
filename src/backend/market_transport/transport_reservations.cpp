/*
 * Keeps one cancellable entry per owner, so that a takeover or an explicit cancel can reach a
 * request in progress. Registering marks the entry in use and hands out its signal; releasing
 * drops the entry, which the scoped holder does from its destructor. The table and each signal
 * have separate mutexes, and signals are fired after the table's is let go. No timer removes old
 * entries.
 */
#include "backend/market_transport/transport_reservations.hpp"

#include "backend/core/state.hpp"
#include "platform/task_clock.hpp"

namespace orv::market_transport {

void CancelSignal::fire() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    // Swapping the list out under the lock lets a waker call back into this signal without
    // deadlock.
    wake.swap(wakers_);
  }
  for (auto& w : wake) w();
}

bool CancelSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void CancelSignal::on_fire(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    // The test and the insertion share one lock with fire(), so a waker either joins the list
    // before it is swapped out or finds the flag set. None is lost in between.
    if (!fired_) {
      wakers_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

TransportReservationEntry new_transport_reservation_entry(uint64_t epoch, std::chrono::steady_clock::time_point now,
                                                          std::chrono::milliseconds life) {
  return TransportReservationEntry{now + life, std::make_shared<CancelSignal>(), epoch, false};
}

void TransportReservationTable::prune_locked(std::chrono::steady_clock::time_point now) {
  // An entry made at 1000 s with a 10 s life goes at exactly 1010 s. One in use stays however old
  // it is.
  std::erase_if(entries_, [&](const auto& item) { return !item.second.in_use && item.second.deadline <= now; });
}

TransportReservation TransportReservationTable::register_reservation(std::string_view owner, uint64_t epoch,
                                                                     std::chrono::steady_clock::time_point now,
                                                                     std::chrono::milliseconds life) {
  std::shared_ptr<CancelSignal> superseded;
  TransportReservation out;
  {
    std::lock_guard lock(mutex_);
    prune_locked(now);
    auto it = entries_.find(owner);
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(owner), new_transport_reservation_entry(epoch, now, life)).first;
    } else if (it->second.epoch != epoch) {
      // The old handle is saved before the entry is overwritten, so it can still be fired below.
      superseded = it->second.signal;
      it->second = new_transport_reservation_entry(epoch, now, life);
    }
    it->second.in_use = true;
    out = TransportReservation{std::string(owner), it->second.signal, epoch};
  }
  // Firing only marks the signal and wakes waiters; done after the lock so a
  // waker never runs under the table's mutex.
  if (superseded) superseded->fire();
  return out;
}

void TransportReservationTable::release(const TransportReservation& reservation) {
  if (reservation.owner.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(reservation.owner);
  // The epoch alone is not enough: an entry may have been removed and made again under the same
  // epoch, and comparing signals protects that later one.
  if (it != entries_.end() && it->second.epoch == reservation.epoch && it->second.signal == reservation.signal)
    entries_.erase(it);
}

void TransportReservationTable::cancel(std::string_view owner, uint64_t epoch,
                                       std::chrono::steady_clock::time_point now, std::chrono::milliseconds life) {
  std::shared_ptr<CancelSignal> target;
  {
    std::lock_guard lock(mutex_);
    prune_locked(now);
    auto it = entries_.find(owner);
    if (it == entries_.end() && entries_.size() < kCancelCreateLimit)
      it = entries_.emplace(std::string(owner), new_transport_reservation_entry(epoch, now, life)).first;
    if (it != entries_.end() && it->second.epoch == epoch) target = it->second.signal;
  }
  if (target) target->fire();
}

std::size_t TransportReservationTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TransportReservationEntry TransportReservationTable::entry(std::string_view owner) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(owner);
  return it == entries_.end() ? TransportReservationEntry{} : it->second;
}

void TransportReservationTable::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

TransportReservationTable& transport_reservation_table() {
  // Never deleted, so a release during process exit still finds the table.
  static TransportReservationTable* const table = new TransportReservationTable;
  return *table;
}

ScopedTransportReservation::ScopedTransportReservation(ScopedTransportReservation&& other) noexcept
    : table_(other.table_), reservation_(std::move(other.reservation_)) {
  // Clearing the source's pointer leaves its destructor with nothing to release.
  other.table_ = nullptr;
}

ScopedTransportReservation::~ScopedTransportReservation() {
  if (table_) table_->release(reservation_);
}

}  // namespace orv::market_transport
