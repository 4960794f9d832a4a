#pragma once
// The user's clipboard kept across a paste that needs our text on it: what
// the clipboard held is read whole (every type its owner offers, within one
// read's budget) before our text goes on it, and put back after the paste
// unless another application wrote since.
//
// Main thread only, as the pasteboard; the read itself runs off it.

#include <cstdint>

#include "platform/async/task.h"
#include "platform/desktop/pasteboard.h"
#include "text/clipboard_turn.h"

namespace voxlet {

class UserClipboard {
 public:
  enum class PutBack {
    restored,     // what the user had is there again
    emptied,      // the clipboard was empty before, and is again
    notKept,      // nothing could be read: our text stays rather than nothing
    overwritten,  // another application wrote since ours: theirs stays
    failed,       // the clipboard did not take the put-back: our text stays
  };

  // How often a read is tried again when the clipboard changed under it.
  static constexpr int kReads = 3;

  // Reads what the clipboard holds now. A copy the user makes while it is
  // read makes the read start over: what comes back is never older than the
  // user's last copy before it ended (or, after kReads, is not put back).
  // With `turn`, our own text there is not the user's (see heldOurText),
  // and a put-back is noted there as ours.
  static Task<UserClipboard> take(Pasteboard& pasteboard, ClipboardTurn* turn = nullptr);

  // Call right after writing our text: a later change is someone else's.
  void ourWriteIs(std::int64_t changeCount) { ours_ = changeCount; }
  // The clipboard held our own text, not the user's: nothing is put back.
  bool heldOurText() const { return ourText_; }
  // Whether the clipboard still holds what we wrote last.
  bool oursIsOn(const Pasteboard& pasteboard) const { return pasteboard.changeCount() == ours_; }
  // Whether a write of ours went over it at all (a write that did not take
  // leaves the user's content where it was, with nothing to put back).
  bool wroteOver() const { return ours_ != -1; }

  // Puts the user's content back (see PutBack); says why in the log when
  // it cannot.
  PutBack putBack(Pasteboard& pasteboard);

  const PasteboardSnapshot& kept() const { return kept_; }

 private:
  PasteboardSnapshot kept_;
  std::int64_t ours_ = -1;
  std::int64_t readAt_ = -1;  // the count the kept content had
  bool settled_ = true;  // false: the clipboard kept changing while it was read
  bool ourText_ = false;
  ClipboardTurn* turn_ = nullptr;
};

}  // namespace voxlet
