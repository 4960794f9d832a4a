#pragma once
// KeySynthesizer over the virtual-keyboard protocol (wlroots compositors):
// keys reach native Wayland windows, which XTest over Xwayland never does.
//
// The keyboard is made once, with a US keymap in evdev key codes, and kept:
// a compositor announces a new keyboard to clients asynchronously, and keys
// sent before a client bound it are lost, so the first press waits until
// the keyboard is `kSettleTime` old.
//
// Main thread only; calls block for their pauses (see key_synthesizer.h).

#include <chrono>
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
  void pressPasteChord(PasteChord chord) override;

  struct Impl;

 private:
  explicit VirtualKeyboardKeySynthesizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
