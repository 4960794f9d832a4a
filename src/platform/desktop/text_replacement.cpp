#include "platform/desktop/text_replacement.h"

#include "platform/utf8.h"

namespace voxlet {

Status replaceTextRange(const TextEdits& edits, std::int64_t start, std::int64_t end, const std::string& text) {
  // NOTE: libdbus aborts the whole process on a string that is not UTF-8,
  // and a NUL would end the text short of what the caller counts.
  if (!isValidUtf8(text) || text.find('\0') != std::string::npos)
    return Error("The text is not valid UTF-8 text and was not inserted.");
  if (!text.empty()) {
    if (Status inserted = edits.insert(end, text); !inserted.ok()) return inserted;
  }
  if (end > start) {
    if (Status removed = edits.remove(start, end); !removed.ok()) {
      // The old text stays; the new one comes out again.
      if (!text.empty()) (void)edits.remove(end, end + edits.length(text));
      return removed;
    }
  }
  return Status::success();
}

}  // namespace voxlet
