#include "ui/copy_text.h"

#include "core/text_rules.h"
#include "platform/log.h"

namespace voxlet {

bool hasTextToCopy(std::string_view text) { return !trimmingWhitespaceAndNewlines(text).empty(); }

PasteboardWrite copyText(Pasteboard& pasteboard, std::string text) {
  const PasteboardWrite wrote = pasteboard.setString(std::move(text));
  if (wrote != PasteboardWrite::took) log(LogLevel::WARN, LogCategory::App, "Copy failed: the clipboard did not take the text");
  return wrote;
}

}  // namespace voxlet
