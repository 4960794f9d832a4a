#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"

#include <thread>

#include "platform/desktop/key_event_monitor.h"
#include "platform/linux/desktop/nested_events.h"
#include "platform/log.h"

namespace voxlet {

namespace {

// X keysyms (X11/keysymdef.h).
constexpr uint32_t kControlL = 0xffe3;
constexpr uint32_t kShiftL = 0xffe1;
constexpr uint32_t kLowerV = 0x0076;
constexpr uint32_t kLeft = 0xff51;
constexpr uint32_t kRight = 0xff53;
constexpr uint32_t kBackSpace = 0xff08;

uint32_t keysym(SyntheticKey key) {
  switch (key) {
    case SyntheticKey::LeftArrow: return kLeft;
    case SyntheticKey::RightArrow: return kRight;
    case SyntheticKey::Backspace: return kBackSpace;
  }
  return kRight;
}

}  // namespace

uint64_t RemoteDesktopKeySynthesizer::interferingModifiers(uint64_t heldFlags, PasteChord chord) {
  uint64_t mask = modifier_flags::option | modifier_flags::command;
  if (chord == PasteChord::ControlV) mask |= modifier_flags::shift;
  return heldFlags & mask;
}

uint64_t RemoteDesktopKeySynthesizer::interferingModifiers(uint64_t heldFlags) {
  return heldFlags & (modifier_flags::shift | modifier_flags::control | modifier_flags::option |
                      modifier_flags::command);
}

void RemoteDesktopKeySynthesizer::waitForRelease(const std::function<uint64_t(uint64_t)>& interfering) {
  if (!heldFlags_ || interfering(heldFlags_()) == 0) return;
  if (!runEventsUntil([&] { return interfering(heldFlags_()) == 0; }, kHeldModifierWait))
    log(LogLevel::WARN, LogCategory::App,
        "Keys sent while a modifier is still held: GNOME lets the application see it with them");
}

void RemoteDesktopKeySynthesizer::press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) {
  waitForRelease([](uint64_t held) { return interferingModifiers(held); });
  const uint32_t sym = keysym(key);
  for (int i = 0; i < count; ++i) {
    keyboard_.send({{sym, true}, {sym, false}});
    if (pauseAfterEach.count() > 0) std::this_thread::sleep_for(pauseAfterEach);
  }
}

void RemoteDesktopKeySynthesizer::pressPasteChord(PasteChord chord, ChordCallbacks callbacks) {
  waitForRelease([chord](uint64_t held) { return interferingModifiers(held, chord); });
  if (!mayProceed(callbacks)) return;
  // The keyboard asks `proceed` again once the keys are about to go: a
  // session being started may take a while, and the clipboard may change.
  if (chord == PasteChord::ControlShiftV)
    keyboard_.send({{kControlL, true}, {kShiftL, true}, {kLowerV, true}, {kLowerV, false}, {kShiftL, false},
                    {kControlL, false}},
                   std::move(callbacks));
  else
    keyboard_.send({{kControlL, true}, {kLowerV, true}, {kLowerV, false}, {kControlL, false}}, std::move(callbacks));
}

}  // namespace voxlet
