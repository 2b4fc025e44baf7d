/*
 * Fills one rules object with this build's platform keys and the updater's version functions, then
 * hands it to diagnostics, so both update checks compare versions through the same
 * version_is_newer.
 */
#include "update_platform/update_check_rules.hpp"

#include "backend/diagnostics/update_check.hpp"
#include "update_platform/update_manifest.hpp"
#include "update_platform/update_platform.hpp"

namespace orv::update {

void install_update_check_rules() {
  diagnostics::UpdateVersionRules rules;
  rules.preferred_key = this_platform_keys().preferred;
  rules.fallback_key = this_platform_keys().fallback;
  rules.is_newer = &version_is_newer;
  rules.version_from_url = &version_from_package_url;
  diagnostics::set_update_version_rules(std::move(rules));
}

}  // namespace orv::update
