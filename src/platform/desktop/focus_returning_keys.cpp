#include "platform/desktop/focus_returning_keys.h"

#include <utility>

namespace voxlet {

FocusReturningKeys::FocusReturningKeys(std::unique_ptr<KeySynthesizer> keys, ReturnFocus returnFocus)
    : returnFocus_(std::move(returnFocus)), state_(std::make_shared<State>()) {
  state_->keys = std::move(keys);
}

void FocusReturningKeys::press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) {
  send([key, count, pauseAfterEach](KeySynthesizer& keys) { keys.press(key, count, pauseAfterEach); });
}

void FocusReturningKeys::pressPasteChord(PasteChord chord, ChordCallbacks callbacks) {
  send([chord, callbacks = std::move(callbacks)](KeySynthesizer& keys) mutable {
    keys.pressPasteChord(chord, std::move(callbacks));
  });
}

void FocusReturningKeys::send(std::function<void(KeySynthesizer&)> keys) {
  state_->waiting.push_back(std::move(keys));
  if (state_->returning) return;
  state_->returning = true;
  returnFocus_([weak = std::weak_ptr<State>(state_)](bool) {
    const std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    // Keys asked for by the ones sent now start a return of their own.
    auto batch = std::exchange(state->waiting, {});
    state->returning = false;
    for (auto& keys : batch) keys(*state->keys);
  });
}

}  // namespace voxlet
