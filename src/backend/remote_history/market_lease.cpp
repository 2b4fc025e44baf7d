/*
 * Keeps the market lease tied to the session that obtained it and downloads authority objects
 * under a shared limit. Storing compares the caller's identity and token with the live session
 * before the slot is overwritten; reading hands out a copy that still has some life left.
 */
#include "backend/remote_history/market_lease.hpp"

#include "backend/remote_history/client_v2_fetch.hpp"
#include "backend/remote_history/history_cdn_client.hpp"
#include "platform/async_semaphore.hpp"

namespace orv::remote {

Result<bool> store_market_lease(AppState& state, const account::AccountSessionIdentity& identity,
                                const std::string& access_token, MarketLease lease) {
  auto session = state.account_session.read();
  if (!session) return remote_fail("account_session_state_failed");
  const AccountSession& s = **session;
  // The session lock is held until the return, so the session cannot change between this
  // comparison and the store.
  if (s.device_recovery_required || s.account_id != identity.account_id || s.generation != identity.generation ||
      s.access_token != access_token)
    return false;
  auto slot = state.futures_market_lease.lock();
  if (!slot) return remote_fail("futures_market_lease_state_failed");
  **slot = std::move(lease);
  return true;
}

std::optional<MarketLease> read_market_lease(AppState& state, std::uint64_t now_secs) {
  auto slot = state.futures_market_lease.lock();
  if (!slot || !**slot) return std::nullopt;
  const MarketLease& lease = ***slot;
  // The first test keeps the unsigned subtraction from wrapping. At 100, a lease ending at 105 is
  // refused and one ending at 106 is returned.
  if (lease.expires_at <= now_secs || lease.expires_at - now_secs <= 5) return std::nullopt;
  return lease;
}

Task<Result<cme::DecodedArtifact>> authority_download_task(AuthorityDownload download,
                                                           std::shared_ptr<AsyncSemaphore> slots) {
  auto permit = co_await slots->acquire();
  if (!permit) co_return remote_fail("futures_authority_download_slots_closed");
  ClientV2ObjectRequest request;
  request.expected_bytes = download.ref.bytes;
  request.url = download.url;
  request.key = download.ref.key;
  request.sha256 = download.ref.sha256;
  request.lease = download.lease;
  request.generation = download.generation;
  request.manifest_sha256 = download.manifest_sha256;
  request.cancel = download.cancel.get();
  auto body = co_await client_v2_object_fetch(request);
  // Released before the result is looked at, so a failed fetch gives its slot back too.
  permit->release();
  if (!body) co_return std::unexpected(body.error());
  co_return cme::DecodedArtifact{download.ref, std::vector<std::uint8_t>(body->begin(), body->end())};
}

}  // namespace orv::remote
