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
// The pairing id is a credential: whoever knows it can join this machine's
// relay project. Resetting stores a fresh random device id and returns the
// new pairing id; the relay client must then join with it, which leaves the
// old id with nobody to reach.
std::string resetPairing(UserDefaults& defaults);
// The pairing id as shown until the user asks to see it: the fixed prefix,
// then bullets in place of the secret part.
std::string maskedPairingId(std::string_view projectId);
// "echoboard://setup?projectId=" + the project id, unchanged.
std::string pairingUrl(std::string_view projectId);
// The relay host setting, empty when unset.
std::string relayHost(const UserDefaults& defaults);

}  // namespace voxlet
