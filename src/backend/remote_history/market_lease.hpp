// The futures market lease (the short-lived token that authorises client_v2
// downloads from the history CDN) in the application state, and the bounded
// download task of the authority bootstrap.
//
// The lease is stored only for the account session that obtained it; it never
// reaches a log or an error text. Lock order: session lock, then lease lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backend/account/account_session.hpp"
#include "backend/core/state.hpp"
#include "platform/async_runtime.hpp"
#include "signed_document.hpp"

namespace orv {
class AsyncSemaphore;
}

namespace orv::remote {

// How many authority objects one bootstrap run downloads at a time.
inline constexpr std::size_t kAuthorityDownloadSlots = 8;

// True (stored), false (the session changed: device recovery, another account
// or generation, a refreshed token), or "account_session_state_failed" /
// "futures_market_lease_state_failed" for unusable locks.
Result<bool> store_market_lease(AppState& state, const account::AccountSessionIdentity& identity,
                                const std::string& access_token, MarketLease lease);

// A copy of the stored lease when it expires more than 5 s after `now_secs`;
// none when empty, about to expire or the lock is unusable.
std::optional<MarketLease> read_market_lease(AppState& state, std::uint64_t now_secs);

struct AuthorityDownload {
  std::string url;
  cme::ObjectRef ref;
  std::string lease;
  std::string generation;
  std::string manifest_sha256;
  // Set to abandon the transfer (the run ended or was abandoned); may be null.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Waits for one of the run's slots ("futures_authority_download_slots_closed"
// when they are closed), fetches the object with client_v2_object_fetch and
// gives the slot back however the fetch ends.
Task<Result<cme::DecodedArtifact>> authority_download_task(AuthorityDownload download,
                                                           std::shared_ptr<AsyncSemaphore> slots);

}  // namespace orv::remote
