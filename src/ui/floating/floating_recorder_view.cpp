#include "ui/floating/floating_recorder_view.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "ui/label_text.h"
#include "ui/symbols.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

constexpr double kCardRadius = 24;
constexpr double kIconSize = 48;
constexpr double kWaveHeight = 28;

// Drawn into the kept images (the rest is drawn each frame).
bool isStill(RecorderRowItem item) {
  switch (item) {
    case RecorderRowItem::microphoneIcon:
    case RecorderRowItem::stateIcon:
    case RecorderRowItem::transformationIcon:
    case RecorderRowItem::transformingText:
    case RecorderRowItem::stateText: return true;
    default: return false;
  }
}

QFont systemFont(double size, QFont::Weight weight, FontToken::Design design) {
  return FontToken{design, weight, size}.font();
}

QFont elapsedFont() { return systemFont(26, QFont::Bold, FontToken::Design::monospaced); }
QFont speechFont() { return systemFont(14, QFont::Medium, FontToken::Design::monospaced); }
QFont speechCaptionFont() { return systemFont(10, QFont::Medium, FontToken::Design::rounded); }
QFont transformingFont() { return systemFont(18, QFont::Medium, FontToken::Design::standard); }
QFont stateTextFont() { return systemFont(12, QFont::Medium, FontToken::Design::standard); }
QFont warningFont() { return systemFont(12, QFont::DemiBold, FontToken::Design::rounded); }

}  // namespace

struct FloatingRecorderView::Fonts {
  QFont elapsed = elapsedFont();
  QFont speech = speechFont();
  QFont speechCaption = speechCaptionFont();
  QFont transforming = transformingFont();
  QFont stateText = stateTextFont();
  QFont warning = warningFont();
  QFontMetricsF elapsedMetrics{elapsed};
  double speechHeight = QFontMetricsF(speech).height();
  double speechCaptionHeight = QFontMetricsF(speechCaption).height();
  double transformingWidth = QFontMetricsF(transforming).horizontalAdvance(kTransformingText);
  double stateTextLineHeight = QFontMetricsF(stateText).height();
  QSizeF warningText{QFontMetricsF(warning).horizontalAdvance(kEscapeWarningText), QFontMetricsF(warning).height()};
};

FloatingRecorderView::FloatingRecorderView(std::weak_ptr<FloatingRecorderModel> model,
                                           const Published<FloatingWindowPosition>& position, bool isTransforming,
                                           bool isWindowOnScreen, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), position_(position), isTransforming_(isTransforming),
      isWindowOnScreen_(isWindowOnScreen), wavePhase_(2 * M_PI, 8000, [this](double) { update(waveRect()); }),
      loaderRotation_(360, 1000, [this](double) { updateMoving(); }),
      transformingRotation_(360, 1000, [this](double) { updateMoving(); }),
      dotPulse_(1, 1000, [this](double) { updateMoving(); }) {
  setFixedSize(240, 80);
  setAttribute(Qt::WA_TranslucentBackground);
  warningTransition_.setStartValue(0.0);
  warningTransition_.setEndValue(1.0);
  warningTransition_.setDuration(Theme::standardAnimation().milliseconds());
  warningTransition_.setEasingCurve(easingCurve(Theme::standardAnimation().curve));
  QObject::connect(&warningTransition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    warningProgress_ = v.toDouble();
    shown_.reset();  // the row moves with the warning
    update();
  });
  auto redraw = [this](const auto&) { refresh(); };
  subscriptions_ += position_.subscribe(redraw);
  if (auto m = model_.lock()) {
    subscriptions_ += m->state().subscribe(redraw);
    subscriptions_ += m->recordingDuration().subscribe(redraw);
    subscriptions_ += m->effectiveSpeechDuration().subscribe(redraw);
    subscriptions_ += m->showEscapeCancelWarning().subscribe(redraw);
    if (const auto* delivered = m->deliveryOutcome()) subscriptions_ += delivered->subscribe(redraw);
    if (const auto* kept = m->deliveryKeptInHistory()) subscriptions_ += kept->subscribe(redraw);
    if (const auto* shown = m->isMainWindowOnScreen()) subscriptions_ += shown->subscribe(redraw);
    if (const auto* notice = m->startNotice()) subscriptions_ += notice->subscribe(redraw);
    if (const auto* wait = m->modelWait()) subscriptions_ += wait->subscribe(redraw);
    if (const auto* waiting = m->microphoneWaiting()) subscriptions_ += waiting->subscribe(redraw);
  }
  refresh();
  warningTransition_.stop();
  warningProgress_ = warningShown_ ? 1 : 0;
}

FloatingRecorderView::~FloatingRecorderView() { warningTransition_.disconnect(); }

FloatingRecorderContent FloatingRecorderView::content() const {
  FloatingRecorderInputs in;
  in.position = position_.get();
  in.isTransforming = isTransforming_;
  in.isWindowOnScreen = isWindowOnScreen_;
  if (auto m = model_.lock()) {
    in.state = m->state().get();
    if (const auto* delivered = m->deliveryOutcome()) in.delivered = delivered->get();
    if (const auto* kept = m->deliveryKeptInHistory()) in.keptInHistory = kept->get();
    if (const auto* shown = m->isMainWindowOnScreen(); shown && shown->get()) in.mainWindow = MainWindowShown::yes;
    if (const auto* notice = m->startNotice()) in.startNotice = notice->get();
    if (const auto* wait = m->modelWait()) in.modelWait = wait->get();
    if (const auto* waiting = m->microphoneWaiting()) in.microphoneWaiting = waiting->get();
    in.recordingDuration = m->recordingDuration().get();
    in.effectiveSpeechDuration = m->effectiveSpeechDuration().get();
    in.showEscapeCancelWarning = m->showEscapeCancelWarning().get();
    if (const auto* audio = m->systemAudioService()) {
      in.systemAudio = SystemAudioIndicator{audio->isCapturing.get(), audio->isSpeechDetected.get(),
                                            audio->isReceivingAudio.get()};
    }
  }
  return describeFloatingRecorder(in);
}

void FloatingRecorderView::subscribeSystemAudio() {
  auto m = model_.lock();
  const SystemAudioFlags* audio = m ? m->systemAudioService() : nullptr;
  if (audio == subscribedSystemAudio_) return;
  systemAudioSubscriptions_.clear();
  subscribedSystemAudio_ = audio;
  if (!audio) return;
  auto redraw = [this](const bool&) { refresh(); };
  systemAudioSubscriptions_ += audio->isCapturing.subscribe(redraw);
  systemAudioSubscriptions_ += audio->isSpeechDetected.subscribe(redraw);
  systemAudioSubscriptions_ += audio->isReceivingAudio.subscribe(redraw);
}

void FloatingRecorderView::refresh() {
  subscribeSystemAudio();
  const auto c = content();
  if (c.showsWave && c.waveAnimated) wavePhase_.start();
  else if (wavePhase_.isRunning()) wavePhase_.stop();
  const bool hasLoader = std::find(c.row.begin(), c.row.end(), RecorderRowItem::loader) != c.row.end();
  if (hasLoader) loaderRotation_.start();
  else if (loaderRotation_.isRunning()) loaderRotation_.stop();
  // The rings start turning the first time one shows and keep their angle.
  const bool hasRing = c.badge || std::find(c.row.begin(), c.row.end(), RecorderRowItem::transformationIcon) != c.row.end();
  if (hasRing) transformingRotation_.start();
  if (c.systemAudioDot && c.systemAudioDotPulsing) dotPulse_.start();
  else if (dotPulse_.isRunning()) dotPulse_.stop();
  if (c.showsEscapeWarning != warningShown_) {
    warningShown_ = c.showsEscapeWarning;
    warningTransition_.stop();
    warningTransition_.setDirection(warningShown_ ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
    warningTransition_.start();
  }
  // The durations are published ten times a second; their text changes once.
  if (shown_ == c) return;
  if (!shown_ || shown_->stateText != c.stateText) {
    // The whole message on hover where the card shows only its beginning.
    const QString text = QString::fromStdString(c.stateText);
    const auto lines = stateTextLines();
    const QString whole = QStringList(lines.begin(), lines.end()).join(' ') == text.simplified() ? QString() : text;
    setToolTip(whole);
    setAccessibleDescription(whole);
  }
  shown_ = c;
  update();
}

QRect FloatingRecorderView::waveRect() const {
  const int h = static_cast<int>(std::ceil(kWaveHeight));
  return QRect(0, height() - h, width(), h);
}

void FloatingRecorderView::updateMoving() {
  if (movingArea_.isEmpty()) update();
  else update(movingArea_);
}

const FloatingRecorderView::Fonts& FloatingRecorderView::fonts() const {
  if (!fonts_) fonts_ = std::make_unique<Fonts>();
  return *fonts_;
}

bool FloatingRecorderView::event(QEvent* event) {
  if (event->type() == QEvent::ApplicationFontChange || event->type() == QEvent::FontChange) {
    // The theme's fonts follow the application's: everything drawn with them is stale.
    fonts_.reset();
    measuredElapsed_.clear();
    stillUnder_ = QImage();
    stillOver_ = QImage();
    shown_.reset();
    update();
  }
  return QWidget::event(event);
}

std::vector<FloatingRecorderView::RowBox> FloatingRecorderView::layoutRow(const FloatingRecorderContent& c) const {
  using R = RecorderRowItem;
  const Fonts& f = fonts();
  // The row: fixed items, flexible spacers sharing what is left. It moves
  // down under the Escape warning, which would cover the digits otherwise.
  const QRectF row = QRectF(0, 0, width(), height()).adjusted(16, 12, -16, -12).translated(0, rowShift());
  auto widthOf = [&](R item) -> double {
    switch (item) {
      case R::spacer:
      case R::stateText: return 0;
      case R::speechTime: return 45;
      case R::elapsedTime: {
        const QString text = QString::fromStdString(c.elapsedText);
        if (text != measuredElapsed_) {
          measuredElapsed_ = text;
          elapsedWidth_ = f.elapsedMetrics.horizontalAdvance(text);
        }
        return elapsedWidth_;
      }
      case R::microphoneIcon:
      case R::stateIcon:
      case R::loader: return kIconSize;
      case R::transformationIcon: return 54;
      case R::transformingText: return f.transformingWidth;
    }
    return 0;
  };
  double fixed = 0;
  int spacers = 0;
  for (R item : c.row) {
    fixed += widthOf(item);
    if (item == R::spacer || item == R::stateText) ++spacers;
  }
  const double spacer = spacers ? std::max(0.0, (row.width() - fixed) / spacers) : 0;
  std::vector<RowBox> boxes;
  boxes.reserve(c.row.size());
  double x = row.left();
  for (R item : c.row) {
    const double w = item == R::spacer || item == R::stateText ? spacer : widthOf(item);
    boxes.push_back({item, QRectF(x, row.top(), w, row.height())});
    x += w;
  }
  return boxes;
}

void FloatingRecorderView::paintEvent(QPaintEvent* event) {
  const auto c = content();
  const auto row = layoutRow(c);
  const bool waveMoves = c.showsWave && c.waveAnimated;
  // Only where the still items lie: the elapsed time's width changes with its
  // digits every second and moves the spacers, never the still items.
  std::vector<RowBox> stillRow;
  for (const RowBox& box : row)
    if (isStill(box.item)) stillRow.push_back(box);
  StillKey key{size(), devicePixelRatioF(), std::move(stillRow), c.stateColor.rgba(), c.stateIcon, c.stateText,
               c.showsWave, c.waveAnimated};
  if (stillUnder_.isNull() || !(key == stillKey_)) {
    auto still = [&](bool under, bool over) {
      QImage image(size() * key.devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(key.devicePixelRatio);
      image.fill(Qt::transparent);
      QPainter ip(&image);
      paintStill(ip, c, row, under, over);
      return image;
    };
    // The moving wave lies between the card and the discs: two images then.
    stillUnder_ = still(true, !waveMoves);
    stillOver_ = waveMoves ? still(false, true) : QImage();
    stillKey_ = std::move(key);
  }
  movingArea_ = QRect();
  for (const auto& [item, box] : row) {
    switch (item) {
      case RecorderRowItem::speechTime:
      case RecorderRowItem::elapsedTime:
      case RecorderRowItem::microphoneIcon:
      case RecorderRowItem::loader:
      case RecorderRowItem::transformationIcon: movingArea_ |= box.toAlignedRect().adjusted(-4, -4, 4, 4); break;
      default: break;
    }
  }
  if (c.badge) movingArea_ |= QRect(0, 0, width(), 40);
  if (warningProgress_ > 0) movingArea_ |= escapeWarningRect().toAlignedRect().adjusted(-4, -4, 4, 4);
  QPainter p(this);
  p.drawImage(QPointF(0, 0), stillUnder_);
  if (waveMoves && event->rect().intersects(waveRect())) paintWave(p, c.stateColor);
  if (!stillOver_.isNull()) p.drawImage(QPointF(0, 0), stillOver_);
  paintMoving(p, c, row);
}

void FloatingRecorderView::paintStill(QPainter& p, const FloatingRecorderContent& c, const std::vector<RowBox>& row,
                                      bool under, bool over) const {
  using R = RecorderRowItem;
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF card(0, 0, width(), height());
  QPainterPath clip;
  clip.addRoundedRect(card, kCardRadius, kCardRadius);
  p.setClipPath(clip);

  if (under) {
    // Background and rim.
    QLinearGradient fill(card.topLeft(), card.bottomRight());
    fill.setColorAt(0, Theme::surface());
    fill.setColorAt(1, colorFromHex("F0EDE8"));
    p.fillPath(clip, fill);
    QLinearGradient rim(card.topLeft(), card.bottomRight());
    rim.setColorAt(0, withOpacity(Qt::white, 0.95));
    rim.setColorAt(1, Qt::transparent);
    p.strokePath(clip, QPen(QBrush(rim), 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    if (c.showsWave && !c.waveAnimated) {
      paintWaveBackground(p, QRectF(0, card.height() - kWaveHeight, card.width(), kWaveHeight), c.stateColor, false, 0);
    }
  }
  if (!over) return;
  const Fonts& f = fonts();
  for (const auto& [item, box] : row) {
    const QPointF center = box.center();
    switch (item) {
      case R::microphoneIcon: paintNeumorphicIconCircle(p, center, "mic.fill", c.stateColor, kIconSize); break;
      case R::stateIcon: paintNeumorphicIconCircle(p, center, c.stateIcon, c.stateColor, kIconSize); break;
      case R::transformationIcon:
        paintNeumorphicIconCircle(p, center, "wand.and.stars", Theme::accent(), kIconSize);
        break;
      case R::transformingText:
        p.setFont(f.transforming);
        p.setPen(Theme::accentText());
        p.drawText(box, Qt::AlignCenter, kTransformingText);
        break;
      case R::stateText: {
        // Beside the icon, away from the screen edge.
        const QRectF text = box.adjusted(10, 0, -10, 0);
        const auto lines = stateTextLines(c, box);
        const double lineHeight = f.stateTextLineHeight;
        double y = center.y() - lineHeight * static_cast<double>(lines.size()) / 2;
        p.setFont(f.stateText);
        p.setPen(c.stateColor == Theme::error() ? Theme::errorText() : Theme::textPrimary());
        for (const QString& line : lines) {
          p.drawText(QRectF(text.left(), y, text.width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
          y += lineHeight;
        }
        break;
      }
      default: break;  // moving: drawn each frame
    }
  }
}

std::vector<QString> FloatingRecorderView::stateTextLines(const FloatingRecorderContent& c, const QRectF& box) const {
  const Fonts& f = fonts();
  const double width = box.width() - 20;
  const QString shown = sentencesThatFit(QString::fromStdString(c.stateText), f.stateText, width, kFloatingStateTextLines);
  return wrapLines(shown, f.stateText, width, kFloatingStateTextLines);
}

std::vector<QString> FloatingRecorderView::stateTextLines() const {
  const auto c = content();
  for (const RowBox& box : layoutRow(c))
    if (box.item == RecorderRowItem::stateText) return stateTextLines(c, box.box);
  return {};
}

void FloatingRecorderView::paintWave(QPainter& p, const QColor& color) const {
  // In columns, and the two corner columns in short bands: one fill of the
  // whole wave would hand Qt's raster engine hundreds of spans at once (see
  // paintInBands). The corners alone need the card's rounded clip.
  const QRectF wave(0, height() - kWaveHeight, width(), kWaveHeight);
  const int w = width();
  const int corner = static_cast<int>(std::ceil(kCardRadius));
  const int step = std::max(8, static_cast<int>(40 / devicePixelRatioF()));
  std::vector<int> cuts{0, corner};
  for (int x = corner + step; x < w - corner; x += step) cuts.push_back(x);
  cuts.push_back(w - corner);
  cuts.push_back(w);
  QPainterPath card;
  card.addRoundedRect(QRectF(0, 0, width(), height()), kCardRadius, kCardRadius);
  const double phase = wavePhase_.value();
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const int from = cuts[i];
    const int to = cuts[i + 1];
    if (from >= to) continue;
    const QRectF column(from, wave.top(), to - from, wave.height());
    const bool rounded = from < corner || to > w - corner;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(column);
    if (rounded) p.setClipPath(card, Qt::IntersectClip);
    // Two samples beyond each side: the parts' closing edges stay outside the column.
    const auto layers = waveLayerParts(wave, color, phase, from - 2, to + 2);
    paintInBands(p, column, rounded ? 8 : 14, [&] {
      for (const WaveLayerPart& layer : layers) p.fillPath(layer.path, layer.color);
    });
    p.restore();
  }
}

void FloatingRecorderView::paintMoving(QPainter& p, const FloatingRecorderContent& c,
                                       const std::vector<RowBox>& row) const {
  using R = RecorderRowItem;
  const Fonts& f = fonts();
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  for (const auto& [item, box] : row) {
    const QPointF center = box.center();
    switch (item) {
      case R::speechTime: {
        // The time over its caption, the pair centred on the row.
        const double top = center.y() - (f.speechHeight + f.speechCaptionHeight) / 2;
        p.setFont(f.speech);
        p.setPen(Theme::recordingText());
        p.drawText(QRectF(box.left(), top, box.width(), f.speechHeight), Qt::AlignCenter,
                   QString::fromStdString(c.speechText));
        p.setFont(f.speechCaption);
        p.setPen(Theme::textSecondary());
        p.drawText(QRectF(box.left(), top + f.speechHeight, box.width(), f.speechCaptionHeight), Qt::AlignCenter,
                   QString::fromStdString(c.speechCaption));
        break;
      }
      case R::elapsedTime:
        p.setFont(f.elapsed);
        p.setPen(Theme::recordingText());
        p.drawText(box, Qt::AlignCenter, QString::fromStdString(c.elapsedText));
        break;
      case R::microphoneIcon:
        if (c.systemAudioDot) {
          const double scale = c.systemAudioDotPulsing ? 1.125 - 0.125 * std::cos(2 * M_PI * dotPulse_.value()) : 1.0;
          const double r = 5 * scale;
          // Top trailing corner of the icon, moved 2 right and 2 up.
          const QPointF dot(center.x() + kIconSize / 2 - 5 + 2, center.y() - kIconSize / 2 + 5 - 2);
          p.setBrush(*c.systemAudioDot);
          p.setPen(QPen(Qt::white, 1.5));
          p.drawEllipse(dot, r, r);
        }
        break;
      case R::loader: paintTranscribingLoader(p, center, c.stateColor, loaderRotation_.value()); break;
      case R::transformationIcon:
        paintSpinningRing(p, center, 54, 3, Theme::accent(), transformingRotation_.value());
        break;
      default: break;  // still: in the kept images
    }
  }

  // The badge lies over the microphone's disc and dot: drawn after them.
  if (c.badge) {
    const double bx = *c.badge == CardSide::right ? width() - 8 - 24 : 8;
    const QPointF center(bx + 12, 8 + 12);
    QPainterPath circle;
    circle.addEllipse(center, 12, 12);
    paintShadow(p, circle, withOpacity(Qt::black, 0.1), 2, {1, 1});
    p.fillPath(circle, withOpacity(Qt::white, 0.9));
    paintSymbol(p, "wand.and.stars", QRectF(center.x() - 6, center.y() - 6, 12, 12), Theme::accent());
    paintSpinningRing(p, center, 22, 2, Theme::accent(), transformingRotation_.value());
  }

  if (warningProgress_ > 0) {
    p.save();
    const QString text = kEscapeWarningText;
    const QRectF capsule = escapeWarningRect();
    const QSizeF size = capsule.size();
    const double scale = 0.9 + 0.1 * warningProgress_;
    p.setOpacity(warningProgress_);
    p.translate(capsule.center());
    p.scale(scale, scale);
    p.translate(-capsule.center());
    QPainterPath shape;
    shape.addRoundedRect(capsule, size.height() / 2, size.height() / 2);
    p.fillPath(shape, withOpacity(Theme::recordingText(), 0.9));
    p.setFont(f.warning);
    p.setPen(Qt::white);
    p.drawText(capsule, Qt::AlignCenter, text);
    p.restore();
  }
}

QRectF FloatingRecorderView::escapeWarningRect() const {
  const QSizeF text = fonts().warningText;
  const QSizeF size(text.width() + 20, text.height() + 8);
  return QRectF(width() / 2.0 - size.width() / 2, 6, size.width(), size.height());
}

double FloatingRecorderView::elapsedDigitsTop() const {
  const double center = QRectF(0, 0, width(), height()).adjusted(16, 12, -16, -12).center().y() + rowShift();
  return center - fonts().elapsedMetrics.capHeight() / 2;
}

double FloatingRecorderView::rowShift() const {
  if (warningProgress_ <= 0) return 0;
  const double center = QRectF(0, 0, width(), height()).adjusted(16, 12, -16, -12).center().y();
  const double digitsTop = center - fonts().elapsedMetrics.capHeight() / 2;
  // A little air between the capsule and the digits below it.
  return warningProgress_ * std::max(0.0, escapeWarningRect().bottom() + 3 - digitsTop);
}

}  // namespace voxlet
