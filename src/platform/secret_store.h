#pragma once
// Secrets (the user's cloud API key). The desktop implementation keeps them in
// the Secret Service (libsecret); FileSecretStore is the fallback when no
// Secret Service runs: a 0600 JSON file in the 0700 ~/.voxlet folder.
// Secret values are never logged. Thread-safe.

#include <filesystem>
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
