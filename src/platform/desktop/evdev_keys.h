#pragma once
// Linux input events (evdev: EV_KEY with a key code and 0 up / 1 down /
// 2 auto-repeat) from several keyboards, turned into the key events of
// key_event_monitor.h through the same KeysymTranslator the X11 monitor uses,
// so the tap logic sees one keyboard whichever device a key came from. Pure.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "platform/desktop/key_event_monitor.h"

namespace voxlet {

class EvdevKeys {
 public:
  // evdev event types and values (linux/input-event-codes.h).
  static constexpr uint16_t kEvKey = 1;
  static constexpr int32_t kReleased = 0, kPressed = 1, kRepeated = 2;

  // One input event of `device`; the key events it means (none for other
  // event types, a modifier's repeats, or a release of a key never seen down).
  std::vector<KeyEvent> input(int device, uint16_t type, uint16_t code, int32_t value);

  // `device` is gone with keys still down: those keys go up. An unplugged
  // keyboard is no tap, so the releases follow a key press of no key of
  // its own that spoils any tap under way.
  std::vector<KeyEvent> deviceGone(int device);

  uint64_t flags() const { return translator_.flags(); }

 private:
  KeyEvent translate(uint16_t code, bool pressed);

  KeysymTranslator translator_;
  std::map<int, std::set<uint16_t>> held_;  // device → keys down
};

}  // namespace voxlet
