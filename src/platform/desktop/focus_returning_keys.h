#pragma once
// Keys that first take the keyboard back from a window of ours: on a
// compositor that focuses every new window (sway), showing one of our panels
// takes the focus from the application being dictated into, and the keys
// would land in the panel.
//
// Asking the compositor takes a round trip, which the GUI thread must not
// wait for: press() and pressPasteChord() return at once, and the keys go
// out once the focus is back (or the return gave up). Keys keep the order
// of the calls: those asked for while a return is under way wait for it and
// follow the ones before them.
//
// Threading: GUI thread only, as `returnFocus` calls back on it. Keys still
// waiting when the object goes are dropped (a chord's `done` is not told).

#include <deque>
#include <functional>
#include <memory>

#include "platform/desktop/key_synthesizer.h"

namespace voxlet {

class FocusReturningKeys final : public KeySynthesizer {
 public:
  // Starts giving the focus back and calls its argument once it is done,
  // whatever came of it.
  using ReturnFocus = std::function<void(std::function<void(bool returned)> then)>;

  FocusReturningKeys(std::unique_ptr<KeySynthesizer> keys, ReturnFocus returnFocus);

  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override;
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks = {}) override;

 private:
  struct State {
    std::unique_ptr<KeySynthesizer> keys;
    std::deque<std::function<void(KeySynthesizer&)>> waiting;
    bool returning = false;
  };

  void send(std::function<void(KeySynthesizer&)> keys);

  ReturnFocus returnFocus_;
  std::shared_ptr<State> state_;
};

}  // namespace voxlet
