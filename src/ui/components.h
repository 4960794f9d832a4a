#pragma once
// The shared drawn components of the soft, raised look: a raised card
// background, a raised icon disc, an inset well, a spinner, a live level
// meter with its bars, a static level icon and an animated wave backdrop with
// the wave shape it fills. Each exists as a paint function (so a view can
// compose several in one paintEvent) and as a small QWidget for layouts. The
// only state a component keeps is its own animation (rotation, phase, meter
// levels and the meter's timer).
//
// Pure rules (meter update, bar heights and colours, the wave path, the icon
// disc's metrics) are free functions that need no display. Everything else is
// GUI-thread only; the meter's timer runs on the main executor.

#include <QAbstractButton>
#include <QColor>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/async/timer.h"

namespace voxlet {

// --- pure rules -----------------------------------------------------------------

// The meter's only update: drop the oldest level (when any) and append
// min(level + jitter, 1) raised to at least 0.1. `jitter` is drawn from
// [-0.15, 0.15] by the caller.
void appendWaveformLevel(std::vector<double>& levels, double level, double jitter);
inline constexpr double kWaveformJitter = 0.15;
inline constexpr double kWaveformRestingLevel = 0.1;

// Height of bar i in a meter of height `height`: 10 % of it for a bar without
// a stored level, otherwise the level times the height, at least 4 points.
double waveformBarHeight(const std::vector<double>& levels, size_t index, double height);

// All bars switch to the recording colour while recording above 0.7.
QColor waveformBarColor(float level, bool isRecording, const QColor& color);

// The closed wave shape: a sine of `frequency` periods across the width
// around a centre line 30 % below the top, sampled every point from x = 0,
// then down to the bottom edge and back along it.
struct FilledWavePath {
  double phase = 0;
  double amplitude = 0;
  double frequency = 0;
  QPainterPath path(const QRectF& rect) const;
  // The same wave over the samples `from` … `to` only (points from the
  // rect's left), closed down to the bottom edge: inside those columns its
  // edges are path(rect)'s, so a fill clipped to them draws the same pixels.
  QPainterPath part(const QRectF& rect, int from, int to) const;
};

struct IconCircleMetrics {
  double symbolSize;  // iconSize, or 0.45 × size when absent
  double innerDisc;   // size − 4
  double ring;        // size − 2
};
IconCircleMetrics iconCircleMetrics(double size, std::optional<double> iconSize);

// --- paint functions -------------------------------------------------------------

// A gradient across `r` from its top-leading to its bottom-trailing corner (or back).
QLinearGradient diagonal(const QRectF& r, bool topLeadingFirst = true);
QPainterPath roundedRect(const QRectF& r, double radius);

// A drop shadow of `shape` (colour, blur radius, offset), drawn softly.
void paintShadow(QPainter& painter, const QPainterPath& shape, const QColor& color, double blur, QPointF offset);

void paintNeumorphicCardBackground(QPainter& painter, const QRectF& rect, double radius);
void paintNeumorphicIconCircle(QPainter& painter, QPointF center, const std::string& icon, const QColor& color,
                               double size, std::optional<double> iconSize = std::nullopt);
void paintNeumorphicInset(QPainter& painter, const QRectF& rect, double radius);
// The 70 % arc in a 20 × 20 frame centred on `center`, turned by `rotation` degrees.
void paintTranscribingLoader(QPainter& painter, QPointF center, const QColor& color, double rotation);
void paintWaveformBar(QPainter& painter, QPointF center, double height, const QColor& color, double maxHeight);
void paintStaticWaveformIcon(QPainter& painter, QPointF center, const QColor& color, const std::vector<double>& heights);
void paintWaveBackground(QPainter& painter, const QRectF& rect, const QColor& color, bool animated, double phase);
// The animated backdrop's layers between the samples `from` and `to` (see
// FilledWavePath::part), bottom first; the caller fills them, antialiased and
// clipped to those columns.
struct WaveLayerPart {
  QPainterPath path;
  QColor color;
};
std::vector<WaveLayerPart> waveLayerParts(const QRectF& rect, const QColor& color, double phase, int from, int to);

// Qt's raster engine splits a fill that hands it 96 spans or more at once (a
// span: a run of one row's pixels at one coverage) across its thread pool and
// waits for the pieces; beside a busy encoder those wake-ups cost more than
// the fill. Runs `paint` once for each band of at most `rows` device rows
// across `bounds`, clipped to the band (whole device rows, so the bands give
// the pixels one fill would); a shape no taller than that is painted once.
void paintInBands(QPainter& painter, const QRectF& bounds, int rows, const std::function<void()>& paint);

// A ring trimmed to 70 % of its length, turned by `rotation` degrees.
void paintSpinningRing(QPainter& painter, QPointF center, double diameter, double lineWidth, const QColor& color,
                       double rotation);

// The keyboard focus ring: a line in the accent's dark shade along `shape`,
// drawn only while `widget` has the focus and the keyboard moved it there
// (buttons take it from Tab, not from a click, so the ring shows where the
// keyboard is; the focus a window gives its first control at start shows none).
// A click that moves the focus hides the ring until the keyboard moves it again.
bool showsFocusRing(const QWidget& widget);
// Starts following why the focus moves (once per application; windows call it
// at construction so a click is seen before any ring was drawn).
void followFocusReasons();
void paintFocusRing(QPainter& painter, const QWidget& widget, const QPainterPath& shape);
// Return and Enter press a focused button as Space does; true when taken.
bool pressOnReturn(QAbstractButton& button, QKeyEvent* event);

// --- animators ---------------------------------------------------------------------

// Called on each frame of the shared frame clock while registered. All of
// the animations that run for long (spinners, waves, level meters) move on
// this clock at 30 frames a second, the rate the Wayland panels are presented
// at: each frame is a repaint and an image sent to the display server, and a
// spinner or a level meter looks no different at 60.
class FrameClient {
 public:
  virtual ~FrameClient();
  virtual void frame(qint64 nowMs) = 0;

 protected:
  void listen();  // from now on, until stopListening() or destruction
  void stopListening();
  bool isListening() const { return listening_; }
  static qint64 frameClockNowMs();

 private:
  bool listening_ = false;
};

// An endless linear animation of a value from 0 to `end` every `period`,
// calling `changed` on each frame. Stops when destroyed.
class EndlessAnimation final : private FrameClient {
 public:
  EndlessAnimation(double end, int periodMs, std::function<void(double)> changed);
  void start();
  void stop();  // the value snaps back to 0
  bool isRunning() const { return isListening(); }
  double value() const { return value_; }

 private:
  void frame(qint64 nowMs) override;

  double end_;
  int periodMs_;
  qint64 startedMs_ = 0;
  double value_ = 0;
  std::function<void(double)> changed_;
};

// A progress from 0 to 1 over `durationMs`, eased out, reported on each frame
// until it arrives. Starting again restarts it.
class EasedProgress final : private FrameClient {
 public:
  explicit EasedProgress(std::function<void(double)> changed);
  void start(int durationMs);

 private:
  void frame(qint64 nowMs) override;

  int durationMs_ = 1;
  qint64 startedMs_ = 0;
  std::function<void(double)> changed_;
};

// --- widgets -------------------------------------------------------------------------

class NeumorphicCardBackground final : public QWidget {
 public:
  explicit NeumorphicCardBackground(double radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double radius_;
};

// Sized to hold the disc and its shadows.
class NeumorphicIconCircle final : public QWidget {
 public:
  NeumorphicIconCircle(std::string icon, QColor color, double size, std::optional<double> iconSize = std::nullopt,
                       QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string icon_;
  QColor color_;
  double size_;
  std::optional<double> iconSize_;
};

// An inset well around `content` (owned by the inset).
class NeumorphicInset final : public QWidget {
 public:
  NeumorphicInset(double radius, QWidget* content, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double radius_;
};

// Turns once a second while shown.
class TranscribingLoader final : public QWidget {
 public:
  explicit TranscribingLoader(QColor color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QColor color_;
  EndlessAnimation rotation_;
};

// The live level meter. Owners pass new inputs through the setters; while
// recording it appends the current level every 0.05 s and on every level
// change, and sinks to its resting height within 0.3 s when it stops.
class WaveformView final : public QWidget {
 public:
  WaveformView(MainExecutor& main, float level, int barCount, QColor color, bool isRecording,
               QWidget* parent = nullptr);
  ~WaveformView() override;

  void setLevel(float level);
  void setRecording(bool isRecording);
  // The plain fills the meter lies on, bottom first, together opaque: the
  // meter paints them under its bars itself, so that its frames repaint
  // nothing behind it (the card's shadow, the window).
  void setBackdrop(std::vector<QColor> fills);
  const std::vector<double>& animatedLevels() const { return levels_; }
  bool isTimerRunning() const { return timer_ && timer_->isRunning(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void startMeterTimer();
  void stopMeter();
  void append();
  void animateTo(std::vector<double> target, int ms);

  MainExecutor& main_;
  float level_;
  int barCount_;
  QColor color_;
  bool isRecording_;
  std::vector<QColor> backdrop_;
  std::vector<double> levels_;     // the model: what the bars move to
  std::vector<double> displayed_;  // what is drawn, eased towards levels_
  std::unique_ptr<RepeatingTimer> timer_;
  EasedProgress easing_;
  std::vector<double> easedFrom_;
  std::mt19937 random_{std::random_device{}()};
};

class StaticWaveformIcon final : public QWidget {
 public:
  StaticWaveformIcon(QColor color, std::vector<double> heights, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor color_;
  std::vector<double> heights_;
};

// The wave backdrop; animated waves run an 8 s phase cycle while shown.
class WaveBackground final : public QWidget {
 public:
  WaveBackground(QColor color, bool animated, QWidget* parent = nullptr);
  void setAnimated(bool animated);
  void setColor(const QColor& color);
  double phase() const { return phase_.value(); }
  bool isAnimating() const { return phase_.isRunning(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QColor color_;
  bool animated_;
  EndlessAnimation phase_;
};

}  // namespace voxlet
