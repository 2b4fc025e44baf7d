// The installation identifier sent with every sign-in as "device_id": 32
// random lower-case hex characters kept in <data folder>/installation_id,
// made once (exclusive create, mode 0600) and read on later runs.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace orv::account {

// The identifier of the installation whose data folder is `data_dir`,
// making it when the file does not exist yet. Fails with
// "installation_id_unavailable" when the file can be neither read (or holds
// something else than an identifier) nor made. Blocking file work.
Result<std::string> installation_id(const std::filesystem::path& data_dir);

}  // namespace orv::account
