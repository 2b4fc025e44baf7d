/*
 * Keeps secrets in an ordered map in memory, with injected failures and a write hook beside it,
 * all guarded by one mutex. The interface calls first ask for an injected failure and only then
 * touch the map, so a failing call changes nothing. Set-up calls skip both that step and the text
 * check.
 */
#include "platform/secret_store.hpp"

#include "platform/utf8.hpp"

namespace orv {

std::optional<Error> secret_text_refusal(std::string_view secret, std::string_view code) {
  if (is_valid_utf8(secret)) return std::nullopt;
  return Error{std::string(code), "the secret is not valid UTF-8 text"};
}

// Takes the non-recursive mutex itself, so callers must ask before locking; calling it with the
// lock held would deadlock.
std::optional<std::string> MemorySecretStore::failure_of(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<void> MemorySecretStore::open() {
  if (auto f = failure_of(Op::kOpen)) return fail("secret_store_open_failed", *f);
  return {};
}

Result<std::optional<std::string>> MemorySecretStore::read(const SecretKey& key) {
  if (auto f = failure_of(Op::kRead)) return fail("secret_store_read_failed", *f);
  std::lock_guard lock(mutex_);
  auto it = items_.find(key);
  // A missing item is a success holding an empty optional, distinct from an error.
  if (it == items_.end()) return std::optional<std::string>();
  // put() accepts any bytes: after put(key, "\xff"), peek() returns that byte while this fails.
  if (auto refused = secret_text_refusal(it->second, "secret_store_read_failed")) return std::unexpected(*refused);
  return std::optional<std::string>(it->second);
}

Result<void> MemorySecretStore::write(const SecretKey& key, std::string_view secret, std::string_view) {
  if (auto f = failure_of(Op::kWrite)) return fail("secret_store_write_failed", *f);
  if (auto refused = secret_text_refusal(secret, "secret_store_write_failed")) return std::unexpected(*refused);
  std::function<void(const SecretKey&, std::string_view)> hook;
  {
    std::lock_guard lock(mutex_);
    items_[key] = std::string(secret);
    // Copied under the lock and called after its release, so the hook can block or call back into
    // the store.
    hook = after_write_;
  }
  if (hook) hook(key, secret);
  return {};
}

Result<bool> MemorySecretStore::erase(const SecretKey& key) {
  if (auto f = failure_of(Op::kErase)) return fail("secret_store_delete_failed", *f);
  std::lock_guard lock(mutex_);
  return items_.erase(key) > 0;
}

void MemorySecretStore::set_failure(Op op, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  // An engaged but empty message still injects a failure.
  if (message)
    failures_[op] = *message;
  else
    failures_.erase(op);
}

void MemorySecretStore::set_after_write(std::function<void(const SecretKey&, std::string_view)> hook) {
  std::lock_guard lock(mutex_);
  after_write_ = std::move(hook);
}

std::optional<std::string> MemorySecretStore::peek(const SecretKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemorySecretStore::put(const SecretKey& key, std::string secret) {
  std::lock_guard lock(mutex_);
  items_[key] = std::move(secret);
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace orv
