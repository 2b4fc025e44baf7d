// Hands the updater's version rules (this build's platform keys, version
// comparison, the version a package URL names) to the service's update check.
#pragma once

namespace orv::update {

// Installs the rules; call once before the service starts.
void install_update_check_rules();

}  // namespace orv::update
