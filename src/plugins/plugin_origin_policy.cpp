#include "plugins/plugin_origin_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace voxlet {

bool isAllowedPluginOrigin(const std::optional<std::string>& origin) {
  if (!origin) return true;
  std::string lower(*origin);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 2> kExtensionSchemes = {"chrome-extension://", "moz-extension://"};
  return std::any_of(kExtensionSchemes.begin(), kExtensionSchemes.end(), [&](std::string_view scheme) {
    return lower.size() > scheme.size() && lower.starts_with(scheme);
  });
}

}  // namespace voxlet
