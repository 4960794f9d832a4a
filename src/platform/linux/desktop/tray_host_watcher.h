#pragma once
// Tells when a system tray host may have come or gone: the StatusNotifierItem
// watcher's D-Bus name (org.kde.StatusNotifierWatcher) changing owner, and
// the XEmbed tray selection of each X screen (_NET_SYSTEM_TRAY_S<n>) changing
// owner. At login the panel that hosts the tray often starts after the
// applications; a status icon made before it is docked when this fires.
//
// GUI thread only: the D-Bus watcher and the X connection's socket notifier
// run on the Qt event loop. Without a session bus or an X display the
// watcher does without that half.

#include <QObject>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
class QSocketNotifier;
struct _XDisplay;

namespace voxlet {

class TrayHostWatcher {
 public:
  explicit TrayHostWatcher(std::function<void()> changed);
  ~TrayHostWatcher();
  TrayHostWatcher(const TrayHostWatcher&) = delete;
  TrayHostWatcher& operator=(const TrayHostWatcher&) = delete;

  static constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

 private:
  void readX11Events();

  std::function<void()> changed_;
  std::unique_ptr<QDBusServiceWatcher> dbus_;
  _XDisplay* display_ = nullptr;
  int xfixesEvent_ = 0;
  std::unique_ptr<QSocketNotifier> x11_;
};

}  // namespace voxlet
