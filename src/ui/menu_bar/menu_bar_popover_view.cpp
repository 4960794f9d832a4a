#include "ui/menu_bar/menu_bar_popover_view.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/copy_text.h"
#include "ui/floating/floating_recorder_content.h"
#include "ui/key_hints.h"
#include "ui/label_text.h"
#include "ui/menu_bar/menu_bar_popover_content.h"
#include "ui/symbols.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

constexpr double kWidth = 280;
constexpr double kHeight = 380;
constexpr double kSide = 16;
constexpr double kCardHeight = 64;
constexpr double kButtonHeight = 34;
constexpr double kHintHeight = 22;
constexpr double kRowHeight = 20;
constexpr double kFooterHeight = 56;

QFont systemFont(double size, QFont::Weight weight = QFont::Normal,
                 FontToken::Design design = FontToken::Design::standard) {
  return FontToken{design, weight, size}.font();
}

QFont withWeight(const FontToken& token, QFont::Weight weight) {
  QFont f = token.font();
  f.setWeight(weight);
  return f;
}

double textWidth(const QFont& font, const QString& text) { return QFontMetricsF(font).horizontalAdvance(text); }

QFont versionFont() { return systemFont(9, QFont::Normal, FontToken::Design::rounded); }

QString autoPasteLabel() { return QStringLiteral("Auto-paste"); }

// A text of the drawing as assistive technology reads it; draws nothing.
class PopoverText final : public QLabel {
 public:
  explicit PopoverText(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

// A control of the drawing for the keyboard and assistive technology: it
// draws only the focus ring (the view draws the control), and the pointer's
// clicks pass through to the view's own hit tests.
class PopoverControl final : public QAbstractButton {
 public:
  PopoverControl(const QString& name, double radius, QWidget* parent) : QAbstractButton(parent), radius_(radius) {
    setAccessibleName(name);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintFocusRing(p, *this, roundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius_));
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (!pressOnReturn(*this, event)) QAbstractButton::keyPressEvent(event);
  }

 private:
  double radius_;
};

MenuBarPopoverView::MenuBarPopoverView(MainExecutor& main, std::weak_ptr<MenuBarPopoverModel> model,
                                       AppSettings& settings, Pasteboard& pasteboard, PopoverActions actions,
                                       std::string version, int todayCount, std::optional<Uuid> copiedId,
                                       QWidget* parent)
    : QWidget(parent), main_(main), model_(std::move(model)), settings_(settings), pasteboard_(pasteboard),
      actions_(std::move(actions)), version_(std::move(version)), cachedTodayCount_(todayCount),
      copiedId_(copiedId), loaderRotation_(360, 1000, [this](double) { update(); }),
      alive_(std::make_shared<MenuBarPopoverView*>(this)) {
  setFixedSize(static_cast<int>(kWidth), static_cast<int>(kHeight));
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName("Voxlet");
  // Made in reading order, which is the order Tab walks the controls.
  titleText_ = new PopoverText(this);
  subtitleText_ = new PopoverText(this);
  elapsedText_ = new PopoverText(this);
  recordControl_ = new PopoverControl("Record", 12, this);
  connect(recordControl_, &QAbstractButton::clicked, this, [this] { toggleRecording(); });
  autoPasteControl_ = new PopoverControl(autoPasteLabel(), 12, this);
  autoPasteControl_->setCheckable(true);
  connect(autoPasteControl_, &QAbstractButton::clicked, this, [this] { toggleAutoPaste(); });
  todayText_ = new PopoverText(this);
  totalText_ = new PopoverText(this);
  for (size_t i = 0; i < kPopoverRecentLimit; ++i) {
    auto* row = new PopoverControl(QString(), 6, this);
    connect(row, &QAbstractButton::clicked, this, [this, i] {
      const auto recent = recentRecords();
      if (i < recent.size()) copyRecord(recent[i]);
    });
    recentControls_.push_back(row);
  }
  std::weak_ptr<MenuBarPopoverView*> weak = alive_;
  auto leave = [this, weak](const std::function<void()>* action) {
    if (onLeave) onLeave();
    if (!*action) return;
    main_.post([weak, action] {
      if (weak.lock()) (*action)();
    });
  };
  openControl_ = new PopoverControl("Open Voxlet", 4, this);
  connect(openControl_, &QAbstractButton::clicked, this, [this, leave] { leave(&actions_.openMainWindow); });
  settingsControl_ = new PopoverControl("Settings", 4, this);
  connect(settingsControl_, &QAbstractButton::clicked, this, [this, leave] { leave(&actions_.openSettings); });
  quitControl_ = new PopoverControl("Quit", 4, this);
  connect(quitControl_, &QAbstractButton::clicked, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  versionText_ = new PopoverText(this);
  auto redraw = [this](const auto&) { refresh(); };
  if (auto m = model_.lock()) {
    subscriptions_ += m->state().subscribe(redraw);
    subscriptions_ += m->recordingDuration().subscribe(redraw);
    subscriptions_ += m->isModelLoaded().subscribe(redraw);
    if (const auto* download = m->speechModelDownload()) subscriptions_ += download->subscribe(redraw);
    if (const auto* standIn = m->standInDownload()) subscriptions_ += standIn->subscribe(redraw);
    if (const auto* delivered = m->deliveryOutcome()) subscriptions_ += delivered->subscribe(redraw);
    if (const auto* kept = m->deliveryKeptInHistory()) subscriptions_ += kept->subscribe(redraw);
    if (const auto* waiting = m->microphoneWaiting()) subscriptions_ += waiting->subscribe(redraw);
    // A row that completes changes the counts as much as a new one.
    subscriptions_ += m->historyRecords().subscribe([this](const TranscriptionRecordList&) {
      updateTodayCount();
      refresh();
    });
  }
  subscriptions_ += settings_.autoPasteToActiveApp.published().subscribe(redraw);
  subscriptions_ += settings_.recordKey.published().subscribe(redraw);
  refresh();
}

MenuBarPopoverView::~MenuBarPopoverView() = default;

TranscriptionRecordList MenuBarPopoverView::recentRecords() const {
  auto m = model_.lock();
  return m ? popoverRecentRecords(m->historyRecords().get()) : TranscriptionRecordList{};
}

PopoverStatus MenuBarPopoverView::currentStatus() const {
  auto m = model_.lock();
  if (!m) return popoverStatus(RecordingState::idle(), false, settings_.recordKey.get());
  const auto* download = m->speechModelDownload();
  const auto* delivered = m->deliveryOutcome();
  const auto* standIn = m->standInDownload();
  const auto* kept = m->deliveryKeptInHistory();
  const auto* waiting = m->microphoneWaiting();
  return popoverStatus(m->state().get(), m->isModelLoaded().get(), settings_.recordKey.get(), m->isModelLoading(),
                       m->nothingToTranscribe(), download ? download->get() : std::nullopt,
                       delivered ? delivered->get() : DeliveryOutcome::copied, keyReach_,
                       standIn ? standIn->get() : std::nullopt, kept ? kept->get() : HistoryKept::all,
                       waiting && waiting->get());
}

std::vector<QString> MenuBarPopoverView::statusLines(const PopoverStatus& status, double width) {
  // The card's inner width less the icon column.
  if (width < 0) width = kWidth - 2 * kSide - 24 - 52;
  return wrapLines(QString::fromStdString(status.subtitle), Theme::captionFont().font(), width, kPopoverStatusLines);
}

MenuBarPopoverView::Layout MenuBarPopoverView::layout() const {
  Layout l;
  const double inner = kWidth - 2 * kSide;
  // The card grows with a subtitle of several lines (an error's reason).
  const double lines = static_cast<double>(statusLines(currentStatus()).size());
  const double cardHeight = std::max(kCardHeight, 24 + QFontMetricsF(Theme::titleFont().font()).height() + 2 +
                                                      lines * QFontMetricsF(Theme::captionFont().font()).height());
  l.statusCard = QRectF(kSide, 16, inner, cardHeight);
  l.recordButton = QRectF(kSide, l.statusCard.bottom() + 12, inner, kButtonHeight);
  const double hintTop = l.recordButton.bottom() + 12;
  const double switchWidth = 8 + 10 + 4 + textWidth(Theme::smallFont().font(), autoPasteLabel()) + 8;
  l.autoPasteSwitch = QRectF(kWidth - kSide - switchWidth, hintTop, switchWidth, kHintHeight);
  l.divider = QRectF(kSide, hintTop + kHintHeight + 12, inner, 1);
  l.counts = QRectF(kSide, l.divider.bottom() + 12, inner, 16);
  double y = l.counts.bottom() + 8;
  l.footer = QRectF(0, kHeight - kFooterHeight, kWidth, kFooterHeight);
  for (size_t i = 0; i < recentRecords().size() && y + kRowHeight <= l.footer.top(); ++i, y += kRowHeight)
    l.recentRows.emplace_back(kSide, y, inner, kRowHeight);
  const double versionHeight = QFontMetricsF(versionFont()).height();
  l.version = QRectF(0, kHeight - 8 - versionHeight, kWidth, versionHeight);
  const QRectF content(l.footer.left() + 24, l.footer.top() + 8, l.footer.width() - 48,
                       l.version.top() - 4 - l.footer.top() - 8);
  const QFont caption = Theme::captionFont().font();
  l.openButton = QRectF(content.left(), content.top(), textWidth(caption, "Open Voxlet"), content.height());
  const double quitWidth = textWidth(caption, "Quit");
  l.quitButton = QRectF(content.right() - quitWidth, content.top(), quitWidth, content.height());
  l.settingsButton = QRectF(l.quitButton.left() - 16 - 14, content.top(), 14, content.height());
  return l;
}

void MenuBarPopoverView::refresh() {
  auto m = model_.lock();
  const auto state = m ? m->state().get() : RecordingState::idle();
  if (state.is(RecordingState::Kind::transcribing) || state.is(RecordingState::Kind::enhancing)) loaderRotation_.start();
  else if (loaderRotation_.isRunning()) loaderRotation_.stop();
  syncControls();
  update();
}

void MenuBarPopoverView::syncControls() {
  auto m = model_.lock();
  const RecordingState state = m ? m->state().get() : RecordingState::idle();
  const bool recording = state.is(RecordingState::Kind::recording);
  const PopoverStatus status = currentStatus();
  const Layout l = layout();
  auto place = [](QWidget* w, const QRectF& r) { w->setGeometry(r.toAlignedRect()); };

  const QRectF texts = l.statusCard.adjusted(12 + 40 + 12, 12, -12, -12);
  titleText_->setText(QString::fromStdString(status.title));
  place(titleText_, QRectF(texts.left(), texts.top(), texts.width(), texts.height() / 2));
  subtitleText_->setText(QString::fromStdString(status.subtitle));
  place(subtitleText_, QRectF(texts.left(), texts.center().y(), texts.width(), texts.height() / 2));
  elapsedText_->setVisible(recording);
  if (recording) {
    elapsedText_->setText(QString::fromStdString(formatDuration(m ? m->recordingDuration().get() : 0)));
    place(elapsedText_, QRectF(texts.right() - 48, texts.top(), 48, texts.height()));
  }

  recordControl_->setAccessibleName(recording ? "Stop" : "Record");
  place(recordControl_, l.recordButton);
  autoPasteControl_->setChecked(settings_.autoPasteToActiveApp.get());
  place(autoPasteControl_, l.autoPasteSwitch);

  todayText_->setText("Today: " + QString::number(cachedTodayCount_));
  place(todayText_, QRectF(l.counts.left(), l.counts.top(), l.counts.width() / 2, l.counts.height()));
  totalText_->setText("Total: " + QString::number(m ? popoverTotalCount(m->historyRecords().get()) : 0));
  place(totalText_, QRectF(l.counts.center().x(), l.counts.top(), l.counts.width() / 2, l.counts.height()));

  const auto recent = recentRecords();
  for (size_t i = 0; i < recentControls_.size(); ++i) {
    PopoverControl* row = recentControls_[i];
    const bool shown = i < recent.size() && i < l.recentRows.size();
    row->setVisible(shown);
    if (!shown) continue;
    QString text = QString::fromStdString(recent[i]->correctedText);
    text.replace('\n', ' ');
    const bool marked = copiedId_ && *copiedId_ == recent[i]->id;
    // The mark at the row's end says it: copy, copied a moment ago, or not copied.
    const QString said = !marked ? QStringLiteral("Copy") : QString::fromUtf8(copyFeedbackText(copyWrite_));
    row->setAccessibleName(said + ": " + text);
    place(row, l.recentRows[i]);
  }

  place(openControl_, l.openButton.adjusted(-4, -4, 4, 4));
  place(settingsControl_, l.settingsButton.adjusted(-4, -4, 4, 4));
  place(quitControl_, l.quitButton.adjusted(-4, -4, 4, 4));
  versionText_->setText(QString::fromStdString(popoverVersionText(version_)));
  place(versionText_, l.version);
}

void MenuBarPopoverView::toggleRecording() {
  auto m = model_.lock();
  if (!m) return;
  switch (popoverRecordAction(m->state().get())) {
    case PopoverRecordAction::none: break;
    case PopoverRecordAction::start: m->startRecording(); break;
    case PopoverRecordAction::stop: m->stopRecording(); break;
  }
}

void MenuBarPopoverView::toggleAutoPaste() { settings_.autoPasteToActiveApp = !settings_.autoPasteToActiveApp.get(); }

void MenuBarPopoverView::copyRecord(const TranscriptionRecordPtr& record) {
  if (!hasTextToCopy(record->correctedText)) return;
  copyWrite_ = copyText(pasteboard_, record->correctedText);
  copiedId_ = record->id;
  syncControls();
  update();
  std::weak_ptr<MenuBarPopoverView*> weak = alive_;
  const Uuid id = record->id;
  main_.postAfter(kPopoverCopiedMarkDuration, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    MenuBarPopoverView& view = **self;
    // A later copy of another row keeps its own mark.
    if (view.copiedId_ == id) view.copiedId_.reset();
    view.syncControls();
    view.update();
  });
}

void MenuBarPopoverView::updateTodayCount() {
  auto m = model_.lock();
  cachedTodayCount_ = m ? popoverTodayCount(m->historyRecords().get(), main_.clock().now()) : 0;
  syncControls();
  update();
}

void MenuBarPopoverView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateTodayCount();
  // The popover opens with the focus on Record, where Space or Return would
  // start a recording: its ring shows where the keys go from the start.
  recordControl_->setFocus(Qt::OtherFocusReason);
  window()->setAttribute(Qt::WA_KeyboardFocusChange, true);
}

void MenuBarPopoverView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPointF at = event->position();
  const Layout l = layout();
  std::weak_ptr<MenuBarPopoverView*> weak = alive_;
  auto later = [this, weak](const std::function<void()>& action) {
    if (onLeave) onLeave();
    if (!action) return;
    main_.post([weak, action] {
      if (weak.lock()) action();
    });
  };
  if (l.recordButton.contains(at)) {
    toggleRecording();
  } else if (l.autoPasteSwitch.contains(at)) {
    toggleAutoPaste();
  } else if (l.openButton.adjusted(-4, -4, 4, 4).contains(at)) {
    later(actions_.openMainWindow);
  } else if (l.settingsButton.adjusted(-4, -4, 4, 4).contains(at)) {
    later(actions_.openSettings);
  } else if (l.quitButton.adjusted(-4, -4, 4, 4).contains(at)) {
    if (actions_.quit) actions_.quit();
  } else {
    const auto recent = recentRecords();
    for (size_t i = 0; i < l.recentRows.size() && i < recent.size(); ++i) {
      if (l.recentRows[i].contains(at)) {
        copyRecord(recent[i]);
        break;
      }
    }
  }
}

void MenuBarPopoverView::paintEvent(QPaintEvent*) {
  auto m = model_.lock();
  const RecordingState state = m ? m->state().get() : RecordingState::idle();
  const bool recording = state.is(RecordingState::Kind::recording);
  const bool busy = state.is(RecordingState::Kind::transcribing) || state.is(RecordingState::Kind::enhancing);
  const PopoverStatus status = currentStatus();
  const Layout l = layout();

  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.fillRect(rect(), Theme::background());

  // Status card.
  const QPainterPath card = roundedRect(l.statusCard, 16);
  paintShadow(p, card, withOpacity(colorFromHex("9BA4B4"), 0.5), 8, {5, 5});
  paintShadow(p, card, withOpacity(Qt::white, 0.95), 8, {-5, -5});
  paintNeumorphicCardBackground(p, l.statusCard, 16);
  const QRectF cardContent = l.statusCard.adjusted(12, 12, -12, -12);
  const QPointF iconCenter(cardContent.left() + 20, cardContent.center().y());
  if (recording) paintNeumorphicIconCircle(p, iconCenter, "mic.fill", Theme::recording(), 40);
  else if (busy) paintTranscribingLoader(p, iconCenter, Theme::accent(), loaderRotation_.value());
  else paintNeumorphicIconCircle(p, iconCenter, "waveform", status.color, 40);
  double textRight = cardContent.right();
  if (recording) {
    const QFont mono = Theme::monoFont().font();
    const QString elapsed = QString::fromStdString(formatDuration(m ? m->recordingDuration().get() : 0));
    const double w = textWidth(mono, elapsed) + 16;
    const QRectF box(cardContent.right() - w, cardContent.center().y() - 12, w, 24);
    p.setFont(mono);
    p.setPen(Theme::recordingText());
    p.drawText(box, Qt::AlignCenter, elapsed);
    textRight = box.left() - 8;
  }
  const QRectF texts(cardContent.left() + 40 + 12, cardContent.top(), textRight - cardContent.left() - 52,
                     cardContent.height());
  const QFont title = Theme::titleFont().font();
  const QFont caption = Theme::captionFont().font();
  const double titleHeight = QFontMetricsF(title).height();
  const double captionHeight = QFontMetricsF(caption).height();
  const std::vector<QString> subtitleLines = statusLines(status, texts.width());
  const double subtitleHeight = captionHeight * static_cast<double>(std::max<size_t>(1, subtitleLines.size()));
  const double textTop = texts.center().y() - (titleHeight + 2 + subtitleHeight) / 2;
  p.setFont(title);
  p.setPen(Theme::textPrimary());
  // A title wider than the card ends in a mark, never clipped in a word.
  p.drawText(QRectF(texts.left(), textTop, texts.width(), titleHeight), Qt::AlignLeft | Qt::AlignVCenter,
             elideAtWord(QString::fromStdString(status.title), title, texts.width()));
  p.setFont(caption);
  p.setPen(Theme::textSecondary());
  for (size_t i = 0; i < subtitleLines.size(); ++i)
    p.drawText(QRectF(texts.left(), textTop + titleHeight + 2 + captionHeight * static_cast<double>(i), texts.width(),
                      captionHeight),
               Qt::AlignLeft | Qt::AlignVCenter, subtitleLines[i]);

  // Record button.
  const QPainterPath button = roundedRect(l.recordButton, 12);
  const QColor glow = recording ? Theme::recording() : Theme::accent();
  paintShadow(p, button, withOpacity(glow, 0.3), 6, {0, 3});
  auto fill = diagonal(l.recordButton);
  // Stop's label reads on the darker shade only.
  fill.setColorAt(0, recording ? Theme::recordingText() : Theme::accent());
  fill.setColorAt(1, recording ? withOpacity(Theme::recordingText(), 0.9) : Theme::accentDark());
  p.fillPath(button, fill);
  {
    const QFont label = withWeight(Theme::bodyFont(), QFont::Medium);
    const QString text = recording ? "Stop" : "Record";
    const double w = 14 + 8 + textWidth(label, text);
    const double x = l.recordButton.center().x() - w / 2;
    const QColor ink = recording ? labelColorOn(Theme::recordingText()) : Theme::textOnAccent();
    paintSymbol(p, recording ? "stop.fill" : "mic.fill", QRectF(x, l.recordButton.center().y() - 7, 14, 14), ink);
    p.setFont(label);
    p.setPen(ink);
    p.drawText(QRectF(x + 22, l.recordButton.top(), w - 22, l.recordButton.height()), Qt::AlignLeft | Qt::AlignVCenter,
               text);
  }

  // Hint row and the automatic-paste switch.
  const QFont small = Theme::smallFont().font();
  p.setFont(small);
  p.setPen(Theme::textTertiary());
  const bool canRecord = !(m && m->nothingToTranscribe());
  p.drawText(QRectF(kSide, l.autoPasteSwitch.top(), l.autoPasteSwitch.left() - kSide - 16, kHintHeight),
             Qt::AlignLeft | Qt::AlignVCenter,
             QString::fromStdString(popoverKeyHint(settings_.recordKey.get(), keyReach_, canRecord)));
  const bool autoPaste = settings_.autoPasteToActiveApp.get();
  p.fillPath(roundedRect(l.autoPasteSwitch, 12), autoPaste ? Theme::accentLight() : Theme::surfaceSecondary());
  const QColor switchColor = autoPaste ? Theme::accentText() : Theme::textTertiary();
  const QRectF switchContent = l.autoPasteSwitch.adjusted(8, 4, -8, -4);
  paintSymbol(p, "doc.on.clipboard", QRectF(switchContent.left(), switchContent.center().y() - 5, 10, 10), switchColor);
  p.setPen(switchColor);
  p.drawText(switchContent.adjusted(14, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, autoPasteLabel());

  // Divider, counts, recent rows.
  p.fillRect(l.divider, withOpacity(Theme::separator(), 0.3));
  const QFont countFont = withWeight(Theme::captionFont(), QFont::DemiBold);
  auto drawCount = [&](double x, const QString& label, int value, bool alignRight) {
    const QString number = QString::number(value);
    const double w = textWidth(small, label) + 4 + textWidth(countFont, number);
    const double left = alignRight ? x - w : x;
    p.setFont(small);
    p.setPen(Theme::textTertiary());
    p.drawText(QRectF(left, l.counts.top(), w, l.counts.height()), Qt::AlignLeft | Qt::AlignVCenter, label);
    p.setFont(countFont);
    p.setPen(Theme::textPrimary());
    p.drawText(QRectF(left + textWidth(small, label) + 4, l.counts.top(), w, l.counts.height()),
               Qt::AlignLeft | Qt::AlignVCenter, number);
  };
  drawCount(l.counts.left(), "Today:", cachedTodayCount_, false);
  drawCount(l.counts.right(), "Total:", m ? popoverTotalCount(m->historyRecords().get()) : 0, true);

  const auto recent = recentRecords();
  const WallTime now = main_.clock().now();
  const QFont timeFont = systemFont(9, QFont::Medium, FontToken::Design::rounded);
  for (size_t i = 0; i < recent.size() && i < l.recentRows.size(); ++i) {
    const auto& record = recent[i];
    const bool marked = copiedId_ && *copiedId_ == record->id;
    const bool copied = marked && copyWrite_ == PasteboardWrite::took;
    const bool notCopied = marked && !copied;
    const QRectF row = l.recentRows[i];
    if (copied) p.fillPath(roundedRect(row, 6), Theme::accentLight());
    if (notCopied) p.fillPath(roundedRect(row, 6), withOpacity(Theme::error(), 0.12));
    const QRectF content = row.adjusted(8, 3, -8, -3);
    p.setFont(timeFont);
    p.setPen(Theme::textTertiary());
    p.drawText(QRectF(content.left(), content.top(), 32, content.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromStdString(popoverRelativeTime(record->timestamp, now)));
    const QRectF mark(content.right() - 9, content.center().y() - 4.5, 9, 9);
    const QRectF text(content.left() + 32 + 6, content.top(), mark.left() - 6 - content.left() - 38, content.height());
    p.setFont(caption);
    p.setPen(copied ? Theme::accentText() : notCopied ? Theme::errorText() : Theme::textSecondary());
    // For its moment, a copy that did not take says so in place of the text.
    QString line = notCopied ? QString::fromUtf8(kCouldNotCopyText) : QString::fromStdString(record->correctedText);
    line.replace('\n', ' ');
    p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(caption).elidedText(line, Qt::ElideRight, text.width()));
    paintSymbol(p, copied ? "checkmark" : notCopied ? "exclamationmark" : "doc.on.doc", mark,
                copied ? Theme::accent() : notCopied ? Theme::error() : Theme::textTertiary());
  }

  // Footer and version.
  p.fillRect(l.footer, Theme::surface());
  p.setFont(caption);
  p.setPen(Theme::accentText());
  p.drawText(l.openButton, Qt::AlignLeft | Qt::AlignVCenter, "Open Voxlet");
  paintSymbol(p, "gear", QRectF(l.settingsButton.left(), l.settingsButton.center().y() - 6, 12, 12),
              Theme::textSecondary());
  p.setPen(Theme::textSecondary());
  p.drawText(l.quitButton, Qt::AlignLeft | Qt::AlignVCenter, "Quit");
  p.setFont(versionFont());
  p.setPen(Theme::textTertiary());
  p.drawText(l.version, Qt::AlignHCenter | Qt::AlignVCenter, QString::fromStdString(popoverVersionText(version_)));
}

}  // namespace voxlet
