#include "platform/desktop/evdev_keys.h"

namespace voxlet {

namespace {

// evdev key codes (linux/input-event-codes.h) of the keys the translator
// knows by X keysym; any other key passes as an ordinary one. The X keycode
// of an evdev key is its code + 8.
uint32_t keysymOf(uint16_t code) {
  switch (code) {
    case 1: return 0xff1b;    // KEY_ESC → Escape
    case 29: return 0xffe3;   // KEY_LEFTCTRL
    case 97: return 0xffe4;   // KEY_RIGHTCTRL
    case 42: return 0xffe1;   // KEY_LEFTSHIFT
    case 54: return 0xffe2;   // KEY_RIGHTSHIFT
    case 56: return 0xffe9;   // KEY_LEFTALT
    case 100: return 0xffea;  // KEY_RIGHTALT
    case 125: return 0xffeb;  // KEY_LEFTMETA → Super_L
    case 126: return 0xffec;  // KEY_RIGHTMETA → Super_R
    case 58: return 0xffe5;   // KEY_CAPSLOCK
    case 127: return 0xff67;  // KEY_COMPOSE → Menu
    default: return 0;
  }
}

// A key code no keyboard sends (KEY_MAX is 0x2ff): stands for "the device
// went away" where another key must be seen going down.
constexpr uint16_t kGoneKey = 0x2ff;

}  // namespace

KeyEvent EvdevKeys::translate(uint16_t code, bool pressed) {
  return translator_.translate(keysymOf(code), static_cast<uint32_t>(code) + 8u, pressed);
}

std::vector<KeyEvent> EvdevKeys::input(int device, uint16_t type, uint16_t code, int32_t value) {
  if (type != kEvKey) return {};
  auto& held = held_[device];
  switch (value) {
    case kPressed:
      held.insert(code);
      return {translate(code, true)};
    case kReleased:
      if (held.erase(code) == 0) return {};
      return {translate(code, false)};
    case kRepeated: {
      if (!held.count(code)) return {};
      // The kernel repeats every held key; the desktop repeats no modifier.
      KeyEvent event = translate(code, true);
      if (event.type != KeyEventType::keyDown) return {};
      return {event};
    }
    default: return {};
  }
}

std::vector<KeyEvent> EvdevKeys::deviceGone(int device) {
  const auto it = held_.find(device);
  if (it == held_.end()) return {};
  const std::set<uint16_t> held = std::move(it->second);
  held_.erase(it);
  if (held.empty()) return {};
  std::vector<KeyEvent> events;
  events.push_back(translate(kGoneKey, true));
  events.push_back(translate(kGoneKey, false));
  for (const uint16_t code : held) events.push_back(translate(code, false));
  return events;
}

}  // namespace voxlet
