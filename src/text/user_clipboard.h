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

namespace voxlet {

class UserClipboard {
 public:
  enum class PutBack {
    restored,     // what the user had is there again
    emptied,      // the clipboard was empty before, and is again
    notKept,      // nothing could be read: our text stays rather than nothing
    overwritten,  // another application wrote since ours: theirs stays
  };

  // Reads what the clipboard holds now.
  static Task<UserClipboard> take(Pasteboard& pasteboard);

  // Call right after writing our text: a later change is someone else's.
  void ourWriteIs(std::int64_t changeCount) { ours_ = changeCount; }

  // Puts the user's content back (see PutBack); says why in the log when
  // it cannot.
  PutBack putBack(Pasteboard& pasteboard);

  const PasteboardSnapshot& kept() const { return kept_; }

 private:
  PasteboardSnapshot kept_;
  std::int64_t ours_ = -1;
};

}  // namespace voxlet
