#include "text/user_clipboard.h"

#include "platform/log.h"

namespace voxlet {

Task<UserClipboard> UserClipboard::take(Pasteboard& pasteboard, ClipboardTurn* turn) {
  UserClipboard user;
  user.turn_ = turn;
  for (int read = 1;; ++read) {
    const std::int64_t before = pasteboard.changeCount();
    user.kept_ = co_await pasteboard.readAll();
    if (pasteboard.changeCount() == before) {
      user.readAt_ = before;
      user.ourText_ = turn && turn->isOurText(before, user.kept_.items);
      break;
    }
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
  if (ourText_) {
    log(LogLevel::INFO, LogCategory::App,
        "Clipboard not restored: it held our own text before the paste, nothing of the user's");
    return PutBack::notKept;
  }
  if (!kept_.items.empty() && settled_) {
    if (pasteboard.writeItems(kept_.items) == PasteboardWrite::took) {
      // Still the user's copy: a watcher that missed it may take it now.
      if (turn_) turn_->gaveBack(pasteboard.changeCount(), kept_.items, readAt_);
      return PutBack::restored;
    }
    log(LogLevel::ERROR, LogCategory::App,
        "The clipboard was not put back: it did not take the write, and our text stays on it");
    return PutBack::failed;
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
  if (turn_) turn_->gaveBack(pasteboard.changeCount(), {});
  return PutBack::emptied;
}

}  // namespace voxlet
