#include "platform/desktop/text_replacement.h"

#include "platform/utf8.h"

namespace voxlet {

Status replaceTextRange(const TextEdits& edits, std::int64_t start, std::int64_t end, const std::string& text) {
  // NOTE: libdbus aborts the whole process on a string that is not UTF-8,
  // and a NUL would end the text short of what the caller counts.
  if (!isValidUtf8(text) || text.find('\0') != std::string::npos)
    return Error("The text is not valid UTF-8 text and was not inserted.");
  std::string old;
  if (end > start) {
    auto read = edits.read(start, end);
    if (!read.ok()) return read.error();
    old = std::move(read).value();
    if (Status removed = edits.remove(start, end); !removed.ok()) return removed;
  }
  if (!text.empty()) {
    if (Status inserted = edits.insert(start, text); !inserted.ok()) {
      // The old text comes back: it fitted before, so it fits again.
      if (!old.empty()) (void)edits.insert(start, old);
      return inserted;
    }
  }
  return Status::success();
}

}  // namespace voxlet
