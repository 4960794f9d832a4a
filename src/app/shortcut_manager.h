#pragma once
// Binds the key-tap gestures to the system's actions: a tap of the record key
// starts or stops a recording, a tap of the correction key corrects the last
// paste (with Shift: transforms it), and a triple Escape cancels a running
// recording, with a warning after the second press. The configuration is
// 300 ms, the record key of the settings (Right Super by default; Right Ctrl
// or Menu where the keyboard has none) and Right Option/Alt 61; a change of
// the record key registers again at once. Escape also dismisses an error
// the user has read.
//
// Main thread only. Each action runs in a fresh main-thread task after the
// detector's handler returned.

#include <functional>
#include <memory>

#include "app/key_tap_detector.h"
#include "app/record_key_reach.h"
#include "app/recording_state.h"
#include "platform/async/task.h"
#include "platform/weak_self.h"

namespace voxlet {

// What the manager needs of the application state.
class RecordingControls {
 public:
  virtual ~RecordingControls() = default;
  virtual RecordingState recordingState() const = 0;
  virtual void startRecording() = 0;
  virtual void stopRecording() = 0;
  virtual void cancelRecording() = 0;
  virtual void setShowEscapeCancelWarning(bool show) = 0;
  // Leaves the error state for idle, as the error card's button does.
  virtual void dismissError() = 0;
};

// What the manager needs of the correction and transformation of the last paste.
class LastPasteActions {
 public:
  virtual ~LastPasteActions() = default;
  virtual Task<void> transform() = 0;
  virtual Task<void> performContextCorrection() = 0;
};

class ShortcutManager {
 public:
  ShortcutManager(MainExecutor& main, KeyEventMonitor& monitor, LastPasteActions& lastPaste);

  // Weak: the application state may go away before the manager.
  std::weak_ptr<RecordingControls> appState;

  void registerShortcut();
  Published<bool> isRegistered{false};

  // The record key setting; without one the record key is Right Super.
  void setRecordKey(const Published<RecordKey>* recordKey);
  // Where the desktop lets the taps be read (set once, before registering):
  // a key that cannot be read everywhere is logged with what to do.
  void setRecordKeyDesktop(RecordKeyDesktop desktop) { keyDesktop_ = desktop; }
  const RecordKeyDesktop& recordKeyDesktop() const { return keyDesktop_; }

  // The actions the taps trigger, also reachable from outside (a desktop
  // shortcut running `voxlet --toggle` where key taps cannot be watched).
  void toggleRecording();
  void cancelRecording();  // as the third Escape
  void correctLastPaste();
  void transformLastPaste();

  KeyTapDetector& keyTapDetector() { return detector_; }

 private:
  void withAppState(std::function<void(RecordingControls&)> action);

  MainExecutor& main_;
  LastPasteActions& lastPaste_;
  KeyTapDetector detector_;
  const Published<RecordKey>* recordKey_ = nullptr;
  RecordKeyDesktop keyDesktop_;
  Subscription recordKeyChanges_;
  WeakSelf<ShortcutManager> alive_{this};
};

}  // namespace voxlet
