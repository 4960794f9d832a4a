#pragma once
// What the floating recorder panel and its view read of the application
// state, and the calls a tap makes. The application state implements it
// through an adapter in the composition root; tests script it.
//
// Main thread only. The panel holds the model weakly: once the application
// state is gone, the panel stops reading it.

#include <optional>
#include <string>

#include "app/delivery_outcome.h"
#include "app/recording_state.h"
#include "platform/observable.h"

namespace voxlet {

// The published flags of the system-audio transcription service (which owns them).
struct SystemAudioFlags {
  const Published<bool>& isCapturing;
  const Published<bool>& isSpeechDetected;
  const Published<bool>& isReceivingAudio;
};

class FloatingRecorderModel {
 public:
  virtual ~FloatingRecorderModel() = default;
  virtual const Published<RecordingState>& state() const = 0;
  virtual const Published<double>& recordingDuration() const = 0;
  virtual const Published<double>& effectiveSpeechDuration() const = 0;
  virtual const Published<bool>& showEscapeCancelWarning() const = 0;
  // Null while there is no system-audio service.
  virtual const SystemAudioFlags* systemAudioService() const = 0;
  // What became of the last dictation's text; null: said as "Done".
  virtual const Published<DeliveryOutcome>* deliveryOutcome() const { return nullptr; }
  // Whether History saved the last dictation; null: said as saved.
  virtual const Published<HistoryKept>* deliveryKeptInHistory() const { return nullptr; }
  // Whether Voxlet's main window is on the screen; null: said as closed.
  virtual const Published<bool>* isMainWindowOnScreen() const { return nullptr; }
  // Why a start was just refused while the last recording is processed; null: never said.
  virtual const Published<std::optional<std::string>>* startNotice() const { return nullptr; }
  // What the stopped recording waits for while the speech model loads; null: never said.
  virtual const Published<std::optional<std::string>>* modelWait() const { return nullptr; }
  // Whether the recording's microphone is gone and asked for again; null: never said.
  virtual const Published<bool>* microphoneWaiting() const { return nullptr; }
  virtual void startRecording() = 0;
  virtual void stopRecording() = 0;
  // Back to idle from an error; nothing else.
  virtual void dismissError() = 0;
  // Brings Voxlet's main window to the front; the state stays as it is.
  virtual void openMainWindow() {}
};

}  // namespace voxlet
