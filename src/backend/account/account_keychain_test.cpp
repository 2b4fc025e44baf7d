/*
 * Tests the key-chain functions against an in-memory store and the token reply reader against a
 * table of JSON texts. The environment is overridden in each test that builds a key, because the
 * key functions read it at every call and the developer's own settings would otherwise leak in.
 * Store failures are injected per operation, and damaged items are planted with `put`, so the
 * error codes and the recovery paths can be checked without a real key-chain. The `_now` forms are
 * called directly, so no coroutine runtime is needed.
 */
#include "backend/account/account_keychain.hpp"

#include <gtest/gtest.h>

#include "platform/environment.hpp"

namespace orv::account {
namespace {

TEST(AccountKeychainTest, IsolatedModeAndItsAccountNames) {
  // Covers trimming and case folding (" TRUE ", "Isolated"), a word that is not accepted ("on"),
  // and the difference between empty and unset, both of which mean off.
  struct Case {
    std::optional<std::string> isolated;
    bool on;
  } cases[] = {{" TRUE ", true}, {"1", true}, {"yes", true}, {"Isolated", true},
               {"on", false},    {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isolated.value_or("<unset>"));
    env::ScopedOverride env({{"ORVANTA_ISOLATED_ACCOUNT", c.isolated}, {"ORVANTA_APP_DATA_DIR", "/data/a"}});
    EXPECT_EQ(isolated_account_mode(), c.on);
    const SecretKey key = refresh_token_key();
    EXPECT_EQ(key.service, c.on ? "com.orvanta.account.isolated" : "com.orvanta.account");
    // The fingerprint function is the same SHA-256 hex as the one in the key, so it supplies the
    // expected suffix. In normal mode the data directory, though set, must not show up in the
    // name.
    EXPECT_EQ(key.account, c.on ? "refresh-token:" + refresh_token_fingerprint("/data/a") : "refresh-token");
    EXPECT_EQ(refresh_operation_key().account, key.account + ":refresh-operation");
  }
  // Only the directory differs between the two scopes. Equal names would let two isolated
  // installations overwrite each other's token.
  std::string a, b;
  {
    env::ScopedOverride env({{"ORVANTA_ISOLATED_ACCOUNT", "1"}, {"ORVANTA_APP_DATA_DIR", "/data/a"}});
    a = refresh_token_key().account;
  }
  {
    env::ScopedOverride env({{"ORVANTA_ISOLATED_ACCOUNT", "1"}, {"ORVANTA_APP_DATA_DIR", "/data/b"}});
    b = refresh_token_key().account;
  }
  EXPECT_NE(a, b);
}

TEST(AccountKeychainTest, ReadWriteDelete) {
  env::ScopedOverride env({{"ORVANTA_ISOLATED_ACCOUNT", std::nullopt}});
  MemorySecretStore store;
  EXPECT_EQ(read_refresh_token_now(store).value(), std::nullopt);
  EXPECT_TRUE(delete_refresh_token_now(store));  // a missing item is not an error
  // Planted directly, since this is about what a reader makes of a blank item that already exists:
  // it counts as no token, not as an error.
  store.put(refresh_token_key(), "   ");
  EXPECT_EQ(read_refresh_token_now(store).value(), std::nullopt);
  // The surrounding blanks must come back unchanged, which shows that the trimming in the reader
  // does not alter the token.
  ASSERT_TRUE(write_refresh_token_now(store, " abc "));
  EXPECT_EQ(read_refresh_token_now(store).value(), " abc ");
  ASSERT_TRUE(delete_refresh_token_now(store));
  EXPECT_EQ(store.size(), 0u);

  struct Case {
    MemorySecretStore::Op op;
    const char* code;
  } failures[] = {{MemorySecretStore::Op::kOpen, "secure_store_open_failed:boom"},
                  {MemorySecretStore::Op::kRead, "secure_store_read_failed:boom"},
                  {MemorySecretStore::Op::kWrite, "secure_store_write_failed:boom"},
                  {MemorySecretStore::Op::kErase, "secure_store_delete_failed:boom"}};
  for (const auto& c : failures) {
    // A fresh store for each case, so that one injected failure cannot reach the next.
    MemorySecretStore failing;
    failing.set_failure(c.op, "boom");
    std::string got;
    // The open failure is checked through a read, though write and delete open the store in the
    // same way.
    if (c.op == MemorySecretStore::Op::kOpen || c.op == MemorySecretStore::Op::kRead)
      got = read_refresh_token_now(failing).error().code;
    else if (c.op == MemorySecretStore::Op::kWrite)
      got = write_refresh_token_now(failing, "t").error().code;
    else
      got = delete_refresh_token_now(failing).error().code;
    EXPECT_EQ(got, c.code);
  }
}

// A refresh token is kept whole, a NUL byte included; bytes that are not text
// are refused on the way in, and on the way out when another program left them.
TEST(AccountKeychainTest, SecretsAreWholeUtf8Text) {
  env::ScopedOverride env({{"ORVANTA_ISOLATED_ACCOUNT", std::nullopt}});
  constexpr const char* kNotText = "secure_store_read_failed:the secret is not valid UTF-8 text";
  auto code_of = [](const auto& result) { return result ? std::string("<no failure>") : result.error().code; };
  MemorySecretStore store;
  // The length is given because construction from a plain C string would stop at the NUL. The 8
  // bytes are "rt-", the NUL and "tail".
  const std::string with_nul("rt-\0tail", 8);
  ASSERT_TRUE(write_refresh_token_now(store, with_nul));
  EXPECT_EQ(read_refresh_token_now(store).value(), with_nul);
  EXPECT_EQ(code_of(write_refresh_token_now(store, "rt-\xff")),
            "secure_store_write_failed:the secret is not valid UTF-8 text");
  // The refused write must leave the earlier token in place, not erase or truncate it.
  EXPECT_EQ(store.peek(refresh_token_key()), with_nul);
  struct Case {
    // "\xc3" opens a two-byte sequence that never ends, and "\xed\xa0\x80" has the right shape but
    // encodes a surrogate, which UTF-8 forbids. The operation record holds a stray 0xff after a
    // matching fingerprint; it must give a read error, unlike text that is valid but not JSON,
    // which is quietly replaced.
    SecretKey key;
    std::string bytes;
  } cases[] = {{refresh_token_key(), "rt-\xc3"}, {refresh_token_key(), "\xed\xa0\x80"},
               {refresh_operation_key(), R"({"fingerprint":")" + refresh_token_fingerprint("rt") + "\",\xff}"}};
  for (const Case& c : cases) {
    MemorySecretStore left;
    left.put(c.key, c.bytes);
    const std::string got = c.key == refresh_token_key()
                                ? code_of(read_refresh_token_now(left))
                                : code_of(refresh_operation_id_now(left, refresh_token_fingerprint("rt")));
    EXPECT_EQ(got, kNotText) << c.bytes;
  }
}

TEST(AccountKeychainTest, OperationIdIsReusedForTheSameRefreshTokenOnly) {
  env::ScopedOverride env({{"ORVANTA_ISOLATED_ACCOUNT", std::nullopt}});
  MemorySecretStore store;
  const std::string fp1 = refresh_token_fingerprint("rt-1");
  auto first = refresh_operation_id_now(store, fp1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  // The second call finds the record of the first and returns its id; a new id here would make a
  // repeated refresh look like another operation.
  EXPECT_EQ(refresh_operation_id_now(store, fp1).value(), *first);
  auto record = nlohmann::json::parse(*store.peek(refresh_operation_key()));
  EXPECT_EQ(record, (nlohmann::json{{"fingerprint", fp1}, {"operation_id", *first}}));

  // A different fingerprint replaces the record, so from here on the first id is no longer stored
  // anywhere.
  auto second = refresh_operation_id_now(store, refresh_token_fingerprint("rt-2"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // An unreadable record must lead to a new id, not to an error that would block refreshing for
  // good.
  store.put(refresh_operation_key(), "not json");
  EXPECT_NE(refresh_operation_id_now(store, fp1).value(), *first);

  // "rt-3" has no record, so a new id has to be written. When that fails the caller gets the error
  // and never sees the unrecorded id.
  store.set_failure(MemorySecretStore::Op::kWrite, "full");
  EXPECT_EQ(refresh_operation_id_now(store, refresh_token_fingerprint("rt-3")).error().code,
            "secure_store_write_failed:full");
}

TEST(AccountKeychainTest, TokenReplyTable) {
  // A fixed clock makes the expiry exact: the default gives `now + 900`, and an
  // `access_expires_in` of 60 gives `now + 60`.
  constexpr uint64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    const char* reply;
    // An accepted row leaves this empty and is judged by the two members below; for a refused row
    // only the code is compared. The row without a refresh token but with mode "x" pins the order
    // of the checks.
    std::string code;  // empty: accepted
    uint64_t expires_at = 0;
    std::string account;
  } cases[] = {
      {"minimal", R"({"access_token":"a","refresh_token":"r"})", "", now + 900, ""},
      {"full", R"({"access_token":"a","refresh_token":"r","access_expires_in":60,"user":{"id":"u7"}})", "", now + 60,
       "u7"},
      {"negative expiry", R"({"access_token":"a","refresh_token":"r","access_expires_in":-5})", "", now + 900, ""},
      {"fractional expiry", R"({"access_token":"a","refresh_token":"r","access_expires_in":1.5})", "", now + 900, ""},
      {"null mode", R"({"access_token":"a","refresh_token":"r","session_mode":null})", "", now + 900, ""},
      {"numeric user id", R"({"access_token":"a","refresh_token":"r","user":{"id":7}})", "", now + 900, ""},
      {"saturating", R"({"access_token":"a","refresh_token":"r","access_expires_in":18446744073709551615})", "",
       UINT64_MAX, ""},
      {"not an object", "[1]", "access_token_missing"},
      {"no access token", R"({"refresh_token":"r"})", "access_token_missing"},
      {"recovery mode", R"({"access_token":"a","refresh_token":"r","session_mode":"device_recovery"})",
       "account_session_mode_invalid"},
      {"mode checked before refresh token", R"({"access_token":"a","session_mode":"x"})",
       "account_session_mode_invalid"},
      {"no refresh token", R"({"access_token":"a","refresh_token":5})", "refresh_token_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = account_token_reply(nlohmann::json::parse(c.reply), now);
    if (!c.code.empty()) {
      // ASSERT, not EXPECT, because reading `error()` of a successful result would be undefined.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(r->session.access_token, "a");
    EXPECT_EQ(r->refresh_token, "r");
    EXPECT_EQ(r->session.access_expires_at, c.expires_at);
    EXPECT_EQ(r->session.account_id, c.account);
    EXPECT_FALSE(r->session.device_recovery_required);
  }
}

}  // namespace
}  // namespace orv::account
