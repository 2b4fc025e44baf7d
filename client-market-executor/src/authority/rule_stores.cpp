/*
 * Keeps rules texts and catalog bindings in two function-local statics and passes each normal
 * access through one locking helper. That helper turns exceptions into refusal codes and marks a
 * store broken once an operation on it has thrown. Rules texts are handed out as shared pointers,
 * whose use count tells which entries may be dropped, while bindings are handed out as copies.
 * Binding checks its input against the embedded rules first and takes the lock just for the
 * compare and write.
 */
#include "authority/rule_stores.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_map>

#include "canonical_json.hpp"
#include "derive/rule_assets.hpp"
#include "derive/session/session_engine.hpp"
#include "embedded_assets.hpp"

namespace cme {

namespace {

// The store's own pointer counts as one share, so a use count of 1 means nobody outside holds the
// text.
struct RuleTextEntry {
  std::string identity;
  SharedRuleText text;
};

struct RuleTextStore {
  std::mutex mu;
  bool broken = false;
  std::vector<RuleTextEntry> entries;  // insertion order, one per identity
};

struct CatalogBindingStore {
  std::mutex mu;
  bool broken = false;
  std::unordered_map<std::string, CatalogBinding> bindings;
};

// Created on first call; the language makes that initialisation safe across threads.
RuleTextStore& text_store() {
  static RuleTextStore store;
  return store;
}

CatalogBindingStore& binding_store() {
  static CatalogBindingStore store;
  return store;
}

// Runs `body` under the store's lock. A body that fails by throwing leaves the
// store broken; a broken store answers `unavailable`.
template <class Store, class F>
auto locked(Store& store, std::string_view unavailable, F&& body) -> decltype(body()) {
  // Locking is deferred into the try so that a throwing lock() becomes a refusal. The store is not
  // marked broken then, since its data was not touched.
  std::unique_lock lock(store.mu, std::defer_lock);
  try {
    lock.lock();
  } catch (...) {
    return fail(std::string(unavailable));
  }
  // Read after the lock is held, because another thread may set it under the same lock.
  if (store.broken) return fail(std::string(unavailable));
  try {
    return body();
  } catch (...) {
    // Reached by an exception alone: a body that returns a failure, such as a binding conflict,
    // leaves the store usable.
    store.broken = true;
    return fail(std::string(unavailable));
  }
}

}  // namespace

Result<SharedRuleText> register_rule_text(std::string_view text) {
  // Hashed before locking, so a long text does not hold up other threads.
  const std::string identity = sha256_hex(text);
  RuleTextStore& store = text_store();
  return locked(store, "derived_rule_store_unavailable", [&]() -> Result<SharedRuleText> {
    for (const auto& e : store.entries) {
      if (e.identity == identity) return e.text;
    }
    // Runs when a new text arrives, not when a share is released. Shares are copied out of the
    // store under this same lock, so an entry seen at 1 cannot gain a holder during the purge.
    std::erase_if(store.entries, [](const RuleTextEntry& e) { return e.text.use_count() == 1; });
    store.entries.push_back(RuleTextEntry{identity, std::make_shared<const std::string>(text)});
    return store.entries.back().text;
  });
}

Result<std::optional<SharedRuleText>> find_rule_text(std::string_view identity) {
  RuleTextStore& store = text_store();
  return locked(store, "derived_rule_store_unavailable", [&]() -> Result<std::optional<SharedRuleText>> {
    for (const auto& e : store.entries) {
      if (e.identity == identity) return std::optional<SharedRuleText>(e.text);
    }
    return std::optional<SharedRuleText>();
  });
}

Result<void> bind_catalog_profile(std::string_view canonical, std::string_view profile_id,
                                  std::string_view listing_date) {
  const auto key = parse_futures_canonical(canonical);
  if (!key) return fail("catalog_binding_identity_invalid");
  if (!parse_date_text(listing_date)) return fail("catalog_binding_date");
  const auto rules = read_rule_asset(embedded::cn_rules_2026_11_27());
  if (!rules) return fail("derived_rule_json_invalid");
  // The first assignment listing the key decides. A product the embedded rules already assign can
  // be bound to that same profile and no other; an unlisted product may take any known profile.
  for (const auto& a : rules->assignments) {
    if (std::find(a.instruments.begin(), a.instruments.end(), *key) == a.instruments.end()) continue;
    if (a.profile != profile_id) return fail("catalog_binding_existing_root_conflict");
    break;
  }
  const bool known = std::any_of(rules->profiles.begin(), rules->profiles.end(),
                                 [&](const RuleProfile& p) { return p.id == profile_id; });
  if (!known) return fail("catalog_binding_profile_unknown");
  CatalogBindingStore& store = binding_store();
  return locked(store, "catalog_binding_store_unavailable", [&]() -> Result<void> {
    auto it = store.bindings.find(*key);
    // Repeating an identical binding succeeds, but a change of profile or date is refused, so an
    // accepted binding stays fixed for the process.
    if (it != store.bindings.end() &&
        (it->second.session_profile_id != profile_id || it->second.from_date != listing_date)) {
      return fail("catalog_binding_existing_root_conflict");
    }
    store.bindings.insert_or_assign(*key, CatalogBinding{std::string(profile_id), std::string(listing_date)});
    return {};
  });
}

std::optional<CatalogBinding> lookup_catalog_binding(std::string_view rule_key) {
  CatalogBindingStore& store = binding_store();
  auto r = locked(store, "catalog_binding_store_unavailable", [&]() -> Result<std::optional<CatalogBinding>> {
    auto it = store.bindings.find(std::string(rule_key));
    if (it == store.bindings.end()) return std::optional<CatalogBinding>();
    // Copied while locked, so the caller's value does not depend on the map afterwards.
    return std::optional<CatalogBinding>(it->second);
  });
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::vector<std::pair<std::string, CatalogBinding>>> catalog_bindings() {
  using List = std::vector<std::pair<std::string, CatalogBinding>>;
  CatalogBindingStore& store = binding_store();
  auto r = locked(store, "catalog_binding_store_unavailable",
                  [&]() -> Result<List> { return List(store.bindings.begin(), store.bindings.end()); });
  if (!r) return std::nullopt;
  return std::move(*r);
}

void reset_rule_stores_for_testing() {
  {
    // Locks directly, since the helper would refuse the broken store that this has to repair.
    // Texts still held elsewhere survive the clear through their own shares.
    std::lock_guard lock(text_store().mu);
    text_store().broken = false;
    text_store().entries.clear();
  }
  std::lock_guard lock(binding_store().mu);
  binding_store().broken = false;
  binding_store().bindings.clear();
}

void fail_rule_text_update_for_testing() {
  (void)locked(text_store(), "derived_rule_store_unavailable", []() -> Result<void> { throw std::bad_alloc(); });
}

void fail_catalog_binding_update_for_testing() {
  (void)locked(binding_store(), "catalog_binding_store_unavailable",
               []() -> Result<void> { throw std::bad_alloc(); });
}

}  // namespace cme
