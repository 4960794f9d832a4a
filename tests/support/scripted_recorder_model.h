#pragma once
// The recorder panel's view of the application state, with values a test sets
// and counts of the starts, stops, dismissals and window openings the panel
// asked for. Header-only (the support library links no toolkit).

#include "ui/floating/floating_recorder_model.h"

namespace voxlet::testing {

class ScriptedRecorderModel final : public FloatingRecorderModel {
 public:
  Published<RecordingState> stateValue;
  Published<double> duration{0};
  Published<double> speech{0};
  Published<bool> warning{false};
  Published<DeliveryOutcome> delivered{DeliveryOutcome::none};
  Published<bool> mainWindowOnScreen{false};
  Published<bool> micWaiting{false};  // the microphone is gone and asked for again
  int starts = 0;
  int stops = 0;
  int dismissals = 0;
  int opens = 0;
  const Published<RecordingState>& state() const override { return stateValue; }
  const Published<double>& recordingDuration() const override { return duration; }
  const Published<double>& effectiveSpeechDuration() const override { return speech; }
  const Published<bool>& showEscapeCancelWarning() const override { return warning; }
  const SystemAudioFlags* systemAudioService() const override { return nullptr; }
  const Published<DeliveryOutcome>* deliveryOutcome() const override { return &delivered; }
  const Published<bool>* isMainWindowOnScreen() const override { return &mainWindowOnScreen; }
  const Published<bool>* microphoneWaiting() const override { return &micWaiting; }
  void startRecording() override { ++starts; }
  void stopRecording() override { ++stops; }
  void dismissError() override { ++dismissals; }
  void openMainWindow() override { ++opens; }
};

}  // namespace voxlet::testing
