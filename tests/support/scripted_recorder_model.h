#pragma once
// The recorder panel's view of the application state, with values a test sets
// and a count of the stops the panel asked for. Header-only (the support
// library links no toolkit).

#include "ui/floating/floating_recorder_model.h"

namespace voxlet::testing {

class ScriptedRecorderModel final : public FloatingRecorderModel {
 public:
  Published<RecordingState> stateValue;
  Published<double> duration{0};
  Published<double> speech{0};
  Published<bool> warning{false};
  int stops = 0;
  const Published<RecordingState>& state() const override { return stateValue; }
  const Published<double>& recordingDuration() const override { return duration; }
  const Published<double>& effectiveSpeechDuration() const override { return speech; }
  const Published<bool>& showEscapeCancelWarning() const override { return warning; }
  const SystemAudioFlags* systemAudioService() const override { return nullptr; }
  void startRecording() override {}
  void stopRecording() override { ++stops; }
};

}  // namespace voxlet::testing
