// The desktop key-chain: small text secrets addressed by a service name and an
// account name, the way a password manager keeps generic passwords.
//
// One interface, two implementations: the system key-chain (the Secret Service
// over D-Bus, libsecret_store.hpp) and an in-memory store for tests. Calls may
// block (the system store waits on D-Bus); callers on the async runtime run
// them on the blocking pool. Secrets never appear in error texts.
//
// A secret is UTF-8 text, kept whole (a NUL byte included): both stores refuse
// to write other bytes and refuse to read them when another program left them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace orv {

// The address of one secret.
struct SecretKey {
  std::string service;
  std::string account;
  bool operator<(const SecretKey& o) const {
    return std::pair(service, account) < std::pair(o.service, o.account);
  }
  bool operator==(const SecretKey&) const = default;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Connects to the key-chain. Fails with code "secret_store_open_failed" and
  // the key-chain library's message (for example: no Secret Service running).
  virtual Result<void> open() = 0;
  // The secret stored under `key`, or nullopt when there is no such item.
  // Fails with "secret_store_read_failed" and the library's message (also for
  // a secret that is not valid UTF-8 text).
  virtual Result<std::optional<std::string>> read(const SecretKey& key) = 0;
  // Creates or replaces the item under `key` with all of `secret`; `label` is
  // what the user sees in a key-chain manager. Fails with
  // "secret_store_write_failed" (also for a secret that is not valid UTF-8).
  virtual Result<void> write(const SecretKey& key, std::string_view secret, std::string_view label) = 0;
  // Deletes the item under `key`; true when one was deleted, false when there
  // was none. Fails with "secret_store_delete_failed".
  virtual Result<bool> erase(const SecretKey& key) = 0;
};

// The failure `code` of a secret that is not valid UTF-8 text, or nothing.
std::optional<Error> secret_text_refusal(std::string_view secret, std::string_view code);

// A key-chain in process memory, for tests. Each operation can be made to
// fail with a message, and a hook runs after every applied write (so a test
// can hold a writer back after its secret landed).
class MemorySecretStore final : public SecretStore {
 public:
  enum class Op { kOpen, kRead, kWrite, kErase };

  Result<void> open() override;
  Result<std::optional<std::string>> read(const SecretKey& key) override;
  Result<void> write(const SecretKey& key, std::string_view secret, std::string_view label) override;
  Result<bool> erase(const SecretKey& key) override;

  // Makes every later call of `op` fail with `message`; nullopt heals it.
  void set_failure(Op op, std::optional<std::string> message);
  // Runs after each applied write, outside the store's lock.
  void set_after_write(std::function<void(const SecretKey&, std::string_view secret)> hook);
  // Direct access for test set-up and checks (no failure injection, any bytes).
  std::optional<std::string> peek(const SecretKey& key) const;
  void put(const SecretKey& key, std::string secret);
  std::size_t size() const;

 private:
  std::optional<std::string> failure_of(Op op) const;
  mutable std::mutex mutex_;
  std::map<SecretKey, std::string> items_;
  std::map<Op, std::string> failures_;
  std::function<void(const SecretKey&, std::string_view)> after_write_;
};

}  // namespace orv
