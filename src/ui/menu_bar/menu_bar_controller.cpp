#include "ui/menu_bar/menu_bar_controller.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QSvgRenderer>
#include <QTimer>

#include "platform/log.h"
#include "ui/app_icon_svg.h"
#include "ui/symbols.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

// A press on the tray icon deactivates the popover, which closes, before the
// tray reports the same click; a toggle this soon after closing is that click.
constexpr qint64 kReopenGuardMs = 300;

QColor systemRed() { return colorFromHex("FF3B30"); }

// NOTE: not a Qt::Popup: a popup grabs the pointer, so the click that closes
// it (on the main window's Stop, on the floating panel) never reaches its
// target and has to be made twice. This window takes no grab and closes when
// another window becomes active, or on Escape.
class PopoverWindow final : public QWidget {
 public:
  explicit PopoverWindow(QElapsedTimer& hiddenAt)
      : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), hiddenAt_(hiddenAt) {
    setAccessibleName("Voxlet");
  }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::WindowDeactivate && isVisible()) hide();
    return QWidget::event(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) {
      hide();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Theme::background());
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    hiddenAt_.start();
  }

 private:
  QElapsedTimer& hiddenAt_;
};

void appLog(LogLevel level, const std::string& message) { log(level, LogCategory::App, message); }

}  // namespace

QImage statusItemImage(const std::optional<QImage>& appIcon, bool isRecording) {
  QImage image(36, 36, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.scale(2, 2);
  if (appIcon && !appIcon->isNull()) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.drawImage(QRectF(0, 0, 18, 18), *appIcon);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (isRecording) {
      p.setPen(Qt::NoPen);
      p.setBrush(systemRed());
      p.drawEllipse(QRectF(18 - 6, 0, 6, 6));
    }
  } else {
    paintSymbol(p, "waveform", QRectF(1, 1, 16, 16), isRecording ? systemRed() : Theme::textPrimary());
  }
  p.end();
  image.setDevicePixelRatio(2);
  return image;
}

std::optional<QImage> applicationIcon(int pixels) {
  QSvgRenderer renderer{QByteArray(kAppIconSvg)};
  if (!renderer.isValid()) return std::nullopt;
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p);
  return image;
}

MenuBarController::MenuBarController() = default;
MenuBarController::~MenuBarController() = default;

void MenuBarController::setupStatusItem(std::weak_ptr<MenuBarPopoverModel> appState, PopoverParts parts,
                                        std::optional<QImage> appIcon) {
  appState_ = std::move(appState);
  if (statusItem_) return;
  if (!QSystemTrayIcon::isSystemTrayAvailable())
    appLog(LogLevel::INFO,
           "No system tray available (no StatusNotifierItem host or XEmbed tray on this desktop); the status "
           "icon is shown once one appears and the main window stays the entry point meanwhile");
  appIcon_ = std::move(appIcon);
  statusItem_ = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(statusItemImage(appIcon_, false))));
  statusItem_->setToolTip("Voxlet");
  QObject::connect(statusItem_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    // A context menu of its own takes the right click.
    const bool contextMenu = statusItem_ && statusItem_->contextMenu();
    if (reason == QSystemTrayIcon::Trigger || (reason == QSystemTrayIcon::Context && !contextMenu)) togglePopover();
  });
  statusItem_->show();
  wasVisible_ = isStatusItemVisible();
  trayHosts_ = std::make_unique<TrayHostWatcher>([this] { trayHostChanged(8); });
  setupPopover(std::move(parts));
}

void MenuBarController::trayHostChanged(int triesLeft) {
  if (!statusItem_) return;
  const bool available = QSystemTrayIcon::isSystemTrayAvailable();
  if (available != wasVisible_) {
    statusItem_->hide();
    statusItem_->show();
    wasVisible_ = isStatusItemVisible();
    appLog(LogLevel::INFO, wasVisible_ ? "A system tray appeared; status item shown in the system tray"
                                       : "The system tray went away; the main window stays the entry point");
    if (onStatusItemVisibilityChanged) onStatusItemVisibilityChanged();
    return;
  }
  if (!available && triesLeft > 0)
    QTimer::singleShot(250, &retries_, [this, triesLeft] { trayHostChanged(triesLeft - 1); });
}

void MenuBarController::setupPopover(PopoverParts parts) {
  if (appState_.expired() || !parts.main || !parts.settings || !parts.pasteboard) return;
  auto window = std::make_unique<PopoverWindow>(hiddenAt_);
  auto* layout = new QHBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  popoverView_ = new MenuBarPopoverView(*parts.main, appState_, *parts.settings, *parts.pasteboard,
                                        std::move(parts.actions), std::move(parts.version), 0, std::nullopt,
                                        window.get());
  popoverView_->setRecordKeyReach(parts.recordKeyReach);
  layout->addWidget(popoverView_);
  // The view's own size: its footer band spans the window edge to edge.
  window->setFixedSize(popoverView_->size());
  QWidget* raw = window.get();
  popoverView_->onLeave = [raw] { raw->hide(); };
  popover_ = std::move(window);
}

QPoint MenuBarController::popoverPosition(const QRect& icon, const QRect& screen, QPoint pointer, QSize size) {
  QPoint anchor;
  int top;
  if (icon.isValid() && !icon.isEmpty()) {
    anchor = QPoint(icon.center().x(), icon.bottom() + 1);
    top = anchor.y() + 4;
    // A tray at the bottom of the screen: open upwards.
    if (top + size.height() > screen.bottom() + 1) top = icon.top() - 4 - size.height();
  } else {
    anchor = pointer;
    top = pointer.y() + 4;
    if (top + size.height() > screen.bottom() + 1) top = pointer.y() - 4 - size.height();
  }
  int left = anchor.x() - size.width() / 2;
  left = std::clamp(left, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
  top = std::clamp(top, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
  return {left, top};
}

void MenuBarController::togglePopover() {
  if (!popover_ || !statusItem_) return;
  if (popover_->isVisible()) {
    popover_->hide();
    return;
  }
  if (hiddenAt_.isValid() && hiddenAt_.elapsed() < kReopenGuardMs) return;
  const QRect icon = statusItem_->geometry();
  const QPoint pointer = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(icon.isValid() ? icon.center() : pointer);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  popover_->move(popoverPosition(icon, area, pointer, popover_->size()));
  popover_->show();
  popover_->raise();
  popover_->activateWindow();
}

void MenuBarController::updateIcon(bool isRecording) {
  if (!statusItem_) return;
  statusItem_->setIcon(QIcon(QPixmap::fromImage(statusItemImage(appIcon_, isRecording))));
}

bool MenuBarController::isStatusItemVisible() const {
  return statusItem_ && statusItem_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace voxlet
