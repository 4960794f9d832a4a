#pragma once
// Turns keyboard gestures into callbacks: a tap of the primary key (a lone
// modifier, or the Menu key, pressed and released within the threshold, no
// other key going down in between), a tap of the secondary key (with whether Shift was held at its
// release), and Escape pressed three times in quick succession (with a warning
// after the second). It never consumes an event and knows nothing of what the
// gestures mean.
//
// Main thread only: monitor handlers post the real work to the main executor,
// so times are taken when the handler runs. Callbacks are called on the main
// thread, synchronously from the handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/app_settings.h"
#include "platform/async/executor.h"
#include "platform/desktop/key_event_monitor.h"
#include "platform/observable.h"
#include "platform/weak_self.h"

namespace voxlet {

class KeyTapDetector {
 public:
  struct Config {
    int64_t tapThresholdMs = 300;
    uint16_t primaryKeyCode = key_codes::rightCommand;
    uint16_t secondaryKeyCode = key_codes::rightOption;
    bool primaryEnabled = true;
    bool secondaryEnabled = true;
  };

  KeyTapDetector(MainExecutor& main, KeyEventMonitor& monitor);
  ~KeyTapDetector();
  KeyTapDetector(const KeyTapDetector&) = delete;
  KeyTapDetector& operator=(const KeyTapDetector&) = delete;

  Published<Config> config;
  Published<bool> isRegistered{false};
  Published<bool> primaryKeyHeld{false};
  Published<bool> secondaryKeyHeld{false};

  std::function<void()> onPrimaryTap;
  std::function<void(bool shiftHeld)> onSecondaryTap;
  std::function<void()> onEscapePressed;  // the third press in a row
  std::function<void()> onEscapeKeyDown;  // every press
  std::function<void()> onEscapeWarning;
  std::function<void()> onEscapeWarningDismissed;

  void start();
  void stop();

  // The names the logs use, the desktop's as the windows show them ("Right
  // Super", "Right Alt"); a key without one is "Key " and its code.
  std::string primaryKeyName() const { return keyName(config.get().primaryKeyCode); }
  std::string secondaryKeyName() const { return keyName(config.get().secondaryKeyCode); }
  static std::string keyName(uint16_t keyCode);
  static bool isModifierPressed(uint16_t keyCode, uint64_t flags);
  static bool isModifierKey(uint16_t keyCode);
  // The key code of the record key setting.
  static uint16_t keyCode(RecordKey key);

  // Entry points of the monitors' posted work (public for tests).
  void handleFlagsChanged(const KeyEvent& event);
  void handleKeyEvent(const KeyEvent& event);

  int escPressCount() const { return escPressCount_; }

  static constexpr double escDoubleTapWindow = 0.8;
  static constexpr double escConfirmWindow = 2.0;

 private:
  void primaryKeyChanged(bool pressed, const Config& cfg, WallTime now);
  void handleEscape();
  KeyEventMonitor::Handler poster(void (KeyTapDetector::*method)(const KeyEvent&), bool logGlobal);

  MainExecutor& main_;
  KeyEventMonitor& monitor_;
  std::optional<KeyEventMonitor::Token> flagsMonitor_, localFlagsMonitor_, keyMonitor_, localKeyMonitor_;
  std::optional<WallTime> primaryKeyDownTime_, secondaryKeyDownTime_;
  bool primaryKeyInvalidated_ = false, secondaryKeyInvalidated_ = false;
  bool lastPrimaryKeyState_ = false, lastSecondaryKeyState_ = false;
  int escPressCount_ = 0;
  std::optional<WallTime> lastEscTime_;
  std::optional<TimerHandle> escResetTimer_;
  // Posted work holds this weakly: a handler that runs after the detector is
  // gone does nothing.
  WeakSelf<KeyTapDetector> alive_{this};
};

}  // namespace voxlet
