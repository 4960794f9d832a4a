#pragma once
// One turn on the clipboard for everything of ours that writes it (a
// dictation, a correction, a transformation), and one rule for what on it
// is the user's.
//
// The turn runs from a writer's first write until its target had the time
// to read what the keys pasted and the user's content is back: a later
// writer waits for it, in order, so none takes an earlier one's text for
// the user's content, nor puts its own text where an earlier target reads.
//
// The rule: a content is the user's unless it is a write of ours. Ours are
// our text (it carries our paste record, or it is a write we noted), and
// the user's content we put back (the user did not copy it now). A copy the
// desktop keeps of one of our writes (GNOME takes one when it ends our
// session) has a change count of its own: it is told by its text, while the
// write is on its turn and a short while after.
//
// Main thread only. Borrows the executor, which must outlive it.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/desktop/pasteboard.h"

namespace voxlet {

class ClipboardTurn {
 public:
  // How long after its turn a desktop's copy of our write is still told by
  // its text: after it, the same words are the user's own copy.
  static constexpr Duration kDesktopCopyTime = 3s;

  explicit ClipboardTurn(MainExecutor& main) : main_(main) {}
  ClipboardTurn(const ClipboardTurn&) = delete;
  ClipboardTurn& operator=(const ClipboardTurn&) = delete;

  // Waits for the turn, in order, `wait` at most; false: it did not come
  // (the turn was not taken).
  Task<bool> take(Duration wait);
  // Hands the turn to the next writer waiting for it, if any.
  void end();
  bool isTaken() const { return taken_; }

  // A write of our text took; `changeCount` is the count right after it.
  void wroteOurText(std::int64_t changeCount, std::string text);
  // The user's content went back on the clipboard at `changeCount`;
  // `copiedAt`: the count it had when it was read (the user's copy).
  void gaveBack(std::int64_t changeCount, const std::vector<PasteboardItem>& items,
                std::optional<std::int64_t> copiedAt = std::nullopt);

  // Whether the content read at `changeCount` is our text.
  bool isOurText(std::int64_t changeCount, const std::vector<PasteboardItem>& items) const;
  // Whether it is something the user copied: neither our text nor their
  // content we put back.
  bool isUserCopy(std::int64_t changeCount, const std::vector<PasteboardItem>& items) const;
  // For the user's content we put back at `changeCount`: the count
  // the user's copy had when a paste read it, when known. The content stays
  // the user's: a watcher that never read that copy (a paste wrote over it
  // first) takes it now.
  std::optional<std::int64_t> putBackCopiedAt(std::int64_t changeCount) const;

 private:
  struct Write {
    std::int64_t changeCount = 0;
    bool ourText = false;  // else: the user's content we put back
    std::vector<std::string> texts;
    std::optional<SteadyTime> turnEnded;  // none while its turn runs
    std::optional<std::int64_t> copiedAt;  // a put-back: the count of the user's copy
  };
  bool matches(const Write& write, std::int64_t changeCount, const std::vector<PasteboardItem>& items) const;
  void note(Write write);

  MainExecutor& main_;
  bool taken_ = false;
  std::deque<Completion<bool>> waiting_;
  std::deque<Write> writes_;  // the latest last
};

}  // namespace voxlet
