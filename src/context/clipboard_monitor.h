#pragma once
// ClipboardMonitor: watches the pasteboard while a recording runs and reports
// each new copy as one ContextItemKind — the copied files, else the copied
// picture (saved as a private PNG copy), else the copied text. It polls the
// change count every 0.25 s and ignores the changes the system makes itself
// when it pastes (they carry the paste-metadata type) and, given the
// clipboard's turn, every other write of ours: our text, and the user's
// content a paste puts back (the user did not copy it now).
//
// Copied text is cleaned where it comes in: NULs (some X clients end their
// text with one) are dropped and bytes that are not UTF-8 become U+FFFD, so
// a copy never cuts the text it is pasted with.
//
// Threading: main thread only. A change is read with Pasteboard::readItems(),
// off the main thread where the road allows; what was read is turned into
// reports (the image saved, the text cleaned) on the worker, so nothing on
// the main thread grows with what was copied; onClipboardChanged is called on
// the main thread once that is done, unless the monitor was stopped
// meanwhile. Polls wait while a read runs. Borrows the executors, pasteboard
// and codec, which must outlive it; the timer dies with the monitor.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context_item.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/async/timer.h"
#include "platform/desktop/pasteboard.h"
#include "platform/image_codec.h"
#include "text/clipboard_turn.h"

namespace voxlet {

class ClipboardMonitor {
 public:
  static constexpr Duration kPollInterval = std::chrono::milliseconds(250);
  // Image data up to this many bytes is not taken for a picture.
  static constexpr size_t kMinimumImageBytes = 100;

  // `worker`: where a change is turned into reports; null: on the main thread.
  ClipboardMonitor(MainExecutor& executor, Pasteboard& pasteboard, const ImageCodec& codec, Executor* worker = nullptr);
  ClipboardMonitor(const ClipboardMonitor&) = delete;
  ClipboardMonitor& operator=(const ClipboardMonitor&) = delete;

  // Remembers the current change count (what is there now is never
  // reported) and starts polling.
  void start();
  void stop();
  bool isRunning() const { return timer_.isRunning(); }

  // One poll; the timer calls it.
  void checkForChanges();

  std::int64_t lastChangeCount() const { return lastChangeCount_; }

  // Tells our writes from the user's copies; null: only by the paste record.
  // Borrowed: must outlive the monitor's use of it.
  void setClipboardTurn(const ClipboardTurn* turn) { turn_ = turn; }

  // "png", "jpg", "jpeg", "gif", "webp", "heic", "tiff" (lower-case extension).
  static bool isImageFileExtension(std::string_view lowercasedExtension);

  // What one change reports, in order (files, else a picture saved as a
  // scratch copy, else the cleaned text). Callable on any thread.
  static std::vector<ContextItemKind> reportsOf(const std::vector<PasteboardItem>& items, const ImageCodec& codec);

  std::function<void(const ContextItemKind&)> onClipboardChanged;

 private:
  Task<void> readChange(std::weak_ptr<ClipboardMonitor*> alive, std::uint64_t run, std::int64_t count);
  void report(const ContextItemKind& kind);
  // Whether the content read at `count` is a copy the user made that this
  // run has not reported yet.
  bool isNewUserCopy(std::int64_t count, const std::vector<PasteboardItem>& items) const;
  void judged(std::int64_t count);

  MainExecutor& executor_;
  Pasteboard& pasteboard_;
  const ImageCodec& codec_;
  Executor* worker_ = nullptr;
  const ClipboardTurn* turn_ = nullptr;
  std::int64_t lastChangeCount_ = 0;
  std::int64_t startCount_ = 0;  // the count when this run started
  // The counts of this run whose content was read and told (the latest last).
  std::deque<std::int64_t> judged_;
  bool reading_ = false;
  std::uint64_t run_ = 0;  // grows with every start and stop: a late read is of an earlier run
  std::shared_ptr<ClipboardMonitor*> alive_ = std::make_shared<ClipboardMonitor*>(this);
  RepeatingTimer timer_;
};

// Lower-cased extension of a path without the dot ("Photo.JPG" → "jpg").
std::string lowercasedExtension(const std::filesystem::path& path);

}  // namespace voxlet
