// The futures keyring: the Ed25519 public keys whose signatures the service
// accepts on futures client manifests, read once at start from
// "futures-client-v2-keyring.json" in the resources folder.
//
// The file must be the canonical JSON of its record (compact, members in
// byte order: {"keys":[{"algorithm","key_id","public_key_base64url","status"}],
// "purpose","schema"}); anything else is refused. No keyring ships with the
// application: without one the client_v2 authority stays off.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backend/remote_history/authority_cache.hpp"

namespace orv::remote {

inline constexpr std::string_view kFuturesKeyringFile = "futures-client-v2-keyring.json";
inline constexpr std::string_view kFuturesKeyringSchema = "futures-client-v2-keyring-v1";
inline constexpr std::string_view kFuturesKeyringPurpose = "futures-client-manifest-v2";

struct KeyringEntry {
  std::string key_id;
  std::string algorithm;
  std::string public_key_base64url;
  std::string status;
};

struct Keyring {
  std::string schema;
  std::string purpose;
  std::vector<KeyringEntry> keys;
};

// The canonical bytes of a keyring.
std::string write_futures_keyring(const Keyring& keyring);

// The accepted keys by key id, or Io (unreadable), Json (not a Keyring:
// unknown, duplicate or missing member, wrong type, trailing text),
// Trust("authority_keyring_invalid") (not canonical, wrong schema or purpose,
// algorithm, status, empty id, a key that is not 43 base64url characters for
// 32 bytes), Trust("authority_keyring_duplicate"), Trust("authority_keyring_empty").
AuthorityCacheResult<cme::ExecutorKeySet> load_futures_keyring(const std::filesystem::path& path);

}  // namespace orv::remote
