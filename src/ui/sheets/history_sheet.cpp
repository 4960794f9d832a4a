#include "ui/sheets/history_sheet.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QMenu>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QTextLayout>
#include <QVBoxLayout>

#include "ui/components.h"
#include "ui/copy_text.h"
#include "ui/sheets/history_sheet_content.h"
#include "ui/label_text.h"
#include "ui/relative_date_text.h"
#include "ui/symbols.h"

namespace voxlet {
namespace {

constexpr int kInset = 24;       // list inset left and right
constexpr int kRowSpacing = 12;  // between cards
constexpr int kPadding = 16;     // inside a card
constexpr int kLineLimit = 2;    // collapsed text lines
// Enough characters to tell whether a text fits one line of the card.
constexpr int kFitProbe = 160;

QFont bodyFont() { return Theme::bodyFont().font(); }
QFont smallFont() { return Theme::smallFont().font(); }
QFont captionFont() { return Theme::captionFont().font(); }

double lineHeight(const QFont& font) { return std::ceil(QFontMetricsF(font).lineSpacing()); }
double actionButtonHeight() { return lineHeight(captionFont()) + 12; }
double metadataHeight() { return lineHeight(smallFont()) + 4; }

QRectF cardRect(const QRect& itemRect) {
  return QRectF(itemRect).adjusted(kInset, 0, -kInset, -kRowSpacing);
}

struct Badge {
  HistoryBadge badge;
  double width;
};

Badge measureBadge(const HistoryBadge& b) {
  return {b, 6 + 8 + 2 + QFontMetricsF(smallFont()).horizontalAdvance(qs(b.label)) + 6};
}

void paintBadge(QPainter& p, const Badge& b, const QRectF& box) {
  QPainterPath capsule;
  capsule.addRoundedRect(box, box.height() / 2, box.height() / 2);
  p.fillPath(capsule, withOpacity(b.badge.color, 0.15));
  paintSymbol(p, b.badge.symbol, QRectF(box.left() + 6, box.center().y() - 4, 8, 8), b.badge.ink);
  p.setFont(smallFont());
  p.setPen(b.badge.ink);
  p.drawText(QRectF(box.left() + 16, box.top(), box.width() - 16, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
             qs(b.badge.label));
}

// The search field's rounded fill, ringed while the field has the keyboard.
class SearchFieldFrame final : public FilledWidget {
 public:
  explicit SearchFieldFrame(QWidget* parent) : FilledWidget(Theme::surface(), parent, 12) {}
  QWidget* field = nullptr;

 protected:
  void paintEvent(QPaintEvent* event) override {
    FilledWidget::paintEvent(event);
    if (!field) return;
    QPainter p(this);
    paintFocusRing(p, *field, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -2), 12));
  }
};

}  // namespace

// --- model ------------------------------------------------------------------------

int HistoryListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(records_.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TranscriptionRecord& record = *recordAt(index.row());
  if (role == Qt::DisplayRole) return qs(record.correctedText);
  // A card without a text (failed, cancelled) is still named by what it says.
  if (role == Qt::AccessibleTextRole && accessibleName) return qs(accessibleName(record));
  return {};
}

std::vector<int> HistoryListModel::setRecords(TranscriptionRecordList records) {
  bool sameRows = records.size() == records_.size();
  for (size_t i = 0; sameRows && i < records.size(); ++i) sameRows = records[i]->id == records_[i]->id;
  if (!sameRows) {
    beginResetModel();
    records_ = std::move(records);
    endResetModel();
    return {};
  }
  std::vector<int> changed;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i] != records_[i]) changed.push_back(static_cast<int>(i));
  records_ = std::move(records);
  for (int row : changed) emit dataChanged(index(row), index(row));
  return changed;
}

// --- rows -------------------------------------------------------------------------

HistoryRowDelegate::HistoryRowDelegate(HistorySheet& sheet) : sheet_(sheet) {}

void HistoryRowDelegate::keepOnly(const TranscriptionRecordList& records) {
  if (collapsedLines_.empty()) return;
  std::unordered_map<TranscriptionRecordPtr, int> kept;
  for (const auto& record : records)
    if (auto it = collapsedLines_.find(record); it != collapsedLines_.end()) kept.emplace(record, it->second);
  collapsedLines_ = std::move(kept);
}

int HistoryRowDelegate::textLines(const TranscriptionRecordPtr& held, double width) const {
  const TranscriptionRecord& record = *held;
  if (record.correctedText.empty()) return 0;
  if (cachedWidth_ != static_cast<int>(width)) {
    collapsedLines_.clear();
    cachedWidth_ = static_cast<int>(width);
  }
  if (auto it = collapsedLines_.find(held); it != collapsedLines_.end()) return it->second;
  // NOTE: a collapsed card only needs to know one line from two; measuring a
  // short prefix keeps laying out a long history cheap.
  const QString probe = QString::fromUtf8(record.correctedText.data(),
                                          static_cast<qsizetype>(std::min<size_t>(record.correctedText.size(), kFitProbe * 4)))
                            .left(kFitProbe);
  const bool oneLine = !probe.contains('\n') && QFontMetricsF(bodyFont()).horizontalAdvance(probe) <= width &&
                       record.correctedText.size() <= static_cast<size_t>(kFitProbe);
  const int lines = oneLine ? 1 : kLineLimit;
  collapsedLines_.emplace(held, lines);
  return lines;
}

double HistoryRowDelegate::actionHeight(const TranscriptionRecord& record, double width) const {
  double height = 0;
  if (sheet_.offersTranscribeAgain(record)) height += actionButtonHeight() + 8;
  if (auto error = sheet_.failureShown(record))
    height += static_cast<double>(std::max<size_t>(1, wrapLines(qs(*error), captionFont(), width, 0).size())) *
                  lineHeight(captionFont()) + 8;
  return height;
}

QRectF HistoryRowDelegate::actionPill(const QRectF& content, const TranscriptionRecord& record) const {
  if (!sheet_.offersTranscribeAgain(record)) return {};
  const QString label = sheet_.isTranscribingAgain(record.id) ? QString::fromUtf8(kHistoryTranscribingAgain)
                                                              : QString(kHistoryTranscribeAgain);
  const double width = QFontMetricsF(captionFont()).horizontalAdvance(label) + 28;
  return QRectF(content.left(), content.top(), std::min(width, content.width()), actionButtonHeight());
}

QRectF HistoryRowDelegate::actionPill(const QRect& itemRect, const TranscriptionRecord& record) const {
  return actionPill(cardRect(itemRect).adjusted(kPadding, kPadding, -kPadding, -kPadding), record);
}

QRectF HistoryRowDelegate::transcribeAgainButton(const QRect& itemRect, const TranscriptionRecord& record) const {
  if (sheet_.isTranscribingAgain(record.id)) return {};
  return actionPill(itemRect, record);
}

QSize HistoryRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  const int width = sheet_.listView()->viewport()->width();
  const auto* model = static_cast<const HistoryListModel*>(index.model());
  const TranscriptionRecord& record = *model->recordAt(index.row());
  const double inner = width - 2 * kInset - 2 * kPadding;
  double height = 2 * kPadding + metadataHeight() + kRowSpacing + actionHeight(record, inner);
  const bool expanded = sheet_.isExpanded(record.id);
  if (expanded) {
    const auto lines = wrapLines(qs(record.correctedText), bodyFont(), inner, 0);
    if (!lines.empty()) height += lines.size() * lineHeight(bodyFont()) + 8;
    if (record.originalText != record.correctedText) {
      const auto original = wrapLines(qs(record.originalText), captionFont(), inner - 16, 0);
      height += 8 + lineHeight(smallFont()) + 4 + 16 + std::max<size_t>(1, original.size()) * lineHeight(captionFont()) + 8;
    }
  } else {
    const int lines = textLines(model->recordAt(index.row()), inner);
    if (lines > 0) height += lines * lineHeight(bodyFont()) + 8;
  }
  return QSize(width, static_cast<int>(std::ceil(height)));
}

void HistoryRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = static_cast<const HistoryListModel*>(index.model());
  const TranscriptionRecord& record = *model->recordAt(index.row());
  QPainter& p = *painter;
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF card = cardRect(option.rect);
  const QPainterPath shape = roundedRect(card, 16);
  const ShadowToken& shadow = Theme::subtleShadow();
  paintShadow(p, shape, shadow.color, shadow.radius, {shadow.x, shadow.y});
  p.fillPath(shape, Theme::surface());
  if (index == sheet_.listView()->currentIndex())
    paintFocusRing(p, *sheet_.listView(), roundedRect(card.adjusted(1, 1, -1, -1), 15));
  const QRectF content = card.adjusted(kPadding, kPadding, -kPadding, -kPadding);
  double y = content.top();
  const bool expanded = sheet_.isExpanded(record.id);

  // A row that never got its text: Transcribe again (or its progress) and why the last attempt failed.
  if (const QRectF button = actionPill(content, record); !button.isEmpty()) {
    const bool running = sheet_.isTranscribingAgain(record.id);
    const QString label = running ? QString::fromUtf8(kHistoryTranscribingAgain) : QString(kHistoryTranscribeAgain);
    p.fillPath(roundedRect(button, button.height() / 2), running ? Theme::surfaceSecondary() : Theme::accent());
    p.setFont(captionFont());
    p.setPen(running ? Theme::textSecondary() : Theme::textOnAccent());
    p.drawText(button, Qt::AlignCenter, label);
    y += button.height() + 8;
  }
  if (auto error = sheet_.failureShown(record)) {
    p.setFont(captionFont());
    p.setPen(Theme::errorText());
    for (const auto& line : wrapLines(qs(*error), captionFont(), content.width(), 0)) {
      p.drawText(QRectF(content.left(), y, content.width(), lineHeight(captionFont())), Qt::AlignLeft | Qt::AlignVCenter,
                 line);
      y += lineHeight(captionFont());
    }
    y += 8;
  }

  const auto lines = wrapLines(qs(record.correctedText), bodyFont(), content.width(), expanded ? 0 : kLineLimit);
  p.setFont(bodyFont());
  p.setPen(Theme::textPrimary());
  for (const auto& line : lines) {
    p.drawText(QRectF(content.left(), y, content.width(), lineHeight(bodyFont())), Qt::AlignLeft | Qt::AlignVCenter,
               line);
    y += lineHeight(bodyFont());
  }
  if (!lines.empty()) y += 8;

  if (expanded && record.originalText != record.correctedText) {
    y += 8;
    p.setFont(smallFont());
    p.setPen(Theme::textTertiary());
    p.drawText(QRectF(content.left(), y, content.width(), lineHeight(smallFont())), Qt::AlignLeft | Qt::AlignVCenter,
               "Original:");
    y += lineHeight(smallFont()) + 4;
    const auto original = wrapLines(qs(record.originalText), captionFont(), content.width() - 16, 0);
    const double boxHeight = 16 + std::max<size_t>(1, original.size()) * lineHeight(captionFont());
    const QRectF box(content.left(), y, content.width(), boxHeight);
    p.fillPath(roundedRect(box, 12), Theme::surfaceSecondary());
    p.setFont(captionFont());
    p.setPen(Theme::textSecondary());
    double oy = box.top() + 8;
    for (const auto& line : original) {
      p.drawText(QRectF(box.left() + 8, oy, box.width() - 16, lineHeight(captionFont())),
                 Qt::AlignLeft | Qt::AlignVCenter, line);
      oy += lineHeight(captionFont());
    }
    y += boxHeight + 8;
  }

  // Metadata row: time • words • duration [• app], then the badges at the trailing edge.
  const QRectF meta(content.left(), y, content.width(), metadataHeight());
  std::vector<Badge> badges{measureBadge(historyModeBadge(record.mode))};
  if (auto llm = historyLLMBadge(record.wasLLMApplied)) badges.push_back(measureBadge(*llm));
  double right = meta.right();
  for (auto it = badges.rbegin(); it != badges.rend(); ++it) {
    const QRectF box(right - it->width, meta.center().y() - (lineHeight(smallFont()) + 4) / 2, it->width,
                     lineHeight(smallFont()) + 4);
    paintBadge(p, *it, box);
    right = box.left() - 8;
  }
  const QFont small = smallFont();
  const QFontMetricsF metrics(small);
  p.setFont(small);
  double x = meta.left();
  auto item = [&](const QString& text, const QColor& color) {
    const double w = metrics.horizontalAdvance(text);
    if (x + w > right) return;
    p.setPen(color);
    p.drawText(QRectF(x, meta.top(), w + 1, meta.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
    x += w + 8;
  };
  const QString bullet = QString::fromUtf8("\u2022");
  item(qs(abbreviatedRelativeTime(record.timestamp, sheet_.clock().now())), Theme::textTertiary());
  item(bullet, Theme::textTertiary());
  const QColor summaryColor = record.status == TranscriptionStatus::failed      ? Theme::errorText()
                              : record.status == TranscriptionStatus::cancelled ? Theme::warningText()
                                                                                : Theme::textTertiary();
  item(qs(historyTextSummary(record)), summaryColor);
  item(bullet, Theme::textTertiary());
  item(qs(historyDurationText(record.duration)), Theme::textTertiary());
  if (!record.appContext.empty()) {
    item(bullet, Theme::textTertiary());
    if (x + 10 < right) {
      paintSymbol(p, "app.badge", QRectF(x, meta.center().y() - 4, 8, 8), Theme::textSecondary());
      x += 10;
      const QString app = metrics.elidedText(qs(record.appContext), Qt::ElideRight, std::max(0.0, right - x));
      item(app, Theme::textSecondary());
    }
  }
  p.restore();
}

// --- sheet ------------------------------------------------------------------------

HistorySheet::HistorySheet(HistoryStore& store, Pasteboard& pasteboard, MainExecutor& main, QWidget* parent)
    : QWidget(parent), store_(store), pasteboard_(pasteboard), main_(main), delegate_(*this) {
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Theme::background());
  setPalette(palette);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(24, 24, 24, 24);
  header->addWidget(makeSheetTitle("History", this));
  header->addStretch(1);
  copied_ = new CopyNote(kHistoryCopiedMarkDuration, this);
  copied_->setObjectName("copiedMark");
  header->addWidget(copied_);
  header->addSpacing(8);
  clearAll_ = makeTextButton("Clear All", captionFont(), Theme::errorText(), this);
  clearAll_->setObjectName("clearAll");
  header->addWidget(clearAll_);
  header->addSpacing(8);
  auto* done = done_ = makeDoneButton(this);
  header->addWidget(done);
  column->addLayout(header);

  body_ = new QStackedWidget(this);
  column->addWidget(body_, 1);

  // Empty state.
  auto* empty = new QWidget(body_);
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch(1);
  auto* clock48 = new SymbolButton("clock", 48, Theme::textTertiary(), empty);
  clock48->setEnabled(false);
  emptyColumn->addWidget(clock48, 0, Qt::AlignHCenter);
  emptyColumn->addSpacing(16);
  // A damaged history file leaves the list empty for the session: said
  // here, with the file, so the user can act on it (see refresh).
  emptyTitle_ = makeLabel(kHistoryEmptyTitle, Theme::titleFont().font(), Theme::textSecondary(), empty);
  emptyColumn->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
  emptyColumn->addSpacing(16);
  emptySubtitle_ = makeLabel(kHistoryEmptySubtitle, captionFont(), Theme::textTertiary(), empty);
  emptySubtitle_->setWordWrap(true);
  emptySubtitle_->setAlignment(Qt::AlignHCenter);
  emptyColumn->addWidget(emptySubtitle_);
  emptyColumn->addStretch(1);
  body_->addWidget(empty);

  // Browsing: the search field over the list.
  auto* browse = new QWidget(body_);
  auto* browseColumn = new QVBoxLayout(browse);
  browseColumn->setContentsMargins(0, 0, 0, 0);
  browseColumn->setSpacing(0);
  // Rows read from a file damaged part-way, or a file whose upgrade is held
  // up: the list shows what there is, and this says nothing new is kept.
  unavailableNotice_ = new QWidget(browse);
  unavailableNotice_->setObjectName("historyUnavailable");
  auto* noticeColumn = new QVBoxLayout(unavailableNotice_);
  noticeColumn->setContentsMargins(24, 0, 24, 12);
  noticeColumn->setSpacing(4);
  unavailableTitle_ = makeLabel(kHistoryUnavailableTitle, bodyFont(), Theme::warningText(), unavailableNotice_);
  noticeColumn->addWidget(unavailableTitle_);
  unavailableText_ = makeLabel("", captionFont(), Theme::textSecondary(), unavailableNotice_);
  unavailableText_->setWordWrap(true);
  noticeColumn->addWidget(unavailableText_);
  browseColumn->addWidget(unavailableNotice_);
  auto* field = new SearchFieldFrame(browse);
  field->setObjectName("searchField");
  auto* fieldRow = new QHBoxLayout(field);
  fieldRow->setContentsMargins(12, 12, 12, 12);
  fieldRow->setSpacing(8);
  auto* glass = new SymbolButton("magnifyingglass", 14, Theme::textTertiary(), field);
  glass->setEnabled(false);
  fieldRow->addWidget(glass);
  search_ = new QLineEdit(field);
  search_->setPlaceholderText(kHistorySearchPlaceholder);
  search_->setFont(bodyFont());
  search_->setFrame(false);
  search_->setStyleSheet("QLineEdit { background: transparent; }");
  setFieldTextColors(search_);
  fieldRow->addWidget(search_, 1);
  field->field = search_;
  search_->setAccessibleName("Search");
  search_->installEventFilter(this);
  clearSearch_ = new SymbolButton("xmark.circle.fill", 14, Theme::textTertiary(), field, "Clear Search");
  fieldRow->addWidget(clearSearch_);
  auto* fieldHolder = new QHBoxLayout;
  fieldHolder->setContentsMargins(24, 0, 24, 12);
  fieldHolder->addWidget(field);
  browseColumn->addLayout(fieldHolder);

  listOrNoResults_ = new QStackedWidget(browse);
  list_ = new QListView(listOrNoResults_);
  model_.accessibleName = [this](const TranscriptionRecord& record) {
    return historyRowAccessibleName(record, failureShown(record), clock().now());
  };
  list_->setModel(&model_);
  new ListFocusPlace(*list_);
  list_->setItemDelegate(&delegate_);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setResizeMode(QListView::Adjust);
  list_->setLayoutMode(QListView::Batched);
  list_->setBatchSize(32);
  list_->setUniformItemSizes(false);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFocusPolicy(Qt::TabFocus);
  list_->setAccessibleName("Transcriptions");
  list_->setMouseTracking(false);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->viewport()->setAutoFillBackground(false);
  list_->setStyleSheet("QListView { background: transparent; }");
  listOrNoResults_->addWidget(list_);
  auto* noResultsPage = new QWidget(listOrNoResults_);
  auto* noResultsColumn = new QVBoxLayout(noResultsPage);
  noResultsColumn->setContentsMargins(24, 32, 24, 24);
  noResults_ = makeLabel("", captionFont(), Theme::textTertiary(), noResultsPage);
  noResultsColumn->addWidget(noResults_, 0, Qt::AlignHCenter | Qt::AlignTop);
  noResultsColumn->addStretch(1);
  listOrNoResults_->addWidget(noResultsPage);
  browseColumn->addWidget(listOrNoResults_, 1);
  body_->addWidget(browse);

  // The bar under the list while a deleted card can still come back.
  undoBar_ = new UndoBar(main_, kHistoryUndoWindow, this);
  undoBar_->onFocusLeaves = [this] { search_->setFocus(Qt::OtherFocusReason); };
  auto* undoHolder = new QHBoxLayout;
  undoHolder->setContentsMargins(24, 0, 24, 16);
  undoHolder->addWidget(undoBar_);
  column->addLayout(undoHolder);

  connect(done, &QPushButton::clicked, this, [this] {
    if (onDone) onDone();
  });
  connect(clearAll_, &QPushButton::clicked, this, [this] { requestClearAll(); });
  connect(clearSearch_, &QPushButton::clicked, this, [this] { setSearchText(""); });
  connect(search_, &QLineEdit::textChanged, this, [this](const QString&) { refresh(); });
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) { toggleExpanded(index.row()); });
  // A click on a card's Transcribe again button is the button's, not the card's.
  list_->viewport()->installEventFilter(this);
  list_->installEventFilter(this);
  connect(list_, &QListView::customContextMenuRequested, this, [this](const QPoint& at) { showContextMenu(at); });

  subscription_ = store_.records().subscribe([this](const TranscriptionRecordList& records) {
    // Expansion belongs to rows still in the list.
    for (auto it = expanded_.begin(); it != expanded_.end();) {
      const bool present = std::any_of(records.begin(), records.end(), [&](const auto& r) { return r->id == *it; });
      it = present ? std::next(it) : expanded_.erase(it);
    }
    refresh();
  });
  unavailableSubscription_ = store_.openFailure().subscribe([this](const auto&) { refresh(); });
  refresh();
  scheduleTimeRefresh();
}

HistorySheet::~HistorySheet() {
  timeRefresh_.cancel();
  // Closing the sheet ends the time to undo: the deletion takes effect.
  commitPendingDelete();
  list_->setModel(nullptr);
}

// NOTE: "26 sec. ago" is worked out as a card is painted; nothing else
// repaints an open sheet, so the visible cards are repainted as time passes.
void HistorySheet::scheduleTimeRefresh() {
  timeRefresh_ = main_.postAfter(kHistoryTimeRefresh, [guard = QPointer<HistorySheet>(this)] {
    if (!guard) return;
    if (guard->isVisible()) guard->list_->viewport()->update();
    guard->scheduleTimeRefresh();
  });
}

void HistorySheet::refresh() {
  audioKept_.reset();
  const std::string query = search_->text().toStdString();
  TranscriptionRecordList found = store_.search(query);
  if (pendingDelete_)
    std::erase_if(found, [&](const TranscriptionRecordPtr& r) { return r->id == *pendingDelete_; });
  // A record whose text changed may need another height.
  for (int row : model_.setRecords(std::move(found))) delegate_.sizeChanged(model_.index(row));
  // Whether an unfinished card offers Transcribe again is looked up afresh
  // (its audio may have been saved since): such cards are measured again.
  for (int row = 0; row < model_.rowCount(); ++row)
    if (historyRowUnfinished(model_.recordAt(row)->status)) delegate_.sizeChanged(model_.index(row));
  delegate_.keepOnly(model_.records());
  const auto& all = store_.records().get();
  clearAll_->setVisible(all.size() > (pendingDelete_ && historyRecordingSpan(all, *pendingDelete_) ? 1u : 0u));
  clearSearch_->setVisible(!query.empty());
  const auto& unavailable = store_.openFailure().get();
  const QString unavailableText = unavailable ? qs(historyUnavailableText(store_.dbPath().string(), *unavailable)) : QString();
  emptyTitle_->setText(unavailable ? kHistoryUnavailableTitle : kHistoryEmptyTitle);
  emptySubtitle_->setText(unavailable ? unavailableText : QString(kHistoryEmptySubtitle));
  unavailableTitle_->setText(unavailable ? QString(kHistoryUnavailableTitle) : QString());
  unavailableText_->setText(unavailableText);
  unavailableNotice_->setVisible(unavailable.has_value());
  if (model_.records().empty() && query.empty()) {
    body_->setCurrentIndex(0);
  } else {
    body_->setCurrentIndex(1);
    noResults_->setText(qs(historyNoResultsText(query)));
    listOrNoResults_->setCurrentIndex(model_.records().empty() ? 1 : 0);
  }
}

HistorySheet::Area HistorySheet::area() const {
  if (body_->currentIndex() == 0) return Area::empty;
  return listOrNoResults_->currentIndex() == 0 ? Area::list : Area::noResults;
}

bool HistorySheet::isClearAllShown() const { return !clearAll_->isHidden(); }

QString HistorySheet::noResultsText() const { return noResults_->text(); }

void HistorySheet::setSearchText(const QString& text) { search_->setText(text); }

void HistorySheet::toggleExpanded(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  const Uuid id = model_.recordAt(row)->id;
  if (!expanded_.erase(id)) expanded_.insert(id);
  delegate_.sizeChanged(model_.index(row));
}

void HistorySheet::copyRecord(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  copyRecord(model_.recordAt(row)->id);
}

void HistorySheet::deleteRecord(int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  deleteRecord(model_.recordAt(row)->id);
}

void HistorySheet::copyRecord(const Uuid& id) {
  const auto& records = store_.records().get();
  const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == id; });
  if (it == records.end() || !hasTextToCopy((*it)->correctedText)) return;
  copied_->tell(copyText(pasteboard_, (*it)->correctedText));
}

QString HistorySheet::copyNote() const { return copied_->said(); }

void HistorySheet::deleteRecord(const Uuid& recordId) {
  // A copy: the caller's id may live in the record this deletes.
  const Uuid id = recordId;
  if (!historyRecordingSpan(store_.records().get(), id) || pendingDelete_ == id) return;
  // One card can be brought back at a time: the one before goes for good.
  undoBar_->offer(kHistoryDeletedText, [this, id] { finishDelete(id); },
                  [this, id](bool undoHadFocus) { bringBack(id, undoHadFocus); });
  pendingDelete_ = id;
  refresh();
}

void HistorySheet::undoDelete() { undoBar_->undo(); }

void HistorySheet::bringBack(const Uuid& id, bool hadFocus) {
  pendingDelete_.reset();
  refresh();
  // The card comes back as the list's current one.
  const auto& records = model_.records();
  const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->id == id; });
  if (it != records.end()) {
    const QModelIndex index = model_.index(static_cast<int>(it - records.begin()));
    list_->setCurrentIndex(index);
    list_->scrollTo(index);
    if (hadFocus || list_->hasFocus()) list_->setFocus(Qt::OtherFocusReason);
  } else if (hadFocus) {
    search_->setFocus(Qt::OtherFocusReason);
  }
}

bool HistorySheet::isUndoShown() const { return undoBar_->isOffering(); }

QAbstractButton* HistorySheet::undoButton() const { return undoBar_->undoButton(); }

void HistorySheet::commitPendingDelete() { undoBar_->commit(); }

void HistorySheet::finishDelete(const Uuid& id) {
  pendingDelete_.reset();
  if (!historyRecordingSpan(store_.records().get(), id)) {
    refresh();
    return;
  }
  const auto audio = historyRecordingAudio(audioFolders, store_.records().get(), id);
  store_.deleteRecord(id);
  refresh();
  // A failed delete keeps the row (listed again), and so its audio.
  if (!historyRecordingSpan(store_.records().get(), id)) deleteRecordingFiles(audio);
}

bool HistorySheet::offersTranscribeAgain(const TranscriptionRecord& record) const {
  if (isTranscribingAgain(record.id)) return true;
  if (!runTranscribeAgain || !historyRowUnfinished(record.status)) return false;
  if (!audioKept_)
    audioKept_ = historyRecordsWithKeptAudio(audioFolders, store_.records().get(),
                                             [](const TranscriptionRecord& r) { return historyRowUnfinished(r.status); });
  return audioKept_->count(record.id) > 0;
}

std::optional<std::string> HistorySheet::transcribeAgainError(const Uuid& id) const {
  const auto it = transcribeAgainErrors_.find(id);
  if (it == transcribeAgainErrors_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> HistorySheet::failureShown(const TranscriptionRecord& record) const {
  if (auto again = transcribeAgainError(record.id)) return again;
  // A completed row's reason says its words went nowhere but here.
  if ((record.status == TranscriptionStatus::failed || record.status == TranscriptionStatus::completed) &&
      !record.failureReason.empty())
    return record.failureReason;
  return std::nullopt;
}

void HistorySheet::rowChanged(const Uuid& id) {
  const auto& rows = model_.records();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i]->id != id) continue;
    delegate_.sizeChanged(model_.index(static_cast<int>(i)));
    list_->viewport()->update();
  }
}

void HistorySheet::transcribeAgain(const Uuid& recordId) {
  const Uuid id = recordId;
  if (!runTranscribeAgain || isTranscribingAgain(id)) return;
  transcribingAgain_.insert(id);
  transcribeAgainErrors_.erase(id);
  rowChanged(id);
  QPointer<HistorySheet> self(this);
  runTranscribeAgain(id, [self, id](const Status& status) {
    if (!self) return;
    self->transcribingAgain_.erase(id);
    if (!status.ok()) self->transcribeAgainErrors_[id] = status.error().message;
    self->audioKept_.reset();
    self->rowChanged(id);
  });
}

// The list is gone with its last row; without a search the field goes too
// (the empty sheet shows its message), and Done is what is left to press.
void HistorySheet::focusAfterLastRow() {
  if (search_->isVisibleTo(this)) search_->setFocus(Qt::OtherFocusReason);
  else done_->setFocus(Qt::OtherFocusReason);
}

bool HistorySheet::listKeyPress(QKeyEvent* event) {
  const int count = model_.rowCount();
  const int row = list_->currentIndex().isValid() ? list_->currentIndex().row() : -1;
  const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
  if (event->key() == Qt::Key_Up && plain && row <= 0) {
    search_->setFocus(Qt::BacktabFocusReason);
    return true;
  }
  if (row < 0 || row >= count) return false;
  const TranscriptionRecordPtr record = model_.recordAt(row);
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && plain) {
    if (offersTranscribeAgain(*record)) transcribeAgain(record->id);
    else toggleExpanded(row);
    return true;
  }
  if (event->key() == Qt::Key_Space && plain) {
    toggleExpanded(row);
    return true;
  }
  if (event->key() == Qt::Key_Delete && plain) {
    deleteRecord(record->id);
    if (model_.rowCount() > 0) list_->setCurrentIndex(model_.index(std::min(row, model_.rowCount() - 1)));
    else focusAfterLastRow();
    return true;
  }
  if (event->matches(QKeySequence::Copy)) {
    copyRecord(record->id);
    return true;
  }
  if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
    showContextMenu(row, list_->visualRect(list_->currentIndex()).center());
    return true;
  }
  return false;
}

bool HistorySheet::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_) {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) search_->parentWidget()->update();
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down &&
        area() == Area::list) {
      if (!list_->currentIndex().isValid()) list_->setCurrentIndex(model_.index(0));
      list_->setFocus(Qt::TabFocusReason);
      return true;
    }
  }
  if (watched == list_) {
    // The list's place comes and goes with the focus (ListFocusPlace); the ring with it.
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) list_->viewport()->update();
    if (event->type() == QEvent::KeyPress && listKeyPress(static_cast<QKeyEvent*>(event))) return true;
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
      const QModelIndex current = list_->currentIndex();
      if (current.isValid()) showContextMenu(current.row(), list_->visualRect(current).center());
      return true;
    }
  }
  if (watched == list_->viewport() && event->type() == QEvent::MouseButtonRelease) {
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QModelIndex index = list_->indexAt(mouse->position().toPoint());
    if (mouse->button() == Qt::LeftButton && index.isValid()) {
      const TranscriptionRecordPtr record = model_.recordAt(index.row());
      // The pill is the button's while it runs too: a second press neither
      // starts it again nor folds the card.
      if (delegate_.actionPill(list_->visualRect(index), *record).contains(mouse->position())) {
        transcribeAgain(record->id);
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

void HistorySheet::requestClearAll() {
  const bool confirmed = confirmClearAll ? confirmClearAll() : [this] {
    QMessageBox question(QMessageBox::Warning, kHistoryClearAllQuestion, kHistoryClearAllDetail, QMessageBox::NoButton,
                         this);
    question.setObjectName("clearAllQuestion");
    QPushButton* clear = question.addButton(kHistoryClearAllConfirm, QMessageBox::DestructiveRole);
    question.addButton(QMessageBox::Cancel);
    question.setDefaultButton(QMessageBox::Cancel);
    question.exec();
    return question.clickedButton() == clear;
  }();
  if (confirmed) clearAll();
}

void HistorySheet::clearAll() {
  // Everything goes, the card waiting for its undo time with the rest.
  undoBar_->drop();
  pendingDelete_.reset();
  store_.deleteAll();
  // A failed clear keeps the rows, and so their audio.
  if (store_.records().get().empty() && !audioFolders.empty()) deleteAllRecordingAudio(audioFolders);
}

void HistorySheet::showContextMenu(const QPoint& at) {
  const QModelIndex index = list_->indexAt(at);
  if (index.isValid()) showContextMenu(index.row(), at);
}

void HistorySheet::showContextMenu(int row, const QPoint& at) {
  QMenu menu(this);
  setMenuHighlightColors(&menu);
  fillContextMenu(menu, row);
  menu.exec(list_->viewport()->mapToGlobal(at));
}

void HistorySheet::fillContextMenu(QMenu& menu, int row) {
  if (row < 0 || row >= model_.rowCount()) return;
  // NOTE: the id, not the row: a recording or a search can move the rows
  // while the menu is open.
  const Uuid id = model_.recordAt(row)->id;
  // A failed or cancelled dictation has no text: nothing to copy.
  if (hasTextToCopy(model_.recordAt(row)->correctedText))
    connect(menu.addAction("Copy"), &QAction::triggered, this, [this, id] { copyRecord(id); });
  if (offersTranscribeAgain(*model_.recordAt(row)) && !isTranscribingAgain(id))
    connect(menu.addAction(kHistoryTranscribeAgain), &QAction::triggered, this, [this, id] { transcribeAgain(id); });
  menu.addSeparator();
  connect(menu.addAction("Delete"), &QAction::triggered, this, [this, id] { deleteRecord(id); });
}

HistorySheet* showHistorySheet(QWidget* parent, HistoryStore& store, Pasteboard& pasteboard, MainExecutor& main) {
  auto* sheet = new HistorySheet(store, pasteboard, main);
  QDialog* window = showSheetWindow(parent, "History", QSize(480, 420), sheet, SheetSizing::growable);
  sheet->onDone = [window] { window->close(); };
  // The sheet opens ready for a search; Tab and Down lead on from there.
  sheet->search_->setFocus(Qt::OtherFocusReason);
  return sheet;
}

}  // namespace voxlet
