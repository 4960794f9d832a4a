#include "ui/floating/floating_recorder_view.h"

#include <QFontMetricsF>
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

FloatingRecorderView::FloatingRecorderView(std::weak_ptr<FloatingRecorderModel> model,
                                           const Published<FloatingWindowPosition>& position, bool isTransforming,
                                           bool isWindowOnScreen, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), position_(position), isTransforming_(isTransforming),
      isWindowOnScreen_(isWindowOnScreen), wavePhase_(2 * M_PI, 8000, [this](double) { update(); }),
      loaderRotation_(360, 1000, [this](double) { update(); }),
      transformingRotation_(360, 1000, [this](double) { update(); }), dotPulse_(1, 1000, [this](double) { update(); }) {
  setFixedSize(240, 80);
  setAttribute(Qt::WA_TranslucentBackground);
  warningTransition_.setStartValue(0.0);
  warningTransition_.setEndValue(1.0);
  warningTransition_.setDuration(Theme::standardAnimation().milliseconds());
  warningTransition_.setEasingCurve(easingCurve(Theme::standardAnimation().curve));
  QObject::connect(&warningTransition_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    warningProgress_ = v.toDouble();
    update();
  });
  auto redraw = [this](const auto&) { refresh(); };
  subscriptions_ += position_.subscribe(redraw);
  if (auto m = model_.lock()) {
    subscriptions_ += m->state().subscribe(redraw);
    subscriptions_ += m->recordingDuration().subscribe(redraw);
    subscriptions_ += m->effectiveSpeechDuration().subscribe(redraw);
    subscriptions_ += m->showEscapeCancelWarning().subscribe(redraw);
  }
  refresh();
  warningTransition_.stop();
  warningProgress_ = warningShown_ ? 1 : 0;
}

FloatingRecorderView::~FloatingRecorderView() { warningTransition_.disconnect(); }

void FloatingRecorderView::setNotice(std::string notice) {
  notice_ = std::move(notice);
  refresh();
}

FloatingRecorderContent FloatingRecorderView::content() const {
  FloatingRecorderInputs in;
  in.position = position_.get();
  in.isTransforming = isTransforming_;
  in.isWindowOnScreen = isWindowOnScreen_;
  in.notice = notice_;
  if (auto m = model_.lock()) {
    in.state = m->state().get();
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
  update();
}

void FloatingRecorderView::paintEvent(QPaintEvent*) {
  using R = RecorderRowItem;
  const auto c = content();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  const QRectF card(0, 0, width(), height());
  QPainterPath clip;
  clip.addRoundedRect(card, kCardRadius, kCardRadius);
  p.setClipPath(clip);

  // Background and rim.
  QLinearGradient fill(card.topLeft(), card.bottomRight());
  fill.setColorAt(0, Theme::surface());
  fill.setColorAt(1, colorFromHex("F0EDE8"));
  p.fillPath(clip, fill);
  QLinearGradient rim(card.topLeft(), card.bottomRight());
  rim.setColorAt(0, withOpacity(Qt::white, 0.95));
  rim.setColorAt(1, Qt::transparent);
  p.strokePath(clip, QPen(QBrush(rim), 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));

  if (c.showsWave) {
    paintWaveBackground(p, QRectF(0, card.height() - kWaveHeight, card.width(), kWaveHeight), c.stateColor,
                        c.waveAnimated, wavePhase_.value());
  }

  // The row: fixed items, flexible spacers sharing what is left. It moves
  // down under the Escape warning, which would cover the digits otherwise.
  const QRectF row = card.adjusted(16, 12, -16, -12).translated(0, rowShift());
  auto widthOf = [&](R item) -> double {
    switch (item) {
      case R::spacer:
      case R::stateText: return 0;
      case R::speechTime: return 45;
      case R::elapsedTime: return QFontMetricsF(elapsedFont()).horizontalAdvance(QString::fromStdString(c.elapsedText));
      case R::microphoneIcon:
      case R::stateIcon:
      case R::loader: return kIconSize;
      case R::transformationIcon: return 54;
      case R::transformingText: return QFontMetricsF(transformingFont()).horizontalAdvance(kTransformingText);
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
  double x = row.left();
  const double cy = row.center().y();
  for (R item : c.row) {
    const double w = item == R::spacer || item == R::stateText ? spacer : widthOf(item);
    const QRectF box(x, row.top(), w, row.height());
    const QPointF center(box.center().x(), cy);
    switch (item) {
      case R::spacer: break;
      case R::speechTime: {
        // The time over its caption, the pair centred on the row.
        const double timeHeight = QFontMetricsF(speechFont()).height();
        const double captionHeight = QFontMetricsF(speechCaptionFont()).height();
        const double top = cy - (timeHeight + captionHeight) / 2;
        p.setFont(speechFont());
        p.setPen(withOpacity(Theme::recording(), 0.7));
        p.drawText(QRectF(box.left(), top, box.width(), timeHeight), Qt::AlignCenter,
                   QString::fromStdString(c.speechText));
        p.setFont(speechCaptionFont());
        p.setPen(Theme::textSecondary());
        p.drawText(QRectF(box.left(), top + timeHeight, box.width(), captionHeight), Qt::AlignCenter,
                   QString::fromStdString(c.speechCaption));
        break;
      }
      case R::elapsedTime:
        p.setFont(elapsedFont());
        p.setPen(Theme::recording());
        p.drawText(box, Qt::AlignCenter, QString::fromStdString(c.elapsedText));
        break;
      case R::microphoneIcon: {
        paintNeumorphicIconCircle(p, center, "mic.fill", c.stateColor, kIconSize);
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
      }
      case R::stateIcon: paintNeumorphicIconCircle(p, center, c.stateIcon, c.stateColor, kIconSize); break;
      case R::loader: paintTranscribingLoader(p, center, c.stateColor, loaderRotation_.value()); break;
      case R::transformationIcon:
        paintNeumorphicIconCircle(p, center, "wand.and.stars", Theme::accent(), kIconSize);
        paintSpinningRing(p, center, 54, 3, Theme::accent(), transformingRotation_.value());
        break;
      case R::transformingText:
        p.setFont(transformingFont());
        p.setPen(Theme::accent());
        p.drawText(box, Qt::AlignCenter, kTransformingText);
        break;
      case R::stateText: {
        // Beside the icon, away from the screen edge.
        const QRectF text = box.adjusted(10, 0, -10, 0);
        const QFont font = stateTextFont();
        const auto lines = wrapLines(QString::fromStdString(c.stateText), font, text.width(), kFloatingStateTextLines);
        const double lineHeight = QFontMetricsF(font).height();
        double y = cy - lineHeight * static_cast<double>(lines.size()) / 2;
        p.setFont(font);
        p.setPen(c.stateColor == Theme::error() ? Theme::error() : Theme::textPrimary());
        for (const QString& line : lines) {
          p.drawText(QRectF(text.left(), y, text.width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
          y += lineHeight;
        }
        break;
      }
    }
    x += w;
  }

  if (c.badge) {
    const double bx = *c.badge == CardSide::right ? card.width() - 8 - 24 : 8;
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
    const QFont font = warningFont();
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
    p.fillPath(shape, withOpacity(Theme::recording(), 0.9));
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(capsule, Qt::AlignCenter, text);
    p.restore();
  }
}

QRectF FloatingRecorderView::escapeWarningRect() const {
  const QFontMetricsF metrics(warningFont());
  const QSizeF size(metrics.horizontalAdvance(kEscapeWarningText) + 20, metrics.height() + 8);
  return QRectF(width() / 2.0 - size.width() / 2, 6, size.width(), size.height());
}

double FloatingRecorderView::elapsedDigitsTop() const {
  const double center = QRectF(0, 0, width(), height()).adjusted(16, 12, -16, -12).center().y() + rowShift();
  return center - QFontMetricsF(elapsedFont()).capHeight() / 2;
}

double FloatingRecorderView::rowShift() const {
  if (warningProgress_ <= 0) return 0;
  const double center = QRectF(0, 0, width(), height()).adjusted(16, 12, -16, -12).center().y();
  const double digitsTop = center - QFontMetricsF(elapsedFont()).capHeight() / 2;
  // A little air between the capsule and the digits below it.
  return warningProgress_ * std::max(0.0, escapeWarningRect().bottom() + 3 - digitsTop);
}

}  // namespace voxlet
