#pragma once
// KeySynthesizer over a remote-desktop session (GNOME's own, or the desktop's
// RemoteDesktop portal): keys reach native Wayland windows, which XTest over
// Xwayland never does. Keys go by X keysym, so Ctrl+V stays Ctrl+V whatever
// layout the user has.
//
// Held modifiers: the compositor keeps one modifier state for all keyboards
// of the seat and drops a release of a key that our keyboard did not press,
// so a modifier the user still holds cannot be let go for the chord as XTest
// does.
// When the held modifiers are known (the input-device reader), the paste
// waits a short while for the user to let go of the ones that would turn it
// into another shortcut, and says so in the log when they are still held.
//
// Main thread only; calls block for their pauses (see key_synthesizer.h).
// The keys themselves go out without waiting for the compositor; a chord's
// `done` is told once the compositor answered its last key.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/desktop/key_synthesizer.h"
#include "platform/result.h"

namespace voxlet {

// A key by its X keysym, pressed or released.
struct RemoteKey {
  uint32_t keysym = 0;
  bool pressed = false;

  bool operator==(const RemoteKey&) const = default;
};

// The keyboard of a remote-desktop session.
class RemoteDesktopKeyboard {
 public:
  virtual ~RemoteDesktopKeyboard() = default;
  // Sends `keys` in order, all on one session (a chord is never split
  // between an ended session and its successor), and returns at once; a
  // failure is logged. `callbacks.proceed` is asked right before the first
  // key goes, after whatever the keyboard waited for (a session to start);
  // `callbacks.done` is told once, on the main thread: delivered when the
  // desktop took every key that matters, dropped when any was refused or
  // lost or none could be sent, or when what the keys did is not known (a
  // key left unanswered), cancelled when `proceed` said no.
  virtual void send(std::vector<RemoteKey> keys, ChordCallbacks callbacks = {}) = 0;
};

class RemoteDesktopKeySynthesizer final : public KeySynthesizer {
 public:
  static constexpr std::chrono::milliseconds kHeldModifierWait{600};

  explicit RemoteDesktopKeySynthesizer(RemoteDesktopKeyboard& keyboard) : keyboard_(keyboard) {}

  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override;
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks = {}) override;

  // The modifier flags (key_event_monitor.h) the user holds now.
  void setHeldModifiers(std::function<uint64_t()> heldFlags) { heldFlags_ = std::move(heldFlags); }

  // The held modifiers that would change what a key does: Control and Shift
  // belong to the paste chord already; lone Caps Lock and Fn change nothing.
  static uint64_t interferingModifiers(uint64_t heldFlags, PasteChord chord);
  static uint64_t interferingModifiers(uint64_t heldFlags);

 private:
  // Waits (events running) for the user to let go of `interfering` ones.
  void waitForRelease(const std::function<uint64_t(uint64_t)>& interfering);

  RemoteDesktopKeyboard& keyboard_;
  std::function<uint64_t()> heldFlags_;
};

}  // namespace voxlet
