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

std::string resetPairing(UserDefaults& defaults) {
  const std::string previous = uniqueDeviceId(defaults);
  std::string id;
  do id = Uuid::random().uuidString();
  while (id == previous);
  defaults.set(kUniqueDeviceIdKey, id);
  return pairingProjectId(defaults);
}

std::string maskedPairingId(std::string_view projectId) {
  constexpr std::string_view kPrefix = "claude-bridge-";
  const std::string_view shown = projectId.starts_with(kPrefix) ? kPrefix : std::string_view();
  return std::string(shown) + "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
}

std::string pairingUrl(std::string_view projectId) { return "echoboard://setup?projectId=" + std::string(projectId); }

std::string relayHost(const UserDefaults& defaults) { return defaults.stringForKey(kRelayHostKey).value_or(""); }

}  // namespace voxlet
