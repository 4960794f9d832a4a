#include "text/user_clipboard.h"

#include "platform/log.h"

namespace voxlet {

Task<UserClipboard> UserClipboard::take(Pasteboard& pasteboard) {
  UserClipboard user;
  user.kept_ = co_await pasteboard.readAll();
  co_return user;
}

UserClipboard::PutBack UserClipboard::putBack(Pasteboard& pasteboard) {
  if (pasteboard.changeCount() != ours_) {
    log(LogLevel::INFO, LogCategory::App, "Clipboard not restored: another application wrote to it since the paste");
    return PutBack::overwritten;
  }
  if (!kept_.items.empty()) {
    pasteboard.writeItems(kept_.items);
    return PutBack::restored;
  }
  if (kept_.held) {
    // Clearing would leave the user with nothing where they had something.
    log(LogLevel::WARN, LogCategory::App,
        "The clipboard could not be kept: its owner did not answer or nothing it offered fit the read; "
        "the dictation stays on it");
    return PutBack::notKept;
  }
  pasteboard.clearContents();
  return PutBack::emptied;
}

}  // namespace voxlet
