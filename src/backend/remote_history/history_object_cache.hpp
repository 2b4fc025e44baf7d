// The process-wide cache of the last 64 decoded history objects, keyed by the
// descriptor's `sha256` text exactly as written (content-addressed: the same
// digest under a re-signed URL, the backup URL or another plan is one entry).
//
// One mutex guards the whole cache; it is held only for one lookup or insert,
// never across a suspension. Handles stay valid after eviction.
#pragma once

#include <cstddef>
#include <memory>

#include "backend/remote_history/descriptor_decode.hpp"
#include "backend/remote_history/descriptor_plan.hpp"

namespace orv::remote {

inline constexpr std::size_t kHistoryObjectCacheCapacity = 64;

using SharedDecodedObject = std::shared_ptr<const DecodedDescriptorObject>;

// A hit only when the entry's `bytes` and `kind` equal the descriptor's; a hit
// moves the key to the most recently used end. Nothing when the lock is
// unusable.
SharedDecodedObject history_object_cache_get(const ObjectDescriptor& descriptor);

// Stores `object` under the descriptor's `sha256` (replacing an entry of that
// key) as most recently used, then evicts from the least recently used end
// down to 64 entries. Stores nothing when the lock is unusable.
void history_object_cache_put(const ObjectDescriptor& descriptor, SharedDecodedObject object);

namespace testing {
void clear_history_object_cache();
std::size_t history_object_cache_size();
}  // namespace testing

}  // namespace orv::remote
