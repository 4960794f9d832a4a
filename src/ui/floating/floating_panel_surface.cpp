#include "ui/floating/floating_panel_surface.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include "platform/linux/wayland/layer_surface.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/log.h"

namespace voxlet {

namespace {
PanelRoad gRoad = PanelRoad::window;
WaylandConnection* gConnection = nullptr;
// A panel that changes with its clocks and level meters is redrawn at most this often.
constexpr std::chrono::milliseconds kFrameInterval{33};

// Tells of what changes the panel's pixels: the toolkit's repaint requests
// (posted to the top-level for any child that changed), layouts, moves and
// resizes.
class ChangeWatcher : public QObject {
 public:
  explicit ChangeWatcher(std::function<void()> changed) : changed_(std::move(changed)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::UpdateRequest:
      case QEvent::LayoutRequest:
      case QEvent::Move:
      case QEvent::Resize:
        changed_();
        break;
      default: break;
    }
    return false;
  }

 private:
  std::function<void()> changed_;
};
}  // namespace

void FloatingPanelSurface::setRoad(PanelRoad road, WaylandConnection* connection) {
  gRoad = road;
  gConnection = connection;
}

PanelRoad FloatingPanelSurface::road() { return gRoad; }

FloatingPanelSurface::FloatingPanelSurface(QWidget& panel, std::string nameSpace)
    : panel_(panel), nameSpace_(std::move(nameSpace)) {
  if (gRoad != PanelRoad::layerSurface || !gConnection) return;
  // Shown to the toolkit, never to the compositor: layouts, animations and
  // the pointer work as for a window, the layer surface shows the pixels.
  // NOTE: so even while the Wayland connection is down and no layer surface
  // can be made: a window there would take the keyboard. The surface is made
  // with the first frame that finds the connection up.
  panel_.setAttribute(Qt::WA_DontShowOnScreen);
  frames_.setSingleShot(true);
  frames_.setInterval(kFrameInterval);
  QObject::connect(&frames_, &QTimer::timeout, [this] { present(); });
  changes_ = std::make_unique<ChangeWatcher>([this] { scheduleFrame(); });
  panel_.installEventFilter(changes_.get());
  // The surface went with a lost connection: it is made again with it.
  restored_ = gConnection->restored.connect([this] { scheduleFrame(); });
  makeLayer();
}

bool FloatingPanelSurface::onLayerRoad() { return gRoad == PanelRoad::layerSurface && gConnection; }

bool FloatingPanelSurface::makeLayer() {
  if (layer_) return true;
  layer_ = LayerSurface::create(*gConnection, nameSpace_);
  if (!layer_) return false;
  layer_->onPointer = [this](const LayerPointerEvent& e) { deliverPointer(static_cast<int>(e.kind), e.position, e.button); };
  return true;
}

FloatingPanelSurface::~FloatingPanelSurface() {
  if (changes_) panel_.removeEventFilter(changes_.get());
}

void FloatingPanelSurface::scheduleFrame() {
  if (panel_.isVisible() && !frames_.isActive()) frames_.start();
}

void FloatingPanelSurface::show() {
  if (gRoad == PanelRoad::notShown) return;
  if (!onLayerRoad()) {
    panel_.show();
    return;
  }
  panel_.show();
  // The owner places the panel right after showing it: the first frame
  // goes out once it has.
  QTimer::singleShot(0, &frames_, [this] { present(); });
}

void FloatingPanelSurface::hide() {
  frames_.stop();
  pressed_ = nullptr;
  hovered_ = nullptr;
  if (layer_) layer_->hide();
  panel_.hide();
}

bool FloatingPanelSurface::isShown() const {
  if (onLayerRoad()) return layer_ && layer_->isMapped();
  return gRoad != PanelRoad::notShown && panel_.isVisible();
}

void FloatingPanelSurface::present() {
  if (!panel_.isVisible() || !makeLayer()) return;
  QImage image;
  if (!panel_.size().isEmpty()) {
    image = QImage(panel_.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    panel_.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    ++renders_;
  }
  QScreen* screen = panel_.screen() ? panel_.screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->geometry() : QRect(QPoint(), panel_.size());
  if (layer_->isMapped() && image == shown_ && panel_.geometry() == shownFrame_ && area == shownArea_) return;
  if (Status shown = layer_->show(panel_.geometry(), area, image); !shown.ok()) {
    // Said once per geometry: an empty panel is presented with every tick.
    if (panel_.geometry() != shownFrame_) log(LogLevel::WARN, LogCategory::App, shown.error().message);
    shown_ = QImage();
    shownFrame_ = panel_.geometry();
    shownArea_ = area;
    return;
  }
  shown_ = image;
  shownFrame_ = panel_.geometry();
  shownArea_ = area;
}

void FloatingPanelSurface::deliverPointer(int kind, QPoint position, Qt::MouseButton button) {
  using Kind = LayerPointerEvent::Kind;
  const QPointF local(position);
  const QPointF global = panel_.mapToGlobal(local);
  QWidget* under = panel_.childAt(position);
  if (!under) under = &panel_;
  // Enter and leave go to the panel and to the widget under the pointer.
  auto hover = [&](QWidget* to) {
    if (to == hovered_.data()) return;
    if (hovered_) {
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(hovered_, &leave);
      if (hovered_ != &panel_ && to == nullptr) QApplication::sendEvent(&panel_, &leave);
    }
    if (to) {
      if (!hovered_) {
        QEnterEvent enter(local, local, global);
        QApplication::sendEvent(&panel_, &enter);
      }
      if (to != &panel_) {
        QEnterEvent enter(to->mapFrom(&panel_, local), local, global);
        QApplication::sendEvent(to, &enter);
      }
    }
    hovered_ = to;
  };
  auto mouse = [&](QEvent::Type type, QWidget* to, Qt::MouseButton which) {
    QMouseEvent event(type, to->mapFrom(&panel_, local), local, global, which, buttons_,
                      Qt::NoModifier);
    QApplication::sendEvent(to, &event);
  };
  switch (static_cast<Kind>(kind)) {
    case Kind::enter:
    case Kind::motion:
      hover(under);
      mouse(QEvent::MouseMove, pressed_ ? pressed_.data() : under, Qt::NoButton);
      break;
    case Kind::leave:
      hover(nullptr);
      break;
    case Kind::press:
      buttons_ |= button;
      pressed_ = under;
      mouse(QEvent::MouseButtonPress, under, button);
      break;
    case Kind::release: {
      buttons_ &= ~button;
      QWidget* to = pressed_ ? pressed_.data() : under;
      pressed_ = nullptr;
      mouse(QEvent::MouseButtonRelease, to, button);
      break;
    }
  }
  present();
}

}  // namespace voxlet
