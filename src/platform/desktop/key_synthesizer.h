#pragma once
// KeySynthesizer: synthetic key presses into whatever window has the focus.
// Every press is a key-down followed by a key-up with no modifier in effect:
// modifiers the user still holds are released before and pressed again after
// (so a held Shift never turns Backspace or Ctrl+V into another shortcut).
//
// The paste chord is Ctrl+V, or Ctrl+Shift+V for terminal emulators, which
// use Ctrl+V for a literal-next character.
//
// Threading: call on the main thread. Calls block for the pauses they are
// given (short: a millisecond or so per key), so the target receives the keys
// in order and at a pace it can follow.

#include <chrono>
#include <functional>
#include <utility>

namespace voxlet {

enum class SyntheticKey { LeftArrow, RightArrow, Backspace };

enum class PasteChord { ControlV, ControlShiftV };

// What became of a paste chord.
enum class ChordResult {
  delivered,  // the desktop took every key of it
  dropped,    // not sent, refused, or cut short: the target got no paste (or,
              // with a key left unanswered, may have: it is not counted as one)
  cancelled,  // `proceed` said no: nothing was sent
};

// How a caller follows a paste chord. Both may be empty.
struct ChordCallbacks {
  // Asked right before the first key goes, after whatever the road waited
  // for (the focus, held modifiers): false cancels the chord.
  std::function<bool()> proceed;
  // Told once, on the main thread, what became of the chord; on a road whose
  // desktop answers each key, only once it answered the last one. A road
  // that is destroyed with the chord still pending tells nothing.
  std::function<void(ChordResult)> done;
};

class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;

  // Presses `key` `count` times, pausing `pauseAfterEach` after every press.
  virtual void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) = 0;

  // Presses the paste chord once.
  virtual void pressPasteChord(PasteChord chord, ChordCallbacks callbacks = {}) = 0;

 protected:
  // For implementations: asks `proceed`, and tells `done` when it says no.
  static bool mayProceed(ChordCallbacks& callbacks) {
    if (!callbacks.proceed || callbacks.proceed()) return true;
    finish(callbacks, ChordResult::cancelled);
    return false;
  }
  static void finish(ChordCallbacks& callbacks, ChordResult result) {
    if (auto done = std::exchange(callbacks.done, nullptr)) done(result);
  }
};

}  // namespace voxlet
