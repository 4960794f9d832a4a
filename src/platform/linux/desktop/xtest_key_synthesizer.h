#pragma once
// KeySynthesizer over the X11 XTEST extension, on its own display connection.
// Held modifiers are released before each batch and pressed again after it,
// as `xdotool --clearmodifiers` does. Main thread only (one connection, no
// locking); see platform/desktop/key_synthesizer.h.

#include <memory>

#include "platform/desktop/key_synthesizer.h"
#include "platform/result.h"

namespace voxlet {

class XTestKeySynthesizer final : public KeySynthesizer {
 public:
  // Fails when there is no X display or it lacks XTEST.
  static Result<std::unique_ptr<XTestKeySynthesizer>> create();
  ~XTestKeySynthesizer() override;

  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override;
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks = {}) override;

 private:
  struct Impl;
  explicit XTestKeySynthesizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
