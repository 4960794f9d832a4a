#pragma once
// Secrets (the user's cloud API key). The desktop implementation keeps them in
// the Secret Service (libsecret); FileSecretStore is the fallback when no
// Secret Service runs: a 0600 JSON file in the 0700 ~/.voxlet folder.
// Secret values are never logged. Thread-safe.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/result.h"

namespace voxlet {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>> read(const std::string& key) = 0;
  virtual Status write(const std::string& key, const std::string& value) = 0;
  virtual Status remove(const std::string& key) = 0;
};

class FileSecretStore final : public SecretStore {
 public:
  // Default file: ~/.voxlet/secrets.json.
  FileSecretStore();
  explicit FileSecretStore(std::filesystem::path file);

  Result<std::optional<std::string>> read(const std::string& key) override;
  Status write(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
};

// Makes the real store on first use. Reaching the desktop's Secret Service
// can block until the user answers a keyring dialog, so start-up never
// touches it: the first cloud call that needs the key does.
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

// In memory only (tests, or when nothing else works).
class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(const std::string& key) override;
  Status write(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace voxlet
