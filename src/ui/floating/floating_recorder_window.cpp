#include "ui/floating/floating_recorder_window.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>

#include "platform/linux/desktop/x11_window_hints.h"
#include "ui/floating/floating_recorder_content.h"

namespace voxlet {

FloatingRecorderWindow::FloatingRecorderWindow(MainExecutor& main, const Published<FloatingWindowPosition>& position,
                                               const Published<bool>* transformingUI)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      position_(position), move_(this, "pos"), controller_(main, *this, position, transformingUI) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  // The panel is never the active window: a long message's tooltip shows anyway.
  setAttribute(Qt::WA_AlwaysShowToolTips);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle("Voxlet Recorder");
  setFixedSize(kPanelWidth, kPanelHeight);
  move(100, 100);
  if (!hasCompositingManager()) {
    // NOTE: without a compositor translucent corners show black; cut them.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(0, 0, kPanelWidth, kPanelHeight), 24, 24);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
  }
}

FloatingRecorderWindow::~FloatingRecorderWindow() { move_.stop(); }

void FloatingRecorderWindow::setupContent(std::weak_ptr<FloatingRecorderModel> model) {
  model_ = model;
  controller_.setupContent(std::move(model));
}

QPoint FloatingRecorderWindow::pointerLocation() const { return QCursor::pos(); }

std::vector<PanelScreen> FloatingRecorderWindow::screens() const {
  std::vector<PanelScreen> out;
  for (QScreen* s : QGuiApplication::screens()) out.push_back({s->geometry(), s->availableGeometry()});
  return out;
}

std::optional<PanelScreen> FloatingRecorderWindow::primaryScreen() const {
  QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return std::nullopt;
  return PanelScreen{s->geometry(), s->availableGeometry()};
}

void FloatingRecorderWindow::animateFrame(const QRect& frame, double seconds, TimingCurve curve) {
  move_.stop();
  move_.setDuration(static_cast<int>(seconds * 1000 + 0.5));
  move_.setEasingCurve(easingCurve(curve));
  move_.setStartValue(pos());
  move_.setEndValue(frame.topLeft());
  move_.start();
}

void FloatingRecorderWindow::jumpToFrame(const QRect& frame) {
  // A slide already heading there finishes instead of snapping.
  if (!(move_.state() == QAbstractAnimation::Running && move_.endValue().toPoint() == frame.topLeft())) {
    move_.stop();
    move(frame.topLeft());
  }
  orderFront();
  update();
}

void FloatingRecorderWindow::setMovableByBackground(bool movable) { movable_ = movable; }

void FloatingRecorderWindow::orderFront() {
  if (!surface_.isShown()) {
    surface_.show();
    // Like the recording it shows, the panel belongs to every desktop.
    showOnAllDesktops(winId());
  }
  raise();
}

void FloatingRecorderWindow::orderOut() {
  move_.stop();
  surface_.hide();
  delete view_;
  view_ = nullptr;
}

void FloatingRecorderWindow::buildContent(bool isTransforming, bool isWindowOnScreen) {
  delete view_;
  view_ = new FloatingRecorderView(model_, position_, isTransforming, isWindowOnScreen, this);
  view_->setGeometry(0, 0, kPanelWidth, kPanelHeight);
  view_->show();
}

void FloatingRecorderWindow::enterEvent(QEnterEvent*) { controller_.mouseEntered(); }
void FloatingRecorderWindow::leaveEvent(QEvent*) { controller_.mouseExited(); }

void FloatingRecorderWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressGlobal_ = event->globalPosition().toPoint();
  pressWindowPos_ = pos();
  dragging_ = false;
}

void FloatingRecorderWindow::mouseMoveEvent(QMouseEvent* event) {
  if (!pressGlobal_ || !movable_) return;
  const QPoint delta = event->globalPosition().toPoint() - *pressGlobal_;
  if (!dragging_ && delta.manhattanLength() < QApplication::startDragDistance()) return;
  dragging_ = true;
  move_.stop();
  move(pressWindowPos_ + delta);
}

void FloatingRecorderWindow::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressGlobal_) return;
  pressGlobal_.reset();
  if (dragging_) return;
  auto model = model_.lock();
  if (!model) return;
  const auto* shown = model->isMainWindowOnScreen();
  const MainWindowShown mainWindow = shown && shown->get() ? MainWindowShown::yes : MainWindowShown::no;
  switch (floatingTapAction(model->state().get(), mainWindow)) {
    case TapAction::none: break;
    case TapAction::startRecording: model->startRecording(); break;
    case TapAction::stopRecording: model->stopRecording(); break;
    case TapAction::dismissError: model->dismissError(); break;
    case TapAction::openMainWindow: model->openMainWindow(); break;
  }
}

}  // namespace voxlet
