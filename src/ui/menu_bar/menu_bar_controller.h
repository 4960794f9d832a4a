#pragma once
// The application's place in the system tray: a status icon (the application
// icon, with a red dot in its top-right corner while a recording runs) whose
// click opens and closes the popover, a frameless popup anchored below (or
// above) the icon, or at the pointer when the tray reports no geometry.
// Works with whatever tray the desktop offers (StatusNotifierItem or XEmbed,
// through QSystemTrayIcon). A tray host that comes after the application (a
// panel that starts later at login, or restarts) is watched for, and the
// icon docks in it then; meanwhile the log says why nothing is shown and the
// main window stays the entry point.
//
// GUI thread only. Created empty by its owner; setupStatusItem builds the
// icon and the popover once. The popover reads its model weakly; every other
// part handed in must outlive the controller.

#include <QElapsedTimer>
#include <QImage>
#include <QSystemTrayIcon>
#include <memory>
#include <optional>

#include "platform/linux/desktop/tray_host_watcher.h"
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
  // already gone). Without a tray yet, the icon docks once one appears.
  void setupStatusItem(std::weak_ptr<MenuBarPopoverModel> appState, PopoverParts parts,
                       std::optional<QImage> appIcon = applicationIcon());
  void togglePopover();
  void updateIcon(bool isRecording);

  // True while the icon is shown in a tray that exists now.
  bool isStatusItemVisible() const;
  // Told when the icon docked in a tray host that came after it, or lost it.
  std::function<void()> onStatusItemVisibilityChanged;

  QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
  QWidget* popover() const { return popover_.get(); }
  MenuBarPopoverView* popoverView() const { return popoverView_; }
  // Where the popover goes for an icon at `iconGeometry` (empty: unknown) on
  // a screen whose free area is `screen`, with the pointer at `pointer`.
  static QPoint popoverPosition(const QRect& iconGeometry, const QRect& screen, QPoint pointer, QSize size);

 private:
  void setupPopover(PopoverParts parts);
  // A tray host came or went: the icon is shown again, so the toolkit puts
  // it in the tray there is now. Asked again a little later while no tray
  // is there: the host may announce itself to the toolkit after us.
  void trayHostChanged(int triesLeft);

  std::weak_ptr<MenuBarPopoverModel> appState_;
  std::optional<QImage> appIcon_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<QWidget> popover_;
  MenuBarPopoverView* popoverView_ = nullptr;  // owned by popover_
  QElapsedTimer hiddenAt_;                     // when the popover last closed
  std::unique_ptr<TrayHostWatcher> trayHosts_;
  bool wasVisible_ = false;
  QObject retries_;  // owns the pending checks of trayHostChanged
};

}  // namespace voxlet
