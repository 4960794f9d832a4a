#pragma once
// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet) through
// libsecret. makeSecretStore() falls back to the 0600 file when no Secret
// Service answers on the session bus.

#include <memory>

#include "platform/secret_store.h"

namespace voxlet {

class LibsecretStore final : public SecretStore {
 public:
  // Null when no Secret Service is reachable.
  static std::unique_ptr<LibsecretStore> create();

  Result<std::optional<std::string>> read(const std::string& key) override;
  Status write(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;
};

std::unique_ptr<SecretStore> makeSecretStore();

}  // namespace voxlet
