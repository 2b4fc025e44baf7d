#include "authority/web_authority_store.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <vector>

#include "authority/futures_manifest.hpp"
#include "authority/manifest_succession.hpp"
#include "authority/resolved_index.hpp"
#include "canonical_json.hpp"
#include "guarded_mutex.hpp"

namespace cme {

namespace {

constexpr std::size_t kRecentInstalls = 3;
constexpr std::string_view kUnavailable = "web_authority_store_unavailable";

struct RegisterEntry {
  std::uint64_t authority_revision = 0;
  std::uint64_t instrument_revision = 0;
  std::string identity;
};

struct StoreState {
  std::map<std::string, InstalledWebAuthority, std::less<>> installed;
  std::deque<std::string> order;
  std::map<std::string, std::string, std::less<>> holds;
  std::map<std::string, RegisterEntry, std::less<>> stable_register;
};

GuardedMutex<StoreState>& store() {
  static GuardedMutex<StoreState> s;
  return s;
}

std::atomic<void (*)()> g_fault_hook{nullptr};

void apply_retention(StoreState& s) {
  const std::size_t recent_from = s.order.size() > kRecentInstalls ? s.order.size() - kRecentInstalls : 0;
  std::deque<std::string> kept;
  for (std::size_t i = 0; i < s.order.size(); ++i) {
    const std::string& key = s.order[i];
    bool held = false;
    for (const auto& [owner, root] : s.holds) held = held || root == key;
    if (i >= recent_from || held) {
      kept.push_back(key);
    } else {
      s.installed.erase(key);
    }
  }
  s.order = std::move(kept);
}

JsonValue install_answer(const VerifiedWebAuthority& v) {
  JsonValue warnings = JsonValue::array();
  for (const std::string& w : v.catalog_binding_warnings) warnings.push_back(w);
  JsonValue out = JsonValue::object();
  out.set("catalog_binding_warnings", std::move(warnings));
  out.set("contracts", static_cast<std::uint64_t>(v.instruments.size()));
  out.set("generation", v.index.generation);
  out.set("revision", v.body.revision);
  out.set("root_sha256", v.root_sha256);
  return out;
}

// The transition from the latest install to a new root.
Result<void> check_transition(const VerifiedWebAuthority& latest, const VerifiedWebAuthority& next) {
  if (next.body.revision <= latest.body.revision) return fail("web_authority_revision_conflict");
  if (next.index.manifest_sha256 == latest.index.manifest_sha256) return {};
  if (next.index.release_revision <= latest.index.release_revision) {
    return fail("web_authority_transition:" +
                render_authority_error(AuthorityError{AuthorityErrorKind::kAuthorityRevisionRollback, {}}));
  }
  if (auto st = check_stable_instrument_succession(latest.index.instruments, next.index); !st) {
    return fail("web_authority_transition:" + render_authority_error(st.error()));
  }
  return {};
}

// The stable revision checks against every installed root and the register;
// gives the register entries to write.
Result<std::vector<std::pair<std::string, RegisterEntry>>> check_stable_revisions(
    const StoreState& s, const VerifiedWebAuthority& next, const InstalledWebAuthority& existing,
    const std::map<std::string, std::string>& identities) {
  std::vector<std::pair<std::string, RegisterEntry>> writes;
  const std::uint64_t root_rev = next.body.revision;
  for (const auto& [canonical, resolved] : next.index.instruments) {
    if (existing && existing->index.instruments.contains(canonical)) continue;
    const std::uint64_t rev = resolved.stable.revision;
    const std::string& identity = identities.at(canonical);
    for (const auto& [key, root] : s.installed) {
      auto it = root->index.instruments.find(canonical);
      if (it == root->index.instruments.end()) continue;
      const std::uint64_t a_rev = it->second.stable.revision;
      const std::uint64_t a_root = root->body.revision;
      bool conflict = (a_rev == rev && !stable_instrument_equals(it->second.stable, resolved.stable)) ||
                      (a_rev < rev && root_rev < a_root) || (rev < a_rev && a_root <= root_rev);
      if (conflict) return fail("web_authority_stable_revision_conflict");
    }
    auto reg = s.stable_register.find(canonical);
    RegisterEntry fresh{root_rev, rev, identity};
    if (reg == s.stable_register.end()) {
      writes.emplace_back(canonical, std::move(fresh));
      continue;
    }
    const RegisterEntry& r = reg->second;
    if (r.instrument_revision == rev && r.identity != identity) return fail("web_authority_stable_revision_conflict");
    if (root_rev < r.authority_revision) {
      if (rev > r.instrument_revision) return fail("web_authority_stable_revision_conflict");
    } else {
      if (r.instrument_revision > rev) return fail("web_authority_stable_revision_conflict");
      writes.emplace_back(canonical, std::move(fresh));
    }
  }
  return writes;
}

// The new root's index and metadata with the existing root's entries added,
// or none when the existing root already has every instrument.
Result<std::optional<VerifiedWebAuthority>> union_with(const VerifiedWebAuthority& existing,
                                                       VerifiedWebAuthority& next) {
  bool brings_new = false;
  for (const auto& [canonical, r] : next.index.instruments) brings_new = brings_new || !existing.index.instruments.contains(canonical);
  for (const auto& [canonical, m] : next.instruments) brings_new = brings_new || !existing.instruments.contains(canonical);
  if (!brings_new) return std::optional<VerifiedWebAuthority>();
  VerifiedWebAuthority merged = std::move(next);
  for (const auto& [canonical, r] : existing.index.instruments) merged.index.instruments.emplace(canonical, r);
  for (const auto& [canonical, m] : existing.instruments) merged.instruments.emplace(canonical, m);
  if (auto st = index_content_identity(merged.index); !st) return fail(render_authority_error(st.error()));
  return std::optional<VerifiedWebAuthority>(std::move(merged));
}

Result<JsonValue> install_locked(StoreState& s, VerifiedWebAuthority&& verified, const std::optional<std::string>& owner,
                                 const std::map<std::string, std::string>& identities,
                                 GuardedMutex<StoreState>::Guard& guard) {
  const std::string key = verified.root_sha256;
  InstalledWebAuthority existing;
  if (auto it = s.installed.find(key); it != s.installed.end()) existing = it->second;
  if (!existing && !s.order.empty()) {
    auto latest = s.installed.find(s.order.back());
    if (latest != s.installed.end()) {
      if (auto st = check_transition(*latest->second, verified); !st) return std::unexpected(st.error());
    }
  }
  auto writes = check_stable_revisions(s, verified, existing, identities);
  if (!writes) return std::unexpected(writes.error());
  if (!existing) {
    s.installed.emplace(key, std::make_shared<const VerifiedWebAuthority>(std::move(verified)));
    s.order.push_back(key);
  } else {
    auto merged = union_with(*existing, verified);
    if (!merged) return std::unexpected(merged.error());
    if (*merged) s.installed[key] = std::make_shared<const VerifiedWebAuthority>(std::move(**merged));
  }
  if (auto hook = g_fault_hook.load()) {
    // The hook stands for a failure in the middle of the update.
    guard.poison();
    hook();
    return fail(std::string(kUnavailable));
  }
  for (auto& [canonical, entry] : *writes) s.stable_register.insert_or_assign(canonical, std::move(entry));
  if (owner) s.holds.insert_or_assign(*owner, key);
  apply_retention(s);
  return install_answer(*s.installed.at(key));
}

}  // namespace

Result<JsonValue> install_web_authority(VerifiedWebAuthority&& verified, const std::optional<std::string>& owner) {
  try {
    // The stable identities depend on this root alone: computed before locking.
    std::map<std::string, std::string> identities;
    for (const auto& [canonical, r] : verified.index.instruments) {
      identities.emplace_hint(identities.end(), canonical, sha256_hex(canonical_stable_instrument(r.stable)));
    }
    auto guard = store().lock();
    if (!guard) return fail(std::string(kUnavailable));
    return install_locked(**guard, std::move(verified), owner, identities, *guard);
  } catch (...) {
    return fail(std::string(kUnavailable));
  }
}

Result<JsonValue> hold_web_authority(std::string_view owner, std::string_view revision) {
  try {
    auto guard = store().lock();
    if (!guard) return fail(std::string(kUnavailable));
    StoreState& s = **guard;
    if (!s.installed.contains(revision)) return fail("web_authority_not_installed");
    s.holds.insert_or_assign(std::string(owner), std::string(revision));
    apply_retention(s);
    JsonValue out = JsonValue::object();
    out.set("held", true);
    return out;
  } catch (...) {
    return fail(std::string(kUnavailable));
  }
}

Result<JsonValue> release_web_authority(std::string_view owner) {
  try {
    auto guard = store().lock();
    if (!guard) return fail(std::string(kUnavailable));
    StoreState& s = **guard;
    auto it = s.holds.find(owner);
    const bool released = it != s.holds.end();
    if (released) s.holds.erase(it);
    apply_retention(s);
    JsonValue out = JsonValue::object();
    out.set("released", released);
    return out;
  } catch (...) {
    return fail(std::string(kUnavailable));
  }
}

Result<InstalledWebAuthority> web_authority_store_get(std::string_view root_sha256) {
  try {
    auto guard = store().lock();
    if (!guard) return fail(std::string(kUnavailable));
    auto it = (*guard)->installed.find(root_sha256);
    if (it == (*guard)->installed.end()) return fail("web_authority_not_installed");
    return it->second;
  } catch (...) {
    return fail(std::string(kUnavailable));
  }
}

Result<JsonValue> handle_web_authority_request(const WebAuthorityRequest& request) {
  auto keys = check_executor_keys(request.public_keys);
  if (!keys) return std::unexpected(keys.error());
  auto artifacts = decode_request_artifacts(request.artifacts);
  if (!artifacts) return std::unexpected(artifacts.error());
  auto verified = verify_web_authority(WebAuthorityInput{request.root_json, *artifacts, *keys, request.stable_bucket_ids});
  if (!verified) return std::unexpected(verified.error());
  if (request.install) return install_web_authority(std::move(*verified), request.owner);
  return write_web_authority_response(std::move(*verified));
}

Result<JsonValue> handle_web_authority_hold_request(const WebAuthorityHoldRequest& request) {
  return hold_web_authority(request.owner, request.revision);
}

Result<JsonValue> handle_web_authority_release_request(const WebAuthorityReleaseRequest& request) {
  return release_web_authority(request.owner);
}

void reset_web_authority_store_for_testing() {
  store().reset_for_testing();
  g_fault_hook.store(nullptr);
}

void set_web_authority_store_fault_for_testing(void (*hook)()) { g_fault_hook.store(hook); }

std::optional<WebAuthorityStoreView> web_authority_store_view_for_testing() {
  auto guard = store().lock();
  if (!guard) return std::nullopt;
  WebAuthorityStoreView v;
  v.install_order.assign((*guard)->order.begin(), (*guard)->order.end());
  v.holds.insert((*guard)->holds.begin(), (*guard)->holds.end());
  for (const auto& [key, root] : (*guard)->installed) v.installed.push_back(key);
  return v;
}

}  // namespace cme
