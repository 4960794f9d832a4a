#include "platform/linux/desktop/clipboard_offers.h"

#include "platform/log.h"
#include "platform/log_level.h"

namespace voxlet {

void OfferedTypes::add(std::string name) {
  ++total;
  if (kept.size() < kMaxClipboardTypes) kept.push_back(std::move(name));
  else if (leftOutNames.size() < kLeftOutNamesShown) leftOutNames.push_back(std::move(name));
}

std::optional<std::string> OfferedTypes::leftOutLine() const {
  if (leftOut() == 0) return std::nullopt;
  return "The clipboard's owner offers " + std::to_string(total) + " types: only the first " +
         std::to_string(kept.size()) + " are read; left out: " + countedTypes(leftOut(), leftOutNames);
}

void LeftOutTypes::add(std::string_view mimeType, std::string_view why) {
  if (count_++ == 0) why_ = why;
  if (names_.size() < kLeftOutNamesShown) names_.emplace_back(mimeType);
}

std::optional<std::string> LeftOutTypes::line() const {
  if (count_ == 0) return std::nullopt;
  return "Clipboard read left out " + countedTypes(count_, names_) + ": " + why_;
}

void LeftOutTypes::log() const {
  if (auto text = line()) voxlet::log(LogLevel::WARN, LogCategory::App, *text);
}

std::string countedTypes(size_t count, const std::vector<std::string>& names) {
  std::string text = std::to_string(count) + (count == 1 ? " type" : " types");
  if (names.empty()) return text;
  text += " (";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += "\"" + peerText(names[i]) + "\"";
  }
  if (count > names.size()) text += " and " + std::to_string(count - names.size()) + " more";
  return text + ")";
}

}  // namespace voxlet
