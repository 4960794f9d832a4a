#include "platform/desktop/pasteboard_merge.h"

#include <optional>

namespace voxlet {

std::vector<std::pair<std::string, PasteboardBytes>> mergePasteboardItems(const std::vector<PasteboardItem>& items) {
  std::vector<std::pair<std::string, PasteboardBytes>> merged;
  bool first = true;
  bool havePng = false;
  std::optional<std::string> uriList;
  for (const auto& item : items) {
    for (const auto& [type, value] : item.entries()) {
      if (type == pasteboard_types::png) {
        if (havePng) continue;
        havePng = true;
        merged.emplace_back(type, value);  // shared, not copied
      } else if (type == pasteboard_types::fileUrls) {
        // A line break goes only between two lists, where the first did not
        // end its last line: each list keeps its bytes, a lone one whole.
        if (!uriList) {
          uriList = value.str();
          continue;
        }
        if (!uriList->empty() && uriList->back() != '\n' && !value.empty()) *uriList += "\r\n";
        *uriList += value.str();
      } else if (first) {
        merged.emplace_back(type, value);
      }
    }
    first = false;
  }
  if (uriList) merged.emplace_back(std::string(pasteboard_types::fileUrls), std::move(*uriList));
  return merged;
}

}  // namespace voxlet
