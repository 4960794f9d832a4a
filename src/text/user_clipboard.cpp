#include "text/user_clipboard.h"

#include "platform/log.h"

namespace voxlet {

Task<UserClipboard> UserClipboard::take(Pasteboard& pasteboard) {
  UserClipboard user;
  for (int read = 1;; ++read) {
    const std::int64_t before = pasteboard.changeCount();
    user.kept_ = co_await pasteboard.readAll();
    if (pasteboard.changeCount() == before) break;
    if (read == kReads) {
      log(LogLevel::WARN, LogCategory::App, "The clipboard kept changing while it was read; it will not be put back");
      user.settled_ = false;
      break;
    }
  }
  co_return user;
}

UserClipboard::PutBack UserClipboard::putBack(Pasteboard& pasteboard) {
  if (pasteboard.changeCount() != ours_) {
    log(LogLevel::INFO, LogCategory::App, "Clipboard not restored: another application wrote to it since the paste");
    return PutBack::overwritten;
  }
  if (!kept_.items.empty() && settled_) {
    if (pasteboard.writeItems(kept_.items) != PasteboardWrite::took)
      log(LogLevel::ERROR, LogCategory::App, "The user's clipboard could not be put back: the write did not take");
    return PutBack::restored;
  }
  if (kept_.held || !settled_) {
    // Clearing would leave the user with nothing where they had something.
    if (settled_)
      log(LogLevel::WARN, LogCategory::App,
          "The clipboard could not be kept: its owner did not answer or nothing it offered fit the read; "
          "the dictation stays on it");
    return PutBack::notKept;
  }
  pasteboard.clearContents();
  return PutBack::emptied;
}

}  // namespace voxlet
