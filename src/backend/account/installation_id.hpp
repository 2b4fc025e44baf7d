// The installation identifier sent with every sign-in as "device_id": 32
// random lower-case hex characters kept in <data folder>/installation_id,
// made once (exclusive create, mode 0600) and read on later runs.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace orv::account {

// What installation_id did with a file that held no identifier.
struct InstallationIdRepair {
  std::string reason;   // why the file was not taken: "installation_id_invalid" or the read's code
  std::string kept_as;  // the name it was kept under beside it
};

// The identifier of the installation whose data folder is `data_dir`,
// making it when the file does not exist yet. A file of ours that holds
// something else (empty, as a crash between the create and the write leaves
// it, damaged, too large) is kept aside as installation_id.corrupt-<ms>.json
// and a new identifier is made; `repair`, when given, then says so. Fails
// with "installation_id_unavailable" (the message is the cause's code) when no
// identifier can be read or made: a folder, pipe or link under the name, a
// file of another user, a data folder that cannot be made. Blocking file
// work; calls are serialised within the process.
Result<std::string> installation_id(const std::filesystem::path& data_dir, InstallationIdRepair* repair = nullptr);

}  // namespace orv::account
