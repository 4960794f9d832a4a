#pragma once
// The application's place in the system tray: a status icon (the application
// icon, with a red dot in its top-right corner while a recording runs) whose
// click opens and closes the popover, a frameless popup anchored below (or
// above) the icon, or at the pointer when the tray reports no geometry.
// Works with whatever tray the desktop offers (StatusNotifierItem or XEmbed,
// through QSystemTrayIcon); without one nothing is shown, the log says why,
// and the main window stays the entry point.
//
// GUI thread only. Created empty by its owner; setupStatusItem builds the
// icon and the popover once. The popover reads its model weakly; every other
// part handed in must outlive the controller.

#include <QElapsedTimer>
#include <QImage>
#include <QSystemTrayIcon>
#include <memory>
#include <optional>

#include "ui/menu_bar/menu_bar_popover_view.h"

namespace voxlet {

// The 18 × 18 point status image at twice the resolution (36 × 36 pixels).
// With the application icon it is the icon, plus a red dot 6 points across
// touching the top and right edges while recording; without it the
// "waveform" symbol, tinted red while recording.
QImage statusItemImage(const std::optional<QImage>& appIcon, bool isRecording);

// The application's own icon, rendered at `pixels` square.
std::optional<QImage> applicationIcon(int pixels = 256);

class MenuBarController {
 public:
  struct PopoverParts {
    MainExecutor* main = nullptr;
    AppSettings* settings = nullptr;
    Pasteboard* pasteboard = nullptr;
    PopoverActions actions;
    std::string version;
    RecordKeyReach recordKeyReach = RecordKeyReach::everywhere;
  };

  MenuBarController();
  ~MenuBarController();
  MenuBarController(const MenuBarController&) = delete;
  MenuBarController& operator=(const MenuBarController&) = delete;

  // Creates the status icon and then the popover (none when the model is
  // already gone). Nothing is created when the desktop has no tray.
  void setupStatusItem(std::weak_ptr<MenuBarPopoverModel> appState, PopoverParts parts,
                       std::optional<QImage> appIcon = applicationIcon());
  void togglePopover();
  void updateIcon(bool isRecording);

  // True while the icon is shown in a tray that exists now.
  bool isStatusItemVisible() const;

  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QWidget* popover() const { return popover_.get(); }
  MenuBarPopoverView* popoverView() const { return popoverView_; }
  // Where the popover goes for an icon at `iconGeometry` (empty: unknown) on
  // a screen whose free area is `screen`, with the pointer at `pointer`.
  static QPoint popoverPosition(const QRect& iconGeometry, const QRect& screen, QPoint pointer, QSize size);

 private:
  void setupPopover(PopoverParts parts);

  std::weak_ptr<MenuBarPopoverModel> appState_;
  std::optional<QImage> appIcon_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<QWidget> popover_;
  MenuBarPopoverView* popoverView_ = nullptr;  // owned by popover_
  QElapsedTimer hiddenAt_;                     // when the popover last closed
};

}  // namespace voxlet
