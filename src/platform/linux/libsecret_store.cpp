#include "platform/linux/libsecret_store.h"

#include <libsecret/secret.h>

#include "platform/log.h"

namespace voxlet {
namespace {

constexpr const char* kApplicationName = "Voxlet";
constexpr const char* kApplicationId = "voxlet";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.voxlet.Secret", SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error takeError(GError* error, const char* what) {
  Error e(std::string(what) + ": " + (error && error->message ? error->message : "unknown error"));
  if (error) g_error_free(error);
  return e;
}

}  // namespace

std::unique_ptr<LibsecretStore> LibsecretStore::create() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return nullptr;
  }
  g_object_unref(service);
  // A bus without a keyring daemon still hands out a proxy; probe it.
  auto store = std::unique_ptr<LibsecretStore>(new LibsecretStore());
  if (!store->read("__probe__").ok()) return nullptr;
  return store;
}

Result<std::optional<std::string>> LibsecretStore::read(const std::string& key) {
  GError* error = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
  if (error) return takeError(error, "Secret lookup failed");
  if (!value) return std::optional<std::string>();
  std::string result(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(result));
}

Status LibsecretStore::write(const std::string& key, const std::string& value) {
  GError* error = nullptr;
  // The item names the application, so a keyring manager (and its unlock
  // prompt) shows whose secret it is. Lookups match on "key" alone, so items
  // stored before the "application" attribute existed are still found.
  const std::string label = std::string(kApplicationName) + " " + (key == "apiKey" ? "cloud API key" : key);
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                                  "key", key.c_str(), "application", kApplicationId, nullptr))
    return takeError(error, "Secret store failed");
  return Status::success();
}

Status LibsecretStore::remove(const std::string& key) {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
  if (error) return takeError(error, "Secret removal failed");
  return Status::success();
}

std::unique_ptr<SecretStore> makeSecretStore() {
  if (auto store = LibsecretStore::create()) return store;
  log(LogLevel::INFO, LogCategory::Settings, "No Secret Service available; keeping secrets in a private file");
  return std::make_unique<FileSecretStore>();
}

}  // namespace voxlet
