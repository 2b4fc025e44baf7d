// The two process-wide stores through which verified web authorities extend the
// session model: rules texts kept under their SHA-256 identity, and catalog
// bindings of futures products (rule keys such as "XSGE:RB") to a session
// profile of the embedded rules from a listing date. Both live for the whole
// process, start empty, are never written to disk, and sit behind one mutex
// each. A store whose critical section failed midway stays unavailable for the
// rest of the process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_error.hpp"

namespace cme {

using SharedRuleText = std::shared_ptr<const std::string>;

struct CatalogBinding {
  std::string session_profile_id;
  std::string from_date;  // "%Y-%m-%d", exactly as received
};

// Stores a rules text under its identity (or finds the stored one) and returns a
// share of it; unshared older texts are purged first. Refuses
// "derived_rule_store_unavailable" when the store is broken.
Result<SharedRuleText> register_rule_text(std::string_view text);
// The stored text of an identity (exact text match), none when absent. Refuses
// "derived_rule_store_unavailable" when the store is broken.
Result<std::optional<SharedRuleText>> find_rule_text(std::string_view identity);

// Binds the product of a futures canonical to a profile of the embedded rules
// edition "2026-11-27.1" from a listing date. Codes
// "catalog_binding_identity_invalid", "catalog_binding_date",
// "derived_rule_json_invalid", "catalog_binding_existing_root_conflict",
// "catalog_binding_profile_unknown", "catalog_binding_store_unavailable".
Result<void> bind_catalog_profile(std::string_view canonical, std::string_view profile_id,
                                  std::string_view listing_date);
// The binding of a rule key; none when unbound or the store is broken.
std::optional<CatalogBinding> lookup_catalog_binding(std::string_view rule_key);
// Every binding in the store's order; none when the store is broken.
std::optional<std::vector<std::pair<std::string, CatalogBinding>>> catalog_bindings();

// Test support: empties both stores and clears their broken marks.
void reset_rule_stores_for_testing();
// Test support: an update of one store that fails half-way (it throws under
// the store's lock), which leaves that store broken as any such failure does.
void fail_rule_text_update_for_testing();
void fail_catalog_binding_update_for_testing();

}  // namespace cme
