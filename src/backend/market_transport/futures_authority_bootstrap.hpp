// The futures authority bootstrap: asks the market router which signed
// futures authority is current and obtains a market lease for the signed-in
// account. When the router says the installed authority is still current only
// the new lease is stored; otherwise the signed manifest and every artifact the
// authority cache lacks are downloaded (8 at a time), verified by the engine
// with the keyring's keys, installed on disk and in memory, and the lease is
// stored for the account session that asked.
//
// Runs are strictly one at a time (the state's bootstrap lock, held for the
// whole run). Lock order: bootstrap lock, cache lock, installed slot. The
// lease never reaches a log, an error text or the success object. Callers:
// the futures authority upkeep (at start, then every 900 s), the futures
// descriptor route and the authority-refresh route.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/core/state.hpp"
#include "backend/remote_history/authority_cache.hpp"
#include "history_plan/history_planner.hpp"
#include "platform/async_runtime.hpp"
#include "platform/error.hpp"

namespace orv {
struct BootTaskHooks;
}

namespace orv::market_transport {

// How many references a futures client manifest names.
inline constexpr std::size_t kAuthorityReferenceCount = 66;

// What a successful run did.
struct FuturesAuthorityBootstrapResult {
  enum class Status { kNotModified, kInstalled };
  Status status = Status::kNotModified;
  std::string manifest_sha256;
  // Filled for kInstalled only, from the newly installed authority.
  std::string generation;
  std::string stable_set_sha256;
  std::string coverage_catalog_sha256;
};

// The success object as JSON text, members in byte order: "s":"ok",
// "status" ("not_modified" / "installed"), "execution_mode":"client_v2",
// "manifest_sha256", and for "installed" also "generation",
// "stable_set_sha256" and "coverage_catalog_sha256".
std::string write_futures_authority_bootstrap_result(const FuturesAuthorityBootstrapResult& result);

// One bootstrap run. The Error's code (and message) is the failure text:
// "futures_authority_trust_root_unavailable" (no keys, nothing sent), the
// account codes, "futures_authority_account_session_changed",
// "futures_authority_bootstrap_network:<text>", "futures_authority_bootstrap_http_<status>",
// "futures_authority_bootstrap_invalid", the client_v2 download texts,
// "futures_authority_manifest_invalid", "futures_authority_generation_mismatch",
// "futures_authority_reference_set_invalid", "futures_authority_download_task_failed",
// "futures_authority_install:<debug text>", "futures_authority_install_identity_mismatch",
// and the lease store texts.
Task<Result<FuturesAuthorityBootstrapResult>> bootstrap_futures_authority(AppState& state);

// A copy of the stored lease when it has more than 5 s left on the
// remote-history clock; nothing when empty, expiring or the lock is unusable.
std::optional<MarketLease> current_market_lease(AppState& state);

// A handle of the installed authority, or `Unavailable`.
remote::AuthorityCacheResult<remote::SharedAuthority> installed_futures_authority(remote::AuthorityCache& cache);

// The engine's history plan from the installed authority, or
// "client_v2_plan:" + the debug text (Unavailable, Core("InstrumentUnknown")...).
Result<cme::HistoryPlan> client_v2_plan(remote::AuthorityCache& cache, const cme::HistoryPlanQuery& request);

// Sets `bootstrap_futures_authority` of the boot hooks (outcome dropped).
void add_futures_authority_boot_hooks(BootTaskHooks& hooks);

}  // namespace orv::market_transport
