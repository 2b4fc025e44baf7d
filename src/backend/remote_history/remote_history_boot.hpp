// What the service boot takes from the remote history subsystem: the futures
// authority cache built with the keyring's keys, its first load from disk, and
// the background hooks (history CDN warm-up, keyring presence).
#pragma once

#include <memory>

#include "backend/core/boot_tasks.hpp"
#include "backend/core/runtime_env.hpp"
#include "platform/async_runtime.hpp"

namespace orv::remote {

class AuthorityCache;

// The cache under the data folder with the keys of the resources' keyring;
// a keyring that does not load leaves the key set empty (no log entry).
std::shared_ptr<AuthorityCache> make_futures_authority_cache(const RuntimeEnv& runtime);

// Loads the cached authority once on the blocking pool; the outcome is dropped.
Task<void> preload_futures_authority(std::shared_ptr<AuthorityCache> cache);

// Sets `history_cdn_warmup` (the download client, then one GET "/" on the
// history CDN host, its reply dropped unread) and `has_futures_keyring`.
void add_remote_history_boot_hooks(BootTaskHooks& hooks);

}  // namespace orv::remote
