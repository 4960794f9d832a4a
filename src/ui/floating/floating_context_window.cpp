#include "ui/floating/floating_context_window.h"

#include <QEnterEvent>
#include <algorithm>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include "platform/async/serial_queue.h"
#include "platform/linux/desktop/x11_window_hints.h"
#include "ui/components.h"
#include "ui/floating/floating_context_layout.h"
#include "ui/symbols.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

constexpr int kCardRadius = 24;
constexpr int kColumnPadding = 10;
constexpr int kPreviewLimit = 300;

// The raised look of the card and the tiles: shadows towards the bottom
// right (dark) and top left (white), a diagonal fill and a fading rim.
struct RaisedLook {
  QColor fillFrom, fillTo;
  double darkOpacity, lightOpacity, blur, offset;
  double rimOpacity, rimWidth;
};

void paintRaised(QPainter& p, const QRectF& r, double radius, const RaisedLook& look) {
  const QPainterPath shape = roundedRect(r, radius);
  paintShadow(p, shape, withOpacity(colorFromHex("9BA4B4"), look.darkOpacity), look.blur, {look.offset, look.offset});
  paintShadow(p, shape, withOpacity(Qt::white, look.lightOpacity), look.blur, {-look.offset, -look.offset});
  auto fill = diagonal(r);
  fill.setColorAt(0, look.fillFrom);
  fill.setColorAt(1, look.fillTo);
  p.fillPath(shape, fill);
  auto rim = diagonal(r);
  rim.setColorAt(0, withOpacity(Qt::white, look.rimOpacity));
  rim.setColorAt(1, Qt::transparent);
  const double inset = look.rimWidth / 2;
  p.strokePath(roundedRect(r.adjusted(inset, inset, -inset, -inset), radius), QPen(QBrush(rim), look.rimWidth));
}

SerialQueue& thumbnailQueue() {
  static auto* queue = new SerialQueue("voxlet.context-thumbnails");
  return *queue;
}

// The card behind the column of tiles.
class ContextStripCard final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = rect();
    p.setClipPath(roundedRect(r, kCardRadius));
    paintRaised(p, r, kCardRadius, {colorFromHex("FAFAFA"), colorFromHex("F0EDE8"), 0.6, 0.95, 8, 6, 0.95, 1.5});
  }
};

}  // namespace

void drainContextThumbnails() { thumbnailQueue().waitUntilIdle(); }

// --- tile -------------------------------------------------------------------------

ContextItemTile::ContextItemTile(MainExecutor& main, ContextItem item, std::function<void()> onDelete,
                                 QWidget* parent)
    : QWidget(parent), item_(std::move(item)), onDelete_(std::move(onDelete)) {
  setFixedSize(kStripTileSize, kStripTileSize);
  setAttribute(Qt::WA_Hover);
  loadThumbnail(main);
}

ContextItemTile::~ContextItemTile() = default;

QRect ContextItemTile::deleteButtonRect() { return QRect(kStripTileSize - 2 - 14, 2, 14, 14); }

void ContextItemTile::loadThumbnail(MainExecutor& main) {
  const auto* image = item_.kind.asImage();
  if (!image) return;
  QPointer<ContextItemTile> tile(this);
  thumbnailQueue().post([&main, tile, path = image->path] {
    QImage loaded(QString::fromStdString(path.string()));
    if (loaded.isNull()) return;  // unreadable: the tile keeps its symbol
    // NOTE: kept at most at the preview's size; the tile never draws it larger.
    if (loaded.width() > kPreviewLimit || loaded.height() > kPreviewLimit) {
      loaded = loaded.scaled(kPreviewLimit, kPreviewLimit, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    main.post([tile, loaded] {
      if (!tile) return;
      tile->thumbnail_ = loaded;
      tile->updatePreview();
      tile->update();
    });
  });
}

void ContextItemTile::setHovered(bool hovered) {
  hovered_ = hovered;
  updatePreview();
  update();
}

void ContextItemTile::requestDelete() {
  if (onDelete_) onDelete_();
}

void ContextItemTile::updatePreview() {
  // The preview is a window of its own: only where windows keep off the keyboard.
  const bool want = hovered_ && !thumbnail_.isNull() && FloatingPanelSurface::road() == PanelRoad::window;
  if (!want) {
    if (preview_) preview_->hide();
    return;
  }
  if (!preview_) {
    preview_ = std::make_unique<QLabel>(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    preview_->setAttribute(Qt::WA_ShowWithoutActivating);
    preview_->setContentsMargins(4, 4, 4, 4);
    preview_->setPixmap(QPixmap::fromImage(thumbnail_));
    preview_->adjustSize();
  }
  // Opens towards the leading side of the tile, centred on it.
  const QPoint anchor = mapToGlobal(QPoint(0, height() / 2));
  preview_->move(anchor.x() - preview_->width(), anchor.y() - preview_->height() / 2);
  preview_->show();
}

void ContextItemTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  const auto style = contextTileStyle(item_.kind);
  paintRaised(p, r, 10, {withOpacity(Qt::white, 0.8), Theme::background(), 0.25, 0.9, 3, 2, 0.5, 0.5});
  if (!thumbnail_.isNull()) {
    const QRectF box(r.center().x() - 18, r.center().y() - 18, 36, 36);
    const QSizeF fitted = QSizeF(thumbnail_.size()).scaled(box.size(), Qt::KeepAspectRatio);
    const QRectF target(box.center().x() - fitted.width() / 2, box.center().y() - fitted.height() / 2, fitted.width(),
                        fitted.height());
    p.save();
    p.setClipPath(roundedRect(target, 6));
    p.drawImage(target, thumbnail_);
    p.restore();
  } else {
    paintSymbol(p, style.symbol, QRectF(r.center().x() - 10, r.center().y() - 10, 20, 20), style.tint);
  }
  if (hovered_) {
    const QRectF button = deleteButtonRect();
    p.setPen(Qt::NoPen);
    p.setBrush(withOpacity(QColor(Qt::red), 0.85));
    p.drawEllipse(button);
    paintSymbol(p, "xmark", QRectF(button.center().x() - 3.5, button.center().y() - 3.5, 7, 7), Qt::white);
  } else {
    QFont font = Theme::monoFont().font();
    font.setPixelSize(7);
    font.setBold(true);
    const QFontMetricsF metrics(font);
    const QString id = QString::fromStdString(item_.id);
    const QSizeF size(metrics.horizontalAdvance(id) + 6, metrics.height() + 2);
    const QRectF badge(r.right() - 3 - size.width(), r.bottom() - 3 - size.height(), size.width(), size.height());
    p.setPen(Qt::NoPen);
    const QColor fill = withOpacity(style.tint, 0.8);
    p.setBrush(fill);
    p.drawRoundedRect(badge, badge.height() / 2, badge.height() / 2);
    p.setFont(font);
    // White would not read on the paler tints.
    p.setPen(labelColorOn(composited(fill, Theme::surface())));
    p.drawText(badge, Qt::AlignCenter, id);
  }
}

void ContextItemTile::enterEvent(QEnterEvent*) { setHovered(true); }
void ContextItemTile::leaveEvent(QEvent*) { setHovered(false); }

void ContextItemTile::mouseReleaseEvent(QMouseEvent* event) {
  if (hovered_ && event->button() == Qt::LeftButton && deleteButtonRect().contains(event->position().toPoint())) {
    requestDelete();
  }
}

ContextLeftOutTile::ContextLeftOutTile(const std::string& said, QWidget* parent) : QWidget(parent), said_(said) {
  setFixedSize(kStripTileSize, kStripTileSize);
  setToolTip(QString::fromStdString(said));
  setAccessibleName(QString::fromStdString(said));
}

void ContextLeftOutTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = rect();
  paintRaised(p, r, 10, {withOpacity(Qt::white, 0.8), Theme::background(), 0.25, 0.9, 3, 2, 0.5, 0.5});
  paintSymbol(p, "exclamationmark.triangle.fill", QRectF(r.center().x() - 10, r.center().y() - 10, 20, 20),
              Theme::warning());
}

// --- window -----------------------------------------------------------------------

FloatingContextWindow::FloatingContextWindow(MainExecutor& main, const Published<FloatingWindowPosition>& position)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      main_(main), position_(position), frameAnimation_(this, "geometry"), fadeAnimation_(this, "windowOpacity"),
      self_(std::make_shared<FloatingContextWindow*>(this)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  setWindowTitle("Voxlet Context");
  setGeometry(0, 0, kStripWidth, 200);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The strip's height is computed, never taken from its content.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
}

FloatingContextWindow::~FloatingContextWindow() {
  *self_ = nullptr;
  frameAnimation_.stop();
  fadeAnimation_.stop();
}

void FloatingContextWindow::show(ContextStreamService& stream) {
  stream_ = &stream;
  delete hostingView_;
  hostingView_ = new ContextStripCard(this);
  layout()->addWidget(hostingView_);
  auto* scroll = new QScrollArea(hostingView_);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet("background: transparent;");
  scroll->setFocusPolicy(Qt::NoFocus);
  column_ = new QWidget;
  auto* tiles = new QVBoxLayout(column_);
  tiles->setContentsMargins(kColumnPadding, kColumnPadding, kColumnPadding, kColumnPadding);
  tiles->setSpacing(kStripSpacing);
  tiles->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll->setWidget(column_);
  auto* cardLayout = new QVBoxLayout(hostingView_);
  cardLayout->setContentsMargins(0, 0, 0, 0);
  cardLayout->setSizeConstraint(QLayout::SetNoConstraint);
  scroll->setMinimumSize(0, 0);
  cardLayout->addWidget(scroll);

  // Both deliveries are asynchronous on the main executor, also for values
  // published on the main thread, and do nothing once the window is gone or
  // detached from the stream.
  std::weak_ptr<FloatingContextWindow*> weak = self_;
  auto later = [this, weak](void (FloatingContextWindow::*handler)()) {
    return [this, weak, handler] {
      main_.post([weak, handler] {
        auto self = weak.lock();
        if (self && *self && (*self)->stream_) ((**self).*handler)();
      });
    };
  };
  tilesObserver_ = stream.items.subscribe([post = later(&FloatingContextWindow::rebuildTiles)](const auto&) { post(); });
  later(&FloatingContextWindow::rebuildTiles)();
  auto place = later(&FloatingContextWindow::updatePositionAndShow);
  itemsObserver_ = stream.hasNonTextItems.subscribe([place](bool value) {
    if (value) place();
  });
  if (stream.hasNonTextItems.get()) place();
  // What was left out is said where the items are, even with none kept.
  leftOutObserver_ = stream.leftOutNotice.subscribe(
      [rebuild = later(&FloatingContextWindow::rebuildTiles), place](const std::optional<std::string>& said) {
        rebuild();
        if (said) place();
      });
}

ContextLeftOutTile* FloatingContextWindow::leftOutTile() const {
  if (!column_) return nullptr;
  for (int i = 0; i < column_->layout()->count(); ++i)
    if (auto* tile = dynamic_cast<ContextLeftOutTile*>(column_->layout()->itemAt(i)->widget())) return tile;
  return nullptr;
}

std::vector<ContextItemTile*> FloatingContextWindow::tiles() const {
  std::vector<ContextItemTile*> out;
  if (!column_) return out;
  for (int i = 0; i < column_->layout()->count(); ++i) {
    if (auto* tile = dynamic_cast<ContextItemTile*>(column_->layout()->itemAt(i)->widget())) out.push_back(tile);
  }
  return out;
}

// Tiles of items still shown are kept (with their thumbnail and hover state).
void FloatingContextWindow::rebuildTiles() {
  if (!column_) return;
  auto* layout = column_->layout();
  std::vector<ContextItemTile*> old;
  while (auto* entry = layout->takeAt(0)) {
    if (auto* tile = dynamic_cast<ContextItemTile*>(entry->widget())) old.push_back(tile);
    else delete entry->widget();
    delete entry;
  }
  std::weak_ptr<FloatingContextWindow*> weak = self_;
  for (auto& item : displayedContextItems(stream_->items.get())) {
    auto kept = std::find_if(old.begin(), old.end(), [&](auto* t) { return t && t->item() == item; });
    if (kept != old.end()) {
      layout->addWidget(std::exchange(*kept, nullptr));
      continue;
    }
    auto onDelete = [weak, id = item.id] {
      auto self = weak.lock();
      if (self && *self && (*self)->stream_) (*self)->stream_->removeItem(id);
    };
    layout->addWidget(new ContextItemTile(main_, std::move(item), onDelete, column_));
  }
  if (const auto& said = stream_->leftOutNotice.get()) layout->addWidget(new ContextLeftOutTile(*said, column_));
  // Safe to delete here: rebuilds run from the executor, never inside a tile's own event.
  for (auto* tile : old) delete tile;
}

void FloatingContextWindow::updatePositionAndShow() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (!screen) return;
  int tiles = stream_ ? contextStripTileCount(stream_->items.get()) : 1;
  if (stream_ && stream_->leftOutNotice.get() && !displayedContextItems(stream_->items.get()).empty()) ++tiles;
  targetFrame_ = contextStripFrame(screen->availableGeometry(), position_.get(), tiles);
  if (!hasCompositingManager()) {
    // NOTE: without a compositor translucent corners show black; cut them.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), targetFrame_.size()), kCardRadius, kCardRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
  }
  frameAnimation_.stop();
  if (surface_.isShown()) {
    frameAnimation_.setDuration(120);
    frameAnimation_.setEasingCurve(easingCurve(TimingCurve::easeOut));
    frameAnimation_.setStartValue(geometry());
    frameAnimation_.setEndValue(targetFrame_);
    frameAnimation_.start();
  } else {
    // NOTE: the first placement jumps; sliding in from the creation frame
    // would sweep across the screen.
    setGeometry(targetFrame_);
    surface_.show();
    showOnAllDesktops(winId());
  }
  raise();
}

void FloatingContextWindow::hideAnimated() {
  // NOTE: the owner destroys the stream right after this call, so the strip
  // lets go of it now rather than when the fade ends.
  stream_ = nullptr;
  itemsObserver_.reset();
  tilesObserver_.reset();
  leftOutObserver_.reset();
  fadeAnimation_.stop();
  if (FloatingPanelSurface::road() != PanelRoad::window) {
    // Only X11 fades a window: elsewhere the strip goes at once.
    unmapNow();
    return;
  }
  fadeAnimation_.setDuration(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kFadeDuration).count()));
  fadeAnimation_.setEasingCurve(easingCurve(TimingCurve::easeIn));
  fadeAnimation_.setStartValue(windowOpacity());
  fadeAnimation_.setEndValue(0.0);
  fadeAnimation_.start();
  std::weak_ptr<FloatingContextWindow*> weak = self_;
  main_.postAfter(kFadeDuration, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->unmapNow();
  });
}

void FloatingContextWindow::unmapNow() {
  fadeAnimation_.stop();
  frameAnimation_.stop();
  surface_.hide();
  if (FloatingPanelSurface::road() == PanelRoad::window) setWindowOpacity(1.0);
  delete hostingView_;
  hostingView_ = nullptr;
  column_ = nullptr;
}

}  // namespace voxlet
