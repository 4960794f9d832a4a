#include "ui/sheets/entity_list_sheet.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/components.h"
#include "ui/copy_text.h"
#include "ui/settings/settings_widgets.h"
#include "ui/relative_date_text.h"
#include "ui/symbols.h"

namespace voxlet {
namespace {

constexpr int kEntityRowHeight = 72;
constexpr int kEntitySpacing = 16;
// Room around a pill's capsule for the focus ring, so it shows on the accent fill too.
constexpr int kPillRingRoom = 3;

QFont systemFont(double size, QFont::Weight weight = QFont::Normal,
           FontToken::Design design = FontToken::Design::standard) {
  return FontToken{design, weight, size}.font();
}

double lineHeight(const QFont& f) { return std::ceil(QFontMetricsF(f).lineSpacing()); }

// `tint` darkened until it reads as text on `ground` (4.5:1): most type
// colours are too pale to read on their own wash.
QColor readableShade(QColor tint, const QColor& ground) {
  for (int i = 0; i < 40 && contrastRatio(tint, ground) < 4.5; ++i) tint = tint.darker(110);
  return tint;
}

// A symbol, or where this desktop has none of that name, the type's initial
// on a disc of its colour.
void paintTypeIcon(QPainter& p, EntityType type, const QRectF& box) {
  const std::string icon = entityTypeIcon(type);
  const QColor color = entityTypeColor(type);
  if (hasSymbol(icon)) {
    paintSymbol(p, icon, box, color);
    return;
  }
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(box.center(), box.width() / 2, box.width() / 2);
  p.setPen(labelColorOn(color));
  p.setFont(systemFont(box.width() * 0.5, QFont::Bold));
  p.drawText(box, Qt::AlignCenter, qs(std::string(displayName(type)).substr(0, 1)));
  p.restore();
}

class EntityRowDelegate final : public QStyledItemDelegate {
 public:
  explicit EntityRowDelegate(const EntityListSheet& sheet) : sheet_(sheet) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return QSize(option.rect.width(), kEntityRowHeight + kEntitySpacing);
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto& record = static_cast<const EntityRowsModel*>(index.model())->at(index.row());
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(option.rect).adjusted(32, kEntitySpacing / 2.0, -32, -kEntitySpacing / 2.0);
    const QPainterPath shape = roundedRect(card, 16);
    const ShadowToken& shadow = Theme::subtleShadow();
    paintShadow(p, shape, shadow.color, shadow.radius, {shadow.x, shadow.y});
    p.fillPath(shape, Theme::surface());
    if (const auto* list = qobject_cast<const QListView*>(option.widget); list && index == list->currentIndex())
      paintFocusRing(p, *list, roundedRect(card.adjusted(1, 1, -1, -1), 15));
    const QRectF content = card.adjusted(24, 16, -24, -16);
    const QColor color = entityTypeColor(record.type);
    paintTypeIcon(p, record.type, QRectF(content.left() + 8, content.center().y() - 12, 24, 24));

    // Count badge at the trailing edge.
    const QFont badgeFont = systemFont(13, QFont::DemiBold);
    const QString badge = qs(entityCountBadge(record.count));
    const double badgeWidth = QFontMetricsF(badgeFont).horizontalAdvance(badge) + 32;
    const double badgeHeight = lineHeight(badgeFont) + 12;
    const QRectF badgeBox(content.right() - badgeWidth, content.center().y() - badgeHeight / 2, badgeWidth, badgeHeight);
    QPainterPath capsule;
    capsule.addRoundedRect(badgeBox, badgeHeight / 2, badgeHeight / 2);
    const QColor badgeFill = withOpacity(color, 0.12);
    p.fillPath(capsule, badgeFill);
    p.setFont(badgeFont);
    p.setPen(readableShade(color, composited(badgeFill, Theme::surface())));
    p.drawText(badgeBox, Qt::AlignCenter, badge);

    const double textLeft = content.left() + 40 + 16;
    const double textWidth = badgeBox.left() - 16 - textLeft;
    const QFont nameFont = systemFont(14, QFont::Medium);
    const QFont metaFont = systemFont(11);
    const double nameHeight = lineHeight(nameFont);
    const double metaHeight = lineHeight(metaFont);
    const double top = content.center().y() - (nameHeight + 4 + metaHeight) / 2;
    p.setFont(nameFont);
    p.setPen(Theme::textPrimary());
    p.drawText(QRectF(textLeft, top, textWidth, nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(nameFont).elidedText(qs(record.name), Qt::ElideRight, textWidth));
    double x = textLeft;
    const double metaTop = top + nameHeight + 4;
    auto item = [&](const QString& text, QFont::Weight weight) {
      QFont f = metaFont;
      f.setWeight(weight);
      const double w = QFontMetricsF(f).horizontalAdvance(text);
      if (x >= textLeft + textWidth) return;
      p.setFont(f);
      p.setPen(Theme::textTertiary());
      p.drawText(QRectF(x, metaTop, std::min(w + 1, textLeft + textWidth - x), metaHeight),
                 Qt::AlignLeft | Qt::AlignVCenter, text);
      x += w + 12;
    };
    const QString bullet = QString::fromUtf8("\u2022");
    item(qs(record.displayType()), QFont::Medium);
    item(bullet, QFont::Normal);
    item(qs(abbreviatedRelativeTime(record.lastSeen, sheet_.clock().now())), QFont::Normal);
    if (!record.sourceApp.empty()) {
      item(bullet, QFont::Normal);
      item(qs(record.sourceApp), QFont::Normal);
    }
    p.restore();
  }

 private:
  const EntityListSheet& sheet_;
};

class ActivityLogDelegate final : public QStyledItemDelegate {
 public:
  static QFont messageFont() { return systemFont(11); }
  static QFont detailFont() { return systemFont(10); }
  static QFont timeFont() { return systemFont(10, QFont::Normal, FontToken::Design::monospaced); }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto& entry = static_cast<const ValueListModel<EntityActivityEntry>*>(index.model())->at(index.row());
    double height = 3 + lineHeight(messageFont()) + 3 + 2;
    if (entry.detail) height += 1 + detailLines(*entry.detail, detailWidth(option.rect.width())) * lineHeight(detailFont());
    return QSize(option.rect.width(), static_cast<int>(std::ceil(height)));
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const auto& entry = static_cast<const ValueListModel<EntityActivityEntry>*>(index.model())->at(index.row());
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF row = QRectF(option.rect).adjusted(24 + 12, 3, -24 - 12, -3);
    paintSymbol(p, activityKindIcon(entry.kind), QRectF(row.left() + 1.5, row.top() + 2 + 1, 9, 9),
                activityKindColor(entry.kind));
    const QString time = qs(activityLogTime(entry.timestamp));
    const double timeWidth = QFontMetricsF(timeFont()).horizontalAdvance(time);
    p.setFont(timeFont());
    p.setPen(Theme::textTertiary());
    p.drawText(QRectF(row.left() + 12 + 6, row.top(), timeWidth + 1, lineHeight(messageFont())),
               Qt::AlignLeft | Qt::AlignVCenter, time);
    const double textLeft = row.left() + 12 + 6 + timeWidth + 6;
    const double width = row.right() - textLeft;
    p.setFont(messageFont());
    p.setPen(Theme::textPrimary());
    p.drawText(QRectF(textLeft, row.top(), width, lineHeight(messageFont())), Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(messageFont()).elidedText(qs(entry.message), Qt::ElideRight, width));
    if (entry.detail) {
      p.setFont(detailFont());
      p.setPen(Theme::textTertiary());
      const int lines = detailLines(*entry.detail, width);
      p.drawText(QRectF(textLeft, row.top() + lineHeight(messageFont()) + 1, width, lines * lineHeight(detailFont())),
                 Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, qs(*entry.detail));
    }
    p.restore();
  }

 private:
  static double detailWidth(int rowWidth) { return rowWidth - 2 * (24 + 12) - 12 - 6 - 60 - 6; }
  static int detailLines(const std::string& detail, double width) {
    if (detail.empty()) return 1;
    const QRectF bounds = QFontMetricsF(detailFont()).boundingRect(QRectF(0, 0, std::max(10.0, width), 1e6),
                                                                   Qt::TextWordWrap, qs(detail));
    return std::clamp(static_cast<int>(std::ceil(bounds.height() / lineHeight(detailFont()) - 0.01)), 1, 2);
  }
};

QListView* makeList(QWidget* parent) {
  auto* list = new QListView(parent);
  list->setFrameShape(QFrame::NoFrame);
  list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setResizeMode(QListView::Adjust);
  list->setSelectionMode(QAbstractItemView::NoSelection);
  list->setFocusPolicy(Qt::NoFocus);
  list->setStyleSheet("QListView { background: transparent; }");
  return list;
}

}  // namespace

// --- pill ---------------------------------------------------------------------------

FilterPill::FilterPill(EntityPill pill, QColor color, QWidget* parent)
    : QAbstractButton(parent), pill_(std::move(pill)), color_(color) {
  setFocusPolicy(Qt::TabFocus);
  setAccessibleName(qs(pill_.title));
  setCheckable(true);
  setChecked(pill_.isSelected);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

QSize FilterPill::sizeHint() const {
  const QFontMetricsF metrics(Theme::captionFont().font());
  double width = metrics.horizontalAdvance(qs(pill_.title));
  if (pill_.count) width += 4 + metrics.horizontalAdvance(qs(entityPillCount(*pill_.count)));
  return QSize(static_cast<int>(std::ceil(width + 24)) + 2 * kPillRingRoom,
               static_cast<int>(std::ceil(metrics.height() + 16)) + 2 * kPillRingRoom);
}

void FilterPill::setPill(EntityPill pill) {
  pill_ = std::move(pill);
  setChecked(pill_.isSelected);
  setFixedSize(sizeHint());
  update();
}

void FilterPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box = QRectF(rect()).adjusted(kPillRingRoom + 0.5, kPillRingRoom + 0.5, -kPillRingRoom - 0.5,
                                            -kPillRingRoom - 0.5);
  QPainterPath capsule;
  capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
  p.fillPath(capsule, pill_.isSelected ? color_ : Theme::surface());
  const QRectF around = QRectF(rect()).adjusted(1, 1, -1, -1);
  paintFocusRing(p, *this, roundedRect(around, around.height() / 2));
  const QFont f = Theme::captionFont().font();
  const QFontMetricsF metrics(f);
  p.setFont(f);
  p.setPen(pill_.isSelected ? labelColorOn(color_) : Theme::textSecondary());
  const QString title = qs(pill_.title);
  p.drawText(box.adjusted(12, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title);
  if (pill_.count) {
    // NOTE: the pill's own colour on its own fill would not show; the count
    // on a selected pill is the label colour, dimmed.
    p.setPen(pill_.isSelected ? withOpacity(labelColorOn(color_), 0.7) : Theme::textTertiary());
    p.drawText(box.adjusted(12 + metrics.horizontalAdvance(title) + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
               qs(entityPillCount(*pill_.count)));
  }
}

void FilterPill::keyPressEvent(QKeyEvent* event) {
  if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
}

// --- sheet --------------------------------------------------------------------------

EntityListSheet::EntityListSheet(EntityTrackerModel& tracker, Pasteboard& pasteboard, const Clock& clock,
                                 QWidget* parent)
    : QWidget(parent), tracker_(tracker), pasteboard_(pasteboard), clock_(clock), entityModel_(tracker.store()) {
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Theme::background());
  setPalette(palette);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* top = new QVBoxLayout;
  top->setContentsMargins(24, 24, 24, 24);
  top->setSpacing(12);
  auto* header = new QHBoxLayout;
  header->addWidget(makeSheetTitle("Entities", this));
  header->addStretch(1);
  copyNote_ = new CopyNote(kCopyFeedbackDuration, this);
  copyNote_->setObjectName("copyNote");
  header->addWidget(copyNote_);
  modeButton_ = new SymbolButton("text.line.last.and.arrowtriangle.forward", 14, Theme::textSecondary(), this,
                                 "Show activity log");
  header->addWidget(modeButton_);
  clear_ = makeTextButton("Clear", Theme::captionFont().font(), Theme::errorText(), this);
  header->addWidget(clear_);
  auto* done = makeDoneButton(this);
  header->addWidget(done);
  top->addLayout(header);
  beforePills_ = done;
  if (Setting<bool>* extraction = tracker_.extractionSwitch()) {
    auto* switchRow = new QHBoxLayout;
    switchRow->setSpacing(8);
    switchRow->addWidget(makeLabel(kEntityExtractionSwitchTitle, Theme::captionFont().font(), Theme::textSecondary(), this));
    auto* toggle = boundSwitch(*extraction, this, true);
    toggle->setObjectName("entityExtraction");
    toggle->setAccessibleName(kEntityExtractionSwitchTitle);
    beforePills_ = toggle;
    switchRow->addWidget(toggle);
    switchRow->addStretch(1);
    top->addLayout(switchRow);
  }
  auto* pillScroll = new QScrollArea(this);
  pillScroll->setFrameShape(QFrame::NoFrame);
  pillScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pillScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pillScroll->setWidgetResizable(true);
  // The pills take the focus, not the strip around them.
  pillScroll->setFocusPolicy(Qt::NoFocus);
  QPalette clear = pillScroll->palette();
  clear.setColor(QPalette::Window, Theme::background());
  pillScroll->setPalette(clear);
  pillRow_ = new QWidget;
  pillRow_->setAutoFillBackground(false);
  auto* pillLayout = new QHBoxLayout(pillRow_);
  pillLayout->setContentsMargins(0, 0, 0, 0);
  pillLayout->setSpacing(8 - 2 * kPillRingRoom);
  pillScroll->setWidget(pillRow_);
  pillScroll->viewport()->setPalette(clear);
  pillRow_->setPalette(clear);
  pillRow_->setFixedHeight(FilterPill({"All", 0, false, std::nullopt}, Theme::accent()).sizeHint().height());
  pillScroll->setFixedHeight(pillRow_->height());
  top->addWidget(pillScroll);
  column->addLayout(top);

  body_ = new QStackedWidget(this);
  entityList_ = makeList(body_);
  entityList_->setModel(&entityModel_);
  new ListFocusPlace(*entityList_);
  entityDelegate_ = std::make_unique<EntityRowDelegate>(*this);
  entityList_->setItemDelegate(entityDelegate_.get());
  entityList_->setUniformItemSizes(true);
  entityList_->setContextMenuPolicy(Qt::CustomContextMenu);
  entityList_->setFocusPolicy(Qt::TabFocus);
  entityList_->setAccessibleName("Entities");
  entityList_->installEventFilter(this);
  body_->addWidget(entityList_);

  auto* empty = new QWidget(body_);
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch(1);
  auto* icon = new SymbolButton("person.2.crop.square.stack", 48, Theme::textTertiary(), empty);
  icon->setEnabled(false);
  emptyColumn->addWidget(icon, 0, Qt::AlignHCenter);
  emptyColumn->addSpacing(16);
  emptyColumn->addWidget(makeLabel(kEntityEmptyTitle, Theme::titleFont().font(), Theme::textSecondary(), empty), 0,
                         Qt::AlignHCenter);
  emptyColumn->addSpacing(16);
  const Setting<bool>* extraction = tracker_.extractionSwitch();
  const auto* model = tracker_.entityModel();
  const auto hint = [extraction, model] {
    return QString::fromStdString(entityEmptyHint(extraction && extraction->get(),
                                                  model ? entityModelStatusText(model->get()) : std::string()));
  };
  emptyHint_ = makeLabel(hint(), Theme::captionFont().font(), Theme::textTertiary(), empty);
  emptyHint_->setObjectName("emptyHint");
  emptyHint_->setAlignment(Qt::AlignHCenter);
  emptyColumn->addWidget(emptyHint_, 0, Qt::AlignHCenter);
  if (extraction) subscriptions_ += extraction->published().subscribe([this, hint](const bool&) { emptyHint_->setText(hint()); });
  if (model) {
    subscriptions_ += model->subscribe(
        [this, hint](const ModelBootstrapService::EntityModelState&) { emptyHint_->setText(hint()); });
  }
  emptyColumn->addStretch(1);
  body_->addWidget(empty);

  auto* log = new QWidget(body_);
  auto* logColumn = new QVBoxLayout(log);
  logColumn->setContentsMargins(0, 0, 0, 0);
  logColumn->setSpacing(0);
  auto* logHeader = new QHBoxLayout;
  logHeader->setContentsMargins(32, 12, 32, 12);
  logHeader->addWidget(makeLabel("Activity Log", systemFont(12, QFont::DemiBold), Theme::textSecondary(), log));
  logHeader->addStretch(1);
  logActions_ = new QWidget(log);
  auto* actions = new QHBoxLayout(logActions_);
  actions->setContentsMargins(0, 0, 0, 0);
  auto* copy = new SymbolButton("doc.on.doc", 11, Theme::textPrimary(), logActions_, "Copy log to clipboard");
  copy->setToolTip("Copy log to clipboard");
  actions->addWidget(copy);
  auto* clearLogButton = makeTextButton("Clear", systemFont(11), Theme::errorText(), logActions_);
  actions->addWidget(clearLogButton);
  logHeader->addWidget(logActions_);
  logColumn->addLayout(logHeader);
  logBody_ = new QStackedWidget(log);
  logList_ = makeList(logBody_);
  logList_->setModel(&logModel_);
  logDelegate_ = std::make_unique<ActivityLogDelegate>();
  logList_->setItemDelegate(logDelegate_.get());
  logBody_->addWidget(logList_);
  auto* noActivity = makeLabel("No activity yet", systemFont(12), Theme::textTertiary(), logBody_);
  noActivity->setAlignment(Qt::AlignCenter);
  logBody_->addWidget(noActivity);
  logColumn->addWidget(logBody_, 1);
  body_->addWidget(log);
  column->addWidget(body_, 1);

  connect(done, &QPushButton::clicked, this, [this] {
    if (onDone) onDone();
  });
  connect(modeButton_, &QPushButton::clicked, this, [this] { toggleMode(); });
  connect(clear_, &QPushButton::clicked, this, [this] { clearEntities(); });
  connect(copy, &QPushButton::clicked, this, [this] { copyLog(); });
  connect(clearLogButton, &QPushButton::clicked, this, [this] { clearLog(); });
  connect(entityList_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) {
    const QModelIndex index = entityList_->indexAt(at);
    if (index.isValid()) showContextMenu(index.row(), at);
  });

  subscriptions_ += tracker_.store().changes().connect([this](const EntityListChange& change) {
    entityModel_.storeChanged(change);
    updatePills();
    refreshHeader();
  });
  subscriptions_ += tracker_.activityLog().subscribe([this](const auto&) { refreshLog(); });
  refresh();
}

EntityListSheet::~EntityListSheet() {
  entityList_->setModel(nullptr);
  logList_->setModel(nullptr);
}

std::vector<EntityPill> EntityListSheet::pills() const { return entityPills(tracker_.store(), selectedType_); }

void EntityListSheet::showContextMenu(int row, const QPoint& at) {
  QMenu menu(this);
  setMenuHighlightColors(&menu);
  fillContextMenu(menu, row);
  menu.exec(entityList_->viewport()->mapToGlobal(at));
}

bool EntityListSheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched != entityList_) return QWidget::eventFilter(watched, event);
  const QModelIndex current = entityList_->currentIndex();
  switch (event->type()) {
    // The list's place comes and goes with the focus (ListFocusPlace); the ring with it.
    case QEvent::FocusIn:
    case QEvent::FocusOut: entityList_->viewport()->update(); break;
    case QEvent::KeyPress:
      if (current.isValid() && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        copyName(current.row());
        return true;
      }
      if (current.isValid() && static_cast<QKeyEvent*>(event)->key() == Qt::Key_F10 &&
          static_cast<QKeyEvent*>(event)->modifiers() == Qt::ShiftModifier) {
        showContextMenu(current.row(), entityList_->visualRect(current).center());
        return true;
      }
      break;
    case QEvent::ContextMenu:
      if (static_cast<QContextMenuEvent*>(event)->reason() != QContextMenuEvent::Keyboard) break;
      if (current.isValid()) showContextMenu(current.row(), entityList_->visualRect(current).center());
      return true;
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

void EntityListSheet::updatePills() {
  const std::vector<EntityPill> pills = this->pills();
  std::vector<FilterPill*> shown;
  // NOTE: FilterPill has no meta-object of its own, so it is told apart by its C++ type.
  for (QObject* child : pillRow_->children())
    if (auto* pill = dynamic_cast<FilterPill*>(child); pill && !pill->isHidden()) shown.push_back(pill);
  bool sameTypes = shown.size() == pills.size();
  for (size_t i = 0; sameTypes && i < pills.size(); ++i) sameTypes = shown[i]->pill().type == pills[i].type;
  if (!sameTypes) return rebuildPills(pills);
  // The same pills: only their counts or selection change, the widgets stay.
  for (size_t i = 0; i < pills.size(); ++i)
    if (!(shown[i]->pill().count == pills[i].count && shown[i]->pill().isSelected == pills[i].isSelected))
      shown[i]->setPill(pills[i]);
}

void EntityListSheet::rebuildPills(const std::vector<EntityPill>& pills) {
  auto* layout = static_cast<QHBoxLayout*>(pillRow_->layout());
  // A pressed pill is rebuilt: its successor keeps the keyboard.
  std::optional<std::optional<EntityType>> focused;
  if (auto* pill = dynamic_cast<FilterPill*>(QApplication::focusWidget()); pill && pill->parentWidget() == pillRow_)
    focused = pill->pill().type;
  // NOTE: a pill's own click rebuilds the row, so pills go later, not now.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  for (const EntityPill& pill : pills) {
    auto* button = new FilterPill(pill, Theme::accent(), pillRow_);
    const auto type = pill.type;
    connect(button, &QAbstractButton::clicked, this, [this, type] { tapPill(type); });
    layout->addWidget(button);
    if (focused && *focused == type) button->setFocus(Qt::OtherFocusReason);
  }
  // Pills made now come after the list in creation order; Tab takes them
  // in reading order, above the list.
  QWidget* previous = beforePills_;
  for (int i = 0; i < layout->count(); ++i)
    if (QWidget* pill = layout->itemAt(i)->widget()) {
      QWidget::setTabOrder(previous, pill);
      previous = pill;
    }
  if (entityList_) QWidget::setTabOrder(previous, entityList_);
  layout->addStretch(1);
}

void EntityListSheet::refreshHeader() {
  const bool empty = tracker_.store().entities().empty();
  clear_->setVisible(!empty);
  modeButton_->setSymbol(showLog_ ? "list.bullet" : "text.line.last.and.arrowtriangle.forward",
                         showLog_ ? Theme::accent() : Theme::textSecondary());
  modeButton_->setToolTip(showLog_ ? "Show entities" : "Show activity log");
  modeButton_->setAccessibleName(modeButton_->toolTip());
  if (showLog_) body_->setCurrentIndex(2);
  else body_->setCurrentIndex(empty ? 1 : 0);
}

void EntityListSheet::refreshLog() {
  const auto& log = tracker_.activityLog().get();
  logModel_.setValues(log);
  logActions_->setVisible(!log.empty());
  logBody_->setCurrentIndex(log.empty() ? 1 : 0);
}

void EntityListSheet::refresh() {
  rebuildPills(pills());
  entityModel_.setFilter(selectedType_);
  refreshLog();
  refreshHeader();
}

EntityListSheet::Body EntityListSheet::body() const {
  switch (body_->currentIndex()) {
    case 0: return Body::entities;
    case 1: return Body::empty;
    default: return logBody_->currentIndex() == 0 ? Body::log : Body::logEmpty;
  }
}

bool EntityListSheet::isClearShown() const { return !clear_->isHidden(); }
bool EntityListSheet::isLogActionsShown() const { return !logActions_->isHidden(); }

void EntityListSheet::tapPill(std::optional<EntityType> type) {
  selectedType_ = type;
  rebuildPills(pills());
  entityModel_.setFilter(selectedType_);
}

void EntityListSheet::toggleMode() {
  showLog_ = !showLog_;
  refreshHeader();
}

void EntityListSheet::clearEntities() { tracker_.store().clearAll(); }

void EntityListSheet::copyName(int row) {
  if (row < 0 || row >= entityModel_.rowCount()) return;
  copyNameOfEntity(entityModel_.at(row).id);
}

void EntityListSheet::copyNameOfEntity(int64_t entityId) {
  const EntityRecord* entity = tracker_.store().entity(entityId);
  if (!entity || !hasTextToCopy(entity->name)) return;
  copyNote_->tell(copyText(pasteboard_, entity->name));
}

void EntityListSheet::fillContextMenu(QMenu& menu, int row) {
  if (row < 0 || row >= entityModel_.rowCount()) return;
  // NOTE: the id, not the row: new sightings reorder the rows while the menu is open.
  const int64_t id = entityModel_.at(row).id;
  if (!hasTextToCopy(entityModel_.at(row).name)) return;
  connect(menu.addAction("Copy Name"), &QAction::triggered, this, [this, id] { copyNameOfEntity(id); });
}

void EntityListSheet::copyLog() {
  const std::string text = activityLogText(tracker_.activityLog().get());
  if (!hasTextToCopy(text)) return;
  copyNote_->tell(copyText(pasteboard_, text));
}

void EntityListSheet::clearLog() { tracker_.clearActivityLog(); }

EntityListSheet* showEntityListSheet(QWidget* parent, EntityTrackerModel& tracker, Pasteboard& pasteboard,
                                     const Clock& clock) {
  auto* sheet = new EntityListSheet(tracker, pasteboard, clock);
  QDialog* window = showSheetWindow(parent, "Entities", QSize(600, 520), sheet);
  sheet->onDone = [window] { window->close(); };
  return sheet;
}

}  // namespace voxlet
