#pragma once
// The voice-activity settings of the open Advanced block: one slider for the
// silence threshold (0.3 to 2.0 s in steps of 0.05), written at once; the
// label shows the stored value, even one outside the slider's range, which
// stays stored until the slider is moved. Running streaming services keep
// the threshold they were created with.
//
// GUI thread only; borrows the settings.

#include <QLabel>
#include <QSlider>
#include <QWidget>

#include "core/app_settings.h"

namespace voxlet {

class VADSettingsView final : public QWidget {
 public:
  explicit VADSettingsView(AppSettings& settings, QWidget* parent = nullptr);
  QSlider* slider() const { return slider_; }
  QLabel* valueLabel() const { return value_; }

 private:
  void render();

  AppSettings& settings_;
  QSlider* slider_;
  QLabel* value_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
