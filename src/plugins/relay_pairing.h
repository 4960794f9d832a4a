#pragma once
// The relay's settings and the phone pairing id. The pairing id is built from
// a device id that is generated at random once and kept in the user defaults
// under "VoxletUniqueDeviceId"; it is the project id the relay client joins
// and the one the pairing QR code carries. The relay host is the user default
// "relayHost" (empty by default: no relay connection).

#include <string>
#include <string_view>

#include "platform/user_defaults.h"

namespace voxlet {

inline constexpr const char* kUniqueDeviceIdKey = "VoxletUniqueDeviceId";
inline constexpr const char* kRelayHostKey = "relayHost";

// The stored device id; a fresh random one is stored first when there is none.
std::string uniqueDeviceId(UserDefaults& defaults);
// "claude-bridge-" + the device id.
std::string pairingProjectId(UserDefaults& defaults);
// "echoboard://setup?projectId=" + the project id, unchanged.
std::string pairingUrl(std::string_view projectId);
// The relay host setting, empty when unset.
std::string relayHost(const UserDefaults& defaults);

}  // namespace voxlet
