#pragma once
// The content of the floating recorder panel: one 240 × 80 card in the soft
// raised look that draws what describeFloatingRecorder says for the
// application state, the corner setting and the two flags the panel builds
// it with. It redraws on every change of the values it reads and runs its own
// animations (wave phase, spinner, transformation rings, system-audio dot,
// Escape-warning transition). Clicks pass through to the panel. A message too
// long for the card shows its leading sentences, the whole of it on hover.
//
// What stays put between animation frames (the card, its rim, the icon discs
// with their shadows, the state's words) is drawn once into images kept until
// something it shows changes; a frame draws those and only what moves on them.
//
// GUI thread only. Holds the model weakly; the corner setting must outlive it.

#include <QImage>
#include <QVariantAnimation>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "ui/components.h"
#include "ui/floating/floating_recorder_content.h"
#include "ui/floating/floating_recorder_model.h"

namespace voxlet {

class FloatingRecorderView final : public QWidget {
 public:
  FloatingRecorderView(std::weak_ptr<FloatingRecorderModel> model, const Published<FloatingWindowPosition>& position,
                       bool isTransforming, bool isWindowOnScreen, QWidget* parent = nullptr);
  ~FloatingRecorderView() override;

  // The description of what is drawn now.
  FloatingRecorderContent content() const;
  bool isTransforming() const { return isTransforming_; }
  bool isWindowOnScreen() const { return isWindowOnScreen_; }
  // Where the Escape warning's capsule is drawn, and where the tops of the
  // elapsed time's digits are now (lower while the warning shows).
  QRectF escapeWarningRect() const;
  double elapsedDigitsTop() const;
  // The lines the state's words are drawn in: the whole message when it
  // fits, else its leading sentences that do (the whole one is then the
  // card's tooltip, and stands in the main window's error card).
  std::vector<QString> stateTextLines() const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  struct Fonts;
  struct RowBox {
    RecorderRowItem item;
    QRectF box;
    bool operator==(const RowBox&) const = default;
  };
  // What the still images show; a frame whose still parts differ draws them anew.
  struct StillKey {
    QSize size;
    double devicePixelRatio = 1;
    std::vector<RowBox> row;
    QRgb stateColor = 0;
    std::string stateIcon;
    std::string stateText;
    bool showsWave = false;
    bool waveAnimated = false;
    bool operator==(const StillKey&) const = default;
  };

  void refresh();
  void subscribeSystemAudio();
  double rowShift() const;
  const Fonts& fonts() const;
  std::vector<RowBox> layoutRow(const FloatingRecorderContent& c) const;
  std::vector<QString> stateTextLines(const FloatingRecorderContent& c, const QRectF& box) const;
  void paintStill(QPainter& p, const FloatingRecorderContent& c, const std::vector<RowBox>& row, bool under,
                  bool over) const;
  void paintWave(QPainter& p, const QColor& color) const;
  void paintMoving(QPainter& p, const FloatingRecorderContent& c, const std::vector<RowBox>& row) const;
  QRect waveRect() const;
  void updateMoving();

  std::weak_ptr<FloatingRecorderModel> model_;
  const Published<FloatingWindowPosition>& position_;
  const bool isTransforming_;
  const bool isWindowOnScreen_;
  SubscriptionBag subscriptions_;
  SubscriptionBag systemAudioSubscriptions_;
  const SystemAudioFlags* subscribedSystemAudio_ = nullptr;
  EndlessAnimation wavePhase_;
  EndlessAnimation loaderRotation_;
  EndlessAnimation transformingRotation_;
  EndlessAnimation dotPulse_;
  QVariantAnimation warningTransition_;
  bool warningShown_ = false;
  double warningProgress_ = 0;  // 0 hidden … 1 shown
  // Made on first use; a change of the application's font drops them.
  mutable std::unique_ptr<Fonts> fonts_;
  mutable QString measuredElapsed_;
  mutable double elapsedWidth_ = 0;
  // Under the wave and over it; one image holds both while the wave is still.
  StillKey stillKey_;
  QImage stillUnder_;
  QImage stillOver_;
  // What the last refresh showed, and where the last frame drew what moves:
  // a frame of an animation repaints only that (each repaint is an image
  // sent to the display server).
  std::optional<FloatingRecorderContent> shown_;
  QRect movingArea_;
};

}  // namespace voxlet
