#pragma once
// SoundPlayer that plays the bundled WAV files (assets/sounds/<Name>.wav)
// through PulseAudio (or PipeWire's Pulse server) on the default sink. Sounds
// are loaded once and played on the player's own queue "voxlet.sounds", so
// play() returns at once from any thread. A missing file, an unknown name or
// an unreachable sound server skips the sound (logged once per name).
//
// With an activity, each sound is marked on it from before its stream opens
// until it has drained, so the system-audio capture can leave it out.
//
// The sound folder is $VOXLET_SOUNDS_DIR when set, else the first
// "share/voxlet/sounds" or "assets/sounds" found next to or above the
// executable.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/desktop/own_sound_activity.h"
#include "platform/desktop/sound_player.h"

namespace voxlet {

class PulseSoundPlayer final : public SoundPlayer {
 public:
  explicit PulseSoundPlayer(std::optional<std::filesystem::path> soundsDirectory = std::nullopt,
                            OwnSoundActivity* activity = nullptr);
  ~PulseSoundPlayer() override;

  void play(std::string_view name, float volume) override;

  // Where the sounds are looked up (empty when no folder was found).
  const std::filesystem::path& soundsDirectory() const;
  static std::filesystem::path findSoundsDirectory();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
