#include "platform/libsecret_store.hpp"

#include <libsecret/secret.h>

#include <string>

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

// Takes ownership of `error` and returns its message (a generic text when the
// library gave none).
std::string take_message(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

class LibsecretStore final : public SecretStore {
 public:
  Result<void> open() override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr || error != nullptr) {
      if (service != nullptr) g_object_unref(service);
      return fail("secret_store_open_failed", take_message(error, "the Secret Service is not available"));
    }
    g_object_unref(service);
    return {};
  }

  // The secret's bytes as stored, whatever its content type: the text reader
  // of libsecret would answer "no item" for bytes that are not UTF-8.
  Result<std::optional<std::string>> read(const SecretKey& key) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(generic_schema(), nullptr, &error, "service",
                                                            key.service.c_str(), "account", key.account.c_str(),
                                                            nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return fail("secret_store_read_failed", take_message(error, "the secret could not be read"));
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    if (auto refused = secret_text_refusal(out, "secret_store_read_failed")) return std::unexpected(*refused);
    return std::optional<std::string>(std::move(out));
  }

  // Stores every byte with its length (a NUL byte does not end it), as text.
  Result<void> write(const SecretKey& key, std::string_view secret, std::string_view label) override {
    if (auto refused = secret_text_refusal(secret, "secret_store_write_failed")) return std::unexpected(*refused);
    GError* error = nullptr;
    const std::string name(label);
    SecretValue* value =
        secret_value_new(secret.empty() ? "" : secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean ok = secret_password_store_binary_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), value,
                                                    nullptr, &error, "service", key.service.c_str(), "account",
                                                    key.account.c_str(), nullptr);
    secret_value_unref(value);
    if (!ok || error != nullptr)
      return fail("secret_store_write_failed", take_message(error, "the secret could not be stored"));
    return {};
  }

  Result<bool> erase(const SecretKey& key) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(generic_schema(), nullptr, &error, "service", key.service.c_str(),
                                                  "account", key.account.c_str(), nullptr);
    if (error != nullptr)
      return fail("secret_store_delete_failed", take_message(error, "the secret could not be deleted"));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
  static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace orv
