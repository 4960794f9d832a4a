#pragma once
// The secret store made on first use. Reaching the desktop's Secret Service
// can block until the user answers a keyring dialog, so start-up never
// touches it: the first cloud call that needs the key does. Thread-safe.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/secret_store.h"

namespace voxlet {

// Without a store from the factory, secrets go to the private file.
class LazySecretStore final : public SecretStore {
 public:
  explicit LazySecretStore(std::function<std::unique_ptr<SecretStore>()> make) : make_(std::move(make)) {}

  Result<std::optional<std::string>> read(const std::string& key) override { return store().read(key); }
  Status write(const std::string& key, const std::string& value) override { return store().write(key, value); }
  Status remove(const std::string& key) override { return store().remove(key); }

  bool isCreated() const { return created_.load(); }

 private:
  SecretStore& store() {
    std::call_once(once_, [this] {
      store_ = make_ ? make_() : nullptr;
      if (!store_) store_ = std::make_unique<FileSecretStore>();
      created_ = true;
    });
    return *store_;
  }

  std::function<std::unique_ptr<SecretStore>()> make_;
  std::once_flag once_;
  std::unique_ptr<SecretStore> store_;
  std::atomic<bool> created_{false};
};

}  // namespace voxlet
