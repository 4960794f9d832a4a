#pragma once
// KeySynthesizer over the virtual-keyboard protocol (wlroots compositors):
// keys reach native Wayland windows, which XTest over Xwayland never does.
//
// The keyboard is made once, with a US keymap in evdev key codes, and kept:
// a compositor announces a new keyboard to clients asynchronously, and keys
// sent before a client bound it are lost, so the first press waits until
// the keyboard is `kSettleTime` old. A connection made again gets a new
// keyboard; while it is down, keys are not sent (and that is logged).
//
// Held modifiers, as XTest handles them (released before a batch, pressed
// again after it): the compositor shows a client the modifiers of the
// keyboard that sent the last key, so our keys carry only the modifiers we
// set (a Shift the user still holds does not turn Ctrl+V into Ctrl+Shift+V),
// and after the batch our keyboard announces the modifiers the user holds,
// when `setHeldModifiers` can tell them (the input-device reader), so the
// focused window does not see them let go until the user's next key.
//
// Main thread only; calls block for their pauses (see key_synthesizer.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/desktop/key_synthesizer.h"
#include "platform/result.h"

namespace voxlet {

class WaylandConnection;

class VirtualKeyboardKeySynthesizer final : public KeySynthesizer {
 public:
  static constexpr std::chrono::milliseconds kSettleTime{150};

  // Fails when the compositor offers no virtual-keyboard manager or seat.
  static Result<std::unique_ptr<VirtualKeyboardKeySynthesizer>> create(WaylandConnection& connection);
  ~VirtualKeyboardKeySynthesizer() override;

  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override;
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks = {}) override;

  // The modifier flags (key_event_monitor.h) the user holds now.
  void setHeldModifiers(std::function<uint64_t()> heldFlags);

  // The keymap's modifier mask for modifier flags: Shift, Control, Mod1
  // (Alt), Mod4 (Super).
  static uint32_t modifierMask(uint64_t flags);

  struct Impl;

 private:
  explicit VirtualKeyboardKeySynthesizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
