#pragma once
// Pasteboard over a GNOME remote-desktop session: the clipboard of a GNOME
// Wayland session, where Qt's own clipboard fails for a client without an
// input event and no data-control protocol exists.
//
// Writing offers every type of the (merged, as on X11) item under the names
// other toolkits ask for, and serves each read the compositor forwards. The
// compositor never lets a session read its own selection back, so a write
// counts as confirmed when the compositor announces this session as the
// clipboard's owner with exactly the types offered; lastWriteServed() says
// whether some application has read it since (GNOME's own clipboard manager
// reads text at once, to keep it when we quit). While we own the clipboard,
// items() answers from what we offered.
//
// Reading another client's content: readItems() reads the pipes of the types
// asked for off the main thread; readAll() first opens a session when none is
// open (the owner is known only through one), within the same budget; items() waits for every type in a nested
// event loop. Either way one read shares one budget of bytes and time
// (clipboard_pipes.h) across its types, of which the session keeps no more
// than the first kMaxClipboardTypes (clipboard_offers.h); what a read leaves
// out is logged in one line.
//
// Main thread only (see platform/desktop/pasteboard.h); `changed` is notified
// from the session's owner-change signal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/pasteboard.h"
#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/result.h"

namespace voxlet {

class MutterRemoteDesktopSession;
struct SelectionOwner;

class RemoteDesktopPasteboard final : public Pasteboard {
 public:
  explicit RemoteDesktopPasteboard(MutterRemoteDesktopSession& session);
  ~RemoteDesktopPasteboard() override;

  std::int64_t changeCount() const override { return changeCount_; }
  std::vector<PasteboardItem> items() const override;
  // No types: every one offered.
  Task<std::vector<PasteboardItem>> readItems(std::vector<std::string> types) override;
  Task<PasteboardSnapshot> readAll() override;
  void clearContents() override;
  // Took once GNOME announced this session as the owner of what we offered.
  PasteboardWrite writeItems(std::vector<PasteboardItem> items) override;

  // Whether the compositor took the last write as the clipboard's content.
  bool lastWriteConfirmed() const { return confirmed_; }
  // Whether an application read the last write (a transfer was served).
  bool lastWriteServed() const { return served_; }

 private:
  void ownerChanged(const SelectionOwner& owner);
  void transfer(const std::string& mimeType, uint32_t serial);
  Task<std::vector<PasteboardItem>> readItemsWithin(std::vector<std::string> types, ClipboardReadBudget budget);
  Result<std::string> readNow(const std::string& mimeType, ClipboardReadBudget& budget) const;

  MutterRemoteDesktopSession& session_;
  std::vector<std::pair<std::string, PasteboardBytes>> offered_;  // our type → bytes, of our last write
  std::vector<std::string> offeredMimeTypes_;
  std::int64_t changeCount_ = 0;
  bool confirmed_ = false;
  bool served_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace voxlet
