/*
 * Keeps the refresh token and its operation record in the key-chain and turns the service's token
 * replies into sessions. The `_now` functions do the work synchronously: they derive the address
 * from the environment, open the store, then read, write or erase. The Task forms wrap them in
 * `run_blocking` on the state's store. The operation record ties an id to the fingerprint of one
 * refresh token, so asking again with the same token yields the same id. `account_token_reply`
 * touches no store and only checks and converts JSON.
 */
#include "backend/account/account_keychain.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <limits>

#include "backend/core/state.hpp"
#include "backend/market_packages/market_package_cache.hpp"
#include "platform/environment.hpp"

namespace orv::account {
namespace {

constexpr std::string_view kTokenLabel = "Orvanta account refresh token";
constexpr std::string_view kOperationLabel = "Orvanta account refresh operation";

// Returns a view into the caller's text, so it must not outlive it. The cast to unsigned char is
// needed because `std::isspace` is undefined for negative char values, which non-ASCII bytes can
// be.
std::string_view keychain_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "<prefix>:" and the store's message.
std::unexpected<Error> store_failure(std::string_view prefix, const Error& e) {
  return account_fail(std::string(prefix) + ":" + e.message);
}

// Runs first in each `_now` function, so a store that cannot be opened is reported as an open
// failure and not as a failed read, write or delete.
Result<void> open_store(SecretStore& store) {
  auto opened = store.open();
  if (!opened) return store_failure("secure_store_open_failed", opened.error());
  return {};
}

// Hashes 32 random bytes, which gives 64 hex characters that fit into JSON as they are. Empty text
// means the generator failed, and the caller has to check for it.
std::string random_operation_id() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return market::digest_sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

bool isolated_account_mode() {
  auto v = env::get("ORVANTA_ISOLATED_ACCOUNT");
  if (!v) return false;
  std::string t(keychain_trim(*v));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "1" || t == "yes" || t == "true" || t == "isolated";
}

// In isolated mode the directory is hashed into the account name, so two data directories get
// separate items and neither touches the normal one. An unset directory is hashed as empty text.
SecretKey refresh_token_key() {
  if (!isolated_account_mode()) return {"com.orvanta.account", "refresh-token"};
  const std::string data_dir = env::get("ORVANTA_APP_DATA_DIR").value_or("");
  return {"com.orvanta.account.isolated", "refresh-token:" + market::digest_sha256_hex(data_dir)};
}

// Built on the token's key, so the record follows the token into isolated mode: "refresh-token"
// becomes "refresh-token:refresh-operation".
SecretKey refresh_operation_key() {
  SecretKey key = refresh_token_key();
  key.account += ":refresh-operation";
  return key;
}

Result<std::optional<std::string>> read_refresh_token_now(SecretStore& store) {
  const SecretKey key = refresh_token_key();
  if (auto opened = open_store(store); !opened) return std::unexpected(opened.error());
  auto secret = store.read(key);
  if (!secret) return store_failure("secure_store_read_failed", secret.error());
  // Trimming serves only this blank test; the line below returns the secret as stored.
  if (!*secret || keychain_trim(**secret).empty()) return std::optional<std::string>();
  return *secret;
}

Result<void> write_refresh_token_now(SecretStore& store, std::string_view token) {
  const SecretKey key = refresh_token_key();
  if (auto opened = open_store(store); !opened) return opened;
  auto written = store.write(key, token, kTokenLabel);
  if (!written) return store_failure("secure_store_write_failed", written.error());
  return {};
}

Result<void> delete_refresh_token_now(SecretStore& store) {
  const SecretKey key = refresh_token_key();
  if (auto opened = open_store(store); !opened) return opened;
  auto erased = store.erase(key);
  if (!erased) return store_failure("secure_store_delete_failed", erased.error());
  return {};
}

Result<std::string> refresh_operation_id_now(SecretStore& store, std::string_view fingerprint) {
  const SecretKey key = refresh_operation_key();
  if (auto opened = open_store(store); !opened) return std::unexpected(opened.error());
  auto secret = store.read(key);
  if (!secret) return store_failure("secure_store_read_failed", secret.error());
  if (*secret) {
    // Exceptions are off, so malformed text gives a discarded value that is no object. A damaged
    // record therefore leads to a new id and is overwritten, not reported.
    nlohmann::json record = nlohmann::json::parse(**secret, nullptr, false);
    if (record.is_object()) {
      auto fp = record.find("fingerprint");
      auto id = record.find("operation_id");
      // Both members must be text and the fingerprint must match. A record left by an earlier
      // refresh token fails here and is replaced.
      if (fp != record.end() && fp->is_string() && fp->get<std::string>() == fingerprint && id != record.end() &&
          id->is_string())
        return id->get<std::string>();
    }
  }
  std::string id = random_operation_id();
  if (id.empty()) return account_fail("secure_store_write_failed:secure random generator unavailable");
  const nlohmann::json record = {{"fingerprint", std::string(fingerprint)}, {"operation_id", id}};
  // The id is handed out only once it is stored. If an unrecorded id were used, a repeat after a
  // restart could not find it and would get a different one.
  auto written = store.write(key, record.dump(), kOperationLabel);
  if (!written) return store_failure("secure_store_write_failed", written.error());
  return id;
}

Task<Result<std::optional<std::string>>> read_refresh_token(AppState& state) {
  Result<std::optional<std::string>> out = std::optional<std::string>();
  co_await run_blocking([&] { out = read_refresh_token_now(*state.secret_store); });
  co_return out;
}

// The token is taken by value so that it lives in the coroutine frame. The lambda refers to it
// from another thread while this coroutine is suspended, when a caller's view might already be
// gone.
Task<Result<void>> write_refresh_token(AppState& state, std::string token) {
  Result<void> out;
  co_await run_blocking([&] { out = write_refresh_token_now(*state.secret_store, token); });
  co_return out;
}

Task<Result<void>> delete_refresh_token(AppState& state) {
  Result<void> out;
  co_await run_blocking([&] { out = delete_refresh_token_now(*state.secret_store); });
  co_return out;
}

Task<Result<std::string>> refresh_operation_id(AppState& state, std::string fingerprint) {
  Result<std::string> out = std::string();
  co_await run_blocking([&] { out = refresh_operation_id_now(*state.secret_store, fingerprint); });
  co_return out;
}

std::string refresh_token_fingerprint(std::string_view token) { return market::digest_sha256_hex(token); }

Result<TokenReply> account_token_reply(const nlohmann::json& reply, uint64_t now_secs) {
  if (!reply.is_object()) return account_fail("access_token_missing");
  auto access = reply.find("access_token");
  if (access == reply.end() || !access->is_string()) return account_fail("access_token_missing");
  if (auto mode = reply.find("session_mode"); mode != reply.end() && mode->is_string() && *mode != "normal")
    return account_fail("account_session_mode_invalid");
  uint64_t expires_in = 900;
  // Parsed non-negative integers are unsigned; the signed branch accepts values built in code. A
  // fraction such as 1.5 or a negative such as -5 fails both tests and leaves 900.
  if (auto e = reply.find("access_expires_in"); e != reply.end() && (e->is_number_unsigned() ||
                                                                      (e->is_number_integer() && *e >= 0)))
    expires_in = e->get<uint64_t>();
  std::string account_id;
  if (auto user = reply.find("user"); user != reply.end() && user->is_object()) {
    if (auto id = user->find("id"); id != user->end() && id->is_string()) account_id = id->get<std::string>();
  }
  auto refresh = reply.find("refresh_token");
  if (refresh == reply.end() || !refresh->is_string()) return account_fail("refresh_token_missing");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Saturates instead of wrapping: with `expires_in` at the maximum, `max - expires_in` is 0, any
  // later clock exceeds it and the result is `max`. A wrapped sum would look long expired.
  const uint64_t expires_at = now_secs > max - expires_in ? max : now_secs + expires_in;
  return TokenReply{{access->get<std::string>(), std::move(account_id), expires_at, false}, refresh->get<std::string>()};
}

}  // namespace orv::account
