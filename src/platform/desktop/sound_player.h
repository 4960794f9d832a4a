#pragma once
// SoundPlayer: short named system sounds ("Pop", "Basso", "Funk",
// "Submarine", "Tink", "Bottle", …) for feedback. Playing never blocks the
// caller and never fails loudly: an unknown or unplayable sound is skipped.
//
// Threading: any thread.

#include <string>
#include <string_view>

namespace voxlet {

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // Volume 0.0 … 1.0.
  virtual void play(std::string_view name, float volume) = 0;
};

}  // namespace voxlet
