#include "ui/settings/settings_widgets.h"

#include <QActionGroup>
#include <QBoxLayout>
#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QWheelEvent>
#include <QFrame>
#include <QLayoutItem>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QImage>

#include "ui/components.h"
#include "ui/settings/settings_symbols.h"

namespace voxlet {
namespace {

class SubscriptionKeeper final : public QObject {
 public:
  SubscriptionKeeper(QObject* owner, Subscription s) : QObject(owner), subscription_(std::move(s)) {}

 private:
  Subscription subscription_;
};

// Hands the wheel of an unfocused control to the scroll area around it.
// Sent on explicitly: Qt passes only spontaneous wheel events on to parents.
class UnfocusedWheelPassThrough final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Wheel) return false;
    auto* control = qobject_cast<QWidget*>(watched);
    if (!control || control->hasFocus()) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    QAbstractScrollArea* area = nullptr;
    for (QWidget* w = control->parentWidget(); w && !area; w = w->parentWidget())
      area = qobject_cast<QAbstractScrollArea*>(w);
    if (area) {
      QWidget* viewport = area->viewport();
      const QPointF at = viewport->mapFromGlobal(wheel->globalPosition());
      QWheelEvent forwarded(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(),
                            wheel->modifiers(), wheel->phase(), wheel->inverted(), wheel->source());
      QCoreApplication::sendEvent(viewport, &forwarded);
      return true;
    }
    event->ignore();  // no page to scroll: the parents may take it
    return true;
  }
};

}  // namespace

void takeWheelOnlyWhenFocused(QWidget* control) {
  control->setFocusPolicy(Qt::StrongFocus);
  control->installEventFilter(new UnfocusedWheelPassThrough(control));
}

void keep(QObject* owner, Subscription subscription) { new SubscriptionKeeper(owner, std::move(subscription)); }

QLabel* makeLabel(const std::string& text, const FontToken& font, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(qs(text));
  label->setFont(font.font());
  setLabelColor(label, color);
  return label;
}

// --- SettingsSymbolView ------------------------------------------------------------------

SettingsSymbolView::SettingsSymbolView(std::string name, double size, QColor color, double width, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), size_(size), color_(std::move(color)) {
  const int w = static_cast<int>(std::ceil(width > 0 ? width : size));
  setFixedSize(w, static_cast<int>(std::ceil(size)) + 2);
}

void SettingsSymbolView::setSymbol(std::string name, QColor color) {
  name_ = std::move(name);
  color_ = std::move(color);
  update();
}

void SettingsSymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF box(width() / 2.0 - size_ / 2.0, height() / 2.0 - size_ / 2.0, size_, size_);
  paintSettingsSymbol(painter, name_, box, color_);
}

// --- SwitchControl -----------------------------------------------------------------

SwitchControl::SwitchControl(QWidget* parent, bool small) : QAbstractButton(parent), small_(small) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFixedSize(sizeHint());
}

QSize SwitchControl::sizeHint() const { return small_ ? QSize(32, 18) : QSize(40, 22); }

void SwitchControl::show(bool on) {
  const QSignalBlocker blocker(this);
  setChecked(on);
  update();
}

void SwitchControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const double r = track.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? Theme::accent() : colorFromHex("D5D0C8"));
  if (!isEnabled()) painter.setOpacity(0.5);
  painter.drawRoundedRect(track, r, r);
  const double knob = track.height() - 4;
  const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  painter.setOpacity(1);
  paintFocusRing(painter, *this, roundedRect(track, r));
}

void SwitchControl::keyPressEvent(QKeyEvent* event) {
  if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
}

SwitchControl* boundSwitch(Setting<bool>& setting, QWidget* parent, bool small) {
  auto* control = new SwitchControl(parent, small);
  control->show(setting.get());
  QObject::connect(control, &QAbstractButton::toggled, control, [&setting](bool on) { setting = on; });
  keep(control, setting.published().subscribe([control](const bool& on) { control->show(on); }));
  return control;
}

// --- SettingsCard --------------------------------------------------------------------

SettingsCard::SettingsCard(QWidget* parent, double radius, QColor fill, bool shadow, int padding)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)), shadow_(shadow) {
  content_ = new QVBoxLayout(this);
  content_->setSpacing(0);
  content_->setContentsMargins(padding, padding, padding, padding);
}

void SettingsCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect());
  const QPainterPath shape = roundedRect(r, radius_);
  if (shadow_) paintCardShadow(painter, r, radius_);
  painter.fillPath(shadow_ ? roundedRect(r.adjusted(0, 0, 0, -2), radius_) : shape, fill_);
}

void SettingsCard::paintCardShadow(QPainter& painter, const QRectF& r, double radius) {
  const ShadowToken& s = Theme::subtleShadow();
  // Inside the widget's own bounds: a soft edge along the bottom.
  paintShadow(painter, roundedRect(r.adjusted(1, 1, -1, -2), radius), s.color, 3, QPointF(0, 1.5));
}

namespace {

// Step `step` of warmSettingsPaint(); it posts the next.
void warmSettingsStep(MainExecutor& main, size_t step) {
  // The fonts, shaped on this thread (the worker's warm-up serves the worker's own), one a turn.
  static const std::vector<QFont> fonts = themeFonts();
  if (step < fonts.size()) {
    warmFont(fonts[step]);
    main.post([&main, step] { warmSettingsStep(main, step + 1); });
    return;
  }
  // A card's shadow piece (any card of the usual corner radius is drawn from it).
  main.post([&main] {
    {
      QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
      QPainter painter(&scratch);
      painter.setRenderHint(QPainter::Antialiasing);
      SettingsCard::paintCardShadow(painter, QRectF(0, 0, 240, 240), SettingsCard::kRadius);
    }
    // The style's scroll bar, polished and drawn once at the page's height.
    main.post([] {
      QScrollBar bar(Qt::Vertical);
      bar.resize(bar.sizeHint().width(), 520);
      QImage scratch(bar.size(), QImage::Format_ARGB32_Premultiplied);
      bar.render(&scratch);
    });
  });
}

}  // namespace

void warmSettingsPaint(MainExecutor& main) { warmSettingsStep(main, 0); }

QWidget* settingsSection(const std::string& title, const std::string& objectName, SettingsCard** card, QWidget* parent) {
  auto* section = new QWidget(parent);
  section->setObjectName(qs(objectName));
  auto* layout = new QVBoxLayout(section);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  std::string upper = qs(title).toUpper().toStdString();
  auto* heading = makeLabel(upper, Theme::smallFont(), Theme::textTertiary(), section);
  heading->setObjectName("sectionTitle");
  heading->setContentsMargins(4, 0, 0, 0);
  layout->addWidget(heading);
  auto* c = new SettingsCard(section);
  layout->addWidget(c);
  if (card) *card = c;
  return section;
}

QWidget* rowDivider(QWidget* parent, int inset) {
  auto* holder = new QWidget(parent);
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(inset, 8, 0, 8);
  auto* line = new QFrame(holder);
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette p = line->palette();
  p.setColor(QPalette::Window, withOpacity(Theme::separator(), 0.35));
  line->setPalette(p);
  layout->addWidget(line);
  holder->setObjectName("rowDivider");
  return holder;
}

QLabel* wrapping(QLabel* label) {
  label->setWordWrap(true);
  return label;
}

RowParts settingsRow(const std::string& icon, const std::string& title, const std::string& subtitle, QWidget* parent,
                     const QColor& iconColor) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  layout->addWidget(new SettingsSymbolView(icon, 18, iconColor, 28, row));
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* t = makeLabel(title, Theme::bodyFont(), Theme::textPrimary(), row);
  t->setObjectName("rowTitle");
  // A narrow window or large text wraps the title rather than cutting it.
  t->setWordWrap(true);
  auto* s = makeLabel(subtitle, Theme::smallFont(), Theme::textTertiary(), row);
  s->setObjectName("rowSubtitle");
  s->setWordWrap(true);
  texts->addWidget(t);
  texts->addWidget(s);
  layout->addLayout(texts, 1);
  return {row, t, s, layout};
}

QWidget* settingsToggleRow(const std::string& icon, const std::string& title, const std::string& subtitle,
                           Setting<bool>& setting, QWidget* parent) {
  RowParts parts = settingsRow(icon, title, subtitle, parent);
  auto* control = boundSwitch(setting, parts.row);
  control->setAccessibleName(qs(title));
  parts.layout->addWidget(control, 0, Qt::AlignVCenter);
  return parts.row;
}

// --- MenuPicker ----------------------------------------------------------------------

MenuPicker::MenuPicker(std::vector<Item> items, QWidget* parent)
    : QToolButton(parent), items_(std::move(items)), menu_(new QMenu(this)) {
  setCursor(Qt::PointingHandCursor);
  setMenuHighlightColors(menu_);
  // NOTE: opened on click rather than through setMenu, so a screen reader's
  // press opens it too.
  connect(this, &QAbstractButton::clicked, this, [this] {
    menu_->popup(mapToGlobal(QPoint(0, height())));
    // The menu opens on the current option, so the arrow keys go on from it.
    const auto actions = menu_->actions();
    if (current_ >= 0 && current_ < actions.size()) menu_->setActiveAction(actions[current_]);
  });
  auto* group = new QActionGroup(menu_);
  for (size_t i = 0; i < items_.size(); ++i) {
    QAction* action = menu_->addAction(qs(items_[i].label));
    action->setCheckable(true);
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, i] {
      if (onChoose) onChoose(static_cast<int>(i));
    });
  }
  setCurrent(0);
}

void MenuPicker::setCurrent(int index) {
  current_ = index;
  const auto actions = menu_->actions();
  for (int i = 0; i < actions.size(); ++i) actions[i]->setChecked(i == index);
  setText(index >= 0 && index < static_cast<int>(items_.size()) ? qs(items_[static_cast<size_t>(index)].label) : QString());
  updateGeometry();
  update();
}

void MenuPicker::setElides(bool elides) {
  elides_ = elides;
  setSizePolicy(elides ? QSizePolicy::Maximum : QSizePolicy::Fixed, sizePolicy().verticalPolicy());
  updateGeometry();
  update();
}

QSize MenuPicker::minimumSizeHint() const {
  const QSize hint = sizeHint();
  if (!elides_) return hint;
  // Room for a few characters and the ellipsis.
  const QFontMetrics metrics(Theme::captionFont().font());
  const int label = metrics.horizontalAdvance(QStringLiteral("Sys\u2026"));
  return QSize(std::min(hint.width(), 8 + label + 4 + 10 + 8), hint.height());
}

QSize MenuPicker::sizeHint() const {
  const QFontMetrics metrics(Theme::captionFont().font());
  const Item* item = current_ >= 0 && current_ < static_cast<int>(items_.size()) ? &items_[static_cast<size_t>(current_)] : nullptr;
  int w = 8 + (item ? metrics.horizontalAdvance(qs(item->label)) : 0) + 4 + 10 + 8;
  if (item && !item->symbol.empty()) w += 12 + 4;
  return QSize(w, std::max(metrics.height(), 14) + 8);
}

void MenuPicker::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(roundedRect(QRectF(rect()), 12), Theme::surfaceSecondary());
  paintFocusRing(painter, *this, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11));
  if (current_ < 0 || current_ >= static_cast<int>(items_.size())) return;
  const Item& item = items_[static_cast<size_t>(current_)];
  double x = 8;
  const double cy = height() / 2.0;
  if (!item.symbol.empty()) {
    paintSettingsSymbol(painter, item.symbol, QRectF(x, cy - 6, 12, 12), Theme::accent());
    x += 16;
  }
  painter.setFont(Theme::captionFont().font());
  painter.setPen(Theme::textSecondary());
  const QFontMetrics metrics(painter.font());
  // Narrower than its hint only when it elides: the label gives way.
  QString label = qs(item.label);
  if (elides_ && width() < sizeHint().width())
    label = metrics.elidedText(label, Qt::ElideRight, std::max(0, width() - static_cast<int>(x) - 4 - 10 - 8));
  painter.drawText(QRectF(x, 0, metrics.horizontalAdvance(label) + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, label);
  x += metrics.horizontalAdvance(label) + 4;
  paintSettingsSymbol(painter, "chevron.up.chevron.down", QRectF(x, cy - 5, 10, 10), Theme::textTertiary());
}

// A tool button opens on Space only; a menu row opens on Return and Enter too,
// as every other control of the settings does.
void MenuPicker::keyPressEvent(QKeyEvent* event) {
  if (!pressOnReturn(*this, event)) QToolButton::keyPressEvent(event);
}

// --- SettingsPillButton ----------------------------------------------------------------------

SettingsPillButton::SettingsPillButton(const std::string& text, const FontToken& font, QColor textColor, QColor fill, int padX, int padY,
                       double radius, QWidget* parent)
    : QAbstractButton(parent), font_(font), textColor_(std::move(textColor)), fill_(std::move(fill)), padX_(padX),
      padY_(padY), radius_(radius) {
  setText(qs(text));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setFont(font_.font());
}

void SettingsPillButton::keyPressEvent(QKeyEvent* event) {
  if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
}

void SettingsPillButton::setFill(QColor fill) {
  fill_ = std::move(fill);
  update();
}

void SettingsPillButton::setColors(QColor text, QColor fill) {
  textColor_ = std::move(text);
  fill_ = std::move(fill);
  update();
}

QSize SettingsPillButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return QSize(metrics.horizontalAdvance(text()) + 2 * padX_ + 1, metrics.height() + 2 * padY_);
}

void SettingsPillButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill = fill_;
  if (isDown()) fill = fill.darker(110);
  if (!isEnabled()) painter.setOpacity(0.5);
  painter.fillPath(roundedRect(QRectF(rect()), radius_), fill);
  painter.setOpacity(1);
  paintFocusRing(painter, *this, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), std::max(0.0, radius_ - 1)));
  if (!isEnabled()) painter.setOpacity(0.5);
  painter.setPen(textColor_);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

// --- SettingsSymbolButton --------------------------------------------------------------------

SettingsSymbolButton::SettingsSymbolButton(std::string symbol, double size, QColor color, QWidget* parent,
                                           const std::string& name)
    : QAbstractButton(parent), symbol_(std::move(symbol)), size_(size), color_(std::move(color)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  if (!name.empty()) setAccessibleName(qs(name));
  setFixedSize(sizeHint());
}

void SettingsSymbolButton::keyPressEvent(QKeyEvent* event) {
  if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
}

QSize SettingsSymbolButton::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_)) + 6;
  return QSize(side, side);
}

void SettingsSymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (isDown()) painter.setOpacity(0.6);
  const QRectF box(width() / 2.0 - size_ / 2.0, height() / 2.0 - size_ / 2.0, size_, size_);
  paintSettingsSymbol(painter, symbol_, box, color_);
  painter.setOpacity(1);
  paintFocusRing(painter, *this, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4));
}

QWidget* placeholderColumn(QWidget* parent) {
  auto* spacer = new QWidget(parent);
  spacer->setFixedWidth(28);
  spacer->setFixedHeight(1);
  return spacer;
}

// --- SmallSpinner ---------------------------------------------------------------------

struct SmallSpinner::Animation {
  explicit Animation(std::function<void(double)> changed) : rotation(360, 1000, std::move(changed)) {}
  EndlessAnimation rotation;
};

SmallSpinner::SmallSpinner(double size, QWidget* parent)
    : QWidget(parent), size_(size), animation_(std::make_unique<Animation>([this](double) { update(); })) {
  setFixedSize(static_cast<int>(size) + 2, static_cast<int>(size) + 2);
}

SmallSpinner::~SmallSpinner() = default;

void SmallSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintSpinningRing(painter, QPointF(width() / 2.0, height() / 2.0), size_, std::max(1.5, size_ / 8), Theme::textTertiary(),
                    animation_->rotation.value());
}

void SmallSpinner::showEvent(QShowEvent*) { animation_->rotation.start(); }
void SmallSpinner::hideEvent(QHideEvent*) { animation_->rotation.stop(); }

// --- ProgressBar ----------------------------------------------------------------------

ProgressBar::ProgressBar(int height, QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setTextVisible(false);
  QProgressBar::setValue(0);
  setFixedHeight(height);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ProgressBar::setProgress(double fraction) {
  progress_ = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
  QProgressBar::setValue(static_cast<int>(std::lround(progress_ * 100)));
  update();
}

void ProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r(rect());
  painter.fillPath(roundedRect(r, 4), Theme::surfaceSecondary());
  if (progress_ > 0) painter.fillPath(roundedRect(QRectF(r.left(), r.top(), r.width() * progress_, r.height()), 4), Theme::accent());
}

void clearLayout(QBoxLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // NOTE: the removed row may hold the button whose click led here.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    if (QLayout* l = item->layout()) {
      if (auto* box = qobject_cast<QBoxLayout*>(l)) clearLayout(box);
    }
    delete item;
  }
}

}  // namespace voxlet
