// The process-wide store of installed web authorities.
//
// Verified web authorities are installed under their root identity; readers
// take a shared, read-only reference that stays valid after the store lets
// go of the root. An owner may hold one installed root so that it is not
// evicted: after every install, hold and release only the three most recent
// installs and the held roots stay. Holds have no limit: every holder must
// release its hold when done, or the held roots stay for the process's life.
// Per stable instrument the store remembers the last revision it accepted,
// also after the root that brought it was evicted, so that no later install
// rolls an instrument back or forks it.
//
// One mutex guards the whole store; no operation here takes another store's
// lock while holding it. Once an operation failed half-way under the lock,
// every operation answers "web_authority_store_unavailable".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authority/web_authority.hpp"
#include "engine_error.hpp"
#include "futures_requests.hpp"
#include "json_value.hpp"

namespace cme {

using InstalledWebAuthority = std::shared_ptr<const VerifiedWebAuthority>;

// Installs `verified` (taken over), optionally held for `owner`. A stable
// instrument's identity is its catalog entry's `stable_instrument_sha256`,
// which verification matched against the record. Answer:
// {catalog_binding_warnings, contracts, generation, revision, root_sha256} of
// the installed root. Re-installing a root is not checked again; when it
// brings instruments the installed one lacks, the installed root becomes the
// union with a recomputed index identity. Refusals leave the store unchanged:
// "web_authority_revision_conflict", "web_authority_transition:<AuthorityError>",
// "web_authority_stable_revision_conflict", "web_authority_store_unavailable".
Result<JsonValue> install_web_authority(VerifiedWebAuthority&& verified, const std::optional<std::string>& owner);

// Holds the installed root `revision` (a root_sha256) for `owner`, replacing
// the owner's earlier hold. Answer {held: true}; "web_authority_not_installed".
Result<JsonValue> hold_web_authority(std::string_view owner, std::string_view revision);

// Drops the owner's hold. Answer {released: whether there was one}.
Result<JsonValue> release_web_authority(std::string_view owner);

// The installed root, or "web_authority_not_installed".
Result<InstalledWebAuthority> web_authority_store_get(std::string_view root_sha256);

// The `web_authority` operation: keys and artifacts decoded
// ("executor_key_invalid", "executor_artifact_invalid"), the root verified,
// then installed for `owner` when `install` is true, else answered whole.
Result<JsonValue> handle_web_authority_request(const WebAuthorityRequest& request);
Result<JsonValue> handle_web_authority_hold_request(const WebAuthorityHoldRequest& request);
Result<JsonValue> handle_web_authority_release_request(const WebAuthorityReleaseRequest& request);

// Test support: empties the store (register included) and clears its broken
// mark; the hook, when set, runs inside the install's critical section after
// the root was inserted (a throwing hook leaves the store broken).
void reset_web_authority_store_for_testing();
void set_web_authority_store_fault_for_testing(void (*hook)());
// How long the latest install held the store's lock, in nanoseconds.
std::uint64_t web_authority_store_last_install_hold_ns();
// Test support: the install order and the held roots, oldest first.
struct WebAuthorityStoreView {
  std::vector<std::string> install_order;
  std::map<std::string, std::string> holds;
  std::vector<std::string> installed;
};
std::optional<WebAuthorityStoreView> web_authority_store_view_for_testing();

}  // namespace cme
