// The desktop's wiring: the roads to the workspace, the clipboard, the
// synthetic keys, the key taps and accessibility, each chosen once from the
// session at start-up on the GUI thread. The production graph owns what is
// made here.

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include "main/production_graph.h"
#include "platform/desktop/focus_returning_keys.h"
#include "platform/desktop/panel_road.h"
#include "platform/linux/desktop/atspi_accessibility.h"
#include "platform/linux/desktop/atspi_workspace.h"
#include "platform/linux/desktop/evdev_key_event_monitor.h"
#include "platform/linux/desktop/nested_events.h"
#include "platform/linux/desktop/x11_key_event_monitor.h"
#include "platform/linux/desktop/x11_workspace.h"
#include "platform/linux/desktop/xtest_key_synthesizer.h"
#include "platform/linux/wayland/sway_socket.h"
#include "platform/process.h"
#include "ui/floating/floating_panel_surface.h"

namespace voxlet::wiring {

std::unique_ptr<WaylandConnection> connectWayland(const SessionEnvironment& session, MainExecutor& main) {
  if (detectSession(session) != SessionKind::wayland) return nullptr;
  // A compositor that drops us is connected to again: the clipboard and the
  // keys come back without a restart.
  auto connection = WaylandConnection::connect(&main);
  if (connection.ok()) return std::move(*connection);
  appLog(LogLevel::WARN, "Wayland: " + connection.error().message);
  return nullptr;
}

std::unique_ptr<WlrDataControlPasteboard> makeDataControlPasteboard(WaylandConnection* wayland,
                                                                    DesktopBackends& backends) {
  if (!wayland || backends.clipboard != ClipboardRoad::wlrDataControl) return nullptr;
  auto pasteboard = WlrDataControlPasteboard::create(*wayland);
  if (pasteboard.ok()) return std::move(*pasteboard);
  appLog(LogLevel::ERROR, "Clipboard unavailable: " + pasteboard.error().message);
  backends.clipboard = ClipboardRoad::toolkitUnconfirmed;
  return nullptr;
}

// sway's IPC socket where SWAYSOCK is missing, found as swaymsg finds it.
SessionEnvironment& withSwaySocket(SessionEnvironment& session, const WaylandConnection* wayland) {
  if (!wayland || !session.swaySocket.empty()) return session;
  SwaySocketSearch search;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) search.runtimeDir = runtime;
  search.waylandDisplay = session.waylandDisplay;
  search.compositorPid = wayland->compositorPid();
  search.compositorUid = wayland->compositorUid();
  search.ownUid = ::getuid();
  search.askSway = [] {
    auto answer = Process::run({"sway", "--get-socketpath"});
    return answer.ok() && answer->exitCode == 0 ? answer->standardOutput : std::string();
  };
  if (auto found = findSwaySocket(search)) {
    appLog(LogLevel::INFO, "sway IPC socket without SWAYSOCK: " + found->path + " (" + found->source + ")");
    session.swaySocket = found->path;
  }
  return session;
}

// The remote desktops are asked for only where the wlroots protocols are
// missing: they win, and need no session the desktop shows to the user. The
// portal (which may have to start first) only where GNOME's own is missing.
RemoteDesktopOffer remoteDesktopOffer(const SessionEnvironment& session, const WaylandConnection* wayland) {
  if (detectSession(session) != SessionKind::wayland) return {};
  const WaylandProtocols protocols = wayland ? wayland->protocols() : WaylandProtocols{};
  if (protocols.seat && protocols.dataControl && protocols.virtualKeyboard) return {};
  RemoteDesktopOffer offer;
  offer.mutter = MutterRemoteDesktopSession::offered();
  if (!offer.mutter && !(protocols.seat && protocols.virtualKeyboard))
    offer.portalVersion = PortalRemoteDesktopSession::offeredVersion();
  return offer;
}

std::unique_ptr<MutterRemoteDesktopSession> startRemoteDesktop(DesktopBackends& backends) {
  if (backends.clipboard != ClipboardRoad::remoteDesktop && backends.pasteKeys != PasteKeysRoad::remoteDesktop)
    return nullptr;
  auto session = MutterRemoteDesktopSession::start();
  if (session.ok()) return std::move(*session);
  appLog(LogLevel::ERROR, "GNOME remote desktop unavailable: " + session.error().message);
  if (backends.clipboard == ClipboardRoad::remoteDesktop) backends.clipboard = ClipboardRoad::toolkitUnconfirmed;
  if (backends.pasteKeys == PasteKeysRoad::remoteDesktop) backends.pasteKeys = PasteKeysRoad::none;
  return nullptr;
}

std::unique_ptr<RemoteDesktopPasteboard> makeRemoteDesktopPasteboard(MutterRemoteDesktopSession* session,
                                                                     const DesktopBackends& backends) {
  if (!session || backends.clipboard != ClipboardRoad::remoteDesktop) return nullptr;
  return std::make_unique<RemoteDesktopPasteboard>(*session);
}

namespace {

// GNOME focuses every window it maps, our floating panels included, and
// offers no way to give the focus to another application's window: a panel
// of ours that holds the keyboard is hidden before the keys, and GNOME hands
// the focus back to the window the user was in.
class PanelYieldingKeys final : public KeySynthesizer {
 public:
  static constexpr std::chrono::milliseconds kFocusReturn{500};

  explicit PanelYieldingKeys(std::unique_ptr<KeySynthesizer> keys) : keys_(std::move(keys)) {}
  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override {
    yieldFocus();
    keys_->press(key, count, pauseAfterEach);
  }
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks = {}) override {
    yieldFocus();
    keys_->pressPasteChord(chord, std::move(callbacks));
  }

 private:
  static void yieldFocus() {
    QWidget* focused = QApplication::activeWindow();
    if (!focused || focused->windowType() != Qt::Tool) return;  // nothing of ours, or the main window
    focused->hide();
    if (!runEventsUntil([] { return QGuiApplication::focusWindow() == nullptr; }, kFocusReturn))
      appLog(LogLevel::WARN, "A Voxlet panel kept the keyboard focus; the keys may land in it");
  }

  std::unique_ptr<KeySynthesizer> keys_;
};

}  // namespace

// Which window of ours holds the keyboard right before a paste, if any: a
// panel is hidden first (the compositor then gives the focus back), any
// other window of ours would take the paste itself.
std::optional<std::string> ownWindowWithKeyboard() {
  QWindow* focused = QGuiApplication::focusWindow();
  if (focused && focused->flags().testFlag(Qt::WindowDoesNotAcceptFocus)) {
    focused->hide();
    runEventsUntil([] { return QGuiApplication::focusWindow() == nullptr; }, PanelYieldingKeys::kFocusReturn);
    focused = QGuiApplication::focusWindow();
  }
  if (!focused) return std::nullopt;
  return "the keyboard focus is on Voxlet's window \"" + focused->title().toStdString() + "\"";
}

void wireDesktop(ProductionGraph& g) {
  if (g.backends.frontmost == FrontmostRoad::swayIpc) {
    if (auto w = SwayWorkspace::create(g.session.swaySocket); w.ok()) {
      g.swayWorkspace = w->get();
      g.workspace = std::move(*w);
    } else {
      appLog(LogLevel::ERROR, "Workspace unavailable: " + w.error().message);
      g.backends.frontmost = FrontmostRoad::atspi;
    }
  }
  if (g.backends.frontmost == FrontmostRoad::atspi) {
    if (auto w = AtspiWorkspace::create(); w.ok()) g.workspace = std::move(*w);
    else {
      appLog(LogLevel::ERROR, "Workspace unavailable: " + w.error().message);
      g.backends.frontmost = FrontmostRoad::none;
    }
  }
  if (!g.workspace) {
    if (auto w = X11Workspace::create(g.main); w.ok()) g.workspace = std::move(*w);
    else appLog(LogLevel::ERROR, "Workspace unavailable: " + w.error().message);
  }
  if (g.backends.pasteKeys == PasteKeysRoad::virtualKeyboard) {
    if (auto k = VirtualKeyboardKeySynthesizer::create(*g.wayland); k.ok()) {
      g.virtualKeys = k->get();
      if (g.swayWorkspace)
        g.keys = std::make_unique<FocusReturningKeys>(
            std::move(*k), [workspace = g.swayWorkspace](std::function<void(bool)> then) {
              workspace->returnFocusFromOwnWindows(std::move(then));
            });
      else g.keys = std::move(*k);
    } else {
      appLog(LogLevel::ERROR, "Synthetic keys unavailable: " + k.error().message);
      g.backends.pasteKeys = PasteKeysRoad::none;
    }
  } else if (g.backends.pasteKeys == PasteKeysRoad::remoteDesktop && g.remoteDesktop) {
    auto keys = std::make_unique<RemoteDesktopKeySynthesizer>(*g.remoteDesktop);
    g.remoteKeys = keys.get();
    g.keys = std::make_unique<PanelYieldingKeys>(std::move(keys));
  } else if (g.backends.pasteKeys == PasteKeysRoad::remoteDesktopPortal ||
             g.backends.pasteKeys == PasteKeysRoad::remoteDesktopPortalV1) {
    // The portal's dialog may be up for a while: the keys exist at once and
    // work once the user allowed them.
    const auto consent = g.backends.pasteKeys == PasteKeysRoad::remoteDesktopPortal
                             ? PortalRemoteDesktopSession::Consent::kept
                             : PortalRemoteDesktopSession::Consent::notKept;
    g.portalSession = PortalRemoteDesktopSession::begin(g.defaults, consent);
    auto keys = std::make_unique<RemoteDesktopKeySynthesizer>(*g.portalSession);
    g.remoteKeys = keys.get();
    g.keys = std::make_unique<PanelYieldingKeys>(std::move(keys));
  } else if (g.backends.pasteKeys == PasteKeysRoad::xtest) {
    if (auto k = XTestKeySynthesizer::create(); k.ok()) g.keys = std::move(*k);
    else appLog(LogLevel::ERROR, "Synthetic keys unavailable: " + k.error().message);
  }
  if (g.backends.session == SessionKind::wayland) {
    // Where the user may read the input devices, the taps need no binding.
    if (auto m = EvdevKeyEventMonitor::create({}); m.ok()) {
      // Our keys hand the keyboard back with the modifiers the user holds.
      if (g.virtualKeys) g.virtualKeys->setHeldModifiers([monitor = m->get()] { return monitor->heldModifierFlags(); });
      if (g.remoteKeys) g.remoteKeys->setHeldModifiers([monitor = m->get()] { return monitor->heldModifierFlags(); });
      g.keyMonitor = std::move(*m);
      g.backends.keyTaps = KeyTapsRoad::evdev;
    } else {
      appLog(LogLevel::INFO, "Input devices: " + m.error().message);
    }
  }
  if (!g.keyMonitor) {
    if (auto m = X11KeyEventMonitor::create(g.main); m.ok()) g.keyMonitor = std::move(*m);
    else appLog(LogLevel::ERROR, "Key monitoring unavailable: " + m.error().message);
  }
  logDesktopBackends(g.backends);
  const PanelRoad panelRoad = choosePanelRoad(g.backends.session, g.wayland && g.wayland->layerShell());
  FloatingPanelSurface::setRoad(panelRoad, g.wayland.get());
  appLog(LogLevel::INFO, describePanelRoad(panelRoad));
  g.desktopPermissions.roads = facilityRoads(g.backends);
  if (auto a = AtspiAccessibility::create(g.workspace.get()); a.ok()) g.accessibility = std::move(*a);
  else appLog(LogLevel::ERROR, "Accessibility unavailable: " + a.error().message);
}

}  // namespace voxlet::wiring
