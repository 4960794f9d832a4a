#pragma once
// ClipboardMonitor: watches the pasteboard while a recording runs and reports
// each new copy as one ContextItemKind — the copied files, else the copied
// picture (saved as a private PNG copy), else the copied text. It polls the
// change count every 0.25 s and ignores the changes the system makes itself
// when it pastes (they carry the paste-metadata type) and, given the
// clipboard's turn, every other write of ours: our text, and the user's
// content a paste puts back (the user did not copy it now).
//
// Threading: main thread only. A change is read with Pasteboard::readItems(),
// off the main thread where the road allows; onClipboardChanged is called on
// the main thread once the read is back, unless the monitor was stopped
// meanwhile. Polls wait while a read runs. Borrows the executor, pasteboard
// and codec, which must outlive it; the timer dies with the monitor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  ClipboardMonitor(MainExecutor& executor, Pasteboard& pasteboard, const ImageCodec& codec);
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

  std::function<void(const ContextItemKind&)> onClipboardChanged;

 private:
  Task<void> readChange(std::weak_ptr<ClipboardMonitor*> alive, std::uint64_t run, std::int64_t count);
  void reportItems(const std::vector<PasteboardItem>& items);
  void report(const ContextItemKind& kind);
  void saveImage(const std::string& data);

  MainExecutor& executor_;
  Pasteboard& pasteboard_;
  const ImageCodec& codec_;
  const ClipboardTurn* turn_ = nullptr;
  std::int64_t lastChangeCount_ = 0;
  bool reading_ = false;
  std::uint64_t run_ = 0;  // grows with every start and stop: a late read is of an earlier run
  std::shared_ptr<ClipboardMonitor*> alive_ = std::make_shared<ClipboardMonitor*>(this);
  RepeatingTimer timer_;
};

// Lower-cased extension of a path without the dot ("Photo.JPG" → "jpg").
std::string lowercasedExtension(const std::filesystem::path& path);

}  // namespace voxlet
