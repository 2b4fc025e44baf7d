/*
 * Connects startup to the futures keyring and history CDN: the key set given to the cache at
 * construction is what the keyring hook later tests, while preload and warm-up push their work off
 * the coroutine.
 */
#include "backend/remote_history/remote_history_boot.hpp"

#include "backend/core/state.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "backend/remote_history/futures_keyring.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "platform/outbound_http.hpp"

namespace orv::remote {

std::shared_ptr<AuthorityCache> make_futures_authority_cache(const RuntimeEnv& runtime) {
  auto keys = load_futures_keyring(runtime.resource_dir / std::string(kFuturesKeyringFile));
  return std::make_shared<AuthorityCache>(authority_cache_root(runtime.app_data_dir),
                                          keys ? std::move(*keys) : cme::ExecutorKeySet{});
}

Task<void> preload_futures_authority(std::shared_ptr<AuthorityCache> cache) {
  if (!cache) co_return;
  // The by-value `cache` parameter lives in the coroutine frame, so the reference captured here
  // stays valid while the coroutine is suspended.
  co_await run_blocking([&] { (void)load_cached_futures_authority(*cache); });
}

void add_remote_history_boot_hooks(BootTaskHooks& hooks) {
  hooks.history_cdn_warmup = [](AppStateHandle) -> Task<void> {
    auto client = history_cdn_client();
    // Without a client the warm-up ends quietly, and no request is sent.
    if (!client) co_return;
    co_await run_outbound(
        [&] { (void)net::get_and_drop(**client, "https://" + history_cdn_host() + "/", std::chrono::seconds(5)); });
  };
  hooks.has_futures_keyring = [](const AppState& state) {
    // The null test must come first; a missing cache and an empty key set both give false.
    return state.futures_authority_cache && !state.futures_authority_cache->keys().empty();
  };
}

}  // namespace orv::remote
