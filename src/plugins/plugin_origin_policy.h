#pragma once
// Which WebSocket handshakes the plugin server accepts, judged by the Origin
// header. Browsers let any web page open a WebSocket to a local port, so a
// page's origin (http, https, file pages' "null", ...) is refused; local
// programs send no Origin, and browser extensions send their own scheme.
// Pure; thread-safe.

#include <optional>
#include <string>

namespace voxlet {

bool isAllowedPluginOrigin(const std::optional<std::string>& origin);

}  // namespace voxlet
