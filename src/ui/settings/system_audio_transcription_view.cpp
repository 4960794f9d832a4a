#include "ui/settings/system_audio_transcription_view.h"

#include <QBoxLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include "ui/components.h"
#include "ui/settings/settings_text.h"

namespace voxlet {
namespace {

std::vector<SystemAudioSegment> segmentsOf(const std::vector<SystemAudioTranscriptionService::Segment>& segments) {
  std::vector<SystemAudioSegment> out;
  out.reserve(segments.size());
  for (const auto& s : segments) out.push_back({s.startMs, s.endMs, s.text, s.speakerIndex});
  return out;
}

}  // namespace

SystemAudioServiceAdapter::SystemAudioServiceAdapter(SystemAudioTranscriptionService& service)
    : service_(service), segments_(segmentsOf(service.transcribedSegments.get())) {
  segmentsFeed_ = service_.transcribedSegments.subscribe(
      [this](const std::vector<SystemAudioTranscriptionService::Segment>& segments) { segments_ = segmentsOf(segments); });
}

SystemAudioTranscriptionView::SystemAudioTranscriptionView(SystemAudioTranscription& service, QWidget* parent)
    : QWidget(parent), service_(service) {
  setObjectName("systemAudioTranscription");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 18);
  layout->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(new SettingsSymbolView("speaker.wave.2.fill", 14, Theme::accent(), 14, this));
  FontToken medium = Theme::captionFont();
  medium.weight = QFont::Medium;
  header->addWidget(makeLabel("System Audio", medium, Theme::textPrimary(), this));
  badge_ = new QWidget(this);
  badge_->setObjectName("captureBadge");
  auto* badge = new QHBoxLayout(badge_);
  badge->setContentsMargins(6, 2, 6, 2);
  badge->setSpacing(4);
  badgeDot_ = new SettingsSymbolView("circle.fill", 6, Theme::warning(), 6, badge_);
  badge->addWidget(badgeDot_);
  badgeText_ = makeLabel("Listening", Theme::smallFont(), Theme::warningText(), badge_);
  badge->addWidget(badgeText_);
  header->addWidget(badge_);
  header->addStretch(1);
  time_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), this);
  time_->setObjectName("utteranceTime");
  header->addWidget(time_);
  FontToken bold = Theme::smallFont();
  bold.weight = QFont::Bold;
  count_ = makeLabel("", bold, Theme::accentText(), this);
  count_->setObjectName("segmentCount");
  count_->setAlignment(Qt::AlignCenter);
  count_->setMinimumSize(18, 18);
  count_->setStyleSheet(QString("QLabel { background: rgba(%1, %2, %3, 31); border-radius: 9px; padding: 0 4px; }")
                            .arg(Theme::accent().red())
                            .arg(Theme::accent().green())
                            .arg(Theme::accent().blue()));
  header->addWidget(count_);
  clear_ = new SettingsPillButton("Clear", Theme::smallFont(), Theme::textTertiary(), Qt::transparent, 2, 0, 0, this);
  clear_->setObjectName("clear");
  connect(clear_, &QAbstractButton::clicked, this, [this] { service_.clearTranscription(); });
  header->addWidget(clear_);
  layout->addLayout(header);

  // The well's own colour behind the rows (a see-through viewport paints black off screen).
  const QColor well = colorFromHex("ECE9E4");
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, well);
  palette.setColor(QPalette::Base, well);
  palette.setColor(QPalette::Text, Theme::textPrimary());
  auto* content = new QWidget;
  content->setPalette(palette);
  content->setAutoFillBackground(true);
  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(0);

  const QFont rowFont = FontToken{FontToken::Design::rounded, QFont::Normal, 13}.font();
  transcript_ = new QTextEdit(content);
  transcript_->setObjectName("transcript");
  transcript_->setAccessibleName("System audio transcript");
  transcript_->setReadOnly(true);
  transcript_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  transcript_->setAcceptRichText(false);
  transcript_->setFrameShape(QFrame::NoFrame);
  transcript_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  transcript_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  transcript_->setLineWrapMode(QTextEdit::WidgetWidth);
  transcript_->setPalette(palette);
  transcript_->viewport()->setPalette(palette);
  transcript_->viewport()->setAutoFillBackground(true);
  transcript_->setFont(rowFont);
  QTextDocument* document = transcript_->document();
  document->setUndoRedoEnabled(false);  // a meeting's every edit would pile up in memory
  document->setDocumentMargin(12);
  document->setDefaultFont(rowFont);
  rowFormat_.setTopMargin(8);
  // The rows take the document's font, which is the view's and follows the
  // application's text size (a font in the rows' format would stay fixed).
  rowText_.setForeground(Theme::textPrimary());
  contentLayout->addWidget(transcript_, 1);

  QFont italic = Theme::captionFont().font();
  italic.setItalic(true);
  waiting_ = makeLabel("Waiting for system audio...", Theme::captionFont(), Theme::textTertiary(), content);
  waiting_->setFont(italic);
  waiting_->setObjectName("waiting");
  waiting_->setContentsMargins(12, 12, 12, 12);
  waiting_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  contentLayout->addWidget(waiting_, 1);
  progress_ = new QWidget(content);
  progress_->setObjectName("segmentProgress");
  auto* progress = new QHBoxLayout(progress_);
  progress->setContentsMargins(12, 4, 12, 8);
  progress->setSpacing(4);
  progress->addWidget(new SmallSpinner(10, progress_));
  progressText_ = makeLabel("", Theme::smallFont(), Theme::textTertiary(), progress_);
  QFont smallItalic = Theme::smallFont().font();
  smallItalic.setItalic(true);
  progressText_->setFont(smallItalic);
  progress->addWidget(progressText_, 1);
  contentLayout->addWidget(progress_);
  area_ = new NeumorphicInset(16, content, this);
  area_->setObjectName("transcriptArea");
  area_->setMinimumHeight(60);
  area_->setMaximumHeight(120);
  layout->addWidget(area_);

  error_ = new QWidget(this);
  error_->setObjectName("errorLine");
  auto* error = new QHBoxLayout(error_);
  error->setContentsMargins(0, 0, 0, 0);
  error->setSpacing(4);
  error->addWidget(new SettingsSymbolView("exclamationmark.triangle.fill", 10, Theme::warning(), 10, error_), 0, Qt::AlignTop);
  errorText_ = makeLabel("", Theme::smallFont(), Theme::warningText(), error_);
  errorText_->setWordWrap(true);
  errorText_->setMaximumHeight(QFontMetrics(errorText_->font()).lineSpacing() * 2 + 1);
  error->addWidget(errorText_, 1);
  layout->addWidget(error_);

  auto redraw = [this](const auto&) { render(); };
  subscriptions_ += service_.isCapturing().subscribe(redraw);
  subscriptions_ += service_.isSpeechDetected().subscribe(redraw);
  subscriptions_ += service_.speechDetectedDuration().subscribe(redraw);
  subscriptions_ += service_.segmentCount().subscribe(redraw);
  subscriptions_ += service_.transcribedSegments().subscribe([this](const auto&) {
    renderRows();
    render();
  });
  subscriptions_ += service_.currentSegmentProgress().subscribe(redraw);
  subscriptions_ += service_.error().subscribe(redraw);
  renderRows();
  render();
}

void SystemAudioTranscriptionView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0, 0, 0, -2);
  const ShadowToken& s = Theme::subtleShadow();
  paintShadow(painter, roundedRect(r.adjusted(1, 1, -1, 0), 24), s.color, 3, QPointF(0, 1.5));
  painter.fillPath(roundedRect(r, 24), Theme::surface());
}

void SystemAudioTranscriptionView::render() {
  const bool capturing = service_.isCapturing().get();
  const bool speech = service_.isSpeechDetected().get();
  const QColor badgeColor = speech ? Theme::success() : Theme::warning();
  badge_->setVisible(capturing);
  badgeDot_->setSymbol("circle.fill", badgeColor);
  badgeText_->setText(speech ? "VAD Active" : "Listening");
  setLabelColor(badgeText_, speech ? Theme::accentText() : Theme::warningText());
  const QColor tint = withOpacity(badgeColor, 0.15);
  badge_->setStyleSheet(QString("#captureBadge { background: rgba(%1, %2, %3, %4); border-radius: 4px; }")
                            .arg(tint.red())
                            .arg(tint.green())
                            .arg(tint.blue())
                            .arg(tint.alpha()));
  badge_->setAttribute(Qt::WA_StyledBackground);
  time_->setVisible(capturing);
  time_->setText(qs(settings_text::utteranceTime(service_.speechDetectedDuration())));
  const int count = service_.segmentCount();
  count_->setVisible(count >= 1);
  count_->setText(QString::number(count));
  const auto& segments = service_.transcribedSegments().get();
  clear_->setVisible(!segments.empty());

  transcript_->setVisible(!segments.empty());
  waiting_->setVisible(segments.empty() && capturing);
  progress_->setVisible(!service_.currentSegmentProgress().get().empty());
  progressText_->setText(qs(service_.currentSegmentProgress()));
  const auto& error = service_.error().get();
  error_->setVisible(error.has_value());
  errorText_->setText(qs(error.value_or("")));
}

namespace {

// A row's text as one block: a line feed or paragraph separator would split
// the row in two, and the frame markers belong to the document's own
// structure.
QString rowText(size_t position, const SystemAudioSegment& segment) {
  QString text = qs(settings_text::segmentRow(position, segment));
  text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  for (QChar& c : text) {
    if (c == QChar::ParagraphSeparator || c == '\n' || c == '\r') c = QChar::LineSeparator;
    else if (c == QChar(0xFDD0) || c == QChar(0xFDD1) || c == QChar::ObjectReplacementCharacter)
      c = QChar::ReplacementCharacter;
  }
  return text;
}

}  // namespace

void SystemAudioTranscriptionView::renderRows() {
  const auto& segments = service_.transcribedSegments().get();
  QTextDocument* document = transcript_->document();
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  // Rows past the end of the list go; rows whose segment changed are rewritten.
  if (segments.empty() && !shown_.empty()) {
    cursor.select(QTextCursor::Document);
    cursor.removeSelectedText();
    cursor.setBlockFormat(QTextBlockFormat());
    shown_.clear();
  } else if (segments.size() < shown_.size()) {
    const QTextBlock last = document->findBlockByNumber(static_cast<int>(segments.size()) - 1);
    cursor.setPosition(last.position() + last.length() - 1);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    shown_.resize(segments.size());
  }
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (shown_[i] == segments[i]) continue;
    shown_[i] = segments[i];
    rewriteRow(i, document->findBlockByNumber(static_cast<int>(i)).text(), rowText(i + 1, segments[i]));
  }
  for (size_t i = shown_.size(); i < segments.size(); ++i) {
    cursor.movePosition(QTextCursor::End);
    if (i == 0) cursor.setBlockFormat(QTextBlockFormat());
    else cursor.insertBlock(rowFormat_, rowText_);
    cursor.insertText(rowText(i + 1, segments[i]), rowText_);
    shown_.push_back(segments[i]);
  }
  cursor.endEditBlock();
}

// Replaces only the span between the longest common head and tail, so a
// growing last row keeps a selection made in its unchanged part.
void SystemAudioTranscriptionView::rewriteRow(size_t index, const QString& from, const QString& to) {
  qsizetype head = 0;
  const qsizetype shorter = std::min(from.size(), to.size());
  while (head < shorter && from[head] == to[head]) ++head;
  qsizetype tail = 0;
  while (tail < shorter - head && from[from.size() - 1 - tail] == to[to.size() - 1 - tail]) ++tail;
  const int start = transcript_->document()->findBlockByNumber(static_cast<int>(index)).position();
  QTextCursor cursor(transcript_->document());
  cursor.setPosition(start + static_cast<int>(head));
  cursor.setPosition(start + static_cast<int>(from.size() - tail), QTextCursor::KeepAnchor);
  cursor.insertText(to.mid(head, to.size() - head - tail), rowText_);
}

std::vector<std::string> SystemAudioTranscriptionView::rowTexts() const {
  std::vector<std::string> texts;
  if (shown_.empty()) return texts;
  for (QTextBlock block = transcript_->document()->begin(); block.isValid(); block = block.next())
    texts.push_back(block.text().toStdString());
  return texts;
}

}  // namespace voxlet
