// The refresh token of the signed-in user in the desktop key-chain, the
// record of the refresh operation in progress beside it, and the reader of
// the account service's token replies (sign-in, registration and refresh
// answer with the same members).
//
// Key-chain items: service "com.orvanta.account" (".isolated" appended in
// isolated mode), account "refresh-token" (isolated: "refresh-token:" and the
// SHA-256 hex of ORVANTA_APP_DATA_DIR), and the same account followed by
// ":refresh-operation" for the operation record. Both settings are read anew
// at every open. The store calls block; the Task forms run them on the
// blocking pool. Error texts carry a "secure_store_..._failed:" prefix and
// the key-chain library's message; never the secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/account/account_session.hpp"
#include "platform/async_runtime.hpp"
#include "platform/secret_store.hpp"

namespace orv::account {

// True when ORVANTA_ISOLATED_ACCOUNT, trimmed and lower-cased, is "1", "yes",
// "true" or "isolated".
bool isolated_account_mode();
// The key-chain addresses of the refresh token and of its operation record,
// from the current settings.
SecretKey refresh_token_key();
SecretKey refresh_operation_key();

// The stored refresh token; none when there is no item or it is blank (a
// stored token is returned untrimmed). Errors: "secure_store_open_failed:…",
// "secure_store_read_failed:…".
Result<std::optional<std::string>> read_refresh_token_now(SecretStore& store);
// Creates or replaces the item. Errors: open, "secure_store_write_failed:…".
Result<void> write_refresh_token_now(SecretStore& store, std::string_view token);
// Deletes the item; a missing item is success. Errors: open,
// "secure_store_delete_failed:…".
Result<void> delete_refresh_token_now(SecretStore& store);
// The operation id of a refresh with the refresh token of `fingerprint`: the
// recorded one when the record names this fingerprint, else a new random id
// (64 hex characters) that is recorded first. Errors: open, read, write.
Result<std::string> refresh_operation_id_now(SecretStore& store, std::string_view fingerprint);

// The same on the state's key-chain, run on the blocking pool.
Task<Result<std::optional<std::string>>> read_refresh_token(AppState& state);
Task<Result<void>> write_refresh_token(AppState& state, std::string token);
Task<Result<void>> delete_refresh_token(AppState& state);
Task<Result<std::string>> refresh_operation_id(AppState& state, std::string fingerprint);

// SHA-256 hex (64 lower-case characters) of the token's bytes.
std::string refresh_token_fingerprint(std::string_view token);

// A session and the refresh token read from a token reply.
struct TokenReply {
  NewAccountSession session;
  std::string refresh_token;
};

// Reads a token reply at wall time `now_secs`. Errors, checked in this order:
// "access_token_missing" (not an object, or no text "access_token"),
// "account_session_mode_invalid" ("session_mode" a text other than "normal"),
// "refresh_token_missing". "access_expires_in" other than a non-negative
// integer counts as 900; the account id is the text at "/user/id", else "".
Result<TokenReply> account_token_reply(const nlohmann::json& reply, uint64_t now_secs);

}  // namespace orv::account
