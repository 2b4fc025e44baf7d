#include "platform/libsecret_store.hpp"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <string>
#include <type_traits>

namespace orv {
namespace {

const SecretSchema* generic_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// libsecret, loaded by the first operation that needs it rather than at the
// program's start: a start that never reaches the key-chain (the headless
// service, the window before its first signed-in call) maps neither it nor
// GLib's libraries. Loaded once for the process and never unloaded.
struct Libsecret {
  decltype(&secret_service_get_sync) service_get_sync = nullptr;
  decltype(&secret_password_lookup_binary_sync) lookup_binary_sync = nullptr;
  decltype(&secret_password_store_binary_sync) store_binary_sync = nullptr;
  decltype(&secret_password_clear_sync) clear_sync = nullptr;
  decltype(&secret_value_new) value_new = nullptr;
  decltype(&secret_value_get) value_get = nullptr;
  decltype(&secret_value_unref) value_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  std::string missing;  // why the library is not usable; empty when it is
};

const Libsecret& libsecret() {
  static const Libsecret lib = [] {
    Libsecret l;
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      l.missing = why != nullptr ? why : "libsecret-1.so.0 cannot be loaded";
      return l;
    }
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (fn == nullptr && l.missing.empty()) l.missing = std::string("libsecret-1.so.0 has no ") + name;
    };
    find(l.service_get_sync, "secret_service_get_sync");
    find(l.lookup_binary_sync, "secret_password_lookup_binary_sync");
    find(l.store_binary_sync, "secret_password_store_binary_sync");
    find(l.clear_sync, "secret_password_clear_sync");
    find(l.value_new, "secret_value_new");
    find(l.value_get, "secret_value_get");
    find(l.value_unref, "secret_value_unref");
    find(l.error_free, "g_error_free");
    find(l.object_unref, "g_object_unref");
    return l;
  }();
  return lib;
}

// The library, or the failure `code` says it is not there.
Result<const Libsecret*> loaded(const char* code) {
  const Libsecret& lib = libsecret();
  if (!lib.missing.empty()) return fail(code, "the Secret Service library is not available: " + lib.missing);
  return &lib;
}

// Takes ownership of `error` and returns its message (a generic text when the
// library gave none).
std::string take_message(const Libsecret& lib, GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) lib.error_free(error);
  return text;
}

class LibsecretStore final : public SecretStore {
 public:
  Result<void> open() override {
    auto lib = loaded("secret_store_open_failed");
    if (!lib) return std::unexpected(lib.error());
    GError* error = nullptr;
    SecretService* service = (*lib)->service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr || error != nullptr) {
      if (service != nullptr) (*lib)->object_unref(service);
      return fail("secret_store_open_failed", take_message(**lib, error, "the Secret Service is not available"));
    }
    (*lib)->object_unref(service);
    return {};
  }

  // The secret's bytes as stored, whatever its content type: the text reader
  // of libsecret would answer "no item" for bytes that are not UTF-8.
  Result<std::optional<std::string>> read(const SecretKey& key) override {
    auto lib = loaded("secret_store_read_failed");
    if (!lib) return std::unexpected(lib.error());
    GError* error = nullptr;
    SecretValue* value = (*lib)->lookup_binary_sync(generic_schema(), nullptr, &error, "service",
                                                     key.service.c_str(), "account", key.account.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) (*lib)->value_unref(value);
      return fail("secret_store_read_failed", take_message(**lib, error, "the secret could not be read"));
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = (*lib)->value_get(value, &length);
    std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    (*lib)->value_unref(value);
    if (auto refused = secret_text_refusal(out, "secret_store_read_failed")) return std::unexpected(*refused);
    return std::optional<std::string>(std::move(out));
  }

  // Stores every byte with its length (a NUL byte does not end it), as text.
  Result<void> write(const SecretKey& key, std::string_view secret, std::string_view label) override {
    if (auto refused = secret_text_refusal(secret, "secret_store_write_failed")) return std::unexpected(*refused);
    auto lib = loaded("secret_store_write_failed");
    if (!lib) return std::unexpected(lib.error());
    GError* error = nullptr;
    const std::string name(label);
    SecretValue* value =
        (*lib)->value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean ok = (*lib)->store_binary_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), value, nullptr,
                                            &error, "service", key.service.c_str(), "account", key.account.c_str(),
                                            nullptr);
    (*lib)->value_unref(value);
    if (!ok || error != nullptr)
      return fail("secret_store_write_failed", take_message(**lib, error, "the secret could not be stored"));
    return {};
  }

  Result<bool> erase(const SecretKey& key) override {
    auto lib = loaded("secret_store_delete_failed");
    if (!lib) return std::unexpected(lib.error());
    GError* error = nullptr;
    gboolean removed = (*lib)->clear_sync(generic_schema(), nullptr, &error, "service", key.service.c_str(),
                                          "account", key.account.c_str(), nullptr);
    if (error != nullptr)
      return fail("secret_store_delete_failed", take_message(**lib, error, "the secret could not be deleted"));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
  static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace orv
