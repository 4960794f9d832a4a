#pragma once
// The content of the floating recorder panel: one 240 × 80 card in the soft
// raised look that draws what describeFloatingRecorder says for the
// application state, the corner setting and the two flags the panel builds
// it with. It redraws on every change of the values it reads and runs its own
// animations (wave phase, spinner, transformation rings, system-audio dot,
// Escape-warning transition). Clicks pass through to the panel.
//
// GUI thread only. Holds the model weakly; the corner setting must outlive it.

#include <QVariantAnimation>
#include <QWidget>
#include <memory>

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
  void setNotice(std::string notice);
  bool isTransforming() const { return isTransforming_; }
  bool isWindowOnScreen() const { return isWindowOnScreen_; }
  // Where the Escape warning's capsule is drawn, and where the tops of the
  // elapsed time's digits are now (lower while the warning shows).
  QRectF escapeWarningRect() const;
  double elapsedDigitsTop() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  void subscribeSystemAudio();
  double rowShift() const;

  std::weak_ptr<FloatingRecorderModel> model_;
  const Published<FloatingWindowPosition>& position_;
  const bool isTransforming_;
  const bool isWindowOnScreen_;
  std::string notice_;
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
};

}  // namespace voxlet
