#include "platform/desktop/key_event_monitor.h"

#include <algorithm>

namespace voxlet {
namespace {
// X keysyms (X11/keysymdef.h), spelled out so this file needs no X headers.
constexpr uint32_t XK_Escape = 0xff1b;
constexpr uint32_t XK_Shift_L = 0xffe1, XK_Shift_R = 0xffe2;
constexpr uint32_t XK_Control_L = 0xffe3, XK_Control_R = 0xffe4;
constexpr uint32_t XK_Caps_Lock = 0xffe5;
constexpr uint32_t XK_Alt_L = 0xffe9, XK_Alt_R = 0xffea;
constexpr uint32_t XK_Super_L = 0xffeb, XK_Super_R = 0xffec;
constexpr uint32_t XK_ISO_Level3_Shift = 0xfe03;
constexpr uint32_t XK_Menu = 0xff67;

// Codes for ordinary keys sit above every code the tap logic knows.
constexpr uint16_t kOrdinaryKeyBase = 0x200;
}  // namespace

uint64_t KeysymTranslator::flags() const {
  uint64_t f = 0;
  if (shiftL_ || shiftR_) f |= modifier_flags::shift;
  if (controlL_ || controlR_) f |= modifier_flags::control;
  if (optionL_ || optionR_) f |= modifier_flags::option;
  if (commandL_ || commandR_) f |= modifier_flags::command;
  return f;
}

KeyEvent KeysymTranslator::translate(uint32_t keysym, uint32_t keycode, bool pressed) {
  auto modifier = [&](bool& state, uint16_t code) {
    state = pressed;
    return KeyEvent{KeyEventType::flagsChanged, code, flags()};
  };
  switch (keysym) {
    case XK_Super_R: return modifier(commandR_, key_codes::rightCommand);
    case XK_Super_L: return modifier(commandL_, key_codes::leftCommand);
    case XK_Shift_L: return modifier(shiftL_, key_codes::leftShift);
    case XK_Shift_R: return modifier(shiftR_, key_codes::rightShift);
    case XK_Control_L: return modifier(controlL_, key_codes::leftControl);
    case XK_Control_R: return modifier(controlR_, key_codes::rightControl);
    case XK_Alt_L: return modifier(optionL_, key_codes::leftOption);
    // Right Alt is AltGr (ISO_Level3_Shift) on many layouts: the same key.
    case XK_Alt_R:
    case XK_ISO_Level3_Shift: return modifier(optionR_, key_codes::rightOption);
    case XK_Caps_Lock: return KeyEvent{KeyEventType::flagsChanged, key_codes::capsLock, flags()};
    case XK_Escape:
      return KeyEvent{pressed ? KeyEventType::keyDown : KeyEventType::keyUp, key_codes::escape, flags()};
    case XK_Menu:
      return KeyEvent{pressed ? KeyEventType::keyDown : KeyEventType::keyUp, key_codes::contextualMenu, flags()};
    default:
      return KeyEvent{pressed ? KeyEventType::keyDown : KeyEventType::keyUp,
                      static_cast<uint16_t>(kOrdinaryKeyBase + (keycode & 0xff)), flags()};
  }
}

KeyRepeater::KeyRepeater(std::chrono::milliseconds delay, std::chrono::milliseconds interval)
    : delay_(delay), interval_(std::max(interval, std::chrono::milliseconds(1))) {}

void KeyRepeater::observe(const KeyEvent& event, bool repeats, TimePoint now) {
  switch (event.type) {
    case KeyEventType::keyDown:
      held_.reset();
      if (repeats) {
        held_ = event;
        next_ = now + delay_;
      }
      break;
    case KeyEventType::keyUp:
      if (held_ && held_->keyCode == event.keyCode) held_.reset();
      break;
    case KeyEventType::flagsChanged:
      if (held_) held_->modifierFlags = event.modifierFlags;
      break;
  }
}

std::optional<KeyRepeater::TimePoint> KeyRepeater::nextRepeat() const {
  if (!held_) return std::nullopt;
  return next_;
}

std::optional<KeyEvent> KeyRepeater::due(TimePoint now) {
  if (!held_ || now < next_) return std::nullopt;
  next_ += interval_;
  if (next_ <= now) next_ = now + interval_;
  return held_;
}

}  // namespace voxlet
