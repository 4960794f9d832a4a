#pragma once
// Pasteboard on the Qt clipboard (X11 CLIPBOARD selection). Create and call
// it on the GUI thread of a QGuiApplication (the app's QtMainExecutor thread);
// Qt's clipboard works nowhere else. See platform/desktop/pasteboard.h for the
// one-item limit of X11 and how several items are merged.

#include <memory>
#include <optional>
#include <string>

#include "platform/desktop/pasteboard.h"

class QObject;

namespace voxlet {

class QtPasteboard final : public Pasteboard {
 public:
  QtPasteboard();
  ~QtPasteboard() override;

  std::int64_t changeCount() const override { return changeCount_; }
  std::vector<PasteboardItem> items() const override;
  void clearContents() override;
  void writeItems(std::vector<PasteboardItem> items) override;

 private:
  std::unique_ptr<QObject> context_;  // scope of the clipboard connection
  std::int64_t changeCount_ = 0;
};

// Loads an image file in any format Qt reads and returns it as PNG bytes.
std::optional<std::string> qtImageToPng(const std::string& pathOrUrl);

}  // namespace voxlet
