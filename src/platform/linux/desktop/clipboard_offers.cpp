#include "platform/linux/desktop/clipboard_offers.h"

#include <algorithm>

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
  ++count_;
  auto reason = std::find_if(reasons_.begin(), reasons_.end(), [&](const Reason& r) { return r.why == why; });
  if (reason == reasons_.end()) {
    if (reasons_.size() == kLeftOutReasonsShown) {
      ++otherReasons_;
      return;
    }
    reason = reasons_.insert(reasons_.end(), Reason{std::string(why), 0, {}});
  }
  ++reason->count;
  if (reason->names.size() < kLeftOutNamesShown) reason->names.emplace_back(mimeType);
}

std::optional<std::string> LeftOutTypes::line() const {
  if (count_ == 0) return std::nullopt;
  if (reasons_.size() == 1 && otherReasons_ == 0)
    return "Clipboard read left out " + countedTypes(count_, reasons_[0].names) + ": " + reasons_[0].why;
  std::string text = "Clipboard read left out " + countedTypes(count_, {});
  for (size_t i = 0; i < reasons_.size(); ++i)
    text += (i == 0 ? ": " : "; ") + countedTypes(reasons_[i].count, reasons_[i].names) + ": " + reasons_[i].why;
  if (otherReasons_ > 0) text += "; " + countedTypes(otherReasons_, {}) + " for other reasons";
  return text;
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
