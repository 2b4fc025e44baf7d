/*
 * Keeps decoded history objects in a process-wide map beside a recency list, both behind one
 * mutex. A lookup or insert moves its key to the back of the list, and an insert then evicts from
 * the front until the capacity holds. The list and the map must hold the same keys, so both change
 * under one lock.
 */
#include "backend/remote_history/history_object_cache.hpp"

#include <deque>
#include <string>
#include <unordered_map>

#include "platform/guarded_mutex.hpp"

namespace orv::remote {
namespace {

struct HistoryCacheEntry {
  std::string kind;
  SharedDecodedObject object;
  std::uint64_t bytes = 0;
};

struct HistoryObjectCacheState {
  std::deque<std::string> order;  // least recently used first
  std::unordered_map<std::string, HistoryCacheEntry> entries;
};

GuardedMutex<HistoryObjectCacheState>& history_object_cache_slot() {
  static GuardedMutex<HistoryObjectCacheState> slot;
  return slot;
}

// Removes the old position first, so a key stands in the list once and the list's length equals
// the number of entries. The scan is linear, which the small capacity keeps cheap.
void history_cache_touch(HistoryObjectCacheState& s, const std::string& key) {
  std::erase(s.order, key);
  s.order.push_back(key);
}

}  // namespace

SharedDecodedObject history_object_cache_get(const ObjectDescriptor& descriptor) {
  auto guard = history_object_cache_slot().lock();
  if (!guard) return nullptr;
  HistoryObjectCacheState& s = **guard;
  auto it = s.entries.find(descriptor.sha256);
  if (it == s.entries.end()) return nullptr;
  // A mismatch is a plain miss: the entry stays and its place in the order does not change.
  if (it->second.bytes != descriptor.bytes || it->second.kind != descriptor.kind) return nullptr;
  history_cache_touch(s, descriptor.sha256);
  return it->second.object;
}

void history_object_cache_put(const ObjectDescriptor& descriptor, SharedDecodedObject object) {
  auto guard = history_object_cache_slot().lock();
  if (!guard) return;
  HistoryObjectCacheState& s = **guard;
  history_cache_touch(s, descriptor.sha256);
  s.entries.insert_or_assign(descriptor.sha256, HistoryCacheEntry{descriptor.kind, std::move(object), descriptor.bytes});
  // Replacing a key leaves the length alone; a 65th key evicts the single oldest one.
  while (s.order.size() > kHistoryObjectCacheCapacity) {
    s.entries.erase(s.order.front());
    s.order.pop_front();
  }
}

namespace testing {
void clear_history_object_cache() {
  if (auto guard = history_object_cache_slot().lock()) {
    (*guard)->order.clear();
    (*guard)->entries.clear();
  }
}
std::size_t history_object_cache_size() {
  auto guard = history_object_cache_slot().lock();
  return guard ? (*guard)->entries.size() : 0;
}
}  // namespace testing

}  // namespace orv::remote
