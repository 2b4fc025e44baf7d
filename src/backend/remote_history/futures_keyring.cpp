/*
 * Turns a keyring file into a map from key id to Ed25519 public key, or into an error saying which
 * stage refused it. The same field tables serve reading and writing, and the loader relies on
 * this: it writes the parsed record back and requires the exact bytes of the file. Schema, purpose
 * and the single entries are judged after that, and one bad entry refuses the whole file.
 */
#include "backend/remote_history/futures_keyring.hpp"

#include "base64.hpp"
#include "canonical_json.hpp"
#include "json_value.hpp"
#include "platform/private_files.hpp"
#include "record_codec.hpp"

namespace orv::remote {
namespace {

namespace kc = cme::codec;

// Shared by both tables, so that entries and the keyring around them are read under the same
// rules.
constexpr kc::TableOptions kKeyringStrict{true, false};

constexpr auto kKeyringEntryTable = kc::table<KeyringEntry>(
    "struct KeyringEntry", kKeyringStrict, kc::field<kc::Text>("key_id", &KeyringEntry::key_id),
    kc::field<kc::Text>("algorithm", &KeyringEntry::algorithm),
    kc::field<kc::Text>("public_key_base64url", &KeyringEntry::public_key_base64url),
    kc::field<kc::Text>("status", &KeyringEntry::status));

// Named functions, because the record codec below takes them as template arguments.
cme::Result<KeyringEntry> read_keyring_entry(cme::JsonRef v) { return kc::read_with(kKeyringEntryTable, v); }
cme::JsonValue write_keyring_entry(const KeyringEntry& e) { return kc::write_with(kKeyringEntryTable, e); }
using KeyringEntryCodec = kc::Rec<KeyringEntry, read_keyring_entry, write_keyring_entry>;

constexpr auto kKeyringTable = kc::table<Keyring>("struct Keyring", kKeyringStrict,
                                                  kc::field<kc::Text>("schema", &Keyring::schema),
                                                  kc::field<kc::Text>("purpose", &Keyring::purpose),
                                                  kc::field<kc::List<KeyringEntryCodec>>("keys", &Keyring::keys));

std::unexpected<AuthorityCacheError> keyring_trust(std::string text) {
  return std::unexpected(AuthorityCacheError{AuthorityCacheError::Kind::kTrust, std::move(text)});
}

}  // namespace

std::string write_futures_keyring(const Keyring& keyring) {
  return cme::write_canonical_json(kc::write_with(kKeyringTable, keyring));
}

AuthorityCacheResult<cme::ExecutorKeySet> load_futures_keyring(const std::filesystem::path& path) {
  auto bytes = read_data_file(path);
  if (!bytes) return std::unexpected(AuthorityCacheError{AuthorityCacheError::Kind::kIo, bytes.error().message});
  auto doc = cme::JsonDocument::parse(*bytes, cme::JsonSource::kDocument);
  // A placeholder error; both branches below replace it.
  cme::Result<Keyring> keyring = std::unexpected(cme::Error{});
  if (doc) {
    keyring = kc::read_with(kKeyringTable, doc->root());
  } else {
    keyring = std::unexpected(doc.error());
  }
  if (!keyring) {
    const auto& e = keyring.error();
    // Falls back to the code, so the message is not blank when the error has no detail.
    return std::unexpected(AuthorityCacheError{AuthorityCacheError::Kind::kJson, e.detail.empty() ? e.code : e.detail});
  }
  // Extra spaces, a trailing newline or members in another order all change the bytes and are
  // refused, even when the values are right.
  if (write_futures_keyring(*keyring) != *bytes) return keyring_trust("authority_keyring_invalid");
  if (keyring->schema != kFuturesKeyringSchema || keyring->purpose != kFuturesKeyringPurpose)
    return keyring_trust("authority_keyring_invalid");
  cme::ExecutorKeySet keys;
  for (const auto& entry : keyring->keys) {
    // Keys marked verify_only are accepted like active ones, and the status is not kept in the
    // result.
    if (entry.algorithm != "Ed25519" || (entry.status != "active" && entry.status != "verify_only") ||
        entry.key_id.empty())
      return keyring_trust("authority_keyring_invalid");
    auto decoded = cme::decode_base64url_nopad(entry.public_key_base64url);
    // The length must be settled before the copy, which writes into an array of fixed size.
    if (!decoded || decoded->size() != 32) return keyring_trust("authority_keyring_invalid");
    cme::Ed25519PublicKey key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    // emplace leaves the first key in place and reports false for a repeated id.
    if (!keys.emplace(entry.key_id, key).second) return keyring_trust("authority_keyring_duplicate");
  }
  if (keys.empty()) return keyring_trust("authority_keyring_empty");
  return keys;
}

}  // namespace orv::remote
