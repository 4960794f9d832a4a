#include "app/key_tap_detector.h"

#include <cmath>
#include <limits>

#include "platform/log.h"

namespace voxlet {
namespace {
void shortcutLog(LogLevel level, const std::string& message) { log(level, LogCategory::Shortcut, message); }
const char* boolText(bool b) { return b ? "true" : "false"; }
}  // namespace

KeyTapDetector::KeyTapDetector(MainExecutor& main, KeyEventMonitor& monitor)
    : main_(main), monitor_(monitor) {}

KeyTapDetector::~KeyTapDetector() {
  // Monitors stay installed (only stop() removes them); their posted work
  // finds no detector through the weak pointer.
  alive_.reset();
  if (escResetTimer_) escResetTimer_->cancel();
}

std::string KeyTapDetector::keyName(uint16_t keyCode) {
  switch (keyCode) {
    case 54: return "Right Super";
    case 55: return "Left Super";
    case 56: return "Left Shift";
    case 58: return "Left Alt";
    case 59: return "Left Ctrl";
    case 60: return "Right Shift";
    case 61: return "Right Alt";
    case 62: return "Right Ctrl";
    case 63: return "Fn";
    case key_codes::contextualMenu: return "Menu";
    default: return "Key " + std::to_string(keyCode);
  }
}

bool KeyTapDetector::isModifierKey(uint16_t keyCode) {
  return keyCode >= key_codes::rightCommand && keyCode <= key_codes::function && keyCode != key_codes::capsLock;
}

uint16_t KeyTapDetector::keyCode(RecordKey key) {
  switch (key) {
    case RecordKey::rightSuper: return key_codes::rightCommand;
    case RecordKey::rightCtrl: return key_codes::rightControl;
    case RecordKey::menu: return key_codes::contextualMenu;
  }
  return key_codes::rightCommand;
}

bool KeyTapDetector::isModifierPressed(uint16_t keyCode, uint64_t flags) {
  switch (keyCode) {
    case 54:
    case 55: return flags & modifier_flags::command;
    case 56:
    case 60: return flags & modifier_flags::shift;
    case 58:
    case 61: return flags & modifier_flags::option;
    case 59:
    case 62: return flags & modifier_flags::control;
    case 63: return flags & modifier_flags::function;
    default: return false;
  }
}

KeyEventMonitor::Handler KeyTapDetector::poster(void (KeyTapDetector::*method)(const KeyEvent&), bool logGlobal) {
  std::weak_ptr<KeyTapDetector*> weak = alive_;
  MainExecutor* main = &main_;
  return [weak, main, method, logGlobal](const KeyEvent& event) {
    if (logGlobal) shortcutLog(LogLevel::DEBUG, "Global flagsChanged: keyCode=" + std::to_string(event.keyCode));
    main->post([weak, method, event] {
      auto alive = weak.lock();
      if (!alive || !*alive) return;
      ((**alive).*method)(event);
    });
  };
}

void KeyTapDetector::start() {
  stop();
  shortcutLog(LogLevel::INFO, "KeyTapDetector Starting monitors...");
  using Scope = KeyEventMonitor::Scope;
  using Mask = KeyEventMonitor::Mask;
  flagsMonitor_ = monitor_.addMonitor(Scope::global, Mask::flagsChanged, poster(&KeyTapDetector::handleFlagsChanged, true));
  localFlagsMonitor_ = monitor_.addMonitor(Scope::local, Mask::flagsChanged, poster(&KeyTapDetector::handleFlagsChanged, false));
  keyMonitor_ = monitor_.addMonitor(Scope::global, Mask::keyDownAndUp, poster(&KeyTapDetector::handleKeyEvent, false));
  localKeyMonitor_ = monitor_.addMonitor(Scope::local, Mask::keyDownAndUp, poster(&KeyTapDetector::handleKeyEvent, false));
  isRegistered = flagsMonitor_.has_value();
  if (isRegistered.get())
    shortcutLog(LogLevel::INFO,
                "KeyTapDetector started: " + primaryKeyName() + " (record), " + secondaryKeyName() + " (transform)");
}

void KeyTapDetector::stop() {
  for (auto* token : {&flagsMonitor_, &localFlagsMonitor_, &keyMonitor_, &localKeyMonitor_}) {
    if (*token) {
      monitor_.removeMonitor(**token);
      token->reset();
    }
  }
  isRegistered = false;
}

void KeyTapDetector::handleFlagsChanged(const KeyEvent& event) {
  const WallTime now = main_.clock().now();
  const Config cfg = config.get();
  const double threshold = static_cast<double>(cfg.tapThresholdMs) / 1000.0;
  shortcutLog(LogLevel::DEBUG,
              "flagsChanged: keyCode=" + std::to_string(event.keyCode) + ", flags=" + std::to_string(event.modifierFlags));

  if (cfg.primaryEnabled && event.keyCode == cfg.primaryKeyCode && isModifierKey(event.keyCode))
    primaryKeyChanged(isModifierPressed(event.keyCode, event.modifierFlags), cfg, now);

  if (cfg.secondaryEnabled && event.keyCode == cfg.secondaryKeyCode) {
    const bool pressed = isModifierPressed(event.keyCode, event.modifierFlags);
    if (pressed && !lastSecondaryKeyState_) {
      secondaryKeyDownTime_ = now;
      secondaryKeyInvalidated_ = false;
      secondaryKeyHeld = true;
      shortcutLog(LogLevel::DEBUG, "Secondary key down");
    } else if (!pressed && lastSecondaryKeyState_) {
      secondaryKeyHeld = false;
      if (secondaryKeyDownTime_ && !secondaryKeyInvalidated_) {
        const double elapsed = std::chrono::duration<double>(now - *secondaryKeyDownTime_).count();
        const int64_t ms = static_cast<int64_t>(elapsed * 1000.0);
        if (elapsed <= threshold) {
          const bool shift = event.modifierFlags & modifier_flags::shift;
          shortcutLog(LogLevel::INFO, "Secondary key TAP detected (" + std::to_string(ms) + "ms), shiftHeld=" + boolText(shift));
          if (onSecondaryTap) onSecondaryTap(shift);
        } else {
          shortcutLog(LogLevel::DEBUG, "Secondary key held too long (" + std::to_string(ms) + "ms > " +
                                           std::to_string(cfg.tapThresholdMs) + "ms)");
        }
      }
      secondaryKeyDownTime_.reset();
    }
    lastSecondaryKeyState_ = pressed;
  }
}

void KeyTapDetector::primaryKeyChanged(bool pressed, const Config& cfg, WallTime now) {
  const double threshold = static_cast<double>(cfg.tapThresholdMs) / 1000.0;
  shortcutLog(LogLevel::DEBUG, std::string("Primary key: isPressed=") + boolText(pressed) +
                                   ", lastState=" + boolText(lastPrimaryKeyState_));
  if (pressed && !lastPrimaryKeyState_) {
    primaryKeyDownTime_ = now;
    primaryKeyInvalidated_ = false;
    primaryKeyHeld = true;
    shortcutLog(LogLevel::INFO, "Primary key DOWN recorded");
  } else if (!pressed && lastPrimaryKeyState_) {
    primaryKeyHeld = false;
    shortcutLog(LogLevel::INFO, "Primary key UP detected");
    if (!primaryKeyDownTime_ || primaryKeyInvalidated_) {
      shortcutLog(LogLevel::DEBUG, std::string("Tap rejected: downTime=") + boolText(primaryKeyDownTime_.has_value()) +
                                       ", invalidated=" + boolText(primaryKeyInvalidated_));
    } else {
      const double elapsed = std::chrono::duration<double>(now - *primaryKeyDownTime_).count();
      const int64_t ms = static_cast<int64_t>(elapsed * 1000.0);
      shortcutLog(LogLevel::DEBUG,
                  "Elapsed: " + std::to_string(ms) + "ms, threshold: " + std::to_string(cfg.tapThresholdMs) + "ms");
      if (elapsed <= threshold) {
        shortcutLog(LogLevel::INFO, ">>> TAP TRIGGERED! (" + std::to_string(ms) + "ms)");
        if (onPrimaryTap) onPrimaryTap();
      } else {
        shortcutLog(LogLevel::DEBUG, "Tap rejected: held too long (" + std::to_string(ms) + "ms)");
      }
    }
    primaryKeyDownTime_.reset();
  }
  lastPrimaryKeyState_ = pressed;
}

void KeyTapDetector::handleKeyEvent(const KeyEvent& event) {
  const Config cfg = config.get();
  // A record key that is no modifier (Menu) goes down and up as a key;
  // its auto-repeats are presses of a key already down.
  if (cfg.primaryEnabled && event.keyCode == cfg.primaryKeyCode && !isModifierKey(event.keyCode)) {
    primaryKeyChanged(event.type == KeyEventType::keyDown, cfg, main_.clock().now());
    return;
  }
  if (event.type != KeyEventType::keyDown) return;
  if (event.keyCode == key_codes::escape) {
    if (onEscapeKeyDown) onEscapeKeyDown();
    handleEscape();
    return;
  }
  if (primaryKeyDownTime_) {
    shortcutLog(LogLevel::DEBUG,
                "Primary key invalidated: another key pressed (keyCode: " + std::to_string(event.keyCode) + ")");
    primaryKeyInvalidated_ = true;
  }
  if (secondaryKeyDownTime_) {
    shortcutLog(LogLevel::DEBUG,
                "Secondary key invalidated: another key pressed (keyCode: " + std::to_string(event.keyCode) + ")");
    secondaryKeyInvalidated_ = true;
  }
}

void KeyTapDetector::handleEscape() {
  const WallTime now = main_.clock().now();
  const double elapsed = lastEscTime_ ? std::chrono::duration<double>(now - *lastEscTime_).count()
                                      : std::numeric_limits<double>::infinity();
  lastEscTime_ = now;
  if (escResetTimer_) {
    escResetTimer_->cancel();
    escResetTimer_.reset();
  }
  auto dismissed = [this] {
    if (onEscapeWarningDismissed) onEscapeWarningDismissed();
  };
  switch (escPressCount_) {
    case 0:
      escPressCount_ = 1;
      shortcutLog(LogLevel::DEBUG, "ESC 1/3");
      break;
    case 1:
      if (elapsed <= escDoubleTapWindow) {
        escPressCount_ = 2;
        shortcutLog(LogLevel::DEBUG, "ESC 2/3 — showing warning");
        if (onEscapeWarning) onEscapeWarning();
        std::weak_ptr<KeyTapDetector*> weak = alive_;
        escResetTimer_ = main_.postAfter(fromSeconds(escConfirmWindow), [weak] {
          auto alive = weak.lock();
          if (!alive || !*alive) return;
          KeyTapDetector& self = **alive;
          self.escResetTimer_.reset();
          self.escPressCount_ = 0;
          self.lastEscTime_.reset();
          if (self.onEscapeWarningDismissed) self.onEscapeWarningDismissed();
        });
      } else {
        dismissed();
        shortcutLog(LogLevel::DEBUG, "ESC reset → 1/3");
      }
      break;
    default:
      if (elapsed <= escConfirmWindow) {
        escPressCount_ = 0;
        lastEscTime_.reset();
        shortcutLog(LogLevel::DEBUG, "ESC 3/3 — cancelling");
        dismissed();
        if (onEscapePressed) onEscapePressed();
      } else {
        escPressCount_ = 1;
        dismissed();
        shortcutLog(LogLevel::DEBUG, "ESC reset → 1/3");
      }
      break;
  }
}

}  // namespace voxlet
