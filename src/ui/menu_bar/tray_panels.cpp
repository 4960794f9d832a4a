#include "ui/menu_bar/tray_panels.h"

#include <QApplication>

#include "platform/log.h"
#include "ui/menu_bar/menu_bar_popover_content.h"
#include "ui/label_text.h"
#include "ui/main_window/main_window.h"

namespace voxlet {

void TrayPanels::setupFloatingWindow() {
  if (floatingWindow_ || !main || !floatingWindowPosition) return;
  floatingWindow_ = std::make_unique<FloatingRecorderWindow>(*main, *floatingWindowPosition, transformingUI);
  floatingWindow_->setupContent(recorderModel);
  // NOTE: the panel is created (native window included) but stays unmapped
  // until the first recording: a window manager may pull a window mapped
  // far off-screen back onto the screen.
  floatingWindow_->move(-10000, -10000);
  floatingWindow_->winId();
}
void TrayPanels::setupStatusItem() {
  if (!main || !settings || !pasteboard) return;
  statusItem_.setupStatusItem(popoverModel, {main, settings, pasteboard, {openMainWindow, openSettings, quit},
                                             QApplication::applicationVersion().toStdString(), recordKeyReach});
  if (statusItem_.isStatusItemVisible()) log(LogLevel::INFO, LogCategory::App, "Status item shown in the system tray");
  statusItem_.onStatusItemVisibilityChanged = [this] { statusItemShown = statusItem_.isStatusItemVisible(); };
  statusItemShown = statusItem_.isStatusItemVisible();
  if (extendMenu && statusItem_.statusItem()) {
    menu_ = std::make_unique<QMenu>();
    setMenuHighlightColors(menu_.get());
    extendMenu(*menu_);
    menu_->addSeparator();
    menu_->addAction("Quit Voxlet", [this] {
      if (quit) quit();
    });
    statusItem_.statusItem()->setContextMenu(menu_.get());
  }
  if (auto model = popoverModel.lock()) {
    if (const auto* standIn = model->standInDownload()) {
      standInFeed_ = standIn->subscribe([this](const std::optional<StandInDownload>& now) {
        standIn_ = now;
        showTooltip();
      });
      standIn_ = standIn->get();
    }
  }
  showTooltip();
}
void TrayPanels::updateStatus(const std::string& text) {
  statusText_ = text;
  showTooltip();
}
void TrayPanels::showTooltip() {
  if (statusItem_.statusItem())
    statusItem_.statusItem()->setToolTip(QString::fromStdString(trayTooltip(statusText_, standIn_)));
}
void TrayPanels::updateIcon(bool recording) { statusItem_.updateIcon(recording); }
void TrayPanels::showContextStrip(ContextStreamService& stream) {
  if (!main || !floatingWindowPosition) return;
  contextStrip_ = std::make_unique<FloatingContextWindow>(*main, *floatingWindowPosition);
  contextStrip_->show(stream);
}
void TrayPanels::hideContextStrip() {
  if (!contextStrip_) return;
  contextStrip_->hideAnimated();
  // NOTE: kept until the next strip fades, so its fade can end.
  fadingStrip_ = std::move(contextStrip_);
}
void TrayPanels::unmapBeforePaste() {
  if (fadingStrip_) fadingStrip_->unmapNow();
}
void TrayPanels::closeFloatingWindow() {
  if (floatingWindow_) floatingWindow_->close();
  floatingWindow_.reset();
}


std::optional<std::string> QtWindows::findMainWindow() {
  if (!window) return std::nullopt;
  return std::string("MainWindow \"") + window->windowTitle().toStdString() + "\"";
}
bool QtWindows::isMainWindowMinimized() { return window && window->isMinimized(); }
void QtWindows::restoreMainWindow() {
  if (window) window->showNormal();
}
void QtWindows::makeMainWindowKeyAndFront() {
  if (!window) return;
  window->show();
  window->raise();
  window->activateWindow();
}
void QtWindows::replyToTermination(bool terminate) {
  if (terminate) QApplication::quit();
}

}  // namespace voxlet
