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

  Result<std::optional<std::string>> read(const SecretKey& key) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(generic_schema(), nullptr, &error, "service", key.service.c_str(),
                                                "account", key.account.c_str(), nullptr);
    if (error != nullptr) {
      if (secret != nullptr) secret_password_free(secret);
      return fail("secret_store_read_failed", take_message(error, "the secret could not be read"));
    }
    if (secret == nullptr) return std::optional<std::string>();
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  Result<void> write(const SecretKey& key, std::string_view secret, std::string_view label) override {
    GError* error = nullptr;
    const std::string text(secret);
    const std::string name(label);
    gboolean ok = secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, name.c_str(), text.c_str(),
                                             nullptr, &error, "service", key.service.c_str(), "account",
                                             key.account.c_str(), nullptr);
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
