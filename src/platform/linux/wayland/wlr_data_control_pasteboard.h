#pragma once
// Pasteboard over the wlroots data-control protocol (sway, Hyprland, KDE):
// the clipboard of a Wayland session without focus or an input serial, which
// Qt's own clipboard needs and a background app does not have.
//
// Writing offers every type of the (merged, as on X11) item and serves it
// from the main thread; the write counts as done only when reading it back
// through the same protocol gives the plain text (or first type) we offered.
// Reading asks the compositor for the types of the current offer (readItems:
// the ones asked for; items: every one), all within one budget of bytes and
// time (clipboard_pipes.h); plain text is taken from
// "text/plain;charset=utf-8" and its aliases. Of an owner's types only the
// first kMaxClipboardTypes are kept (clipboard_offers.h).
//
// When the compositor drops the connection the pasteboard holds nothing and
// takes no writes (each says it failed) until the connection is made again;
// then it works on the new one.
//
// Main thread only (see platform/desktop/pasteboard.h); `changed` is notified
// from the connection's socket notifier.

#include <memory>

#include "platform/desktop/pasteboard.h"
#include "platform/result.h"

namespace voxlet {

class WaylandConnection;

class WlrDataControlPasteboard final : public Pasteboard {
 public:
  // Fails when the compositor offers no data-control manager or no seat.
  static Result<std::unique_ptr<WlrDataControlPasteboard>> create(WaylandConnection& connection);
  ~WlrDataControlPasteboard() override;

  std::int64_t changeCount() const override;
  std::vector<PasteboardItem> items() const override;
  // Reads each type's pipe off the main thread, which meanwhile serves the
  // compositor (and our own source, should we be the writer); no types:
  // every one offered.
  Task<std::vector<PasteboardItem>> readItems(std::vector<std::string> types) override;
  Task<PasteboardSnapshot> readAll() override;
  void clearContents() override;
  // Took once reading it back through the protocol gave what we offered;
  // otherwise the offer is withdrawn, so that it cannot land later.
  PasteboardWrite writeItems(std::vector<PasteboardItem> items) override;

  // Whether the last write was read back intact through the protocol.
  bool lastWriteConfirmed() const;

  struct Impl;

 private:
  explicit WlrDataControlPasteboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The MIME types offered for one of our types: plain text goes out under the
// names other toolkits ask for too.
std::vector<std::string> offeredMimeTypes(const std::string& type);

// For each of `types` (our names) that `offered` holds, the offered name to
// read it under, in the order of `types`.
std::vector<std::pair<std::string, std::string>> offersToRead(const std::vector<std::string>& types,
                                                             const std::vector<std::string>& offered);

// Each offered type under the first name that carries it, in the order
// offered (see typeOfOffer).
std::vector<std::pair<std::string, std::string>> everyOffer(const std::vector<std::string>& offered);

// Our type for an offered one (aliases of plain text fold into "text/plain");
// empty for X11 target names that carry no type of their own.
std::string typeOfOffer(const std::string& mimeType);

}  // namespace voxlet
