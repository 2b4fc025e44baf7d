// A small process-wide cache of finished replies, by key, each living a fixed
// time from its insertion on a monotonic clock that the caller reads (the
// service's injected task clock), bounded in entries. One mutex, held only for
// one lookup or one insertion.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orv::sectors {

template <class Key>
class ExpiringReplyCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ExpiringReplyCache(std::size_t capacity, std::chrono::seconds lifetime) : capacity_(capacity), lifetime_(lifetime) {}

  // The reply of `key` when it expires strictly after `now`; an expired entry is removed.
  std::optional<std::string> lookup(const Key& key, TimePoint now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.expiry > now) return it->second.reply;
    entries_.erase(it);
    return std::nullopt;
  }

  // Drops expired entries, stores the reply until now + lifetime (replacing an
  // equal key), then evicts the earliest expiries beyond the capacity (the
  // entry just written last of all).
  void insert(const Key& key, std::string reply, TimePoint now) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& e) { return !(e.second.expiry > now); });
    entries_.insert_or_assign(key, Entry{now + lifetime_, std::move(reply)});
    while (entries_.size() > capacity_) {
      auto earliest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (!(it->first == key) && (earliest == entries_.end() || it->second.expiry < earliest->second.expiry))
          earliest = it;
      entries_.erase(earliest);
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  struct Entry {
    TimePoint expiry;
    std::string reply;
  };
  const std::size_t capacity_;
  const std::chrono::seconds lifetime_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

}  // namespace orv::sectors
