// The storage route guard: the layer that serialises requests of file-backed
// stores per storage key.
//
// Every request path maps to a storage key (or is not covered). Writes on one
// key run one at a time, in arrival order; reads of a store file run at once
// while the file exists and queue only while it is missing (such a read may
// create the file). A serialised request runs as a task of its own that
// finishes even when the page drops the connection; the key is released when
// that task ends. The lock registry is process-wide and holds a key only while
// some request holds or waits for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backend/core/state.hpp"
#include "platform/async_mutex.hpp"
#include "platform/http_router.hpp"

namespace orv {

// What the guard serialises a request on: the key and, for a few keys, the
// store file whose absence makes a read serialised. `file` is relative to the
// application data folder.
struct StorageTarget {
  std::string key;
  std::optional<std::filesystem::path> file;
};

// The target of a request path (URI path without the query; "" counts as "/"),
// or none when the guard does not cover it.
std::optional<StorageTarget> storage_lock_target(std::string_view path);

// The held lock of one storage key; dropping it releases the key.
struct StorageLockGuard {
  std::shared_ptr<AsyncMutex> mutex;
  AsyncLockGuard permit;
};

// Looks the key up in the registry (pruning idle entries), then waits for its
// lock behind earlier holders.
Task<StorageLockGuard> acquire_storage_lock(const std::filesystem::path& data_dir, std::string_view key);

// Entries of the registry right now (live or not yet pruned); for tests.
std::size_t storage_lock_registry_entries();
// Requests waiting for the key's lock right now (0 when it has no live lock).
std::size_t storage_lock_waiters(const std::filesystem::path& data_dir, std::string_view key);

// 200 with `value` compact, or the failure {"code":"native_storage_commit_failed",
// "message":text} with native_storage_failure_status; both with cache-control: no-store.
http::Response native_storage_json_reply(const nlohmann::json& value);
http::Response native_storage_failure_reply(std::string_view text);
// The status of a failure text: the routes' own checks of the request (an
// invalid owner, token, phase or projection) 400, a transition token that names
// no record 404, anything else (the files, the lock) 500.
unsigned native_storage_failure_status(std::string_view text);

// The layer itself, over the whole router.
http::Layer storage_route_guard(AppStateHandle state);

}  // namespace orv
