#include "app/shortcut_manager.h"

#include "platform/log.h"

namespace voxlet {

ShortcutManager::ShortcutManager(MainExecutor& main, KeyEventMonitor& monitor, LastPasteActions& lastPaste)
    : main_(main), lastPaste_(lastPaste), detector_(main, monitor) {}

void ShortcutManager::withAppState(std::function<void(RecordingControls&)> action) {
  std::weak_ptr<ShortcutManager*> weakSelf = alive_;
  main_.post([weakSelf, action = std::move(action)] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto state = (*self)->appState.lock();
    if (!state) return;
    action(*state);
  });
}

void ShortcutManager::setRecordKey(const Published<RecordKey>* recordKey) {
  recordKey_ = recordKey;
  recordKeyChanges_.reset();
  if (!recordKey_) return;
  recordKeyChanges_ = recordKey_->subscribeDistinct([this](const RecordKey& key) {
    log(LogLevel::INFO, LogCategory::Shortcut, "Record key set to " + KeyTapDetector::keyName(KeyTapDetector::keyCode(key)));
    if (isRegistered.get()) registerShortcut();
  });
}

void ShortcutManager::toggleRecording() {
  withAppState([](RecordingControls& state) {
    switch (state.recordingState().kind) {
      case RecordingState::Kind::idle:
      case RecordingState::Kind::done:
      case RecordingState::Kind::error:
      // Refused while the last recording is processed, with a word to say so.
      case RecordingState::Kind::transcribing:
      case RecordingState::Kind::enhancing: state.startRecording(); break;
      case RecordingState::Kind::recording: state.stopRecording(); break;
    }
  });
}

void ShortcutManager::cancelRecording() {
  withAppState([](RecordingControls& state) {
    state.setShowEscapeCancelWarning(false);
    state.cancelRecording();
  });
}

void ShortcutManager::correctLastPaste() { spawn(main_, lastPaste_.performContextCorrection()); }

void ShortcutManager::transformLastPaste() { spawn(main_, lastPaste_.transform()); }

void ShortcutManager::registerShortcut() {
  log(LogLevel::INFO, LogCategory::Shortcut, "registerShortcut() called");
  detector_.stop();
  isRegistered = false;
  const uint16_t recordKey = recordKey_ ? KeyTapDetector::keyCode(recordKey_->get()) : key_codes::rightCommand;
  detector_.config = KeyTapDetector::Config{300, recordKey, key_codes::rightOption, true, true};

  detector_.onPrimaryTap = [this] {
    log(LogLevel::INFO, LogCategory::Shortcut, "onPrimaryTap callback triggered, will toggle recording");
    toggleRecording();
  };
  detector_.onSecondaryTap = [this](bool shiftHeld) {
    if (shiftHeld) transformLastPaste();
    else correctLastPaste();
  };
  detector_.onEscapePressed = [this] { cancelRecording(); };
  // An error waits for the user to act: Escape is one way.
  detector_.onEscapeKeyDown = [this] {
    withAppState([](RecordingControls& state) {
      if (state.recordingState().is(RecordingState::Kind::error)) state.dismissError();
    });
  };
  detector_.onEscapeWarning = [this] {
    withAppState([](RecordingControls& state) { state.setShowEscapeCancelWarning(true); });
  };
  detector_.onEscapeWarningDismissed = [this] {
    withAppState([](RecordingControls& state) { state.setShowEscapeCancelWarning(false); });
  };

  detector_.start();
  isRegistered = detector_.isRegistered.get();
  if (isRegistered.get())
    log(LogLevel::INFO, LogCategory::Shortcut,
        "Shortcuts registered: Tap " + detector_.primaryKeyName() + " to record, Tap " + detector_.secondaryKeyName() +
            " to transform");
  // The monitor may be up while the compositor shows it no keys: a tap would
  // do nothing and leave no trace.
  const std::string unreadable =
      unreadableKeyLogLine(recordKey_ ? recordKey_->get() : RecordKey::rightSuper, keyDesktop_);
  if (!unreadable.empty()) log(LogLevel::WARN, LogCategory::Shortcut, unreadable);
}

}  // namespace voxlet
