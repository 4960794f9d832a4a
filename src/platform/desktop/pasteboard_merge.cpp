#include "platform/desktop/pasteboard_merge.h"

namespace voxlet {

std::vector<std::pair<std::string, std::string>> mergePasteboardItems(const std::vector<PasteboardItem>& items) {
  std::vector<std::pair<std::string, std::string>> merged;
  bool first = true;
  bool havePng = false;
  std::string uriList;
  for (const auto& item : items) {
    for (const auto& [type, value] : item.entries()) {
      if (type == pasteboard_types::png) {
        if (havePng) continue;
        havePng = true;
        merged.emplace_back(type, value);
      } else if (type == pasteboard_types::fileUrls) {
        uriList += value;
        if (!uriList.empty() && uriList.back() != '\n') uriList += "\r\n";
      } else if (first) {
        merged.emplace_back(type, value);
      }
    }
    first = false;
  }
  if (!uriList.empty()) merged.emplace_back(std::string(pasteboard_types::fileUrls), uriList);
  return merged;
}

}  // namespace voxlet
