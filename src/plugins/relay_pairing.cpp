#include "plugins/relay_pairing.h"

#include "platform/uuid.h"

namespace voxlet {

std::string uniqueDeviceId(UserDefaults& defaults) {
  if (auto stored = defaults.stringForKey(kUniqueDeviceIdKey); stored && !stored->empty()) return *stored;
  // NOTE: never a shared fallback id: anyone could pair with a well-known one.
  std::string id = Uuid::random().uuidString();
  defaults.set(kUniqueDeviceIdKey, id);
  return id;
}

std::string pairingProjectId(UserDefaults& defaults) { return "claude-bridge-" + uniqueDeviceId(defaults); }

std::string pairingUrl(std::string_view projectId) { return "echoboard://setup?projectId=" + std::string(projectId); }

std::string relayHost(const UserDefaults& defaults) { return defaults.stringForKey(kRelayHostKey).value_or(""); }

}  // namespace voxlet
