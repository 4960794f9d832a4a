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

namespace voxlet {

enum class SyntheticKey { LeftArrow, RightArrow, Backspace };

enum class PasteChord { ControlV, ControlShiftV };

class KeySynthesizer {
 public:
  virtual ~KeySynthesizer() = default;

  // Presses `key` `count` times, pausing `pauseAfterEach` after every press.
  virtual void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) = 0;

  // Presses the paste chord once.
  virtual void pressPasteChord(PasteChord chord) = 0;
};

}  // namespace voxlet
