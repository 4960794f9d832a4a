#pragma once
// Pasteboard on the Qt clipboard (X11 CLIPBOARD selection). Create and call
// it on the GUI thread of a QGuiApplication (the app's QtMainExecutor thread);
// Qt's clipboard works nowhere else. See platform/desktop/pasteboard.h for the
// one-item limit of X11 and how several items are merged.
//
// Writes and the change count go through Qt. On X11, another application's
// content is read by an X11SelectionReader (its own connection and thread,
// one budget of bytes and time per read), never by Qt, whose reads hold the
// GUI thread for as long as the owner takes: readItems() awaits the reader;
// items(), which must answer at once, waits for it at most kItemsWait and
// answers nothing past it. While Qt owns the clipboard, both answer from what
// was written. On other Qt platforms reads go through Qt.
//
// Every type is written as its bytes, under its name as an X11 target, so
// what readAll() took goes back as it was offered. The one exception is
// Qt's: it serves UTF8_STRING, STRING and TEXT from one text, so an owner's
// STRING or TEXT offered beside UTF-8 text goes back as that text's Latin-1
// form (the same bytes unless the owner wrote something else there); a
// STRING or TEXT alone comes back as it was, with UTF8_STRING beside it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/pasteboard.h"

class QObject;

namespace voxlet {

class X11SelectionReader;

class QtPasteboard final : public Pasteboard {
 public:
  // Well under a frame: a synchronous read never stalls the window visibly.
  static constexpr std::chrono::milliseconds kItemsWait{8};

  QtPasteboard();
  ~QtPasteboard() override;

  std::int64_t changeCount() const override { return changeCount_; }
  std::vector<PasteboardItem> items() const override;
  Task<std::vector<PasteboardItem>> readItems(std::vector<std::string> types) override;
  Task<PasteboardSnapshot> readAll() override;
  void clearContents() override;
  // Took once the X server names us the clipboard's owner.
  PasteboardWrite writeItems(std::vector<PasteboardItem> items) override;

 private:
  bool ownsClipboard() const;
  std::vector<PasteboardItem> written() const;
  std::vector<PasteboardItem> qtItems() const;

  std::unique_ptr<QObject> context_;  // scope of the clipboard connection
  std::int64_t changeCount_ = 0;
  std::vector<std::pair<std::string, PasteboardBytes>> written_;  // our last write, as offered (shared)
  std::unique_ptr<X11SelectionReader> reader_;                // on X11 only
};

// Loads an image file in any format Qt reads and returns it as PNG bytes.
std::optional<std::string> qtImageToPng(const std::string& pathOrUrl);

}  // namespace voxlet
