#include "ui/tray_panels.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>

#include "platform/log.h"
#include "ui/main_window.h"

namespace voxlet {

QIcon trayIcon(bool recording) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(recording ? QColor(220, 50, 47) : QColor(90, 90, 90));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(11, 4, 10, 16, 5, 5);
  painter.setPen(QPen(recording ? QColor(220, 50, 47) : QColor(90, 90, 90), 2));
  painter.setBrush(Qt::NoBrush);
  painter.drawArc(7, 8, 18, 16, 180 * 16, 180 * 16);
  painter.drawLine(16, 24, 16, 29);
  return QIcon(pixmap);
}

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
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    log(LogLevel::INFO, LogCategory::App, "No system tray available; the status item is not shown");
    return;
  }
  tray_ = std::make_unique<QSystemTrayIcon>(trayIcon(false));
  menu_ = std::make_unique<QMenu>();
  menu_->addAction("Open Voxlet", [this] {
    if (openMainWindow) openMainWindow();
  });
  menu_->addSeparator();
  menu_->addAction("Quit Voxlet", [this] {
    if (quit) quit();
  });
  tray_->setContextMenu(menu_.get());
  tray_->setToolTip(QString::fromStdString(statusText_));
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && openMainWindow) openMainWindow();
  });
  tray_->show();
}
void TrayPanels::updateStatus(const std::string& text) {
  statusText_ = text;
  if (tray_) tray_->setToolTip(QString::fromStdString(text));
}

void TrayPanels::updateIcon(bool recording) {
  if (tray_) tray_->setIcon(trayIcon(recording));
}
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
