#pragma once
// Watching the keyboard of the whole desktop without ever consuming a key.
//
// Events use the vocabulary of the key-tap logic: virtual key codes (54 Right
// Command = Right Super, 61 Right Option = Right Alt, 53 Escape, ...) and
// modifier-flag words with the device-independent family bits (Shift 0x20000,
// Control 0x40000, Option 0x80000, Command 0x100000, Function 0x800000).
// A modifier key going down or up is a `flagsChanged` event carrying the key's
// code and the flags after the change; other keys are `keyDown` / `keyUp`.
//
// A global monitor sees every key of every application, this one's included.
// On X11 the global monitor already sees this application's own keys, so a
// local monitor is accepted but never reports (reporting would double every
// event).
//
// Threading: install and remove on the main thread; handlers are called on the
// main thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace voxlet {

enum class KeyEventType { flagsChanged = 12, keyDown = 10, keyUp = 11 };

namespace modifier_flags {
inline constexpr uint64_t shift = 1ull << 17;
inline constexpr uint64_t control = 1ull << 18;
inline constexpr uint64_t option = 1ull << 19;
inline constexpr uint64_t command = 1ull << 20;
inline constexpr uint64_t function = 1ull << 23;
}  // namespace modifier_flags

namespace key_codes {
inline constexpr uint16_t escape = 53;
inline constexpr uint16_t rightCommand = 54;
inline constexpr uint16_t leftCommand = 55;
inline constexpr uint16_t leftShift = 56;
inline constexpr uint16_t capsLock = 57;
inline constexpr uint16_t leftOption = 58;
inline constexpr uint16_t leftControl = 59;
inline constexpr uint16_t rightShift = 60;
inline constexpr uint16_t rightOption = 61;
inline constexpr uint16_t rightControl = 62;
inline constexpr uint16_t function = 63;
// Not a modifier: its presses are keyDown / keyUp events.
inline constexpr uint16_t contextualMenu = 110;
}  // namespace key_codes

struct KeyEvent {
  KeyEventType type = KeyEventType::keyDown;
  uint16_t keyCode = 0;
  uint64_t modifierFlags = 0;
  bool operator==(const KeyEvent&) const = default;
};

class KeyEventMonitor {
 public:
  enum class Scope { global, local };
  enum class Mask { flagsChanged, keyDownAndUp };
  using Token = uint64_t;
  using Handler = std::function<void(const KeyEvent&)>;

  virtual ~KeyEventMonitor() = default;
  // Returns a token, or nothing when the desktop refuses the monitor.
  virtual std::optional<Token> addMonitor(Scope scope, Mask mask, Handler handler) = 0;
  virtual void removeMonitor(Token token) = 0;
};

// Turns X keysyms going down and up into key events, keeping the modifier
// state itself (raw desktop events carry none). Pure; used by the X11 monitor.
class KeysymTranslator {
 public:
  // `keysym` is the X keysym at shift level 0 (XK_Super_R = 0xffec, ...);
  // `keycode` the X
  // keycode, used only to give non-modifier keys a stable code of their own.
  KeyEvent translate(uint32_t keysym, uint32_t keycode, bool pressed);
  uint64_t flags() const;

 private:
  bool shiftL_ = false, shiftR_ = false, controlL_ = false, controlR_ = false, optionL_ = false, optionR_ = false,
       commandL_ = false, commandR_ = false;
};

// Raw desktop events carry no auto-repeats, yet a held key must repeat as it
// does for applications (a held Escape counts as many presses). This makes the
// repeats from the keyboard's delay and rate the way the X server does: only
// the key pressed last repeats, until it goes up or another key goes down.
// Modifier keys never repeat. Pure; the X11 monitor's reader thread drives it.
class KeyRepeater {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  KeyRepeater(std::chrono::milliseconds delay, std::chrono::milliseconds interval);

  // Every translated event goes through here. A key-down of a key that
  // `repeats` starts its repeats; any other key-down stops them; the key's
  // key-up stops them; modifier changes update the flags later repeats carry.
  void observe(const KeyEvent& event, bool repeats, TimePoint now);
  std::optional<TimePoint> nextRepeat() const;
  // The repeats due by `now`. A reader that fell behind gets at most one, as
  // the server skips repeats it could not deliver in time.
  std::optional<KeyEvent> due(TimePoint now);

 private:
  std::chrono::milliseconds delay_, interval_;
  std::optional<KeyEvent> held_;
  TimePoint next_{};
};

}  // namespace voxlet
